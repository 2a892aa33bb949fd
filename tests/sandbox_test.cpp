// What the sandbox sees of a plug-in's load and of its calls, from outside
// the child: natively the kernel's tracer and the filter, under qemu-arm the
// emulator's observer.  Each case does one thing a plug-in must not, and
// wants the one line the sandbox says of it.
#include "plugin_fixture.h"

#include "conformance.h"
#include "elf_doctor.h"
#include "elf_file.h"
#include "host_log.h"
#include "observer_protocol.h"
#include "sandbox.h"
#include "sandbox_internal.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>

using macrohost::ElfFile;
using macrohost::Outcome;

// The sandbox's markers, which a plug-in could jump to as well.
extern "C" long macrohost_sandbox_trap(long kind, long a, long b, long c);
#if defined(__arm__)
extern "C" long macrohost_sandbox_marker(long kind, long a, long b, long c);
extern "C" const char macrohost_sandbox_marker_svc[];
// Jumps into the marker at its svc with r7 = number, as a plug-in that
// wants the marker's instruction to make its own call would.
extern "C" long jumpIntoTheMarker(long kind, long number, const void *svc);
asm(".text\n"
    ".syntax unified\n"
    ".arm\n"
    ".align 2\n"
    ".globl jumpIntoTheMarker\n"
    ".type jumpIntoTheMarker, %function\n"
    "jumpIntoTheMarker:\n"
    "  push {r7, lr}\n"
    "  mov r7, r1\n"
    "  blx r2\n"
    "  pop {r7, pc}\n"
    ".size jumpIntoTheMarker, . - jumpIntoTheMarker\n"
#if defined(__thumb__)
    ".thumb\n"
#endif
);
#endif

namespace {

std::string fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

ElfFile parsed(const std::string &bytes, const std::string &name)
{
    std::string error;
    std::optional<ElfFile> f = macrohost::parseElfFile(std::vector<unsigned char>(bytes.begin(), bytes.end()), name, error);
    if (!f)
        ADD_FAILURE() << name << ": " << error;
    return f ? *f : ElfFile{};
}

// The plug-in with a constructor of its own as the gate would see it if
// its constructor list were one entry shorter than the loader reads it:
// what a plug-in whose load-time code the gate cannot see looks like to
// the sandbox.
ElfFile withItsConstructorHidden()
{
    ElfFile file = parsed(fileBytes(std::string(MACRO_TESTS_DIR) + "/hostile_constructor.so"), "hostile.so");
    file.initArraySize -= file.is64 ? 8 : 4;
    return file;
}

// Whether this build and place watch the child from outside, with the
// filter or the observer: not in a sanitizer build, not under valgrind.
bool watched()
{
    return macrohost::sandboxNote().empty();
}

std::string loaded(const ElfFile &file, const std::function<void()> &body, double timeout, Outcome &out)
{
    std::unique_ptr<macrohost::Plugin> plugin;
    out = macrohost::runSandboxed(macrohost::PluginLoad{file, "hostile.so", plugin}, body,
                                  macrohost::SandboxOptions{timeout, false});
    return macrohost::describeOutcome(out, "macro_main", timeout, nullptr);
}

struct Case {
    const char *what;
    Outcome::Kind kind;
    const char *line; // a regular expression
};

void expectOutcome(const Case &c, const Outcome &out, const std::string &line, bool atLoad)
{
    EXPECT_EQ(out.kind, c.kind) << c.what << ": " << line;
    EXPECT_EQ(out.atLoad, atLoad) << c.what << ": " << line;
    EXPECT_TRUE(std::regex_search(line, std::regex(c.line))) << c.what << ": " << line << "\nwant: " << c.line;
}

// What the load-time code of the hostile fixture does, and what the
// sandbox says of it.
const Case kAtLoad[] = {
    {"open", Outcome::SystemCall, "^ran code at load: made a system call, openat[(]-100, …[)]: a plug-in does no I/O$"},
    {"fork", Outcome::SystemCall, "^ran code at load: made a system call, (clone|fork)[(].*a plug-in starts no process"},
    {"stop", Outcome::Signalled, "^ran code at load: sent itself SIGSTOP, which would stop the host"},
    {"block", Outcome::Signalled, "^ran code at load: left SIGHUP, SIGINT, SIGQUIT, SIGILL and [0-9]+ more blocked"},
    {"exit", Outcome::Ended, "^ran code at load: ended the process with exit status 0$"},
    {"crash", Outcome::Crashed, "^crashed with SIGSEGV [(]segmentation fault[)] at address 0x[0-9a-f]+ while it was loaded$"},
    {"spin", Outcome::TimedOut, "^did not finish loading within 1 s and was stopped$"},
    {"rwx", Outcome::SystemCall, "^ran code at load: made a system call, mmap2?[(]"},
};

void expectNoMarker(const std::string &marker)
{
    struct stat st;
    EXPECT_NE(stat(marker.c_str(), &st), 0) << "the plug-in's code made " << marker << " at load";
}

TEST(Sandbox, WatchesTheLoadOfCodeTheGateDoesNotSee)
{
    if (!watched())
        GTEST_SKIP() << macrohost::sandboxNote();
    ElfFile file = withItsConstructorHidden();
    ASSERT_EQ(macrohost::loadGate(file, "hostile.so").why, "");
    std::string marker = testing_support::privateTempDir() + "/ran-at-load";
    setenv("MACRO_MARKER", marker.c_str(), 1);
    for (const Case &c : kAtLoad) {
        setenv("MACRO_AT_LOAD", c.what, 1);
        Outcome out;
        // Only the spin is to time out: the others have the time a busy
        // emulated machine may take.
        std::string line = loaded(file, [] {}, c.kind == Outcome::TimedOut ? 1 : 10, out);
        expectOutcome(c, out, line, true);
    }
    unsetenv("MACRO_AT_LOAD");
    expectNoMarker(marker);
}

// The same at unload: a destructor the gate does not see runs while the
// plug-in is unloaded, watched.
TEST(Sandbox, WatchesTheUnloadOfCodeTheGateDoesNotSee)
{
    if (!watched())
        GTEST_SKIP() << macrohost::sandboxNote();
    ElfFile file = parsed(fileBytes(std::string(MACRO_TESTS_DIR) + "/hostile_destructor.so"), "hostile.so");
    file.finiArraySize -= file.is64 ? 8 : 4;
    ASSERT_EQ(macrohost::loadGate(file, "hostile.so").why, "");
    std::string marker = testing_support::privateTempDir() + "/ran-at-unload";
    setenv("MACRO_MARKER", marker.c_str(), 1);
    setenv("MACRO_AT_LOAD", "open", 1);
    std::unique_ptr<macrohost::Plugin> plugin;
    Outcome out = macrohost::runSandboxed(macrohost::PluginLoad{file, "hostile.so", plugin}, [] {},
                                          macrohost::SandboxOptions{5, false, true});
    unsetenv("MACRO_AT_LOAD");
    std::string line = macrohost::describeOutcome(out, "macro_main", 5, nullptr);
    EXPECT_EQ(out.kind, Outcome::SystemCall) << line;
    EXPECT_TRUE(out.atUnload) << line;
    EXPECT_TRUE(std::regex_search(line, std::regex("^ran code at unload: made a system call, openat[(]-100, …[)]")))
        << line;
    expectNoMarker(marker);
}

// Whether the watcher here can record the code that runs: the tracer
// steps x86-64 code; an ARM kernel's ptrace has no single step, but the
// emulator's observer records it.
bool recordsCode()
{
#if defined(__x86_64__)
    return true;
#else
    return std::getenv("MACRO_DEVICE") == nullptr;
#endif
}

// The code of the plug-in's own that runs at load and unload, recorded by
// the watcher and held to the start-up code that the file's tables lead
// to.  A constructor or destructor that makes no system call and that the
// tables (doctored in memory, past the gate) hide is seen only this way.
TEST(Sandbox, RecordsTheCodeThatRunsAtLoadAndUnload)
{
    if (!watched())
        GTEST_SKIP() << macrohost::sandboxNote();
    struct LoadCase {
        const char *path;
        bool hideConstructor, hideDestructor;
        const char *wanted; // what check's load rule says of the code, a regex
    } cases[] = {
        {MACRO_PLUGIN_DIR "/rowshift.so", false, false, "^$"},
        {MACRO_PLUGIN_DIR "/mixsum.so", false, false, "^$"},
        {MACRO_TESTS_DIR "/hostile_constructor.so", true, false,
         "^ran code at load: its instruction at 0x[0-9a-f]+, which is not the start-up code's$"},
        {MACRO_TESTS_DIR "/hostile_destructor.so", false, true,
         "^ran code at unload: its instruction at 0x[0-9a-f]+, which is not the start-up code's$"},
    };
    setenv("MACRO_AT_LOAD", "quiet", 1);
    for (const LoadCase &c : cases) {
        ElfFile file = parsed(fileBytes(c.path), "plugin.so");
        const unsigned word = file.is64 ? 8 : 4;
        if (c.hideConstructor)
            file.initArraySize -= word;
        if (c.hideDestructor)
            file.finiArraySize -= word;
        ASSERT_EQ(macrohost::loadGate(file, "plugin.so").why, "") << c.path;
        std::unique_ptr<macrohost::Plugin> plugin;
        macrohost::SandboxOptions options{5, false, true, true};
        Outcome out = macrohost::runSandboxed(macrohost::PluginLoad{file, "plugin.so", plugin}, [] {}, options);
        std::string seen;
        std::string said = macrohost::codeRanBeyondStartup(file, out, seen);
        ASSERT_EQ(out.kind, Outcome::Returned) << c.path << ": " << macrohost::describeOutcome(out, "-", 5, nullptr);
        ASSERT_EQ(out.codeRecorded, recordsCode()) << c.path << ": " << seen;
        if (!out.codeRecorded)
            continue;
        EXPECT_TRUE(std::regex_search(said, std::regex(c.wanted))) << c.path << ": said \"" << said << "\", wanted "
                                                                   << c.wanted;
        // The start-up code ran at load and at unload; nothing at lookup.
        int phases[3] = {};
        for (const Outcome::CodeRan &r : out.codeRan)
            ++phases[r.phase];
        EXPECT_GT(phases[Outcome::CodeRan::Load], 0) << c.path;
        EXPECT_EQ(phases[Outcome::CodeRan::Lookup], 0) << c.path;
        EXPECT_GT(phases[Outcome::CodeRan::Unload], 0) << c.path;
        EXPECT_FALSE(out.codeCut) << c.path;
    }
    unsetenv("MACRO_AT_LOAD");
}

// The file's own tables hide its load-time code: an undefined
// __gmon_start__ with a value, which a loader that reads DT_HASH takes for
// a definition, so that the start-up code's _init calls into the plug-in.
// The file's reading sees through it, and nothing of it runs.
TEST(Sandbox, RefusesADoctoredStartUpImportBeforeItLoads)
{
    std::string bytes = doctor::gmonStartCalls(fileBytes(std::string(MACRO_TESTS_DIR) + "/hostile_load.so"), "atLoad");
    ElfFile file = parsed(bytes, "hostile_load.so");
    std::string marker = testing_support::privateTempDir() + "/gmon-ran-at-load";
    setenv("MACRO_MARKER", marker.c_str(), 1);
    setenv("MACRO_AT_LOAD", "open", 1);
    Outcome out;
    std::string line = loaded(file, [] {}, 5, out);
    unsetenv("MACRO_AT_LOAD");
    EXPECT_EQ(out.kind, Outcome::NotStarted) << line;
    EXPECT_NE(line.find("is damaged: the undefined symbol __gmon_start__ has the value"), std::string::npos) << line;
    expectNoMarker(marker);
}

// A signal the plug-in sends itself, a mask or a pending signal that it
// leaves, and a jump into the sandbox's own marker: the child's code stands
// in for the plug-in's here, since the watch cannot tell them apart.
TEST(Sandbox, JudgesSignalsAndMarkersOfTheCalls)
{
    if (!watched())
        GTEST_SKIP() << macrohost::sandboxNote();
    struct BodyCase {
        Case c;
        std::function<void()> body;
    };
    auto block = [](std::initializer_list<int> signals) {
        sigset_t set;
        sigemptyset(&set);
        for (int s : signals)
            sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, nullptr);
    };
    // On ARM the emulator's observer reads the svc marker, and on a booted
    // kernel the tracer the trap, as natively; the other is a plain system
    // call there, which the filter stops by its number.
    const bool emulated = macrohost::detail::watch() == macrohost::detail::Watch::Emulator;
    auto mark = [emulated](long kind) {
#if defined(__arm__)
        if (emulated) {
            macrohost_sandbox_marker(kind, 1, 0, 0);
            return;
        }
#endif
        (void)emulated;
        macrohost_sandbox_trap(kind, 1, 0, 0);
    };
    const BodyCase cases[] = {
        {{"SIGSTOP", Outcome::Signalled, "^sent itself SIGSTOP, which would stop the host: a plug-in leaves signals"},
         [] { raise(SIGSTOP); }},
        {{"SIGWINCH", Outcome::Signalled, "^sent itself SIGWINCH: a plug-in leaves signals to the host$"},
         [] { raise(SIGWINCH); }},
        {{"SIGINT blocked", Outcome::Signalled, "^left SIGINT blocked: a plug-in leaves the signal mask as the host set it$"},
         [&] { block({SIGINT}); }},
        {{"SIGTERM pending", Outcome::Signalled, "^left SIGTERM blocked and pending: a plug-in leaves signals"},
         [&] {
             sigset_t all;
             sigfillset(&all);
             sigprocmask(SIG_BLOCK, &all, nullptr);
             raise(SIGTERM);
         }},
        {{"abort", Outcome::Crashed, "^crashed with SIGABRT [(]abort[)]"}, [] { std::abort(); }},
        {{"signal return", Outcome::SystemCall, "^made a system call, rt_sigreturn[(]…[)]: a plug-in leaves signals"},
         [] { syscall(SYS_rt_sigreturn); }},
        {{"marker out of order", Outcome::Forged, "^made the sandbox's own marker out of its order"},
         [&] { mark(MACROHOST_MARK_START); }},
#if defined(__arm__)
        // Under the emulator the marker's number is its instruction's: r7
        // chooses nothing.  On a booted kernel its svc is a call like any
        // other, stopped by the number in r7.
        emulated ? BodyCase{{"marker with its own r7", Outcome::Forged, "^made the sandbox's own marker out of its order"},
                            [] { jumpIntoTheMarker(MACROHOST_MARK_START, SYS_getppid, macrohost_sandbox_marker_svc); }}
                 : BodyCase{{"marker's svc with its own r7", Outcome::SystemCall, "^made a system call, getppid[(]…[)]"},
                            [] { jumpIntoTheMarker(MACROHOST_MARK_START, SYS_getppid, macrohost_sandbox_marker_svc); }},
        // cacheflush, which qemu-user carries out in its own loop, and a
        // kernel as a call of its number.
        {{"ARM private call", Outcome::SystemCall,
          emulated ? "^made a system call that the emulator carried out itself" : "^made a system call, cacheflush[(]…[)]"},
         [] { syscall(0xf0002, 0, 0, 0); }},
#endif
    };
    ElfFile file = parsed(fileBytes(std::string(MACRO_PLUGIN_DIR) + "/rowshift.so"), "rowshift.so");
    for (const BodyCase &b : cases) {
        Outcome out;
        std::string line = loaded(file, b.body, 5, out);
        expectOutcome(b.c, out, line, false);
    }
}

TEST(Sandbox, AHostLogRecordThatIsNotItsSlotsIsDamage)
{
    auto call = [](int slot, int words, bool pen, bool brush) {
        macrohost::LoggedCall c = {};
        c.slot = slot;
        c.argCount = words;
        c.hasPen = pen;
        c.hasBrush = brush;
        return c;
    };
    struct {
        macrohost::LoggedCall call;
        const char *want; // "" for a record that fits
    } cases[] = {
        {call(macrohost::kDrawLine, 4, true, false), ""},
        {call(macrohost::kDrawPie, 6, true, true), ""},
        {call(macrohost::kReadLocal, 6, false, false), ""},
        {call(macrohost::kDrawLine, 0, true, false), "holds 0 words for DrawLine, which is handed 4"},
        {call(macrohost::kDrawRect, 4, true, false), "holds a pen, brush or depth that DrawRect is not handed"},
        {call(12, 4, true, false), "names slot 12, which the table does not have"},
        {call(-1, 0, false, false), "names slot -1, which the table does not have"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(macrohost::misfit(c.call), c.want) << macrohost::slotName(c.call.slot);
}

} // namespace

// The plug-in's writable memory, read from outside the child when the
// calls begin: a change is seen with the state points around it, trim1's
// buffer once marked is left out, and a second mark of it is no child's.
TEST(Sandbox, HoldsThePluginsWritableMemoryToItsStart)
{
    if (!watched())
        GTEST_SKIP() << macrohost::sandboxNote();
    struct MemoryCase {
        const char *what;
        std::function<void(const macrohost::PluginApi &)> body;
        bool changed;
        long since, at;
    };
    const MemoryCase cases[] = {
        {"no change", [](const macrohost::PluginApi &api) { api.RGBGray(1, 2, 3); }, false, 0, 0},
        {"the buffer, unmarked", [](const macrohost::PluginApi &api) { api.trim1(" LW "); }, true, -1, -1},
        {"the buffer, marked",
         [](const macrohost::PluginApi &api) {
             macrohost::markTrimBuffer(api.trim1("x"));
             api.trim1(" LW ");
         },
         false, 0, 0},
        {"before a point",
         [](const macrohost::PluginApi &api) {
             api.trim1(" LW ");
             macrohost::markStatePoint(7);
         },
         true, -1, 7},
        {"between points",
         [](const macrohost::PluginApi &api) {
             macrohost::markStatePoint(3);
             api.trim1(" LW ");
             macrohost::markStatePoint(9);
             macrohost::markStatePoint(12);
         },
         true, 3, 9},
    };
    ElfFile file = parsed(fileBytes(std::string(MACRO_PLUGIN_DIR) + "/rowshift.so"), "rowshift.so");
    for (const MemoryCase &c : cases) {
        std::unique_ptr<macrohost::Plugin> plugin;
        Outcome out = macrohost::runSandboxed(macrohost::PluginLoad{file, "rowshift.so", plugin},
                                              [&] { c.body(plugin->api()); }, macrohost::SandboxOptions{5, false});
        ASSERT_TRUE(out.returned()) << c.what << ": " << macrohost::describeOutcome(out, "trim1", 5, nullptr);
        EXPECT_GT(out.memory.watched, 0u) << c.what;
        EXPECT_EQ(out.memory.changed, c.changed) << c.what;
        if (!c.changed)
            continue;
        EXPECT_EQ(out.memory.since, c.since) << c.what;
        EXPECT_EQ(out.memory.at, c.at) << c.what;
        EXPECT_GE(out.memory.bytes, 1u) << c.what;
    }
    std::unique_ptr<macrohost::Plugin> plugin;
    Outcome twice = macrohost::runSandboxed(macrohost::PluginLoad{file, "rowshift.so", plugin},
                                            [&] {
                                                macrohost::markTrimBuffer(nullptr);
                                                macrohost::markTrimBuffer(nullptr);
                                            },
                                            macrohost::SandboxOptions{5, false});
    EXPECT_EQ(twice.kind, Outcome::Forged) << macrohost::describeOutcome(twice, "trim1", 5, nullptr);
}
