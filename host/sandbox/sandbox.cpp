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
#include <sched.h>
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
// The observer writes a handful of short lines and the blocks of code it
// saw run; more is not read.
constexpr std::size_t kKeptReport = (16 + MACROHOST_OBSERVER_RAN_MAX + 1) * MACROHOST_OBSERVER_LINE_MAX;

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

// The call made here, for a debugger.
Outcome runInProcess(const PluginLoad &load, const std::function<void()> &body)
{
    Outcome out;
    load.plugin = Plugin::load(load.file, load.path, out.error, LoadFrom::Path);
    if (!load.plugin) {
        out.kind = Outcome::NotStarted;
        return out;
    }
    body();
    return out;
}

// The pipes of one child: what it writes on stdout and stderr, and the
// emulator observer's report.  Both ends are closed on every path.
struct ChildPipes {
    int capture[2] = {-1, -1}, report[2] = {-1, -1};
    std::string reportText;
    std::size_t reportBytes = 0;

    explicit ChildPipes(bool withReport)
    {
        if (pipe2(capture, O_CLOEXEC) != 0 || (withReport && pipe2(report, O_CLOEXEC) != 0)) {
            int e = errno;
            closeAll();
            throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(e) + limitReached(e));
        }
    }
    ~ChildPipes() { closeAll(); }
    ChildPipes(const ChildPipes &) = delete;
    ChildPipes &operator=(const ChildPipes &) = delete;

    // After the fork: the child's ends closed, ours read without blocking.
    void parentSide()
    {
        closeOne(capture[1]);
        closeOne(report[1]);
        fcntl(capture[0], F_SETFL, O_NONBLOCK);
        if (report[0] >= 0)
            fcntl(report[0], F_SETFL, O_NONBLOCK);
    }
    // Once the child is gone: the rest of what it wrote.
    void finish(Outcome &out)
    {
        if (capture[0] >= 0)
            drain(capture[0], out.output, out.outputBytes, kKeptOutput);
        if (report[0] >= 0)
            drain(report[0], reportText, reportBytes, kKeptReport);
        closeAll();
    }

private:
    static void closeOne(int &fd)
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    void closeAll()
    {
        for (int *fd : {&capture[0], &capture[1], &report[0], &report[1]})
            closeOne(*fd);
    }
};

// SIGCHLD wakes the wait; SIGINT, SIGTERM and SIGHUP kill the child first.
// The caller's handlers come back when the guard goes.
class SignalGuard {
public:
    SignalGuard()
    {
        struct sigaction wake = {};
        wake.sa_handler = onChild;
        wake.sa_flags = SA_RESTART; // stops too: a tracee's stop wakes the wait
        sigemptyset(&wake.sa_mask);
        sigaction(SIGCHLD, &wake, &saved_[0].old);
        // A signal that the caller has us ignore (a background job's
        // SIGINT) stays ignored.
        struct sigaction stop = {};
        stop.sa_handler = onInterrupt;
        sigemptyset(&stop.sa_mask);
        for (int i = 1; i < 4; ++i) {
            sigaction(saved_[i].sig, nullptr, &saved_[i].old);
            if (saved_[i].old.sa_handler != SIG_IGN)
                sigaction(saved_[i].sig, &stop, nullptr);
        }
    }
    ~SignalGuard()
    {
        for (Saved &s : saved_)
            sigaction(s.sig, &s.old, nullptr);
    }
    SignalGuard(const SignalGuard &) = delete;
    SignalGuard &operator=(const SignalGuard &) = delete;

private:
    struct Saved {
        int sig;
        struct sigaction old;
    };
    Saved saved_[4] = {{SIGCHLD, {}}, {SIGINT, {}}, {SIGTERM, {}}, {SIGHUP, {}}};
};

// How the wait for a child ended.
struct ChildEnd {
    bool ended = false;    // it exited or was killed, and is reaped
    bool timedOut = false; // the deadline came first, undecided
    int waitStatus = 0;
    int waitErrno = 0;     // waitpid failed
};

// Sleeps until something may have changed: a child's state, output, the
// observer's report, or a short while.
void awaitChange(ChildPipes &pipes, Outcome &out, double left)
{
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {g_wake[0], POLLIN, 0};
    if (pipes.capture[0] >= 0)
        fds[count++] = {pipes.capture[0], POLLIN, 0};
    if (pipes.report[0] >= 0)
        fds[count++] = {pipes.report[0], POLLIN, 0};
    // The wake-up pipe may miss a change (a signal taken by another thread
    // that blocks it): the wait is short, whatever happens.
    poll(fds, count, std::min(static_cast<int>(left * 1000) + 1, 10));
    char drop[64];
    while (read(g_wake[0], drop, sizeof drop) > 0) {
    }
    if (pipes.capture[0] >= 0 && !drain(pipes.capture[0], out.output, out.outputBytes, kKeptOutput)) {
        close(pipes.capture[0]);
        pipes.capture[0] = -1;
    }
    if (pipes.report[0] >= 0 && !drain(pipes.report[0], pipes.reportText, pipes.reportBytes, kKeptReport)) {
        close(pipes.report[0]);
        pipes.report[0] = -1;
    }
}

// Waits for the child to end, to be decided, or for the deadline, and
// answers each of a traced child's stops.
ChildEnd waitForChild(pid_t pid, Watch w, double deadline, ChildPipes &pipes, Outcome &out, Watched &st)
{
    ChildEnd end;
    int spins = 0;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG | __WALL);
        if (r < 0 && errno == EINTR)
            continue;
        // A stepped child stops again within microseconds: it is waited
        // for here rather than through the wake-up pipe.
        if (r == 0 && st.stepping && ++spins < 64) {
            sched_yield();
            continue;
        }
        spins = 0;
        if (r < 0) {
            end.waitErrno = errno;
            return end;
        }
        if (r == pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
            end.waitStatus = status;
            end.ended = true;
            return end;
        }
        if (r == pid && WIFSTOPPED(status) && w == Watch::Tracer) {
            int sig = WSTOPSIG(status);
            if (st.decided)
                continue; // killed already: its end comes next
            if ((status >> 16) == PTRACE_EVENT_SECCOMP || sig == (SIGTRAP | 0x80))
                onSyscallStop(pid, out, st);
            else
                onSignalStop(pid, sig, out, st);
            continue;
        }
        if (g_interrupted)
            return end;
        double left = deadline - now();
        if (left <= 0) {
            end.timedOut = !st.decided;
            return end;
        }
        awaitChange(pipes, out, left);
    }
}

// The child, by its pid and by its group, whatever state it is in.
void killAndReap(pid_t pid, ChildEnd &end)
{
    if (!end.ended) {
        kill(pid, SIGKILL);
        kill(-pid, SIGKILL);
        if (!reap(pid, end.waitStatus, 5) && end.waitErrno == 0)
            end.waitErrno = errno ? errno : ECHILD;
    }
    kill(-pid, SIGKILL);
}

// The verdict, once the child is gone.
void judge(Outcome &out, Watched &st, const ChildEnd &end, Watch w, const ChildSetup &setup)
{
    out.output = withoutEmulatorLines(out.output);
    out.marker = setup.marker;
    if (end.timedOut && !st.decided) {
        out.kind = Outcome::TimedOut;
        out.atLoad = st.loading && !st.started;
        out.atUnload = st.unloading && !st.finished;
    }
    else if (w == Watch::None)
        judgeUnobserved(out, st, end.waitStatus, setup);
    else
        judgeEnd(out, st, end.waitStatus, setup);
    out.filtered = st.filtered;
    if (w == Watch::Tracer) {
        out.loadedAt = static_cast<std::uintptr_t>(st.load.start);
        out.loadedEnd = static_cast<std::uintptr_t>(st.load.end);
    }
    if (st.started)
        out.note = sandboxNote();
}

} // namespace

Outcome runSandboxed(const PluginLoad &load, const std::function<void()> &body, const SandboxOptions &o)
{
    if (o.inProcess)
        return runInProcess(load, body);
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
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno) + limitReached(errno));
    Shared<ChildSetup> setup;
    ChildPipes pipes(w == Watch::Emulator);
    std::set<pid_t> before = children();

    // Nothing buffered may be written twice, by the child as well.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);

    Outcome out;
    Watched st;
    ChildEnd end;
    {
        SignalGuard signals;
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0)
            throw std::runtime_error(std::string("cannot start a child process: ") + std::strerror(errno) +
                                     limitReached(errno));
        if (pid == 0)
            runChild(load, body, setup.get(), pipes.capture[1], pipes.report[1], parent, w, o);
        g_child = pid;
        setpgid(pid, pid);
        pipes.parentSide();
        if (g_interrupted)
            onInterrupt(g_interrupted);
        end = waitForChild(pid, w, now() + o.timeout, pipes, out, st);
        killAndReap(pid, end);
        g_child = 0;
        pipes.finish(out);
    }
    if (w == Watch::Emulator)
        readReport(pipes.reportText, out, st);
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
    if (end.waitErrno != 0)
        throw std::runtime_error(std::string("lost the sandboxed child: waitpid: ") + std::strerror(end.waitErrno));
    judge(out, st, end, w, *setup);
    // This program's own failure is no verdict on the plug-in.
    if (out.kind == Outcome::NotStarted && setup->toolFault)
        throw std::runtime_error(out.error + limitReached(setup->toolErrno));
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

} // namespace macrohost
