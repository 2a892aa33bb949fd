/*
 * Forks a child to run the given function and works out how it ended from three sources: a pipe,
 * the exit status and a deadline. In the child, fault handlers write the signal and address into
 * the pipe. The parent polls the other end until it closes or time runs out, then reaps the child.
 * Only after that does it choose between timed out, crashed and exited.
 */
#include "isolate.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace macrohost {

namespace {

// Where the child's fault handler reports; one per child.
int reportFd = -1;

struct FaultReport {
    int signal;
    std::uintptr_t address;
};

// The exit status of a child whose fault handler wrote its report.
constexpr int kReportedFault = 121;

// Runs on the faulting thread, so it keeps to write, _exit and raise, which are async-signal-safe.
// If the report cannot be written whole, the default action that SA_RESETHAND restored ends the
// child, and the parent still learns the signal.
void onFault(int sig, siginfo_t *info, void *)
{
    FaultReport r{sig, reinterpret_cast<std::uintptr_t>(info->si_addr)};
    if (write(reportFd, &r, sizeof r) == static_cast<ssize_t>(sizeof r))
        _exit(kReportedFault); // no core dump, and no word from an emulator
    // The handler was reset on entry: dying of the same signal tells the
    // parent what happened.
    raise(sig);
}

void catchFaults()
{
    // A stack overflow leaves no room for the handler on the ordinary stack, so it gets one of its
    // own through SA_ONSTACK.
    static char altStack[64 * 1024];
    stack_t ss = {};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa = {};
    sa.sa_sigaction = onFault;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        sigaction(sig, &sa, nullptr);
}

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

Outcome runIsolated(const std::function<int()> &body, double timeoutSeconds)
{
    // Output still buffered at the fork would be copied into the child and printed twice.
    std::cout.flush();
    std::fflush(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        close(fds[0]);
        // Must be set before catchFaults, or an early fault would write its report to descriptor
        // -1.
        reportFd = fds[1];
        catchFaults();
        int status = body();
        std::cout.flush();
        std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the parent. Only the
        // low eight bits of the status reach the parent.
        _exit(status);
    }
    // While the parent held its own copy of the write end, read would never report the end of the
    // pipe.
    close(fds[1]);

    Outcome out;
    FaultReport report{};
    std::size_t got = 0;
    double deadline = now() + timeoutSeconds;
    bool timedOut = false;
    // The pipe closes when the child ends, however it ends.
    for (;;) {
        double left = deadline - now();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // The added millisecond rounds up: with 0.0004 s left the cast gives 0, and poll would
        // spin without waiting.
        int ready = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char buf[sizeof report];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n && got < sizeof report; ++i)
            reinterpret_cast<char *>(&report)[got++] = buf[i];
    }
    close(fds[0]);
    // The child has not been reaped yet, so its pid cannot have passed to another process.
    if (timedOut)
        kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        out.kind = Outcome::TimedOut;
        return out;
    }
    // Both the status and a full report are required, so a body that itself returns 121 still
    // counts as an ordinary exit.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kReportedFault && got == sizeof report) {
        out.kind = Outcome::Crashed;
        out.signal = report.signal;
        out.haveAddress = true;
        out.address = report.address;
        return out;
    }
    if (WIFSIGNALED(status)) {
        out.kind = Outcome::Crashed;
        out.signal = WTERMSIG(status);
        return out;
    }
    out.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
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
    case SIGKILL: return "SIGKILL";
    default: return "signal " + std::to_string(signal);
    }
}

} // namespace macrohost
