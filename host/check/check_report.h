// What `macrohost check` finds, and how it is printed: one line per rule in
// text, or one document for the whole run in JSON, JUnit XML or SARIF 2.1.0.
// Every rule has a stable id, listed by `macrohost check --list-rules`.
#ifndef MACROHOST_CHECK_REPORT_H
#define MACROHOST_CHECK_REPORT_H

#include "rule_list.h"

#include <cstdint>
#include <string>
#include <vector>

namespace macrohost {

struct RuleResult {
    enum Status { Ok, Fail, Warn, Note };
    Status status = Ok;
    Rule rule = Rule::File;           // set by whoever judged it
    std::string summary;              // what was found, or what broke it
    std::vector<std::string> details; // the failed cases, a hint
};

// The words for a status, each in one place: "ok", "FAIL", "warn", "note"
// in text; "ok", "fail", "warn", "note" in JSON.
const char *statusTag(RuleResult::Status s);
const char *statusWord(RuleResult::Status s);

struct CheckReport {
    std::string path;
    std::string error; // the file could not be checked at all: why
    std::vector<RuleResult> results;

    // The results of each kind, counted.
    int passed() const { return tally(RuleResult::Ok); }
    int failed() const { return tally(RuleResult::Fail); }
    int warnings() const { return tally(RuleResult::Warn); }

private:
    int tally(RuleResult::Status s) const
    {
        int n = 0;
        for (const RuleResult &r : results)
            n += r.status == s;
        return n;
    }
};

struct RunSummary {
    std::string version;   // of macrohost
    std::uint64_t seed = 0;
    bool seeded = false;   // the conformance checks ran with this seed
    int exitStatus = 0;
    std::string error;     // the run itself failed (bad arguments): why
};

// Text: one line per rule, then "N passed, M failed".  What is not a
// character worth showing (see printable) is shown as \xNN.
std::string formatText(const CheckReport &r);
// One document for the whole run, whatever happened.
std::string formatJson(const std::vector<CheckReport> &reports, const RunSummary &run);
std::string formatJunit(const std::vector<CheckReport> &reports, const RunSummary &run);
std::string formatSarif(const std::vector<CheckReport> &reports, const RunSummary &run);

// The reports as one macrohost process hands them to another (a check of
// another target's plug-ins, a part run under a deadline), and back:
// parseWire takes only formatWire's text, complete, and says why not; a
// rule it does not know it names in unknownRule, where that is given.
std::string formatWire(const std::vector<CheckReport> &reports);
bool parseWire(const std::string &text, std::vector<CheckReport> &reports, std::string &error,
               std::string *unknownRule = nullptr);

// `s` with every byte that is not part of a character worth showing shown
// as \xNN: printable ASCII and valid UTF-8 pass, control characters,
// invalid sequences and the characters that reorder or hide text do not.
std::string printable(const std::string &s);

} // namespace macrohost

#endif
