// The sandbox's child: it loads the plug-in, puts the filter on or arms the
// emulator's observer, and makes the plug-in's calls; it tells its watcher
// each step with the marker.
#include "sandbox_internal.h"

#include "observer_protocol.h"
#include "syscall_filter.h"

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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

// The marker: one system call of a number that no ABI uses, from one
// instruction of our own, whose address the observer compares.  A fork has
// the same code at the same addresses, so the parent knows it too.
extern "C" long macrohost_sandbox_marker(long kind, long a, long b, long c);
extern "C" const char macrohost_sandbox_marker_return[];

#define MACROHOST_STR2(x) #x
#define MACROHOST_STR(x) MACROHOST_STR2(x)

#if defined(__x86_64__)
asm(".text\n"
    ".globl macrohost_sandbox_marker\n"
    ".hidden macrohost_sandbox_marker\n"
    ".type macrohost_sandbox_marker, @function\n"
    "macrohost_sandbox_marker:\n"
    "  movl $" MACROHOST_STR(MACROHOST_MARKER_NR) ", %eax\n"
    "  movq %rcx, %r10\n"
    "  syscall\n"
    ".globl macrohost_sandbox_marker_return\n"
    ".hidden macrohost_sandbox_marker_return\n"
    "macrohost_sandbox_marker_return:\n"
    "  ret\n"
    ".size macrohost_sandbox_marker, . - macrohost_sandbox_marker\n");
constexpr std::uintptr_t kMarkerInstructionSize = 2;
#elif defined(__arm__)
// In ARM state on both ABIs, whatever state the compiler uses; the state
// the compiler was in is restored after it.
#if defined(__thumb__)
#define MACROHOST_ASM_STATE ".thumb\n"
#else
#define MACROHOST_ASM_STATE ".arm\n"
#endif
asm(".text\n"
    ".syntax unified\n"
    ".arm\n"
    ".align 2\n"
    ".globl macrohost_sandbox_marker\n"
    ".hidden macrohost_sandbox_marker\n"
    ".type macrohost_sandbox_marker, %function\n"
    "macrohost_sandbox_marker:\n"
    "  push {r7, lr}\n"
    "  ldr r7, 1f\n"
    "  svc #0\n"
    ".globl macrohost_sandbox_marker_return\n"
    ".hidden macrohost_sandbox_marker_return\n"
    "macrohost_sandbox_marker_return:\n"
    "  pop {r7, pc}\n"
    ".align 2\n"
    "1: .word " MACROHOST_STR(MACROHOST_MARKER_NR) "\n"
    ".size macrohost_sandbox_marker, . - macrohost_sandbox_marker\n" MACROHOST_ASM_STATE);
constexpr std::uintptr_t kMarkerInstructionSize = 4;
#else
#error "the sandbox's marker is written for x86-64 and ARM"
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
// writes its greeting on a pipe when asked.  Natively nobody answers.
bool observerAnswers()
{
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    macrohost_sandbox_marker(MACROHOST_MARK_HELLO, p[1], 0, 0);
    char got[64] = {};
    ssize_t n = read(p[0], got, sizeof got - 1);
    close(p[0]);
    close(p[1]);
    return n > 0 && std::strcmp(got, MACROHOST_OBSERVER_HELLO) == 0;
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

std::uintptr_t markerReturn()
{
    return reinterpret_cast<std::uintptr_t>(macrohost_sandbox_marker_return);
}

namespace {

// The descriptor on which the emulator's observer reports, in the child.
constexpr int kReportFd = 3;

ChildSetup *g_setup = nullptr; // in the child
bool g_markers = false;        // in the child: someone reads the markers

[[noreturn]] void setupFailed(const std::string &text)
{
    std::snprintf(g_setup->error, sizeof g_setup->error, "%s", text.c_str());
    _exit(kSetupFailed);
}

// Under the emulator, the child's own handler says what signal ended it;
// the observer believes it because it comes from the marker.
void onFatalSignal(int sig, siginfo_t *info, void *)
{
    macrohost_sandbox_marker(MACROHOST_MARK_CRASH, sig, info->si_code,
                             static_cast<long>(reinterpret_cast<std::uintptr_t>(info->si_addr)));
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
    if (g_markers)
        macrohost_sandbox_marker(MACROHOST_MARK_EXCEPTION, 0, 0, 0);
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

} // namespace

namespace {

// A clean process: its own group, dead with its parent, every signal at
// its default and none blocked, no core, stdin from /dev/null, stdout and
// stderr to the capture pipe, nothing else open but the report pipe.
void cleanProcess(int captureFd, int reportFd, pid_t parent)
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

    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(captureFd, 1) < 0 || dup2(captureFd, 2) < 0 ||
        (reportFd >= 0 && dup2(reportFd, kReportFd) < 0))
        setupFailed(std::string("cannot set up the child's descriptors: ") + std::strerror(errno));
    closeFrom(reportFd >= 0 ? kReportFd + 1 : 3);
}

void becomeTraced()
{
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        setupFailed(errno == ENOSYS
                        ? "nothing can watch the plug-in here: this system has no ptrace; under qemu-user the "
                          "emulator must carry macrohost's observer (qemu-arm -plugin "
                          ".../libexec/macrolib/macrohost-observer.so, as an ARM SDK's bin/macrohost runs it)"
                        : std::string("cannot trace the child that calls the plug-in: ptrace: ") +
                              std::strerror(errno));
    raise(SIGSTOP); // the parent sets its options here
}

// From here on, every system call of the child is stopped before it
// happens, by the observer or the filter; returns whether one is.
bool startWatch(Watch w)
{
    if (w == Watch::Emulator) {
        catchFatalSignals();
        macrohost_sandbox_marker(MACROHOST_MARK_ARM, kReportFd,
                                 static_cast<long>(markerReturn() - kMarkerInstructionSize), 0);
        return true;
    }
    if (w == Watch::Tracer && syscallFilterApplies()) {
        if (!installSyscallFilter())
            setupFailed(std::string("cannot install the system-call filter: ") + std::strerror(errno));
        return true;
    }
    return false;
}

} // namespace

[[noreturn]] void runChild(const std::function<std::string()> &prepare, const std::function<void()> &body,
                           ChildSetup *setup, int captureFd, int reportFd, pid_t parent, Watch w)
{
    g_setup = setup;
    g_phase = &setup->marker;
    cleanProcess(captureFd, reportFd, parent);
    if (w == Watch::Tracer)
        becomeTraced();
    std::set_terminate(threw);
    on_exit(onExitInside, nullptr);

    std::string error;
    try {
        error = prepare();
    } catch (const std::exception &e) {
        error = e.what();
    }
    if (!error.empty())
        setupFailed(error);

    long filtered = startWatch(w) ? 1 : 0;
    g_markers = w != Watch::None;
    setup->phase = kRunning;
    if (g_markers)
        macrohost_sandbox_marker(MACROHOST_MARK_START, filtered, 0, 0);
    try {
        body();
    } catch (...) {
        threw();
    }
    // What the plug-in left in the stdio buffers is written now, after the
    // marker, when the observer lets writes to 1 and 2 through.
    long pending = static_cast<long>(__fpending(stdout) + __fpending(stderr));
    setup->phase = kDone;
    if (g_markers)
        macrohost_sandbox_marker(MACROHOST_MARK_DONE, pending, 0, 0);
    std::fflush(nullptr);
    _exit(0);
}

} // namespace detail

volatile int *g_phase = nullptr;

} // namespace macrohost
