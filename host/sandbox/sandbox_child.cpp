// The sandbox's child: it makes the plug-in ready to load, puts the filter
// on or arms the emulator's observer, loads the plug-in under that watch
// and makes its calls; it tells its watcher each step with a marker.
#include "sandbox_internal.h"

#include "elf_file.h"
#include "observer_protocol.h"
#include "syscall_filter.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define MACROHOST_KNOWS_VALGRIND 1
#endif
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

// The markers (observer_protocol.h).  Natively a breakpoint that stops the
// child for its tracer: it makes no system call, so a plug-in that jumps to
// it makes none through it either.  Under the emulator a system call whose
// number is the immediate of its svc, which qemu-user reads from the
// instruction, so that a jump to it makes the marker whatever the caller
// put in r7; r7 holds the number too, for a kernel that reads only r7.  A
// fork has the same code at the same addresses, so the parent knows both.
extern "C" long macrohost_sandbox_trap(long kind, long a, long b, long c);
extern "C" const char macrohost_sandbox_trap_return[];

#define MACROHOST_STR2(x) #x
#define MACROHOST_STR(x) MACROHOST_STR2(x)

#if defined(__x86_64__)
asm(".text\n"
    ".globl macrohost_sandbox_trap\n"
    ".hidden macrohost_sandbox_trap\n"
    ".type macrohost_sandbox_trap, @function\n"
    "macrohost_sandbox_trap:\n"
    "  int3\n"
    ".globl macrohost_sandbox_trap_return\n"
    ".hidden macrohost_sandbox_trap_return\n"
    "macrohost_sandbox_trap_return:\n"
    "  ret\n"
    ".size macrohost_sandbox_trap, . - macrohost_sandbox_trap\n");
#elif defined(__arm__)
extern "C" long macrohost_sandbox_marker(long kind, long a, long b, long c);
extern "C" const char macrohost_sandbox_marker_svc[];
// In ARM state on both ABIs, whatever state the compiler uses; the state
// the compiler was in is restored after it.  0xe7f001f0 is the kernel's
// own breakpoint instruction (its ptrace breakpoint), which stops with pc
// still on it.
#if defined(__thumb__)
#define MACROHOST_ASM_STATE ".thumb\n"
#else
#define MACROHOST_ASM_STATE ".arm\n"
#endif
asm(".text\n"
    ".syntax unified\n"
    ".arm\n"
    ".align 2\n"
    ".globl macrohost_sandbox_trap\n"
    ".hidden macrohost_sandbox_trap\n"
    ".type macrohost_sandbox_trap, %function\n"
    "macrohost_sandbox_trap:\n"
    "  .inst 0xe7f001f0\n"
    ".globl macrohost_sandbox_trap_return\n"
    ".hidden macrohost_sandbox_trap_return\n"
    "macrohost_sandbox_trap_return:\n"
    "  bx lr\n"
    ".size macrohost_sandbox_trap, . - macrohost_sandbox_trap\n"
    ".align 2\n"
    ".globl macrohost_sandbox_marker\n"
    ".hidden macrohost_sandbox_marker\n"
    ".type macrohost_sandbox_marker, %function\n"
    "macrohost_sandbox_marker:\n"
    "  push {r7, lr}\n"
    "  ldr r7, 1f\n"
    ".globl macrohost_sandbox_marker_svc\n"
    ".hidden macrohost_sandbox_marker_svc\n"
    "macrohost_sandbox_marker_svc:\n"
    "  svc #(0x900000 + " MACROHOST_STR(MACROHOST_MARKER_NR) ")\n"
    "  pop {r7, pc}\n"
    ".align 2\n"
    "1: .word " MACROHOST_STR(MACROHOST_MARKER_NR) "\n"
    ".size macrohost_sandbox_marker, . - macrohost_sandbox_marker\n" MACROHOST_ASM_STATE);
#else
#error "the sandbox's markers are written for x86-64 and ARM"
#endif

namespace macrohost {

namespace detail {

namespace {

bool underValgrind()
{
#if defined(MACROHOST_KNOWS_VALGRIND)
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

// Whether the emulator that runs this process carries the observer: it
// writes its greeting on a pipe when asked.  Natively nobody answers; the
// PC's macrohost never runs under the emulator.
bool observerAnswers()
{
#if defined(__arm__)
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    macrohost_sandbox_marker(MACROHOST_MARK_HELLO, p[1], 0, 0);
    char got[64] = {};
    ssize_t n = read(p[0], got, sizeof got - 1);
    close(p[0]);
    close(p[1]);
    return n > 0 && std::strcmp(got, MACROHOST_OBSERVER_HELLO) == 0;
#else
    return false;
#endif
}

} // namespace

Watch watch()
{
    static const Watch w = [] {
        if (underValgrind())
            return Watch::None;
        if (observerAnswers())
            return Watch::Emulator;
        return Watch::Tracer;
    }();
    return w;
}

std::uintptr_t trapStop()
{
#if defined(__arm__)
    return reinterpret_cast<std::uintptr_t>(macrohost_sandbox_trap);
#else
    return reinterpret_cast<std::uintptr_t>(macrohost_sandbox_trap_return);
#endif
}

std::uintptr_t trapResume()
{
    return reinterpret_cast<std::uintptr_t>(macrohost_sandbox_trap_return);
}

namespace {

// The descriptor on which the emulator's observer reports, in the child.
constexpr int kReportFd = 3;

ChildSetup *g_setup = nullptr; // in the child
Watch g_watch = Watch::None;   // in the child: who reads the markers

void mark(long kind, long a = 0, long b = 0, long c = 0)
{
    switch (g_watch) {
    case Watch::Tracer: macrohost_sandbox_trap(kind, a, b, c); break;
#if defined(__arm__)
    case Watch::Emulator: macrohost_sandbox_marker(kind, a, b, c); break;
#else
    case Watch::Emulator: break;
#endif
    case Watch::None: break;
    }
}

// The child's setup failed: the plug-in's fault (its gate refused it),
// or, with `err`, this program's own.
[[noreturn]] void setupFailed(const std::string &text, int err = 0)
{
    std::snprintf(g_setup->error, sizeof g_setup->error, "%s", text.c_str());
    g_setup->toolFault = err != 0;
    g_setup->toolErrno = err;
    _exit(kSetupFailed);
}

// Whether the loader's refusal is this process's resources, not the file:
// it ran out of descriptors or of memory for a file that asks for little.
int resourceOf(const std::string &error, const ElfFile &file)
{
    for (int err : {EMFILE, ENFILE})
        if (error.find(std::strerror(err)) != std::string::npos)
            return err;
    std::uint64_t mapped = 0;
    for (const ElfSegment &s : file.segments)
        if (s.type == PT_LOAD)
            mapped += std::min<std::uint64_t>(s.memsz, 1ull << 40);
    if (error.find(std::strerror(ENOMEM)) != std::string::npos && mapped < (256u << 20))
        return ENOMEM;
    return 0;
}

// Under the emulator, the child's own handler says what signal ended it;
// the observer believes it because it comes from the marker.
void onFatalSignal(int sig, siginfo_t *info, void *)
{
    mark(MACROHOST_MARK_CRASH, sig, info->si_code, static_cast<long>(reinterpret_cast<std::uintptr_t>(info->si_addr)));
    _exit(kSetupFailed);
}

void catchFatalSignals()
{
    static char altStack[64 * 1024];
    stack_t ss = {};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa = {};
    sa.sa_sigaction = onFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigfillset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT})
        sigaction(sig, &sa, nullptr);
}

void threw()
{
    mark(MACROHOST_MARK_EXCEPTION);
    g_setup->phase = kThrew;
    _exit(kSetupFailed);
}

// exit() from inside the plug-in ends the child with that status at once:
// nothing of macrohost's own runs at exit in the child.
void onExitInside(int status, void *)
{
    _exit(status);
}

void closeFrom(int first)
{
#if defined(SYS_close_range)
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0)
        return;
#endif
    long most = sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (most > 0 && most < 65536 ? most : 65536); ++fd)
        close(static_cast<int>(fd));
}

// A clean process: its own group, dead with its parent, every signal at
// its default and none blocked, no core, a processor time limit of its own
// just beyond the deadline (so that it stops even while its parent is
// stopped and cannot kill it), stdin from /dev/null, stdout and stderr to
// the capture pipe, nothing else open but the report pipe.
void cleanProcess(int captureFd, int reportFd, pid_t parent, double timeout)
{
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(kSetupFailed);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    rlim_t cpu = static_cast<rlim_t>(std::ceil(timeout)) + 1;
    rlimit processor = {cpu, cpu + 1};
    setrlimit(RLIMIT_CPU, &processor);

    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(captureFd, 1) < 0 || dup2(captureFd, 2) < 0 ||
        (reportFd >= 0 && dup2(reportFd, kReportFd) < 0))
        setupFailed(std::string("cannot set up the child's descriptors: ") + std::strerror(errno), errno);
    closeFrom(reportFd >= 0 ? kReportFd + 1 : 3);
}

void becomeTraced()
{
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
        int err = errno;
        setupFailed(err == ENOSYS
                        ? "nothing can watch the plug-in here: this system has no ptrace; under qemu-user the "
                          "emulator must carry macrohost's observer (qemu-arm -plugin "
                          ".../libexec/macrolib/macrohost-observer.so, as an ARM SDK's bin/macrohost runs it)"
                        : std::string("cannot trace the child that calls the plug-in: ptrace: ") +
                              std::strerror(err), err);
    }
    raise(SIGSTOP); // the parent sets its options here
}

// The libraries a plug-in may need are loaded before the watch, so that
// the loader opens nothing while it loads the plug-in but its copy.
void openLibraries()
{
    for (const char *name : {"libc.so.6", "libm.so.6"})
        dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

// From here on, every system call of the child is stopped before it
// happens, by the observer or the filter, but those the loader makes to
// map the copy on `copy` until the plug-in's calls begin; returns whether
// the filter or the observer stops them.
bool startWatch(Watch w, int copy)
{
    g_watch = w;
    if (w == Watch::Emulator) {
        catchFatalSignals();
#if defined(__arm__)
        mark(MACROHOST_MARK_LOAD, copy, kReportFd,
             static_cast<long>(reinterpret_cast<std::uintptr_t>(macrohost_sandbox_marker_svc)));
#endif
        return true;
    }
    if (w != Watch::Tracer)
        return false;
    bool filtered = syscallFilterApplies();
    if (filtered && !installSyscallFilter())
        setupFailed(std::string("cannot install the system-call filter: ") + std::strerror(errno), errno);
    mark(MACROHOST_MARK_LOAD, copy);
    return filtered;
}

} // namespace

[[noreturn]] void runChild(const PluginLoad &load, const std::function<void()> &body, ChildSetup *setup,
                           int captureFd, int reportFd, pid_t parent, Watch w, const SandboxOptions &options)
{
    g_setup = setup;
    g_phase = &setup->marker;
    cleanProcess(captureFd, reportFd, parent, options.timeout);
    if (w == Watch::Tracer)
        becomeTraced();
    std::set_terminate(threw);
    on_exit(onExitInside, nullptr);

    LoadGate gate = loadGate(load.file, load.path);
    if (!gate.why.empty())
        setupFailed(gate.why);
    // With the gate passed, only the sealed copy can fail: a resource.
    std::string error;
    errno = 0;
    std::optional<StagedPlugin> staged = Plugin::stage(load.file, load.path, error);
    if (!staged)
        setupFailed(error, errno != 0 ? errno : EIO);
    openLibraries();

    long filtered = startWatch(w, staged->descriptor()) ? 1 : 0;
    if (options.recordCode && w != Watch::None)
        mark(MACROHOST_MARK_RECORD);
    setup->phase = kLoading;
    load.plugin = Plugin::load(std::move(*staged), error);
    if (!load.plugin) {
        std::snprintf(g_setup->error, sizeof g_setup->error, "%s", error.c_str());
        g_setup->toolErrno = resourceOf(error, load.file);
        g_setup->toolFault = g_setup->toolErrno != 0;
        mark(MACROHOST_MARK_UNLOADABLE);
        _exit(kSetupFailed);
    }
    setup->phase = kRunning;
    mark(MACROHOST_MARK_START, filtered);
    try {
        body();
    } catch (...) {
        threw();
    }
    if (options.unload) {
        mark(MACROHOST_MARK_UNLOAD);
        load.plugin.reset();
    }
    // What the plug-in left in the stdio buffers is written now, after the
    // marker, when the watcher lets writes to 1 and 2 through.
    long pending = static_cast<long>(__fpending(stdout) + __fpending(stderr));
    setup->phase = kDone;
    mark(MACROHOST_MARK_DONE, pending);
    std::fflush(nullptr);
    _exit(0);
}

} // namespace detail

volatile int *g_phase = nullptr;

void markTrimBuffer(const void *buffer)
{
    detail::mark(MACROHOST_MARK_BUFFER, static_cast<long>(reinterpret_cast<std::uintptr_t>(buffer)));
}

void markStatePoint(long lastCase)
{
    detail::mark(MACROHOST_MARK_POINT, lastCase);
}

} // namespace macrohost
