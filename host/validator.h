// `macrohost check`: holds a plug-in to the rules a host may rely on.  The
// static part reads the file and runs none of it; the conformance part runs
// each support function against its rules in a child process of its own.
#ifndef MACROHOST_VALIDATOR_H
#define MACROHOST_VALIDATOR_H

#include "elf_file.h"

#include <string>
#include <vector>

namespace macrohost {

struct RuleResult {
    enum Status { Ok, Fail, Warn, Note };
    Status status = Ok;
    std::string rule;                 // "soname", "trim1", ...
    std::string summary;              // what was found, or what broke it
    std::vector<std::string> details; // the failed cases, a hint
};

struct CheckReport {
    std::string path;
    std::vector<RuleResult> results;
    int passed = 0, failed = 0, warnings = 0;
};

struct CheckOptions {
    bool strict = false;    // RELRO and bind-now fail instead of warn
    double timeout = 20;    // per support function, in seconds
    bool conformance = true;
};

// The static rules for the file at path (already read into elf).
std::vector<RuleResult> checkStatic(const ElfFile &elf, const std::string &path, bool strict);

// The support functions against their rules, when this program can load
// the plug-in; otherwise one Note that says where to run them.
std::vector<RuleResult> checkConformance(const ElfFile &elf, const std::string &path, const CheckOptions &o);

// Both parts, counted.
CheckReport checkPlugin(const ElfFile &elf, const std::string &path, const CheckOptions &o);

// The report as text lines (one per rule, then "N passed, M failed") and as JSON.
std::string formatText(const CheckReport &r);
std::string formatJson(const std::vector<CheckReport> &reports);

} // namespace macrohost

#endif
