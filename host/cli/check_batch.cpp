#include "check_batch.h"

#include "elf_file.h"
#include "other_macrohost.h"
#include "output.h"
#include "rules.h"
#include "sandbox.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

namespace macrohost {

namespace {

// A report of many plug-ins is a few megabytes; more is no report.
constexpr std::size_t kMaxReports = 256u << 20;

std::string howItEnded(int status)
{
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// Whether a report of another macrohost is one this macrohost could have
// written for the run: some results, of rules of the rule list that the
// run wants (and the notes), each but the notes once; "" when it is, else
// what is wrong.
std::string reportFault(const CheckReport &r, const std::function<bool(const std::string &)> &wanted)
{
    if (!r.error.empty())
        return "";
    if (r.results.empty())
        return "handed back a report of no rule";
    std::set<Rule> seen;
    for (const RuleResult &x : r.results) {
        if (x.status == RuleResult::Note)
            continue;
        const std::string id = ruleId(x.rule);
        if (!wanted(id))
            return "handed back a report with the rule " + id + ", which the run does not check";
        if (!seen.insert(x.rule).second)
            return "handed back a report with the rule " + id + " twice";
    }
    return "";
}

bool readAll(int fd, std::string &text)
{
    // The child wrote through a duplicate of this descriptor, and duplicates share one file
    // offset, so the offset stands at the end of the report until it is rewound.
    if (lseek(fd, 0, SEEK_SET) != 0)
        return false;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxReports)
            return false;
    }
}

} // namespace

std::string fileTarget(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return "";
    struct stat st;
    unsigned char h[sizeof(Elf64_Ehdr)] = {};
    ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? read(fd, h, sizeof h) : -1;
    close(fd);
    return n > 0 ? targetOfHeader(h, static_cast<std::size_t>(n)) : "";
}

double handOverSeconds(std::size_t plugins, double timeout)
{
    // A plug-in's check is some forty sandboxed children (its tables, its
    // load, each function and the parts of the sweeps), each bounded by
    // --timeout; the workers run them side by side, but nothing is assumed
    // of how many there are.
    constexpr double kChildrenPerPlugin = 64, kStart = 5;
    return kStart + static_cast<double>(plugins) * kChildrenPerPlugin * timeout;
}

namespace {

// A report is a few kilobytes a plug-in.
constexpr std::size_t kMaxReportPerPlugin = 1u << 20;

// The supervisor's end with this process: it takes its whole group with it.
void onCallerGone(int)
{
    kill(0, SIGKILL);
}

[[noreturn]] void supervise(char **argv, int in, int out, std::size_t maxReport, pid_t caller, HandOverEnd *end)
{
    setpgid(0, 0);
    signal(SIGTERM, onCallerGone);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != caller)
        kill(0, SIGKILL);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGTERM, SIG_DFL);
        // Writing past the report's bound ends it (SIGXFSZ).
        rlimit size = {static_cast<rlim_t>(maxReport), static_cast<rlim_t>(maxReport)};
        if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || setrlimit(RLIMIT_FSIZE, &size) != 0)
            _exit(127);
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    if (pid > 0)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    end->status = pid > 0 ? status : 127 << 8;
    end->ended = 1;
    // What it left in the group goes with the supervisor.
    kill(0, SIGKILL);
    _exit(0);
}

double monotonic()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

OtherTargetCheck::OtherTargetCheck(std::string target, const std::vector<std::string> &program,
                                   const std::vector<std::string> &options, std::vector<std::string> paths,
                                   double seconds, std::function<bool(const std::string &)> wanted)
    : target_(std::move(target)), command_(commandLine(program)), paths_(std::move(paths)), wanted_(std::move(wanted)),
      maxReport_((paths_.size() + 1) * kMaxReportPerPlugin), seconds_(seconds), deadline_(monotonic() + seconds)
{
    std::vector<std::string> words = program;
    words.push_back("check");
    words.push_back("--wire");
    words.insert(words.end(), options.begin(), options.end());
    words.push_back("--");
    words.insert(words.end(), paths_.begin(), paths_.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    // Its report goes to a file in memory, not a pipe: it never waits for
    // this process to read while this one checks its own plug-ins.
    out_ = memfd_create("macrohost-check", MFD_CLOEXEC);
    if (out_ < 0)
        throw std::runtime_error("cannot make a file for the " + target_ + " macrohost's report: " + std::strerror(errno) +
                                 limitReached(errno));
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t caller = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        int e = errno;
        if (in >= 0)
            close(in);
        throw std::runtime_error("cannot start the " + target_ + " macrohost: " + std::strerror(e) + limitReached(e));
    }
    if (pid_ == 0)
        supervise(argv.data(), in, out_, maxReport_, caller, end_.get());
    setpgid(pid_, pid_);
    if (in >= 0)
        close(in);
}

OtherTargetCheck::~OtherTargetCheck()
{
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (out_ >= 0)
        close(out_);
}

// What went wrong with the hand-over, once it ended or its deadline came,
// or "" with its supervisor reaped.
std::string OtherTargetCheck::failure()
{
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_)
            break;
        if (r < 0 && errno != EINTR)
            return std::string("was lost: waitpid: ") + std::strerror(errno);
        struct stat st;
        if (fstat(out_, &st) == 0 && static_cast<std::size_t>(st.st_size) >= maxReport_) {
            kill(-pid_, SIGKILL);
            return "wrote more than " + std::to_string(maxReport_ >> 20) + " MiB, which is no report: too large";
        }
        if (monotonic() > deadline_) {
            kill(-pid_, SIGKILL);
            return "did not finish within " + seconds(seconds_) + " (the run's deadline, from --timeout) and was stopped";
        }
        timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    pid_ = -1;
    if (!end_->ended)
        return "ended before it could be waited for";
    int status = end_->status;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
        return "wrote more than " + std::to_string(maxReport_ >> 20) + " MiB, which is no report: too large";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return "could not be started (exit status 127)";
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 2)
        return howItEnded(status);
    return "";
}

std::vector<CheckReport> OtherTargetCheck::finish()
{
    std::string why = failure();
    std::string text, unknownRule;
    std::vector<CheckReport> got;
    if (why.empty() && !readAll(out_, text))
        why = "handed back no readable report";
    else if (why.empty() && !parseWire(text, got, why, &unknownRule))
        why = !unknownRule.empty() ? "handed back a report with a rule this macrohost does not know, " + unknownRule
                                   : "handed back no report (" + why + ", " + howItEnded(end_->status) + ")";
    else if (why.empty() && got.size() != paths_.size())
        why = "reported " + std::to_string(got.size()) + " of " + std::to_string(paths_.size()) + " plug-ins";
    for (std::size_t i = 0; why.empty() && i < got.size(); ++i) {
        if (got[i].path != paths_[i])
            why = "reported another file than " + paths_[i];
        else
            why = reportFault(got[i], wanted_);
    }
    if (why.empty()) {
        for (CheckReport &r : got)
            for (RuleResult &x : r.results)
                if (x.rule == Rule::Target && x.status == RuleResult::Ok) {
                    x.summary = target_ + ", checked by the " + target_ + " macrohost";
                    x.details = {command_};
                }
        return got;
    }
    std::vector<CheckReport> failed;
    for (const std::string &p : paths_)
        failed.push_back({p, "the " + target_ + " macrohost (" + command_ + ") " + why, {}});
    return failed;
}

} // namespace macrohost
