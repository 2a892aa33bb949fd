#include "worker_pool.h"

#include "sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace macrohost {

unsigned processorCount()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

namespace {

// A worker's message: 'o' and the job's string, or 'e' and what it threw.
constexpr char kDone = 'o', kThrew = 'e';

bool writeAll(int fd, const std::string &s)
{
    std::size_t at = 0;
    while (at < s.size()) {
        ssize_t n = write(fd, s.data() + at, s.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

[[noreturn]] void runWorker(int fd, pid_t parent, std::size_t i, const std::function<std::string(std::size_t)> &job)
{
    // Dies with the process that started it, and takes in what its own
    // children leave behind, as that process does.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        _exit(1);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string message;
    try {
        message = kDone + job(i);
    } catch (const std::exception &e) {
        message = kThrew + std::string(e.what());
    } catch (...) {
        message = kThrew + std::string("an unknown exception");
    }
    // _exit: the buffers and the exit handlers are the parent's.
    _exit(writeAll(fd, message) ? 0 : 1);
}

struct Worker {
    pid_t pid = -1;
    int fd = -1;
    std::size_t job = 0;
    std::string text;
};

// Every worker still running, stopped and reaped when the pool goes: on an
// error, and on the way out of a normal run (when there are none).
class Workers {
public:
    ~Workers()
    {
        for (Worker &w : running) {
            kill(w.pid, SIGKILL);
            reap(w);
        }
    }
    static int reap(Worker &w)
    {
        int status = 0;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        close(w.fd);
        return status;
    }
    std::vector<Worker> running;
};

std::string workerEnd(int status)
{
    if (WIFSIGNALED(status))
        return std::string("was killed by ") + strsignal(WTERMSIG(status));
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

void start(Workers &pool, std::size_t i, const std::function<std::string(std::size_t)> &job)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno) + limitReached(errno));
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error(std::string("cannot start a worker process: ") + std::strerror(e) + limitReached(e));
    }
    if (pid == 0) {
        close(fds[0]);
        runWorker(fds[1], parent, i, job);
    }
    close(fds[1]);
    pool.running.push_back({pid, fds[0], i, {}});
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Reads what the workers wrote until one of them ends, or until `deadline`
// (a time of now(); 0 for none) passes.  Returns the finished worker's
// index in pool.running, or pool.running.size() when none has finished.
std::size_t awaitOne(Workers &pool, double deadline = 0)
{
    std::vector<pollfd> fds;
    for (const Worker &w : pool.running)
        fds.push_back({w.fd, POLLIN, 0});
    for (;;) {
        int wait = -1;
        if (deadline > 0) {
            double left = deadline - now();
            if (left <= 0)
                return fds.size();
            wait = static_cast<int>(left * 1000) + 1;
        }
        int n = poll(fds.data(), fds.size(), wait);
        if (n > 0)
            break;
        if (n < 0 && errno != EINTR)
            throw std::runtime_error(std::string("cannot wait for the workers: ") + std::strerror(errno));
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents == 0)
            continue;
        char buffer[4096];
        ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            pool.running[k].text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        return k;
    }
    return fds.size();
}

// Nothing buffered may be written twice, by a worker as well.
void flushBeforeForking()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

// The finished worker k, taken out of the pool and reaped: its result, or
// a throw of what it threw or how it died.
std::string takeResult(Workers &pool, std::size_t k, std::size_t &job)
{
    Worker w = pool.running[k];
    pool.running.erase(pool.running.begin() + static_cast<std::ptrdiff_t>(k));
    int status = Workers::reap(w);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || w.text.empty())
        throw std::runtime_error("a worker process of this macrohost " + workerEnd(status));
    if (w.text[0] == kThrew)
        throw std::runtime_error(w.text.substr(1));
    job = w.job;
    return w.text.substr(1);
}

} // namespace

std::optional<std::string> runInWorkerWithin(double seconds, const std::function<std::string()> &job,
                                             const std::function<void()> &meanwhile)
{
    flushBeforeForking();
    Workers pool;
    start(pool, 0, [&](std::size_t) { return job(); });
    double deadline = now() + seconds;
    if (meanwhile) {
        meanwhile();
        // A worker that ended in the meantime is still read.
        deadline = std::max(deadline, now() + 0.05);
    }
    for (;;) {
        std::size_t k = awaitOne(pool, deadline);
        if (k < pool.running.size())
            break;
        if (now() >= deadline)
            return std::nullopt; // the pool kills and reaps it
    }
    std::size_t ignored = 0;
    return takeResult(pool, 0, ignored);
}

std::vector<std::string> runInWorkers(std::size_t count, unsigned jobs, const std::function<std::string(std::size_t)> &job)
{
    std::vector<std::string> results(count);
    if (jobs <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; ++i)
            results[i] = job(i);
        return results;
    }
    flushBeforeForking();
    Workers pool;
    std::size_t next = 0;
    while (next < count || !pool.running.empty()) {
        while (next < count && pool.running.size() < jobs)
            start(pool, next++, job);
        std::size_t k = awaitOne(pool);
        if (k >= pool.running.size())
            continue;
        std::size_t done = 0;
        std::string text = takeResult(pool, k, done);
        results[done] = std::move(text);
    }
    return results;
}

} // namespace macrohost
