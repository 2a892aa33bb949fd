// Work spread over child processes: each job runs in a process of its own,
// forked from this one, and hands back one string.  A process and not a
// thread, because the sandbox forks, traces and loads plug-ins, which a
// process with other threads cannot do safely.
#ifndef MACROHOST_WORKER_POOL_H
#define MACROHOST_WORKER_POOL_H

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace macrohost {

// The processors this process may run on: the default of --jobs.
unsigned processorCount();

// job(i) for every i < count, at most `jobs` at a time, each in a child
// process; what each returned, by i.  With jobs of 1, or one job, they run
// here, one after another.  A job that throws, or a worker that dies, is
// thrown here as std::runtime_error once the other workers are stopped and
// reaped; no worker outlives the call, nor this process.
std::vector<std::string> runInWorkers(std::size_t count, unsigned jobs, const std::function<std::string(std::size_t)> &job);

// job() in a child process, which is stopped and reaped once `seconds`
// have passed: what it returned, or nullopt when it ran out of time.  A
// job that throws, or a worker that dies, is thrown here as for
// runInWorkers.  meanwhile(), when given, runs here while the child does;
// a child that has ended by its return is read, however long it took.
std::optional<std::string> runInWorkerWithin(double seconds, const std::function<std::string()> &job,
                                             const std::function<void()> &meanwhile = {});

} // namespace macrohost

#endif
