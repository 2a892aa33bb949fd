/*
 * Runs another target's macrohost as a child process on a batch of plug-ins and turns its output
 * into one report per path. The constructor starts the child with standard output on an in-memory
 * file; finish() waits for it to end, reads that file back, and accepts the parsed reports only if
 * their count and paths match what was asked. pid_ and out_ carry the child between the two, and
 * finish() gives up pid_, so it is called once per object. fileTarget stands apart: it reads the
 * header by which a caller sorts plug-ins into batches.
 */
#include "check_batch.h"

#include "other_macrohost.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace macrohost {

namespace {

constexpr std::uint16_t kMachineArm = 40, kMachineX8664 = 62;
constexpr std::uint32_t kArmHardFloat = 0x400;

// Its report is a few kilobytes a plug-in; more than this is no report.
constexpr std::size_t kMaxReports = 256u << 20;

std::string howItEnded(int status)
{
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "exited with status " + std::to_string(WEXITSTATUS(status));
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
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; both are turned down by the S_ISREG test below.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return "";
    struct stat st;
    unsigned char h[40] = {};
    bool whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read(fd, h, sizeof h) == static_cast<ssize_t>(sizeof h);
    close(fd);
    // The literal is split because "\x7fE" would take the E as another hex digit. Byte 5 being 1
    // means little-endian, which the byte assembly below relies on.
    if (!whole || std::memcmp(h, "\x7f" "ELF", 4) != 0 || h[5] != 1)
        return "";
    std::uint16_t machine = static_cast<std::uint16_t>(h[18] | h[19] << 8);
    if (h[4] == 1 && machine == kMachineArm) {
        // The top byte is widened before its shift, since a value of 0x80 or more shifted by 24
        // would not fit an int.
        std::uint32_t flags = static_cast<std::uint32_t>(h[36] | h[37] << 8 | h[38] << 16) | static_cast<std::uint32_t>(h[39]) << 24;
        return (flags & kArmHardFloat) ? "armhf" : "armel";
    }
    if (h[4] == 2 && machine == kMachineX8664)
        return "x86-64";
    return "";
}

OtherTargetCheck::OtherTargetCheck(std::string target, const std::vector<std::string> &program,
                                   const std::vector<std::string> &options, std::vector<std::string> paths)
    : target_(std::move(target)), command_(commandLine(program)), paths_(std::move(paths))
{
    std::vector<std::string> words = program;
    words.push_back("check");
    words.push_back("--wire");
    words.insert(words.end(), options.begin(), options.end());
    words.push_back("--");
    words.insert(words.end(), paths_.begin(), paths_.end());
    // argv points into the strings of words, so it is filled only once words has stopped growing.
    // Doing it before the fork leaves the child nothing to allocate.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    // Its report goes to a file in memory, not a pipe: it never waits for
    // this process to read while this one checks its own plug-ins.
    out_ = memfd_create("macrohost-check", MFD_CLOEXEC);
    if (out_ < 0)
        throw std::runtime_error("cannot make a file for the " + target_ + " macrohost's report: " + std::strerror(errno));
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        int e = errno;
        close(in);
        throw std::runtime_error("cannot start the " + target_ + " macrohost: " + std::strerror(e));
    }
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect sends no signal, so a changed parent id ends
        // the child here. The dup2 copies lack close-on-exec and survive execvp; failures here and
        // in execvp share status 127, which finish() reports as not started.
        if (getppid() != parent || in < 0 || dup2(in, 0) < 0 || dup2(out_, 1) < 0)
            _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (in >= 0)
        close(in);
}

OtherTargetCheck::~OtherTargetCheck()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (out_ >= 0)
        close(out_);
}

std::vector<CheckReport> OtherTargetCheck::finish()
{
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the id may be reused by another process; -1 stops the destructor from killing
    // it.
    pid_ = -1;
    std::string text, why;
    std::vector<CheckReport> got;
    // Statuses 0 to 2 are a check's ordinary results, bad input included, so a report is still
    // expected with them.
    bool ended = WIFEXITED(status) && WEXITSTATUS(status) <= 2;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        why = "could not be started (exit status 127)";
    else if (!ended)
        why = howItEnded(status);
    else if (!readAll(out_, text))
        why = "handed back no readable report";
    else if (!parseWire(text, got, why))
        why = "handed back no report (" + why + ", " + howItEnded(status) + ")";
    else if (got.size() != paths_.size())
        why = "reported " + std::to_string(got.size()) + " of " + std::to_string(paths_.size()) + " plug-ins";
    for (std::size_t i = 0; why.empty() && i < got.size(); ++i)
        if (got[i].path != paths_[i])
            why = "reported another file than " + paths_[i];
    if (why.empty()) {
        for (CheckReport &r : got)
            for (RuleResult &x : r.results)
                if (x.rule == "target" && x.status == RuleResult::Ok) {
                    x.summary = target_ + ", checked by the " + target_ + " macrohost";
                    x.details = {command_};
                }
        return got;
    }
    // One fault discards the whole batch: with 2 reports for 3 paths, all three paths get the
    // error "reported 2 of 3 plug-ins".
    std::vector<CheckReport> failed;
    for (const std::string &p : paths_)
        failed.push_back({p, "the " + target_ + " macrohost (" + command_ + ") " + why, {}});
    return failed;
}

} // namespace macrohost
