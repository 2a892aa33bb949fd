// The sandbox: a plug-in's part of a command runs in a child process of its
// own, and the parent alone judges, prints and writes files.
//
// The child is in a process group of its own, dies with its parent, starts
// with every signal at its default and none blocked, has /dev/null for
// input, its standard output and error captured, and no other descriptor
// open.  It makes the plug-in ready to load (the gate, a sealed copy of the
// bytes the caller read), and from then on it is watched: the plug-in is
// loaded and its names looked up under the watch, then `body` makes the
// plug-in's calls and nothing else, which leave what the parent needs in
// shared memory (SharedMemory, GuardedBlock).
//
// How the load and the body ended is learnt from outside the child, never
// from memory that the plug-in could write: natively the parent traces the
// child, the system-call filter stops every call that a return does not
// need, and the kernel reports each stop, signal and end; under qemu-user
// the emulator's observer plug-in (qemu_observer.c) stops and reports every
// system call of the child.  While the plug-in is loaded only what the
// loader does to map the sealed copy passes (load_watch.h); anything else is
// code of the plug-in's own run at load, a fault like any other (atLoad).
// During the calls a signal the plug-in sends itself, and a signal mask or a
// pending signal it leaves at its return, are faults too.  When the calls
// begin, the watcher reads the plug-in's writable memory (every page the
// loader left writable) from outside the child, and compares it again at
// each state point the body marks and at the return (state_watch.h): the
// first change, trim1's buffer aside, is Outcome::memory, not a verdict.  The only thing a
// plug-in can forge is a return: by jumping to the sandbox's own return
// path, with the results it chose in shared memory.  Results that come back
// through shared memory are data: every length and index in them is
// bounded before use.
//
// The parent waits against the deadline whatever the child does, kills the
// child by its pid and by its group on its way out and reaps it, and kills
// whatever process the child left behind.  The child also has a processor
// time limit of its own, so that it cannot spin on while the parent is
// stopped.  A SIGINT, SIGTERM or SIGHUP to the parent meanwhile does the
// same and then ends the parent with that signal, as it would have without
// the sandbox.
//
// Outcome.note says on its own line what did not apply: no filter in a
// sanitizer build, no outside observer under valgrind.
#ifndef MACROHOST_SANDBOX_H
#define MACROHOST_SANDBOX_H

#include "plugin.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace macrohost {

struct SandboxOptions {
    double timeout = 10; // seconds the child may run
    // Loads the plug-in and runs body in this process instead, for a debugger: a
    // crash or a hang is then this process's own.
    bool inProcess = false;
    // Unloads the plug-in after the body, watched: only the loader's
    // unmapping of it passes, and code of its own at unload is a fault.
    bool unload = false;
    // Records the plug-in's own code that runs while it is loaded, looked
    // up and unloaded (Outcome::codeRan), where the watcher can follow it:
    // natively on x86-64, step by step, and under qemu-user.  It slows the
    // load down: for a child that only loads the plug-in.
    bool recordCode = false;
};

struct Outcome {
    enum Kind {
        Returned,    // the body ran to its end
        Crashed,     // a signal ended it
        TimedOut,    // it ran past the deadline and was killed
        Ended,       // it ended the process (exit, _exit, exit_group)
        Exception,   // a C++ exception came out of it
        SystemCall,  // the filter stopped a system call
        Signalled,   // it sent itself a signal, or left the mask or a signal pending
        Forged,      // it made the sandbox's own marker out of its order
        NotStarted,  // the plug-in could not be made ready or loaded, or the child set up
    };
    Kind kind = Returned;

    int signal = 0;             // Crashed
    bool haveAddress = false;   // Crashed by a fault: the address it reports
    std::uintptr_t address = 0;
    int exitStatus = 0;         // Ended
    long syscall = -1;          // SystemCall: the call and its arguments; -1 where
    std::uintptr_t syscallArgs[6] = {}; // only its instruction was seen, as syscallSeen says
    std::string syscallSeen;    // "with an svc instruction of its own, at offset 0x1f0 of the plug-in"
    enum SignalHow { Sent, LeftBlocked, LeftPending };
    SignalHow signalHow = Sent; // Signalled: what it did with the signals
    std::uint64_t signalSet = 0; // Signalled: bit n - 1 for signal n
    bool atLoad = false;        // it happened while the plug-in was loaded, before its calls
    bool atUnload = false;      // it happened while the plug-in was unloaded, after them
    std::uintptr_t loadedAt = 0; // where the loader put the plug-in (its region's start), as
                                 // the watcher saw the loader map it; 0 where nothing watched
    std::uintptr_t loadedEnd = 0; // and where that region ends
    std::string error;          // NotStarted: why
    int marker = 0;             // the last markPhase() of the body when it ended: the
                                // child's own word, to word a failure, never a verdict

    // The plug-in's writable memory, held by the watcher to what it was
    // when its calls began (state_watch.h): how many bytes were watched (0:
    // none, as where nothing watched the load), and the first comparison
    // that found any of them changed, trim1's buffer aside.
    struct Memory {
        std::size_t watched = 0;
        bool changed = false;
        std::uintptr_t offset = 0; // the first byte changed, from the region's start
        std::size_t bytes = 0;     // how many bytes differed then
        long since = -1, at = -1;  // the state points around it: cases, -1 for the
                                   // calls' start (since) and their return (at)
    };
    Memory memory;

    // With SandboxOptions::recordCode, the plug-in's own instructions that
    // ran, each once per phase in the order first run: the offset from the
    // region's start and the size (0 where the watcher knows the address
    // only).  codeRecorded says whether the watcher could record them at
    // all; codeCut that more ran than is kept.
    struct CodeRan {
        enum Phase { Load, Lookup, Unload };
        Phase phase = Load;
        std::uintptr_t offset = 0;
        unsigned size = 0;
    };
    bool codeRecorded = false;
    std::vector<CodeRan> codeRan;
    bool codeCut = false;

    std::string output;         // what the child wrote on stdout and stderr, the
                                // emulator's own lines left out; at most 64 KiB
    std::size_t outputBytes = 0;
    bool filtered = false;      // the plug-in's system calls were stopped
    std::string note;           // what did not apply, for a line of its own, or ""
    int leftBehind = 0;         // processes the child started that were still
                                // there when it ended, and were killed

    bool returned() const { return kind == Returned; }
};

// What the child loads before the body: the bytes that the caller read and
// judged once, never the path again (in process, for a debugger, the file
// by its path, where the debugger finds it).  `plugin` is set in the child.
struct PluginLoad {
    const ElfFile &file;
    const std::string &path;
    std::unique_ptr<Plugin> &plugin;
};

// Loads the plug-in, then runs body, in a child (see above).
Outcome runSandboxed(const PluginLoad &load, const std::function<void()> &body, const SandboxOptions &options);

// Called from a body: trim1's buffer is at `buffer`; the watcher leaves its
// MACRO_TRIM_BUFFER_SIZE bytes out of its comparisons of the plug-in's
// writable memory.  At most once, before the first state point.
void markTrimBuffer(const void *buffer);
// Called from a body after the calls of case `lastCase`: the watcher
// compares the plug-in's writable memory with what it was when the calls
// began (it does again when they return).  A marker, and a stop of the
// child: a few per body, not one per case.
void markStatePoint(long lastCase);

// Called from a body: records how far it got, so that a fault can be told
// apart from the plug-in's own (a fault while reading what the plug-in
// returned).  Costs a store, no system call.  The plug-in can overwrite it:
// it only words a failure.  Inline: the exhaustive checks mark millions of
// cases, and under an emulator a call and its return cost more than the
// store.
extern volatile int *g_phase; // in the child: where markPhase() writes
inline void markPhase(int marker)
{
    if (g_phase != nullptr)
        *g_phase = marker;
}

// What an outcome other than Returned means, for a report line that names
// its subject first ("the macro", "trim1"): "crashed with SIGSEGV
// (segmentation fault) at address 0x10, in no block", "did not return
// within 1 s and was stopped", "ended the process with exit status 7",
// "let an exception out of macro_main", "made a system call, write(2,
// …): a plug-in does no I/O".  `where` says where a fault's address lies.
std::string describeOutcome(const Outcome &o, const std::string &function, double timeout,
                            const std::function<std::string(std::uintptr_t)> &where);

// What this build and place do not apply to a sandboxed call, in words for a
// line of its own ("this build has no system-call filter ..."), or "".
std::string sandboxNote();

// "SIGSEGV (segmentation fault)", "SIGILL (illegal instruction)", ...
std::string signalName(int signal);

// What a failure of this process's own with errno `err` ran into, for the
// end of its message: " (the limit of open files is 16: ulimit -n)", " (the
// limit of processes is 4: ulimit -u)", " (the limit of address space is
// 60000 KiB: ulimit -v)", or "" where no limit explains it.
std::string limitReached(int err);

// "1 s", "0.5 s": a time limit as reports give it.
std::string seconds(double s);

// The range --timeout accepts, in seconds.
constexpr double kMinTimeout = 0.001;
constexpr double kMaxTimeout = 86400;

} // namespace macrohost

#endif
