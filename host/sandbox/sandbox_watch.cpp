// What the sandbox's parent makes of what it sees of the child: the
// kernel's stops natively, the emulator observer's lines under qemu-user.
#include "sandbox_internal.h"

#include "observer_protocol.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace macrohost::detail {

namespace {

// These signals stop a process by default. onSignalStop drops them before the calls have returned,
// so the child runs on instead of halting.
bool isStopSignal(int sig)
{
    return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

// By default these end nothing, so their arrival must not be taken for a crash.
bool isIgnoredByDefault(int sig)
{
    return sig == SIGCHLD || sig == SIGURG || sig == SIGWINCH || sig == SIGCONT;
}

// A signal whose siginfo the kernel filled for a fault carries its address.
bool isFault(int sig, int code)
{
    // A positive code means the kernel raised the signal itself. A null read gives SIGSEGV with
    // code 1 and counts, while raise(SIGSEGV) gives a negative code and does not.
    return code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP);
}

// The verdict is recorded along with the kill, because the wait status will then show SIGKILL;
// judgeEnd sees st.decided and leaves the verdict alone. Callers return without resuming the
// child, so a call it was stopped at does not happen.
void decide(Outcome &out, Watched &st, Outcome::Kind kind, pid_t pid)
{
    out.kind = kind;
    st.decided = true;
    kill(pid, SIGKILL);
}

} // namespace

// Markers are sorted out first, then calls that stop only because no filter is on, then what the
// child needs to finish after DONE. Whatever is left is a verdict: Ended for an exit, SystemCall
// for the rest.
void onSyscallStop(pid_t pid, Outcome &out, Watched &st, int resume)
{
    __ptrace_syscall_info si = {};
    // The request returns the number of bytes the kernel has to give, so zero or less means there
    // is nothing to judge by.
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof si), &si) <= 0) {
        out.error = std::string("cannot read the child's system call: ptrace: ") + std::strerror(errno);
        decide(out, st, Outcome::NotStarted, pid);
        return;
    }
    // Under PTRACE_SYSCALL a call stops on entry and again on exit; the exit stop has nothing new
    // to judge.
    if (si.op != PTRACE_SYSCALL_INFO_ENTRY && si.op != PTRACE_SYSCALL_INFO_SECCOMP) {
        ptrace(static_cast<__ptrace_request>(resume), pid, nullptr, nullptr);
        return;
    }
    const bool seccomp = si.op == PTRACE_SYSCALL_INFO_SECCOMP;
    const long nr = static_cast<long>(seccomp ? si.seccomp.nr : si.entry.nr);
    const std::uint64_t *args = seccomp ? si.seccomp.args : si.entry.args;
    // The number alone is not enough: the instruction pointer must also be just past our own
    // marker instruction. The same number issued from elsewhere, or after DONE, is handled as an
    // ordinary call.
    if (nr == MACROHOST_MARKER_NR && si.instruction_pointer == markerReturn() && !st.finished) {
        switch (args[0]) {
        case MACROHOST_MARK_START:
            st.started = true;
            st.filtered = args[1] != 0;
            break;
        case MACROHOST_MARK_DONE:
            // DONE counts only after START, so a stray one cannot turn a child that never started
            // into one that returned.
            st.finished = st.started;
            // Capped at 1073741824, so that the 64-bit argument fits std::size_t on a 32-bit host
            // too.
            out.pendingOutput = static_cast<std::size_t>(std::min<std::uint64_t>(args[1], 1u << 30));
            break;
        case MACROHOST_MARK_EXCEPTION: decide(out, st, Outcome::Exception, pid); return;
        default: break;
        }
        // A marker before START falls through: it is resumed when no filter is on, and otherwise
        // judged like any other call.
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
    // After DONE the child still flushes its stdio buffers and exits, so just those calls pass.
    // This must precede the exit check below, which would report a normal end as Ended.
    if (st.finished && (nr == __NR_exit_group || nr == __NR_exit || ((nr == __NR_write || nr == __NR_writev) && toOutput))) {
        ptrace(static_cast<__ptrace_request>(resume), pid, nullptr, nullptr);
        return;
    }
    if (nr == __NR_exit_group || nr == __NR_exit) {
        // Only the low byte reaches a waiting parent, so exit(-1) is 255 and exit(256) is 0.
        out.exitStatus = static_cast<int>(args[0] & 0xff);
        decide(out, st, Outcome::Ended, pid);
        return;
    }
    out.syscall = nr;
    for (int i = 0; i < 6; ++i)
        out.syscallArgs[i] = static_cast<std::uintptr_t>(args[i]);
    decide(out, st, Outcome::SystemCall, pid);
}

// A signal that becomes a verdict is never delivered: the child is killed at the stop, so no
// handler of the plug-in's gets to run for it.
void onSignalStop(pid_t pid, int sig, Outcome &out, Watched &st, int resume)
{
    auto go = [&](int deliver) {
        ptrace(static_cast<__ptrace_request>(resume), pid, nullptr, reinterpret_cast<void *>(static_cast<long>(deliver)));
    };
    // The first SIGSTOP is the one the child raises in becomeTraced; later ones are dropped below.
    if (!st.attached && sig == SIGSTOP) {
        st.attached = true;
        // EXITKILL ends the child if this process dies, TRACESECCOMP turns the filter's
        // SECCOMP_RET_TRACE into a stop, and TRACESYSGOOD tells system-call stops from a real
        // SIGTRAP. They must be set before the child runs on and installs its filter.
        long options = PTRACE_O_EXITKILL | PTRACE_O_TRACESECCOMP | PTRACE_O_TRACESYSGOOD;
        if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(options)) != 0) {
            out.error = std::string("cannot trace the child that calls the plug-in: ptrace: ") + std::strerror(errno);
            decide(out, st, Outcome::NotStarted, pid);
            return;
        }
        go(0);
        return;
    }
    // Once the calls have returned, a signal is passed on unchanged, and judgeEnd still says
    // Returned even if it kills the child.
    if (st.finished || isIgnoredByDefault(sig) || isStopSignal(sig)) {
        go(st.finished ? sig : 0);
        return;
    }
    siginfo_t info = {};
    // If this fails, info stays zeroed, and code 0 yields no address.
    ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info);
    out.signal = sig;
    out.haveAddress = isFault(sig, info.si_code);
    out.address = out.haveAddress ? reinterpret_cast<std::uintptr_t>(info.si_addr) : 0;
    // Before START the child is still in its setup or in prepare(), so a death there is a failed
    // start and not a crash of a call.
    if (!st.started) {
        out.error = "the child died of " + signalName(sig) + " while it loaded the plug-in";
        decide(out, st, Outcome::NotStarted, pid);
        return;
    }
    decide(out, st, Outcome::Crashed, pid);
}

// Each verdict line overwrites the one before. "crash 11 1 0" gives Crashed with signal 11 and a
// known address of 0; a line that matches no form is skipped.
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
            // The observer itself stops the calls here, so it counts as the filter.
            st.filtered = true;
        } else if (std::sscanf(line.c_str(), "done %llu", &a[0]) == 1 && st.started) {
            st.finished = true;
            out.pendingOutput = static_cast<std::size_t>(std::min<unsigned long long>(a[0], 1u << 30));
        } else if (line == "exception") {
            out.kind = Outcome::Exception;
            st.decided = true;
        } else if (std::sscanf(line.c_str(), "crash %llu %d %llu", &a[0], &code, &a[1]) == 3) {
            out.kind = Outcome::Crashed;
            // The cap keeps the conversion to int in range.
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

namespace {

// The read is bounded by the array, so it ends there even if the text has no terminator.
std::string setupError(const ChildSetup &setup)
{
    return std::string(setup.error, strnlen(setup.error, sizeof setup.error));
}

} // namespace

// The order matters: a decided verdict comes before the SIGKILL that followed it, and a finished
// call is Returned however the child then ended. Started but not finished, exit status 3 gives
// Ended with 3, and a fatal signal gives Crashed without an address.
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
    // The child's text is used only with the status that setupFailed exits with; that status
    // without text gets the general wording.
    if (code == kSetupFailed && !error.empty())
        out.error = error;
    else if (sig)
        out.error = "the child died of " + signalName(sig) + " before it ran the plug-in";
    else
        out.error = "the child ended before it ran the plug-in (exit status " + std::to_string(code) + ")";
}

void judgeUnobserved(Outcome &out, Watched &st, int waitStatus, const ChildSetup &setup)
{
    // This relies on the order of Phase: kRunning, kDone and kThrew all mean that the calls began.
    st.started = setup.phase >= kRunning;
    // The child sets kDone before it flushes, so a clean exit is required as well.
    st.finished = setup.phase == kDone && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
    // threw() exits with kSetupFailed, which judgeEnd would otherwise report as Ended with status
    // 121.
    if (setup.phase == kThrew) {
        out.kind = Outcome::Exception;
        st.decided = true;
    }
    judgeEnd(out, st, waitStatus, setup);
}


} // namespace macrohost::detail
