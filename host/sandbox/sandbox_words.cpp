// The words for how a sandboxed call ended, for the reports.
#include "sandbox.h"

#include "elf_file.h"
#include "syscall_filter.h"

#include <signal.h>

#include <cstdio>

namespace macrohost {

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

// %g drops trailing zeros: 2.0 gives "2 s" and 0.25 gives "0.25 s".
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
    // The marks are tried in this order, so a "runtime error:" line wins even if a line with
    // "Sanitizer" stands before it.
    for (const char *mark : {"runtime error:", "Sanitizer"}) {
        std::string::size_type at = o.output.find(mark);
        if (at == std::string::npos)
            continue;
        // Cuts out the whole line around the mark. On the first line rfind finds no newline and
        // the start is 0; on an unfinished last line the length is too large and substr stops at
        // the end.
        std::string::size_type start = o.output.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        return "; the sanitizer said: " + o.output.substr(start, o.output.find('\n', at) - start);
    }
    return "";
}

} // namespace

// Gives the rest of a sentence whose subject the caller supplies; for NotStarted it is the error
// text as it stands.
std::string describeOutcome(const Outcome &o, const std::string &function, double timeout,
                            const std::function<std::string(std::uintptr_t)> &where)
{
    if (o.kind == Outcome::Ended || o.kind == Outcome::Crashed) {
        std::string said = sanitizerSaid(o);
        if (!said.empty()) {
            // The copy has no output, so the inner call finds no sanitizer line and the recursion
            // ends after one step.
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
        // A negative number means that the call is not known, so there is nothing to name.
        if (o.syscall < 0)
            return "made a system call, which the filter stopped: a plug-in makes no system calls";
        return "made a system call, " + describeSyscall(o.syscall, o.syscallArgs) + ": " + syscallRule(o.syscall);
    case Outcome::NotStarted: return o.error;
    case Outcome::Crashed: break;
    }
    std::string text = "crashed with " + signalName(o.signal);
    // A signal that was sent, such as abort()'s SIGABRT, has no address to show.
    if (!o.haveAddress)
        return text;
    text += " at address " + hex(o.address);
    // Both an empty function and an empty answer leave the place out.
    std::string place = where ? where(o.address) : "";
    return place.empty() ? text : text + ", " + place;
}

} // namespace macrohost
