// The words for how a sandboxed call ended, for the reports.
#include "sandbox.h"

#include "elf_file.h"
#include "format.h"
#include "syscall_filter.h"

#include <signal.h>
#include <string.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>

namespace macrohost {

// The common signals carry a gloss; any other gets its abbreviation from the C library, and a
// number without one is printed bare, so 0 gives "signal 0".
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
    default: break;
    }
    // The range is tested first, so that only a number from 1 to NSIG - 1 is looked up. The result
    // may still be null, as for a real-time signal.
    const char *abbrev = signal > 0 && signal < NSIG ? sigabbrev_np(signal) : nullptr;
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

// Each text that isn't empty starts with a space, so it can be appended straight to a message. An
// errno that stands for no known limit adds nothing.
std::string limitReached(int err)
{
    auto limit = [](int resource, const char *what, const char *option, rlim_t unit, const char *units) {
        rlimit l = {};
        // An unreadable or unlimited resource can't be named as the limit that was reached, so
        // nothing is said of it. rlim_cur is the soft limit, the one in force for this process
        // when the text is made.
        if (getrlimit(resource, &l) != 0 || l.rlim_cur == RLIM_INFINITY)
            return std::string();
        return std::string(" (the limit of ") + what + " is " + std::to_string(l.rlim_cur / unit) + units + ": ulimit " +
               option + ")";
    };
    switch (err) {
    case EMFILE: return limit(RLIMIT_NOFILE, "open files", "-n", 1, "");
    case ENFILE: return " (the system's table of open files is full)";
    case EAGAIN: return limit(RLIMIT_NPROC, "processes", "-u", 1, "");
    // RLIMIT_AS counts bytes while ulimit -v counts KiB, hence the unit: 1073741824 bytes are
    // shown as 1048576 KiB.
    case ENOMEM: return limit(RLIMIT_AS, "address space", "-v", 1024, " KiB");
    default: return "";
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
    // The marks are tried in order over the whole output, so a "runtime error:" line is preferred
    // even when a line with "Sanitizer" comes before it.
    for (const char *mark : {"runtime error:", "Sanitizer"}) {
        std::string::size_type at = o.output.find(mark);
        if (at == std::string::npos)
            continue;
        // Widens the match to its whole line. With no newline before it, the line starts at 0.
        std::string::size_type start = o.output.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        // If the last line has no newline, find gives npos; npos - start is still at least the
        // length that remains, and substr stops at the end of the output.
        return "; the sanitizer said: " + o.output.substr(start, o.output.find('\n', at) - start);
    }
    return "";
}

} // namespace

namespace {

// "SIGINT, SIGTERM": the signals of a set, bit n - 1 for signal n.
std::string signalList(std::uint64_t set)
{
    std::string text;
    int shown = 0, more = 0;
    for (int sig = 1; sig <= 64; ++sig) {
        if ((set & (1ull << (sig - 1))) == 0)
            continue;
        // Four signals are named and the rest only counted: a set of six reads as four names and "
        // and 2 more".
        if (shown == 4) {
            ++more;
            continue;
        }
        const char *abbrev = sigabbrev_np(sig);
        // shown is tested before it is incremented, so the first name gets no comma.
        text += (shown++ ? ", " : "") + (abbrev != nullptr ? "SIG" + std::string(abbrev) : std::to_string(sig));
    }
    if (more > 0)
        text += " and " + std::to_string(more) + " more";
    return text;
}

std::string signalled(const Outcome &o)
{
    switch (o.signalHow) {
    case Outcome::Sent: {
        // The default action of these four is to stop a process, not to end it, so the text adds
        // what that would mean for the host.
        bool stops = o.signal == SIGSTOP || o.signal == SIGTSTP || o.signal == SIGTTIN || o.signal == SIGTTOU;
        return "sent itself " + signalName(o.signal) + (stops ? ", which would stop the host" : "") +
               ": a plug-in leaves signals to the host";
    }
    case Outcome::LeftBlocked:
        return "left " + signalList(o.signalSet) + " blocked: a plug-in leaves the signal mask as the host set it";
    case Outcome::LeftPending:
        return "left " + signalList(o.signalSet) + " blocked and pending: a plug-in leaves signals to the host";
    }
    return "";
}

// How the plug-in's calls ended, in words, as if they had begun.
std::string describeCalls(const Outcome &o, const std::string &function, double timeout,
                          const std::function<std::string(std::uintptr_t)> &where)
{
    switch (o.kind) {
    case Outcome::Returned: return "returned";
    case Outcome::TimedOut: return "did not return within " + seconds(timeout) + " and was stopped";
    case Outcome::Ended:
        return "ended the process with exit status " + std::to_string(o.exitStatus) + " instead of returning";
    case Outcome::Exception: return "let an exception out of " + function;
    case Outcome::SystemCall:
        // A negative number means that the call's number isn't known; syscallSeen, where filled,
        // then describes it in words instead.
        if (o.syscall < 0 && !o.syscallSeen.empty())
            return "made a system call " + o.syscallSeen + ": a plug-in makes no system calls";
        if (o.syscall < 0)
            return "made a system call, which the filter stopped: a plug-in makes no system calls";
        return "made a system call, " + describeSyscall(o.syscall, o.syscallArgs) + ": " + syscallRule(o.syscall);
    case Outcome::Signalled: return signalled(o);
    case Outcome::Forged:
        return "made the sandbox's own marker out of its order, a jump into macrohost's code: a plug-in runs only "
               "its own code and what it imports";
    case Outcome::NotStarted: return o.error;
    // Only a crash goes on below the switch, where its address is put into words.
    case Outcome::Crashed: break;
    }
    std::string text = "crashed with " + signalName(o.signal);
    if (!o.haveAddress)
        return text;
    // Where things land differs from run to run: an address is said by
    // what holds it (the plug-in, a block), a number only where it is
    // one (a pointer near 0) or nothing else is known of it.
    if (o.loadedEnd > o.loadedAt && o.address >= o.loadedAt && o.address < o.loadedEnd)
        return text + " at offset " + hex(o.address - o.loadedAt) + " of the plug-in";
    // where is optional, and calling an empty std::function would throw. An empty place means that
    // nothing was said of the address.
    std::string place = where ? where(o.address) : "";
    // A text that starts with "in no " says that no block holds the address. It must not replace
    // the number, so it is added after the number at the end.
    bool inBlock = !place.empty() && place.rfind("in no ", 0) != 0;
    if (inBlock)
        return text + ", " + place;
    // Without where, an address from 0x10000 up is given no number; a lower one, such as 8 from a
    // field read through a null pointer, falls through and is shown.
    if (o.address >= 0x10000 && !where)
        return text + " at an address outside the plug-in";
    text += " at address " + hex(o.address);
    return place.empty() ? text : text + ", " + place;
}

} // namespace

std::string describeOutcome(const Outcome &o, const std::string &function, double timeout,
                            const std::function<std::string(std::uintptr_t)> &where)
{
    // What the sanitizer said goes after the full sentence, behind any words on loading or
    // unloading. The copy has its output cleared, so the inner call finds no mark and the
    // recursion ends after one level.
    if (o.kind == Outcome::Ended || o.kind == Outcome::Crashed) {
        std::string said = sanitizerSaid(o);
        if (!said.empty()) {
            Outcome plain = o;
            plain.output.clear();
            return describeOutcome(plain, function, timeout, where) + said;
        }
    }
    // Unloading is tested before loading, so atUnload wins if both flags are set. NotStarted and
    // Returned get their plain words in either phase.
    if (o.atUnload && o.kind != Outcome::NotStarted && o.kind != Outcome::Returned) {
        switch (o.kind) {
        case Outcome::TimedOut: return "did not finish unloading within " + seconds(timeout) + " and was stopped";
        case Outcome::Crashed: return describeCalls(o, function, timeout, where) + " while it was unloaded";
        // Spelled out here because describeCalls would add "instead of returning", which fits a
        // call but not an unload.
        case Outcome::Ended: return "ran code at unload: ended the process with exit status " + std::to_string(o.exitStatus);
        default: return "ran code at unload: " + describeCalls(o, function, timeout, where);
        }
    }
    if (!o.atLoad || o.kind == Outcome::NotStarted || o.kind == Outcome::Returned)
        return describeCalls(o, function, timeout, where);
    // While it was loaded: nothing of the plug-in's own should have run.
    switch (o.kind) {
    case Outcome::TimedOut: return "did not finish loading within " + seconds(timeout) + " and was stopped";
    case Outcome::Crashed: return describeCalls(o, function, timeout, where) + " while it was loaded";
    // describeCalls would blame function, but during loading the exception comes out of the
    // loader.
    case Outcome::Exception: return "ran code at load: let an exception out of the loader";
    case Outcome::Ended: return "ran code at load: ended the process with exit status " + std::to_string(o.exitStatus);
    default: return "ran code at load: " + describeCalls(o, function, timeout, where);
    }
}

} // namespace macrohost
