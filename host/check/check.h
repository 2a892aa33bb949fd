// `macrohost check`: holds a plug-in to the rules a host may rely on.  The
// static part reads the file and runs none of it; the conformance part runs
// each support function against its rules in a sandboxed child, and only
// when the file shows that loading it runs no code of its own.
#ifndef MACROHOST_CHECK_H
#define MACROHOST_CHECK_H

#include "check_report.h"
#include "elf_file.h"
#include "static_rules.h"

#include <cstdint>
#include <set>
#include <string>

namespace macrohost {

struct CheckOptions {
    bool strict = false;     // warnings fail
    double timeout = 20;     // for the static part, and per sandboxed child of the conformance part, in seconds
    unsigned jobs = 0;       // sandboxed children side by side; 0: one per processor
    std::uint64_t seed = 1;  // of the conformance part's drawn cases
    // Rule ids to run only, or to leave out; "conformance" stands for every
    // support function.
    std::set<std::string> only, skip;
    // How to run another target's macrohost, for hints; null gives a
    // placeholder.
    MacrohostCommandFor commandFor = nullptr;
};

// Whether the options ask for the rule.
bool ruleWanted(const CheckOptions &o, const std::string &id);
bool ruleWanted(const CheckOptions &o, Rule rule);

// Both parts for the file at path (already read into elf), counted.
CheckReport checkPlugin(const ElfFile &elf, const std::string &path, const CheckOptions &o);
// The same from the file at path, read once: its tables are read and judged
// in a child stopped after o.timeout, as a part of the conformance checks
// is, so that no file holds the run up; a file that cannot be read gives
// the report's error.
CheckReport checkPluginFile(const std::string &path, const CheckOptions &o);

} // namespace macrohost

#endif
