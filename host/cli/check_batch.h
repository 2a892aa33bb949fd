// The plug-ins of another target in a check run: handed, all at once, to
// that target's macrohost, which checks them beside this one's own, and
// whose reports take their places in this run's.
#ifndef MACROHOST_CHECK_BATCH_H
#define MACROHOST_CHECK_BATCH_H

#include "check_report.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace macrohost {

// The target of the file at path from its ELF header ("armhf", "armel",
// "x86-64"), or "" when it is none of them or cannot be read: the check
// of this macrohost then says why.
std::string fileTarget(const std::string &path);

class OtherTargetCheck {
public:
    // Starts `program` (a macrohost and what runs it) as
    // `program... check --wire options... -- paths...`; throws when it
    // cannot.
    OtherTargetCheck(std::string target, const std::vector<std::string> &program,
                     const std::vector<std::string> &options, std::vector<std::string> paths);
    // Kills and reaps it if it still runs: no process outlives the run.
    ~OtherTargetCheck();
    OtherTargetCheck(const OtherTargetCheck &) = delete;
    OtherTargetCheck &operator=(const OtherTargetCheck &) = delete;

    // Waits for it, then its report of each path, in order.  Where it failed
    // (it died, or handed back something else than a report of each path),
    // each path's report has an error that names the other macrohost.
    std::vector<CheckReport> finish();

private:
    std::string target_, command_;
    std::vector<std::string> paths_;
    pid_t pid_ = -1;
    int out_ = -1;
};

} // namespace macrohost

#endif
