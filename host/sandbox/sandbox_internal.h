// What the files of the sandbox share: the watch, the child's setup page,
// and what the parent learns of the child.  Not installed.
#ifndef MACROHOST_SANDBOX_INTERNAL_H
#define MACROHOST_SANDBOX_INTERNAL_H

#include "load_watch.h"
#include "sandbox.h"
#include "state_watch.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace macrohost::detail {

// Who sees the child's end and its system calls.
enum class Watch {
    Tracer,   // this process traces the child: the kernel reports to it
    Emulator, // the emulator's observer plug-in reports on a pipe
    None,     // nobody (under valgrind, which runs the child itself)
};

Watch watch();

// Where the tracer finds the child when it stops at the trap marker, and
// where the child goes on from it.
std::uintptr_t trapStop();
std::uintptr_t trapResume();

// What the child writes for its parent before any code of the plug-in's
// runs, and so may be believed: why its setup failed.  Unobserved (under
// valgrind) the child also says how far it got.
struct ChildSetup {
    char error[512];
    int toolFault;       // the error is this program's own (a resource), with errno:
    int toolErrno;       // the plug-in is not to blame
    volatile int phase;
    volatile int marker; // markPhase(): the child's word, for wording only
};

enum Phase { kStarting, kLoading, kRunning, kDone, kThrew };

// The exit status of a child whose setup failed.
constexpr int kSetupFailed = 121;
// Loads the plug-in and runs body in the forked child, as watched by w;
// never returns.
[[noreturn]] void runChild(const PluginLoad &load, const std::function<void()> &body, ChildSetup *setup,
                           int captureFd, int reportFd, pid_t parent, Watch w, const SandboxOptions &options);

// What the parent has learnt of the child so far.
struct Watched {
    bool attached = false;   // the tracer has set its options, or the observer is armed
    bool loading = false;    // the plug-in is being loaded, watched
    bool unloadable = false; // the loader refused it: the child ends on its own
    bool started = false;    // the plug-in's calls began
    bool unloading = false;  // they returned, and the plug-in is being unloaded, watched
    bool finished = false;   // they returned (and it is unloaded, if it was)
    bool decided = false;    // out.kind is the verdict; the child is being killed
    bool filtered = false;
    MacrohostLoadWatch load = {}; // what the loader has done (the tracer's)
    MacrohostStateWatch memory = {}; // the plug-in's writable memory (the tracer's)
    std::vector<unsigned char> memoryThen, memoryNow;
    bool memoryCompared = false;     // at the calls' return
    bool recording = false;          // the plug-in's own code that runs is recorded
    bool stepping = false;           // the tracer steps the child to record it
    std::set<std::pair<int, std::uintptr_t>> ran; // phase and offset of each recorded
};

// One system-call stop of the traced child (the filter's, or the exit of a
// call whose result the load watch notes): resumes it, or decides and
// kills it.
void onSyscallStop(pid_t pid, Outcome &out, Watched &st);
// One signal-delivery stop of the traced child: the kernel's own account,
// or one of the child's markers.
void onSignalStop(pid_t pid, int sig, Outcome &out, Watched &st);
// The emulator observer's lines, in order; the last verdict stands.
void readReport(const std::string &report, Outcome &out, Watched &st);
// The verdict once the child has ended, from what was watched.
void judgeEnd(Outcome &out, const Watched &st, int waitStatus, const ChildSetup &setup);
// Unobserved (under valgrind), the child's own account is all there is.
void judgeUnobserved(Outcome &out, Watched &st, int waitStatus, const ChildSetup &setup);

} // namespace macrohost::detail

#endif
