// The conformance part of `macrohost check`: every support function of a
// plug-in held against its rules.  The cases are made here, laid in shared
// memory, run by a sandboxed child that only calls the function, and judged
// here.  Where a domain is small every value is tried (every colour, every
// 16-bit style and width); elsewhere a sweep of cases drawn from a seed.
#ifndef MACROHOST_CONFORMANCE_H
#define MACROHOST_CONFORMANCE_H

#include "check_report.h"
#include "conformance_kit.h"
#include "elf_file.h"
#include "static_rules.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace macrohost {

struct ConformanceOptions {
    double timeout = 20;     // per child that calls a support function, in seconds
    std::uint64_t seed = 1;  // of the drawn cases
    bool strict = false;     // a warning fails
    unsigned jobs = 0;       // checks run side by side; 0: one per processor
    MacrohostCommandFor commandFor = nullptr; // for the hint of a foreign plug-in
    bool load = true;        // the plug-in is loaded once on its own first, for the load rule
};

struct Outcome;

// The plug-in's own code that a sandbox with SandboxOptions::recordCode saw
// run, against the start-up code that the file's tables lead the loader
// to: "" when each instruction that ran is one of it, else the first that
// is not ("ran code at unload: its instruction at 0x1139, which is not the
// start-up code's").  `seen` says what was compared, or why
// nothing was.
std::string codeRanBeyondStartup(const ElfFile &elf, const Outcome &out, std::string &seen);

// A support function's check before it runs: its cases drawn from the
// seed and laid in shared memory.  check is null where this macrohost has
// no check of the function.
struct MadeCheck {
    const RuleInfo *rule;
    std::unique_ptr<FunctionCheck> check;
};

// The check of every support function that `wanted` accepts (by rule id),
// in rule order, whatever a plug-in exports: cases depend on the seed
// alone, so they can be drawn while a file's tables are read.
std::vector<MadeCheck> makeChecks(const ConformanceOptions &o,
                                  const std::function<bool(const std::string &rule)> &wanted);

// The load rule's result, when o.load, and one RuleResult per support
// function the plug-in exports of those made, and notes for what was not
// run; when this macrohost cannot load the plug-in, only a note that says
// where to run.
std::vector<RuleResult> checkConformance(const ElfFile &elf, const std::string &path, const ConformanceOptions &o,
                                         std::vector<MadeCheck> made);

} // namespace macrohost

#endif
