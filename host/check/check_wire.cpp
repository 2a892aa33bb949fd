// The reports as one macrohost process hands them to another: a line per
// field, each field's bytes outside printable ASCII (and '%' itself) as %XX,
// so any path or message passes unchanged, and "done" at the end, so that a
// cut-short text is never taken for fewer reports.
#include "check_report.h"

#include "format.h"

#include <cstring>

namespace macrohost {

namespace {

constexpr const char *kWireHeader = "macrohost-check-wire 1";

// A field as one word: spaces, line breaks, '%' and every byte beyond
// ASCII percent-encoded.
std::string encoded(const std::string &s)
{
    // True marks a byte that stays as it is. Space has to be encoded because parseWire splits
    // lines on it, and a line break because it ends a line.
    return percentEncoded(s, [](unsigned char c) { return c > 0x20 && c < 0x7F && c != '%'; });
}

// Compares against the same statusWord that formatWire writes, so the two directions cannot drift
// apart. An unknown word returns false and leaves s as it was.
bool statusOf(const std::string &word, RuleResult::Status &s)
{
    for (RuleResult::Status k : {RuleResult::Ok, RuleResult::Fail, RuleResult::Warn, RuleResult::Note})
        if (word == statusWord(k)) {
            s = k;
            return true;
        }
    return false;
}

// The space-separated fields of a line.
std::vector<std::string> fields(const std::string &line)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    // With <= an empty field at the end still counts: "detail " gives "detail" and "", so an empty
    // text survives the trip. An empty line gives one empty field, which is why parseWire may read
    // f[0] unchecked.
    while (at <= line.size()) {
        std::size_t end = line.find(' ', at);
        if (end == std::string::npos)
            end = line.size();
        out.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

} // namespace

std::string formatWire(const std::vector<CheckReport> &reports)
{
    std::string out = std::string(kWireHeader) + "\n";
    for (const CheckReport &r : reports) {
        // The order carries the structure: parseWire attaches an error or result to the latest
        // report, and a detail to that report's latest result.
        out += "report " + encoded(r.path) + "\n";
        if (!r.error.empty())
            out += "error " + encoded(r.error) + "\n";
        for (const RuleResult &x : r.results) {
            out += std::string("result ") + statusWord(x.status) + " " + encoded(ruleId(x.rule)) + " " + encoded(x.summary) + "\n";
            for (const std::string &d : x.details)
                out += "detail " + encoded(d) + "\n";
        }
    }
    return out + "done\n";
}

// Returns true only for a whole text; on false, error says why and reports may hold what was read
// before the stop. unknownRule may be null and is set only when a result names a rule findRule
// does not have.
bool parseWire(const std::string &text, std::vector<CheckReport> &reports, std::string &error,
               std::string *unknownRule)
{
    reports.clear();
    std::size_t at = 0, number = 0;
    bool done = false;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // formatWire ends every line with a line break, "done" included, so a last line without
        // one was cut.
        if (end == std::string::npos) {
            error = "its last line is cut short";
            return false;
        }
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        std::vector<std::string> f = fields(line);
        std::string a, b;
        bool good = true;
        if (number == 1) {
            good = line == kWireHeader;
        } else if (done) {
            // Nothing may follow "done", not even an empty line.
            good = false;
        } else if (f[0] == "done" && f.size() == 1) {
            done = true;
        } else if (f[0] == "report" && f.size() == 2 && percentDecoded(f[1], a)) {
            reports.push_back({a, {}, {}});
        } else if (f[0] == "error" && f.size() == 2 && !reports.empty() && percentDecoded(f[1], a)) {
            reports.back().error = a;
        } else if (f[0] == "result" && f.size() == 4 && !reports.empty() && percentDecoded(f[2], a) && percentDecoded(f[3], b)) {
            RuleResult x;
            const RuleInfo *rule = findRule(a);
            if (rule == nullptr) {
                error = "line " + std::to_string(number) + " names a rule this macrohost does not know";
                if (unknownRule != nullptr)
                    *unknownRule = a;
                return false;
            }
            // An unknown status still lets the result be stored, but the check of good below then
            // ends the parse.
            good = statusOf(f[1], x.status);
            x.rule = rule->rule;
            x.summary = b;
            reports.back().results.push_back(std::move(x));
        } else if (f[0] == "detail" && f.size() == 2 && !reports.empty() && !reports.back().results.empty() &&
                   percentDecoded(f[1], a)) {
            reports.back().results.back().details.push_back(a);
        } else {
            good = false;
        }
        if (!good) {
            error = "line " + std::to_string(number) + " is not of a report";
            return false;
        }
    }
    // The header and "done" alone are valid and mean no reports; the header alone is not.
    if (!done) {
        error = number == 0 ? "it is empty" : "it ends before its last report";
        return false;
    }
    return true;
}

} // namespace macrohost
