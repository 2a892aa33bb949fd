// Runs a piece of a plug-in in a child process of its own, with a time limit,
// so that a crash or a hang is a report and never takes the caller down.
#ifndef MACROHOST_ISOLATE_H
#define MACROHOST_ISOLATE_H

#include <cstdint>
#include <functional>
#include <string>

namespace macrohost {

struct Outcome {
    enum Kind { Exited, Crashed, TimedOut };
    Kind kind = Exited;
    int exitStatus = 0;       // Exited: the child's exit status
    int signal = 0;           // Crashed: the signal that ended the child
    bool haveAddress = false; // Crashed by a fault: the address it reports
    std::uintptr_t address = 0;

    bool ok() const { return kind == Exited && exitStatus == 0; }
};

// Forks, runs body in the child and exits the child with body's result.
// Output the child wrote to stdout is flushed before it exits.  A child
// still running after timeoutSeconds is killed.  The parent's own state is
// never touched by the child.
Outcome runIsolated(const std::function<int()> &body, double timeoutSeconds);

// "SIGSEGV (segmentation fault)", "SIGILL (illegal instruction)", ...
std::string signalName(int signal);

} // namespace macrohost

#endif
