// The sandbox's parent: it forks the child, waits for it against the
// deadline while it watches (sandbox_watch.cpp), and reaps it and all it
// left behind.
#include "sandbox_internal.h"

#include "elf_file.h"
#include "observer_protocol.h"
#include "shared_memory.h"
#include "syscall_filter.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>

namespace macrohost {

using namespace detail;

namespace {

// ---- The parent's side --------------------------------------------------------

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
    wake.sa_flags = SA_RESTART; // stops too: a tracee's stop wakes the wait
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
        runChild(prepare, body, setup.get(), capture[1], report[1], parent, w);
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
    text += " at address " + hex(o.address);
    std::string place = where ? where(o.address) : "";
    return place.empty() ? text : text + ", " + place;
}

} // namespace macrohost
