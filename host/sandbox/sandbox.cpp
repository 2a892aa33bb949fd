#include "sandbox.h"

#include "observer_protocol.h"
#include "shared_memory.h"
#include "syscall_filter.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define MACROHOST_KNOWS_VALGRIND 1
#endif
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>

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

// ---- Shared memory ----------------------------------------------------------

SharedMemory::SharedMemory(std::size_t bytes) : size_(bytes == 0 ? 1 : bytes)
{
    void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    data_ = p;
}

SharedMemory::~SharedMemory()
{
    if (data_ != nullptr)
        munmap(data_, size_);
}

SharedMemory::SharedMemory(SharedMemory &&other) noexcept : data_(other.data_), size_(other.size_)
{
    other.data_ = nullptr;
    other.size_ = 0;
}

SharedMemory &SharedMemory::operator=(SharedMemory &&other) noexcept
{
    if (this != &other) {
        if (data_ != nullptr)
            munmap(data_, size_);
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

namespace {

std::uintptr_t markerReturn()
{
    return reinterpret_cast<std::uintptr_t>(macrohost_sandbox_marker_return);
}

// Who sees the child's end and its system calls.
enum class Watch {
    Tracer,   // this process traces the child: the kernel reports to it
    Emulator, // the emulator's observer plug-in reports on a pipe
    None,     // nobody (under valgrind, which runs the child itself)
};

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

// ---- The child's side ---------------------------------------------------------

// This process's children, by their pid.
std::set<pid_t> children()
{
    std::set<pid_t> out;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return out;
    while (dirent *t = readdir(tasks)) {
        if (t->d_name[0] == '.')
            continue;
        std::string path = std::string("/proc/self/task/") + t->d_name + "/children";
        if (FILE *f = std::fopen(path.c_str(), "r")) {
            long pid;
            while (std::fscanf(f, "%ld", &pid) == 1)
                out.insert(static_cast<pid_t>(pid));
            std::fclose(f);
        }
    }
    closedir(tasks);
    return out;
}

// What the child writes for its parent before any code of the plug-in's
// runs, and so may be believed: why its setup failed.  Unobserved (under
// valgrind) the child also says how far it got.
struct ChildSetup {
    char error[512];
    volatile int phase;
    volatile int marker; // markPhase(): the child's word, for wording only
};

enum Phase { kStarting, kRunning, kDone, kThrew };

// The exit status of a child whose setup failed.
constexpr int kSetupFailed = 121;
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

[[noreturn]] void child(const std::function<std::string()> &prepare, const std::function<void()> &body,
                        ChildSetup *setup, int captureFd, int reportFd, pid_t parent, Watch w)
{
    g_setup = setup;
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(kSetupFailed);

    // Every signal at its default and none blocked, whatever the parent had.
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

    if (w == Watch::Tracer) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            setupFailed(errno == ENOSYS
                            ? "nothing can watch the plug-in here: this system has no ptrace; under qemu-user the "
                              "emulator must carry macrohost's observer (qemu-arm -plugin "
                              ".../libexec/macrolib/macrohost-observer.so, as an ARM SDK's bin/macrohost runs it)"
                            : std::string("cannot trace the child that calls the plug-in: ptrace: ") +
                                  std::strerror(errno));
        raise(SIGSTOP); // the parent sets its options here
    }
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

    long filtered = 0;
    if (w == Watch::Emulator) {
        catchFatalSignals();
        macrohost_sandbox_marker(MACROHOST_MARK_ARM, kReportFd,
                                 static_cast<long>(markerReturn() - kMarkerInstructionSize), 0);
        filtered = 1;
    } else if (w == Watch::Tracer && syscallFilterApplies()) {
        if (!installSyscallFilter())
            setupFailed(std::string("cannot install the system-call filter: ") + std::strerror(errno));
        filtered = 1;
    }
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

// ---- The parent's side --------------------------------------------------------

volatile sig_atomic_t g_child = 0;       // the child to kill on a signal
volatile sig_atomic_t g_interrupted = 0; // the signal that came
int g_wake[2] = {-1, -1};                // written when a child changes state

// The child and its group die at once; the wait below then sees it end.
void onInterrupt(int sig)
{
    int saved = errno;
    g_interrupted = sig;
    if (g_child > 0) {
        kill(static_cast<pid_t>(g_child), SIGKILL);
        kill(-static_cast<pid_t>(g_child), SIGKILL);
    }
    errno = saved;
}

void onChild(int)
{
    int saved = errno;
    if (g_wake[1] >= 0) {
        char c = 0;
        ssize_t ignored = write(g_wake[1], &c, 1);
        (void)ignored;
    }
    errno = saved;
}

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Processes that the child left behind come to this process when the child
// dies (it is a subreaper natively); they are killed and reaped here.
// Returns how many there were.
int sweep(const std::set<pid_t> &before)
{
    int found = 0;
    for (int round = 0; round < 1000; ++round) {
        std::set<pid_t> now = children();
        bool any = false;
        for (pid_t p : now) {
            if (before.count(p))
                continue;
            any = true;
            ++found;
            kill(p, SIGKILL);
            while (waitpid(p, nullptr, __WALL) < 0 && errno == EINTR) {
            }
        }
        if (!any)
            break;
    }
    return found;
}

// The emulator's own words about a guest that died are not the plug-in's.
std::string withoutEmulatorLines(const std::string &text)
{
    std::string out;
    std::string::size_type at = 0;
    while (at < text.size()) {
        std::string::size_type nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (line.rfind("qemu: uncaught target signal ", 0) == 0)
            continue;
        out += line;
    }
    return out;
}

constexpr std::size_t kKeptOutput = 64 * 1024;
// The observer writes a handful of short lines; more is not read.
constexpr std::size_t kKeptReport = 16 * MACROHOST_OBSERVER_LINE_MAX;

// Reads what is there, keeping at most `keep` bytes in text and counting
// all; false once the pipe has no writer left.
bool drain(int fd, std::string &text, std::size_t &count, std::size_t keep)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return true;
        if (n == 0)
            return false;
        count += static_cast<std::size_t>(n);
        if (text.size() < keep)
            text.append(buf, std::min(static_cast<std::size_t>(n), keep - text.size()));
    }
}

struct Saved {
    int sig;
    struct sigaction old;
};

// What the parent has learnt of the child so far.
struct Watched {
    bool attached = false; // the tracer has set its options
    bool started = false;  // the plug-in's calls began
    bool finished = false; // they returned
    bool decided = false;  // out.kind is the verdict; the child is being killed
    bool filtered = false;
};

bool isStopSignal(int sig)
{
    return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

bool isIgnoredByDefault(int sig)
{
    return sig == SIGCHLD || sig == SIGURG || sig == SIGWINCH || sig == SIGCONT;
}

// A signal whose siginfo the kernel filled for a fault carries its address.
bool isFault(int sig, int code)
{
    return code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP);
}

void decide(Outcome &out, Watched &st, Outcome::Kind kind, pid_t pid)
{
    out.kind = kind;
    st.decided = true;
    kill(pid, SIGKILL);
}

// One system-call stop of the traced child: resumes it, or decides.
void onSyscallStop(pid_t pid, Outcome &out, Watched &st, int resume)
{
    __ptrace_syscall_info si = {};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof si), &si) <= 0) {
        out.error = std::string("cannot read the child's system call: ptrace: ") + std::strerror(errno);
        decide(out, st, Outcome::NotStarted, pid);
        return;
    }
    if (si.op != PTRACE_SYSCALL_INFO_ENTRY && si.op != PTRACE_SYSCALL_INFO_SECCOMP) {
        ptrace(static_cast<__ptrace_request>(resume), pid, nullptr, nullptr);
        return;
    }
    const bool seccomp = si.op == PTRACE_SYSCALL_INFO_SECCOMP;
    const long nr = static_cast<long>(seccomp ? si.seccomp.nr : si.entry.nr);
    const std::uint64_t *args = seccomp ? si.seccomp.args : si.entry.args;
    if (nr == MACROHOST_MARKER_NR && si.instruction_pointer == markerReturn() && !st.finished) {
        switch (args[0]) {
        case MACROHOST_MARK_START:
            st.started = true;
            st.filtered = args[1] != 0;
            break;
        case MACROHOST_MARK_DONE:
            st.finished = st.started;
            out.pendingOutput = static_cast<std::size_t>(std::min<std::uint64_t>(args[1], 1u << 30));
            break;
        case MACROHOST_MARK_EXCEPTION: decide(out, st, Outcome::Exception, pid); return;
        default: break;
        }
        if (st.started) {
            ptrace(static_cast<__ptrace_request>(resume), pid, nullptr, nullptr);
            return;
        }
    }
    if (!seccomp) {
        // Without the filter every call stops here; only markers count.
        ptrace(static_cast<__ptrace_request>(resume), pid, nullptr, nullptr);
        return;
    }
    const bool toOutput = args[0] == 1 || args[0] == 2;
    if (st.finished && (nr == __NR_exit_group || nr == __NR_exit || ((nr == __NR_write || nr == __NR_writev) && toOutput))) {
        ptrace(static_cast<__ptrace_request>(resume), pid, nullptr, nullptr);
        return;
    }
    if (nr == __NR_exit_group || nr == __NR_exit) {
        out.exitStatus = static_cast<int>(args[0] & 0xff);
        decide(out, st, Outcome::Ended, pid);
        return;
    }
    out.syscall = nr;
    for (int i = 0; i < 6; ++i)
        out.syscallArgs[i] = static_cast<std::uintptr_t>(args[i]);
    decide(out, st, Outcome::SystemCall, pid);
}

// One signal-delivery stop of the traced child: the kernel's own account.
void onSignalStop(pid_t pid, int sig, Outcome &out, Watched &st, int resume)
{
    auto go = [&](int deliver) {
        ptrace(static_cast<__ptrace_request>(resume), pid, nullptr, reinterpret_cast<void *>(static_cast<long>(deliver)));
    };
    if (!st.attached && sig == SIGSTOP) {
        st.attached = true;
        long options = PTRACE_O_EXITKILL | PTRACE_O_TRACESECCOMP | PTRACE_O_TRACESYSGOOD;
        if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(options)) != 0) {
            out.error = std::string("cannot trace the child that calls the plug-in: ptrace: ") + std::strerror(errno);
            decide(out, st, Outcome::NotStarted, pid);
            return;
        }
        go(0);
        return;
    }
    if (st.finished || isIgnoredByDefault(sig) || isStopSignal(sig)) {
        go(st.finished ? sig : 0);
        return;
    }
    siginfo_t info = {};
    ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info);
    out.signal = sig;
    out.haveAddress = isFault(sig, info.si_code);
    out.address = out.haveAddress ? reinterpret_cast<std::uintptr_t>(info.si_addr) : 0;
    if (!st.started) {
        out.error = "the child died of " + signalName(sig) + " while it loaded the plug-in";
        decide(out, st, Outcome::NotStarted, pid);
        return;
    }
    decide(out, st, Outcome::Crashed, pid);
}

// The emulator observer's lines, in order; the last verdict stands.
void readReport(const std::string &report, Outcome &out, Watched &st)
{
    std::string::size_type at = 0;
    while (at < report.size()) {
        std::string::size_type nl = report.find('\n', at);
        if (nl == std::string::npos)
            break; // a line cut short is no line
        std::string line = report.substr(at, nl - at);
        at = nl + 1;
        unsigned long long a[7] = {};
        long long nr = 0;
        int code = 0;
        if (line == "armed") {
            st.attached = true;
        } else if (line == "start") {
            st.started = st.attached;
            st.filtered = true;
        } else if (std::sscanf(line.c_str(), "done %llu", &a[0]) == 1 && st.started) {
            st.finished = true;
            out.pendingOutput = static_cast<std::size_t>(std::min<unsigned long long>(a[0], 1u << 30));
        } else if (line == "exception") {
            out.kind = Outcome::Exception;
            st.decided = true;
        } else if (std::sscanf(line.c_str(), "crash %llu %d %llu", &a[0], &code, &a[1]) == 3) {
            out.kind = Outcome::Crashed;
            out.signal = static_cast<int>(std::min<unsigned long long>(a[0], 1000));
            out.haveAddress = isFault(out.signal, code);
            out.address = out.haveAddress ? static_cast<std::uintptr_t>(a[1]) : 0;
            st.decided = true;
        } else if (std::sscanf(line.c_str(), "exit %d", &code) == 1) {
            out.kind = Outcome::Ended;
            out.exitStatus = code & 0xff;
            st.decided = true;
        } else if (std::sscanf(line.c_str(), "syscall %lld %llu %llu %llu %llu %llu %llu", &nr, &a[0], &a[1], &a[2],
                               &a[3], &a[4], &a[5]) == 7) {
            out.kind = Outcome::SystemCall;
            out.syscall = static_cast<long>(nr);
            for (int i = 0; i < 6; ++i)
                out.syscallArgs[i] = static_cast<std::uintptr_t>(a[i]);
            st.decided = true;
        }
    }
}

// Waits for the child to end: at most `seconds`; true if it did.
bool reap(pid_t pid, int &status, double seconds)
{
    double until = now() + seconds;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG | __WALL);
        if (r == pid && (WIFEXITED(status) || WIFSIGNALED(status)))
            return true;
        if (r < 0 && errno != EINTR)
            return false;
        if (now() > until)
            return false;
        if (r == 0) {
            timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
}

std::string setupError(const ChildSetup &setup)
{
    return std::string(setup.error, strnlen(setup.error, sizeof setup.error));
}

// The verdict once the child has ended, from what was watched.
void judgeEnd(Outcome &out, const Watched &st, int waitStatus, const ChildSetup &setup)
{
    if (st.decided)
        return;
    int code = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    int sig = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
    if (st.finished) {
        out.kind = Outcome::Returned;
        return;
    }
    if (st.started) {
        out.kind = sig ? Outcome::Crashed : Outcome::Ended;
        out.signal = sig;
        out.exitStatus = code;
        return;
    }
    out.kind = Outcome::NotStarted;
    std::string error = setupError(setup);
    if (code == kSetupFailed && !error.empty())
        out.error = error;
    else if (sig)
        out.error = "the child died of " + signalName(sig) + " before it ran the plug-in";
    else
        out.error = "the child ended before it ran the plug-in (exit status " + std::to_string(code) + ")";
}

// Unobserved (under valgrind), the child's own account is all there is.
void judgeUnobserved(Outcome &out, Watched &st, int waitStatus, const ChildSetup &setup)
{
    st.started = setup.phase >= kRunning;
    st.finished = setup.phase == kDone && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
    if (setup.phase == kThrew) {
        out.kind = Outcome::Exception;
        st.decided = true;
    }
    judgeEnd(out, st, waitStatus, setup);
}

} // namespace

std::function<std::string()> loadInChild(const std::string &path, std::unique_ptr<Plugin> &plugin,
                                         const SandboxOptions &options)
{
    LoadFrom from = options.inProcess ? LoadFrom::Path : LoadFrom::SealedCopy;
    return [&path, &plugin, from]() -> std::string {
        std::string error;
        plugin = Plugin::open(path, error, from);
        return plugin ? "" : error;
    };
}

void markPhase(int marker)
{
    if (g_setup != nullptr)
        g_setup->marker = marker;
}

Outcome runSandboxed(const std::function<std::string()> &prepare, const std::function<void()> &body,
                     const SandboxOptions &o)
{
    Outcome out;
    if (o.inProcess) {
        out.error = prepare();
        if (!out.error.empty()) {
            out.kind = Outcome::NotStarted;
            return out;
        }
        body();
        return out;
    }

    // One sandbox at a time in a process: the tracer is the thread that
    // forks, and a signal to this process ends the one child there is.
    static std::mutex one;
    std::lock_guard<std::mutex> lock(one);
    const Watch w = watch();
    // What the child leaves behind comes to this process when it dies
    // (natively; qemu-user refuses it, and there the observer stops every
    // call that could start a process).
    static const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    (void)subreaper;
    if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    Shared<ChildSetup> setup;
    int capture[2], report[2] = {-1, -1};
    if (pipe2(capture, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    if (w == Watch::Emulator && pipe2(report, O_CLOEXEC) != 0) {
        close(capture[0]);
        close(capture[1]);
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    std::set<pid_t> before = children();

    // Nothing buffered may be written twice, by the child as well.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);

    Saved saved[] = {{SIGCHLD, {}}, {SIGINT, {}}, {SIGTERM, {}}, {SIGHUP, {}}};
    struct sigaction wake = {};
    wake.sa_handler = onChild;
    wake.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&wake.sa_mask);
    sigaction(SIGCHLD, &wake, &saved[0].old);
    // A signal that ends this process ends the child first; one that the
    // caller has us ignore (a background job's SIGINT) stays ignored.
    struct sigaction stop = {};
    stop.sa_handler = onInterrupt;
    sigemptyset(&stop.sa_mask);
    for (int i = 1; i < 4; ++i) {
        sigaction(saved[i].sig, nullptr, &saved[i].old);
        if (saved[i].old.sa_handler != SIG_IGN)
            sigaction(saved[i].sig, &stop, nullptr);
    }
    auto restore = [&] {
        for (Saved &s : saved)
            sigaction(s.sig, &s.old, nullptr);
    };

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        restore();
        for (int fd : {capture[0], capture[1], report[0], report[1]})
            if (fd >= 0)
                close(fd);
        throw std::runtime_error(std::string("cannot start a child process: ") + std::strerror(e));
    }
    if (pid == 0)
        child(prepare, body, setup.get(), capture[1], report[1], parent, w);
    g_child = pid;
    setpgid(pid, pid);
    close(capture[1]);
    if (report[1] >= 0)
        close(report[1]);
    if (g_interrupted)
        onInterrupt(g_interrupted);

    fcntl(capture[0], F_SETFL, O_NONBLOCK);
    if (report[0] >= 0)
        fcntl(report[0], F_SETFL, O_NONBLOCK);
    const int resume = syscallFilterApplies() ? PTRACE_CONT : PTRACE_SYSCALL;
    double deadline = now() + o.timeout;
    Watched st;
    bool timedOut = false, captureOpen = true, reportOpen = report[0] >= 0, ended = false;
    std::string reportText;
    std::size_t reportBytes = 0;
    int waitStatus = 0;
    int waitErrno = 0;
    while (!ended) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG | __WALL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            waitErrno = errno;
            break;
        }
        if (r == pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
            waitStatus = status;
            ended = true;
            break;
        }
        if (r == pid && WIFSTOPPED(status) && w == Watch::Tracer) {
            int sig = WSTOPSIG(status);
            if (st.decided)
                continue; // killed already: its end comes next
            if ((status >> 16) == PTRACE_EVENT_SECCOMP || sig == (SIGTRAP | 0x80))
                onSyscallStop(pid, out, st, resume);
            else
                onSignalStop(pid, sig, out, st, resume);
            continue;
        }
        if (g_interrupted)
            break;
        double left = deadline - now();
        if (left <= 0) {
            timedOut = !st.decided;
            break;
        }
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {g_wake[0], POLLIN, 0};
        if (captureOpen)
            fds[count++] = {capture[0], POLLIN, 0};
        if (reportOpen)
            fds[count++] = {report[0], POLLIN, 0};
        // The wake-up pipe may miss a change (a signal taken by another
        // thread that blocks it): the wait is short, whatever happens.
        poll(fds, count, std::min(static_cast<int>(left * 1000) + 1, 10));
        char drop[64];
        while (read(g_wake[0], drop, sizeof drop) > 0) {
        }
        if (captureOpen)
            captureOpen = drain(capture[0], out.output, out.outputBytes, kKeptOutput);
        if (reportOpen)
            reportOpen = drain(report[0], reportText, reportBytes, kKeptReport);
    }
    // The child, by its pid and by its group, whatever state it is in.
    if (!ended) {
        kill(pid, SIGKILL);
        kill(-pid, SIGKILL);
        if (!reap(pid, waitStatus, 5) && waitErrno == 0)
            waitErrno = errno ? errno : ECHILD;
    }
    kill(-pid, SIGKILL);
    g_child = 0;
    drain(capture[0], out.output, out.outputBytes, kKeptOutput);
    close(capture[0]);
    if (report[0] >= 0) {
        drain(report[0], reportText, reportBytes, kKeptReport);
        close(report[0]);
    }
    restore();
    if (w == Watch::Emulator)
        readReport(reportText, out, st);
    // Where the filter or the observer stopped every call that could start
    // a process there is nothing to sweep, and so nothing of another
    // thread's to take for the plug-in's.
    if (!st.filtered)
        out.leftBehind = sweep(before);
    if (g_interrupted) {
        int sig = g_interrupted;
        g_interrupted = 0;
        raise(sig);
        throw std::runtime_error(std::string("stopped by ") + strsignal(sig));
    }
    if (waitErrno != 0)
        throw std::runtime_error(std::string("lost the sandboxed child: waitpid: ") + std::strerror(waitErrno));

    out.output = withoutEmulatorLines(out.output);
    out.marker = setup->marker;
    if (timedOut && !st.decided) {
        out.kind = Outcome::TimedOut;
    } else if (w == Watch::None) {
        judgeUnobserved(out, st, waitStatus, *setup);
    } else {
        judgeEnd(out, st, waitStatus, *setup);
    }
    out.filtered = st.filtered;
    if (st.started)
        out.note = sandboxNote();
    return out;
}

std::string sandboxNote()
{
    if (watch() == Watch::None)
        return "under valgrind nothing watches the plug-in from outside: its own process reported how its calls "
               "ended, and its system calls ran";
    if (watch() == Watch::Tracer && !syscallFilterApplies())
        return "this build has no system-call filter (a sanitizer build): the plug-in's system calls ran";
    return "";
}

std::string signalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV (segmentation fault)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGFPE: return "SIGFPE (arithmetic exception)";
    case SIGABRT: return "SIGABRT (abort)";
    case SIGTRAP: return "SIGTRAP (trap)";
    case SIGKILL: return "SIGKILL";
    case SIGTERM: return "SIGTERM";
    default: return "signal " + std::to_string(signal);
    }
}

std::string seconds(double s)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", s);
    return buf;
}

namespace {

// In a sanitizer build the sanitizer may have stopped the child first: its
// own report, which it wrote on the child's stderr, says why.
std::string sanitizerSaid(const Outcome &o)
{
    for (const char *mark : {"runtime error:", "Sanitizer"}) {
        std::string::size_type at = o.output.find(mark);
        if (at == std::string::npos)
            continue;
        std::string::size_type start = o.output.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        return "; the sanitizer said: " + o.output.substr(start, o.output.find('\n', at) - start);
    }
    return "";
}

} // namespace

std::string describeOutcome(const Outcome &o, const std::string &function, double timeout,
                            const std::function<std::string(std::uintptr_t)> &where)
{
    if (o.kind == Outcome::Ended || o.kind == Outcome::Crashed) {
        std::string said = sanitizerSaid(o);
        if (!said.empty()) {
            Outcome plain = o;
            plain.output.clear();
            return describeOutcome(plain, function, timeout, where) + said;
        }
    }
    switch (o.kind) {
    case Outcome::Returned: return "returned";
    case Outcome::TimedOut: return "did not return within " + seconds(timeout) + " and was stopped";
    case Outcome::Ended:
        return "ended the process with exit status " + std::to_string(o.exitStatus) + " instead of returning";
    case Outcome::Exception: return "let an exception out of " + function;
    case Outcome::SystemCall:
        if (o.syscall < 0)
            return "made a system call, which the filter stopped: a plug-in makes no system calls";
        return "made a system call, " + describeSyscall(o.syscall, o.syscallArgs) + ": " + syscallRule(o.syscall);
    case Outcome::NotStarted: return o.error;
    case Outcome::Crashed: break;
    }
    std::string text = "crashed with " + signalName(o.signal);
    if (!o.haveAddress)
        return text;
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(o.address));
    text += std::string(" at address ") + buf;
    std::string place = where ? where(o.address) : "";
    return place.empty() ? text : text + ", " + place;
}

} // namespace macrohost
