#include "sandbox.h"

#include "shared_memory.h"
#include "syscall_filter.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>
#include <set>
#include <stdexcept>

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


enum Phase { kStarting, kPrepared, kRunning, kDone };

// What the child tells its parent, in a page they share.
struct ChildStatus {
    volatile int phase;
    volatile int marker;
    volatile int kind; // an Outcome::Kind that the child saw itself, or -1
    int signal;
    int code;
    std::uintptr_t address;
    long syscall;
    std::uintptr_t args[6];
    int exitStatus;
    int filtered;
    int leftBehind;
    char error[512];
};

ChildStatus *g_status = nullptr; // in the child

void copyError(const std::string &text)
{
    std::snprintf(g_status->error, sizeof g_status->error, "%s", text.c_str());
}

// Fatal signals and the filter's SIGSYS: noted, then the child ends at once.
void onFatalSignal(int sig, siginfo_t *info, void *context)
{
    ChildStatus *s = g_status;
    if (sig == SIGSYS && info->si_code == 1 /* SYS_SECCOMP */) {
        s->syscall = info->si_syscall;
        const ucontext_t *uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
        const greg_t *r = uc->uc_mcontext.gregs;
        const greg_t regs[6] = {r[REG_RDI], r[REG_RSI], r[REG_RDX], r[REG_R10], r[REG_R8], r[REG_R9]};
        for (int i = 0; i < 6; ++i)
            s->args[i] = static_cast<std::uintptr_t>(regs[i]);
#elif defined(__arm__)
        const unsigned long regs[6] = {uc->uc_mcontext.arm_r0, uc->uc_mcontext.arm_r1, uc->uc_mcontext.arm_r2,
                                       uc->uc_mcontext.arm_r3, uc->uc_mcontext.arm_r4, uc->uc_mcontext.arm_r5};
        for (int i = 0; i < 6; ++i)
            s->args[i] = static_cast<std::uintptr_t>(regs[i]);
#else
        (void)uc;
#endif
        s->kind = Outcome::SystemCall;
    } else {
        s->signal = sig;
        s->code = info->si_code;
        s->address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        s->kind = Outcome::Crashed;
    }
    _exit(0);
}

// exit() from inside the plug-in: noted with its status, and nothing of
// macrohost's own runs at exit in the child.
void onExitInside(int status, void *)
{
    if (g_status->phase == kRunning && g_status->kind < 0) {
        g_status->kind = Outcome::Ended;
        g_status->exitStatus = status;
    }
    _exit(status);
}

void onTerminate()
{
    g_status->kind = Outcome::Exception;
    _exit(0);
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
                        ChildStatus *status, int captureFd, pid_t parent)
{
    g_status = status;
    status->kind = -1;
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(0);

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
    if (null < 0 || dup2(null, 0) < 0 || dup2(captureFd, 1) < 0 || dup2(captureFd, 2) < 0) {
        copyError(std::string("cannot set up the child's descriptors: ") + std::strerror(errno));
        status->kind = Outcome::NotStarted;
        _exit(0);
    }
    closeFrom(3);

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
    std::set_terminate(onTerminate);
    on_exit(onExitInside, nullptr);

    std::string error;
    try {
        error = prepare();
    } catch (const std::exception &e) {
        error = e.what();
    }
    if (!error.empty()) {
        copyError(error);
        status->kind = Outcome::NotStarted;
        _exit(0);
    }
    status->phase = kPrepared;
    status->filtered = installSyscallFilter();
    status->phase = kRunning;
    try {
        body();
    } catch (...) {
        status->kind = Outcome::Exception;
        _exit(0);
    }
    status->phase = kDone;
    // Without the filter (under an emulator) the plug-in may have started
    // processes; those of a session of their own would escape the group.
    if (!status->filtered) {
        std::set<pid_t> left = children();
        status->leftBehind = static_cast<int>(left.size());
        for (pid_t p : left)
            kill(p, SIGKILL);
    }
    _exit(0);
}

// ---- The parent's side --------------------------------------------------------

volatile sig_atomic_t g_child = 0;       // the process group to kill on a signal
volatile sig_atomic_t g_interrupted = 0; // the signal that came

// The child's group dies at once; the wait below then sees it end.
void onInterrupt(int sig)
{
    int saved = errno;
    g_interrupted = sig;
    if (g_child > 0)
        kill(-static_cast<pid_t>(g_child), SIGKILL);
    errno = saved;
}

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Processes that the child left behind come to this process when the child
// dies (it is a subreaper); they are killed and reaped here.  Returns how
// many there were.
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
            while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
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

// Reads what is there; false once the pipe has no writer left.
bool drain(int fd, Outcome &out)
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
        out.outputBytes += static_cast<std::size_t>(n);
        if (out.output.size() < kKeptOutput)
            out.output.append(buf, std::min(static_cast<std::size_t>(n), kKeptOutput - out.output.size()));
    }
}

struct Saved {
    int sig;
    struct sigaction old;
};

} // namespace

std::function<std::string()> loadInChild(const std::string &path, std::unique_ptr<Plugin> &plugin)
{
    return [&path, &plugin]() -> std::string {
        std::string error;
        plugin = Plugin::open(path, error);
        return plugin ? "" : error;
    };
}

void markPhase(int marker)
{
    if (g_status != nullptr)
        g_status->marker = marker;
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

    // What the child leaves behind comes to this process when it dies.
    static const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    (void)subreaper;
    Shared<ChildStatus> status;
    status->kind = -1;
    int capture[2];
    if (pipe2(capture, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    std::set<pid_t> before = children();

    // Nothing buffered may be written twice, by the child as well.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);

    Saved saved[] = {{SIGCHLD, {}}, {SIGINT, {}}, {SIGTERM, {}}, {SIGHUP, {}}};
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, &saved[0].old);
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
        close(capture[0]);
        close(capture[1]);
        throw std::runtime_error(std::string("cannot start a child process: ") + std::strerror(e));
    }
    if (pid == 0)
        child(prepare, body, status.get(), capture[1], parent);
    g_child = pid;
    setpgid(pid, pid);
    close(capture[1]);
    if (g_interrupted)
        kill(-pid, SIGKILL);

    int pidfd = -1;
#if defined(SYS_pidfd_open)
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
    fcntl(capture[0], F_SETFL, O_NONBLOCK);
    double deadline = now() + o.timeout;
    bool timedOut = false, captureOpen = true;
    int waitErrno = 0;
    int pollMs = 1;
    // The child's end is waited for, not its descriptors: it may close them.
    for (;;) {
        siginfo_t info = {};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR)
                continue;
            waitErrno = errno;
            break;
        }
        if (info.si_pid == pid)
            break; // it has ended; its group goes with it below
        double left = deadline - now();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        int untilDeadline = static_cast<int>(left * 1000) + 1;
        pollfd fds[2];
        nfds_t count = 0;
        if (captureOpen)
            fds[count++] = {capture[0], POLLIN, 0};
        if (pidfd >= 0)
            fds[count++] = {pidfd, POLLIN, 0};
        int wait = pidfd >= 0 ? untilDeadline : std::min(pollMs, untilDeadline);
        if (poll(fds, count, wait) > 0 && captureOpen && fds[0].revents != 0)
            captureOpen = drain(capture[0], out);
        if (pidfd < 0 && pollMs < 20)
            pollMs *= 2;
    }
    // The child and everything in its group, whatever state they are in.
    kill(-pid, SIGKILL);
    int waitStatus = 0;
    pid_t reaped;
    while ((reaped = waitpid(pid, &waitStatus, 0)) < 0 && errno == EINTR) {
    }
    if (reaped != pid && waitErrno == 0)
        waitErrno = errno;
    g_child = 0;
    drain(capture[0], out);
    close(capture[0]);
    if (pidfd >= 0)
        close(pidfd);
    restore();
    // What the child killed itself, the sweep finds again, dead.
    out.leftBehind = std::max(sweep(before), static_cast<int>(status->leftBehind));
    if (g_interrupted) {
        int sig = g_interrupted;
        g_interrupted = 0;
        raise(sig);
        throw std::runtime_error(std::string("stopped by ") + strsignal(sig));
    }
    if (waitErrno != 0)
        throw std::runtime_error(std::string("lost the sandboxed child: waitpid: ") + std::strerror(waitErrno));

    out.output = withoutEmulatorLines(out.output);
    out.filtered = status->filtered != 0;
    out.marker = status->marker;
    if (timedOut) {
        out.kind = Outcome::TimedOut;
        return out;
    }
    switch (status->kind) {
    case Outcome::Crashed:
        out.kind = Outcome::Crashed;
        out.signal = status->signal;
        // Only a fault the kernel raised has an address; a signal sent
        // with kill or raise carries the sender's pid there instead.
        out.haveAddress = status->code > 0 &&
                          (out.signal == SIGSEGV || out.signal == SIGBUS || out.signal == SIGILL ||
                           out.signal == SIGFPE || out.signal == SIGTRAP);
        out.address = out.haveAddress ? status->address : 0;
        return out;
    case Outcome::SystemCall:
        out.kind = Outcome::SystemCall;
        out.syscall = status->syscall;
        std::memcpy(out.syscallArgs, status->args, sizeof out.syscallArgs);
        return out;
    case Outcome::Exception:
        out.kind = Outcome::Exception;
        return out;
    case Outcome::Ended:
        out.kind = Outcome::Ended;
        out.exitStatus = status->exitStatus;
        return out;
    case Outcome::NotStarted:
        out.kind = Outcome::NotStarted;
        out.error = status->error;
        return out;
    default:
        break;
    }
    if (WIFSIGNALED(waitStatus)) {
        out.kind = WTERMSIG(waitStatus) == SIGSYS ? Outcome::SystemCall : Outcome::Crashed;
        out.signal = WTERMSIG(waitStatus);
        return out;
    }
    int code = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    if (status->phase == kDone && code == 0)
        return out; // Returned
    if (status->phase == kRunning) {
        out.kind = Outcome::Ended;
        out.exitStatus = code;
        return out;
    }
    out.kind = Outcome::NotStarted;
    out.error = "the child ended before it ran the plug-in (exit status " + std::to_string(code) + ")";
    return out;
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
    case Outcome::Exception: return "let a C++ exception out of " + function;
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
