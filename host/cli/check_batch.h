// The plug-ins of another target in a check run: handed, all at once, to
// that target's macrohost, which checks them beside this one's own, and
// whose reports take their places in this run's.
#ifndef MACROHOST_CHECK_BATCH_H
#define MACROHOST_CHECK_BATCH_H

#include "check_report.h"
#include "shared_memory.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace macrohost {

// The target of the file at path from its ELF header ("armhf", "armel",
// "x86-64"), or "" when it is none of them or cannot be read: the check
// of this macrohost then says why.
std::string fileTarget(const std::string &path);

// How a hand-over ended, as its supervisor saw it (in shared memory).
struct HandOverEnd {
    int ended;  // the macrohost was waited for: status holds how it ended
    int status;
};

class OtherTargetCheck {
public:
    // Starts `program` (a macrohost and what runs it) as
    // `program... check --wire options... -- paths...`, in a process group
    // of its own under a supervisor that kills the whole group when this
    // process dies; `seconds` is the most it may take, `wanted` the rules
    // its reports may hold.  Throws when it cannot start.
    OtherTargetCheck(std::string target, const std::vector<std::string> &program,
                     const std::vector<std::string> &options, std::vector<std::string> paths, double seconds,
                     std::function<bool(const std::string &)> wanted);
    // Kills its group and reaps it if it still runs: no process outlives
    // the run.
    ~OtherTargetCheck();
    OtherTargetCheck(const OtherTargetCheck &) = delete;
    OtherTargetCheck &operator=(const OtherTargetCheck &) = delete;

    // Waits for it until its deadline, then its report of each path, in
    // order.  Where it failed (it died, ran past its deadline, wrote more
    // than a report can be, or handed back something else than a report of
    // each path), each path's report has an error that names the other
    // macrohost.
    std::vector<CheckReport> finish();

private:
    std::string failure();

    std::string target_, command_;
    std::vector<std::string> paths_;
    std::function<bool(const std::string &)> wanted_;
    std::size_t maxReport_;
    double seconds_, deadline_;
    pid_t pid_ = -1; // the supervisor, which leads the group
    int out_ = -1;
    Shared<HandOverEnd> end_;
};

// The most a hand-over of `plugins` may take, from the run's --timeout:
// every sandboxed child of each plug-in one after another, with room to
// start.
double handOverSeconds(std::size_t plugins, double timeout);

} // namespace macrohost

#endif
