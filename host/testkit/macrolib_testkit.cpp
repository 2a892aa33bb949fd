/*
 * Runs one function of a plug-in per call in a sandboxed child and turns every bad ending into a
 * GoogleTest failure at the test's own line. Each public call first stores its caller's file and
 * line in g_site, then reaches sandboxed, directly or through withHost (functions that take a
 * HostTable) or inPlace (functions that change a record). Results come back through
 * macrohost::Shared, since ordinary memory written in a child would be lost with it. The plug-in's
 * file is read once, on first use, and its verdict is shared by all later calls.
 */
#include "macrolib_testkit.h"

#include "call_table.h"
#include "elf_file.h"
#include "host_log.h"
#include "sandbox.h"
#include "shared_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

// Written by add_macro_test for each test program; weak, so that a program
// built otherwise can name its plug-in in MACRO_TEST_PLUGIN instead.
extern "C" __attribute__((weak)) const char *macrotest_plugin_path(void);

namespace macrotest {

namespace {

double g_timeout = 10;
// The test's line that made the kit's current call.
CallSite g_site = {__FILE__, __LINE__};

// The failure is non-fatal, so the test goes on after it and every caller still has to return some
// fallback value.
void failAtCallSite(const std::string &line)
{
    GTEST_MESSAGE_AT_(g_site.file, g_site.line, line.c_str(), ::testing::TestPartResult::kNonFatalFailure);
}

// Phase mark that trim1 sets once the plug-in has returned and before its pointer is read;
// sandboxed uses it to tell a crash in that read from a crash in the function itself.
constexpr int kReadingResult = 1;

// The plug-in under test: its path, its file as read once, and why it must
// not be loaded ("" when it may), from the file alone, before any test
// loads it.
struct Subject {
    std::string path;
    std::optional<macrohost::ElfFile> file;
    // sandboxed dereferences file only after finding this empty, so a failed read has to leave its
    // error here.
    std::string refusal;
};

const Subject &subject()
{
    // Initialised once, at the first call that needs it: a later change of MACRO_TEST_PLUGIN has
    // no effect, and references into it stay good for the rest of the run.
    static const Subject s = [] {
        const char *path = std::getenv("MACRO_TEST_PLUGIN");
        // An empty variable counts as unset. The weak function's address is null when nothing
        // defines it, so it must be tested before the call.
        if ((path == nullptr || *path == '\0') && macrotest_plugin_path != nullptr)
            path = macrotest_plugin_path();
        if (path == nullptr || *path == '\0') {
            std::fprintf(stderr, "macrotest: no plug-in to test: build the test with add_macro_test, "
                                 "or set MACRO_TEST_PLUGIN to its file\n");
            // Ends the whole test program, not just the current test, because no test could run
            // without a plug-in.
            std::exit(1);
        }
        Subject out{path, std::nullopt, ""};
        std::string error;
        out.file = macrohost::readElfFile(out.path, error);
        if (!out.file)
            out.refusal = error;
        else
            out.refusal = macrohost::loadGate(*out.file, out.path).why;
        return out;
    }();
    return s;
}

// Loads the plug-in in the child, then runs body with its functions;
// anything but a return fails the test with its one line.  Returns whether
// it returned.  The plug-in is never loaded in the test's own process but
// with MACRO_TEST_IN_PROCESS=1.
bool sandboxed(const char *function, const std::function<void(const macrohost::PluginApi &)> &body)
{
    const Subject &s = subject();
    if (!s.refusal.empty()) {
        failAtCallSite(s.refusal);
        return false;
    }
    if (!macrohost::exportsFunction(*s.file, function)) {
        failAtCallSite(s.path + " does not export " + function);
        return false;
    }
    // Still empty here: the body's lambda holds it by reference and dereferences it only when run,
    // so the load has to fill it first.
    std::unique_ptr<macrohost::Plugin> plugin;
    macrohost::SandboxOptions o{g_timeout, inProcess()};
    macrohost::Outcome out =
        macrohost::runSandboxed(macrohost::PluginLoad{*s.file, s.path, plugin}, [&] { body(plugin->api()); }, o);
    // The first matching case wins, and an empty line means success. Load and unload come first so
    // that their failures are not blamed on the function. The last two cases concern a function
    // that did return: one that wrote 12 bytes still fails the test and gives false, so its result
    // is dropped.
    std::string line;
    if (out.atLoad || out.atUnload)
        line = "the plug-in " + macrohost::describeOutcome(out, function, g_timeout, nullptr);
    else if (out.kind == macrohost::Outcome::TimedOut)
        line = std::string(function) + " did not return within " + macrohost::seconds(g_timeout) +
               " (macrotest::setTimeout) and was stopped";
    else if (out.kind == macrohost::Outcome::NotStarted)
        line = out.error;
    else if (out.kind == macrohost::Outcome::Crashed && out.marker == kReadingResult)
        line = std::string(function) + " returned a pointer to memory that cannot be read";
    else if (!out.returned())
        line = std::string(function) + " " +
               macrohost::describeOutcome(out, function, g_timeout, [](std::uintptr_t addr) {
                   std::string where = macrohost::GuardedBlock::whereIsAny(addr);
                   return where.empty() ? std::string("in no GuardedBlock") : where;
               });
    else if (out.leftBehind > 0)
        line = std::string(function) + " started a process that outlived the call: a plug-in starts no process";
    else if (out.outputBytes > 0)
        line = std::string(function) + " wrote " + std::to_string(out.outputBytes) +
               " bytes to its standard output or error: a plug-in does no I/O";
    // A note goes to stderr whether or not the call succeeded, and does not fail the test by
    // itself.
    if (!out.note.empty())
        std::fprintf(stderr, "macrotest: note: %s\n", out.note.c_str());
    if (line.empty())
        return true;
    failAtCallSite(line);
    return false;
}

// A host log that answers as `host` would.
void settle(const macrohost::HostLog &log, const macrohost::RecordingHost &host)
{
    // The answers are fixed before the call starts, because the plug-in talks to the log and not
    // to `host` while it runs.
    for (int slot = 0; slot < macrohost::kSlotCount; ++slot)
        log.settings().results[slot] = host.result(slot);
    // Depths beyond kMaxDepths are dropped from the end.
    std::vector<std::int32_t> depths = host.nextDepths();
    if (depths.size() > macrohost::HostLogSettings::kMaxDepths)
        depths.resize(macrohost::HostLogSettings::kMaxDepths);
    log.settings().setDepths(depths);
}

// One call of a support function that takes the host: its host calls go to
// `host` afterwards.
template <typename Call> std::int32_t withHost(const char *function, macrohost::RecordingHost &host, Call call)
{
    macrohost::HostLog log(256);
    settle(log, host);
    macrohost::Shared<std::int32_t> result;
    bool returned = sandboxed(function, [&](const macrohost::PluginApi &api) { *result = call(api, log.table()); });
    // Asked only after a clean return; otherwise sandboxed has already reported a failure. A
    // damaged log is not replayed, and the result is discarded with it.
    std::string damage = returned ? log.damage() : "";
    if (!damage.empty()) {
        failAtCallSite(std::string(function) + " wrote over its host calls in memory: " + damage);
        return 0;
    }
    // Runs after a failed call too, so the host calls logged before a crash still reach `host`,
    // although the result given is then 0.
    for (const macrohost::HostCall &c : log.calls())
        host.replay(c);
    return returned ? *result : 0;
}

// One call that changes a record in place: the child's copy comes back.
template <typename Record, typename Call> void inPlace(const char *function, Record *record, Call call)
{
    // The record is read here, in the test's process, so it must not be null. After a failure the
    // caller's record keeps its old values.
    macrohost::Shared<Record> shared;
    *shared = *record;
    if (sandboxed(function, [&](const macrohost::PluginApi &api) { call(api, shared.get()); }))
        *record = *shared;
}

} // namespace

const std::string &pluginPath()
{
    return subject().path;
}

double timeout()
{
    return g_timeout;
}

void setTimeout(double seconds)
{
    g_timeout = seconds;
}

// Only the exact value "1" counts; "true" or "0" keeps the child. Unlike the plug-in's path, the
// variable is read again on each call.
bool inProcess()
{
    const char *v = std::getenv("MACRO_TEST_IN_PROCESS");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// A macro may itself return -1, so only the reported failure tells that apart from a call that did
// not return.
std::int32_t runMacro(const MacroHead &head, std::uintptr_t word1, std::uintptr_t word2, std::uintptr_t word3, const char *file, int line)
{
    // Must come before sandboxed, or a failure would be reported at the line of the previous call.
    // Only the pointer is kept, so file must outlive the call, as the literal from __builtin_FILE
    // does.
    g_site = {file, line};
    macrohost::Shared<std::int32_t> result;
    if (!sandboxed("macro_main", [&](const macrohost::PluginApi &api) {
            *result = api.macro_main(head, word1, word2, word3);
        }))
        return -1;
    return *result;
}

std::string trim1(const char *name, const char *file, int line)
{
    g_site = {file, line};
    // The returned pointer means something only where the plug-in is loaded, so the text itself is
    // copied out there.
    macrohost::Shared<macrohost::TextCopy> out;
    bool returned = sandboxed("trim1", [&](const macrohost::PluginApi &api) {
        const char *r = api.trim1(name);
        // Stored before any read, so that a null result can be told from an empty text afterwards.
        out->pointer = reinterpret_cast<std::uintptr_t>(r);
        if (r == nullptr)
            return;
        macrohost::markPhase(kReadingResult);
        out->copyFrom(r);
    });
    if (returned && out->pointer == 0)
        failAtCallSite("trim1 returned a null pointer");
    return returned ? out->value() : std::string();
}

std::int32_t xReadLocal(macrohost::RecordingHost &host, const char *name, std::int32_t p1, std::int32_t p2,
                        std::int32_t p3, std::int32_t p4, const char *file, int line)
{
    g_site = {file, line};
    return withHost("xReadLocal", host,
                    [&](const macrohost::PluginApi &api, HostTable t) { return api.xReadLocal(t, name, p1, p2, p3, p4); });
}

std::int32_t xWriteLocal(macrohost::RecordingHost &host, const char *name, std::int32_t p1, std::int32_t p2,
                         std::int32_t p3, std::int32_t p4, const char *file, int line)
{
    g_site = {file, line};
    return withHost("xWriteLocal", host,
                    [&](const macrohost::PluginApi &api, HostTable t) { return api.xWriteLocal(t, name, p1, p2, p3, p4); });
}

std::int32_t RGBGray(std::int32_t red, std::int32_t green, std::int32_t blue, const char *file, int line)
{
    g_site = {file, line};
    macrohost::Shared<std::int32_t> result;
    // 0 is also the true grey of black, RGBGray(0, 0, 0), so a test cannot recognise a failed call
    // by the value alone.
    return sandboxed("RGBGray", [&](const macrohost::PluginApi &api) { *result = api.RGBGray(red, green, blue); })
               ? *result
               : 0;
}

void CheckPenParam(std::int32_t depth, PenParam *pen, const char *file, int line)
{
    g_site = {file, line};
    // The lambda works on p, the shared record; changes made to pen inside the child would not
    // come back.
    inPlace("CheckPenParam", pen, [&](const macrohost::PluginApi &api, PenParam *p) { api.CheckPenParam(depth, p); });
}

void CheckBrushParam(std::int32_t depth, BrushParam *brush, const char *file, int line)
{
    g_site = {file, line};
    inPlace("CheckBrushParam", brush,
            [&](const macrohost::PluginApi &api, BrushParam *b) { api.CheckBrushParam(depth, b); });
}

// The drawing wrappers, from the header's list: the arguments of each
// shape and paint, in the order of the parameters above.
#define MACROTEST_ARGS_Geo4 geo1, geo2, geo3, geo4
// These names must match the parameters in the header's MACROTEST_SHAPE_ and MACROTEST_PAINT_
// macros, so a new shape needs an entry in both sets.
#define MACROTEST_ARGS_Geo5 MACROTEST_ARGS_Geo4, geo5
#define MACROTEST_ARGS_Polygon points, count
#define MACROTEST_ARGS_Angles MACROTEST_ARGS_Geo4, angle1, angle2
#define MACROTEST_ARGS_Pen pen
#define MACROTEST_ARGS_PenBrush pen, brush
// With name DrawLinex, shape Geo4 and paint Pen, the body becomes api.DrawLinex(t, geo1, geo2,
// geo3, geo4, pen), and #name gives the text "DrawLinex" for the export check and messages.
// PluginApi therefore needs a member of the same name for each wrapper.
#define MACROTEST_DRAWING_DEFINITION(name, routine, shape, paint)                                    \
    std::int32_t name(macrohost::RecordingHost &host, MACROTEST_SHAPE_##shape, MACROTEST_PAINT_##paint, \
                      const char *file, int line)                                                   \
    {                                                                                               \
        g_site = {file, line};                                                                      \
        return withHost(#name, host, [&](const macrohost::PluginApi &api, HostTable t) {            \
            return api.name(t, MACROTEST_ARGS_##shape, MACROTEST_ARGS_##paint);                     \
        });                                                                                         \
    }
// The header's declarations expand from the same list, so a wrapper added there gets both its
// declaration and its definition.
MACROLIB_DRAWING_WRAPPERS(MACROTEST_DRAWING_DEFINITION)
#undef MACROTEST_DRAWING_DEFINITION

} // namespace macrotest
