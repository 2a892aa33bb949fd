/*
 * Renders check results as plain text, JSON, JUnit XML or SARIF. Text for display passes through
 * one filter, shownLength driven by forEachShown, and each format decides what becomes of the
 * rejected bytes; paths in SARIF locations are percent-encoded instead. JSON and SARIF are built
 * as ordered values from strings already filtered, whereas JUnit is built as an XmlElement tree
 * that holds raw strings and escapes them once, when it is written. In the three document formats
 * a report with an error takes a path of its own and its results are not read. The functions share
 * no mutable state, so they can be called in any order.
 */
#include "check_report.h"

#include "format.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace macrohost {

namespace {

// The length of the character worth showing at s[at], or 0: printable
// ASCII, or a valid UTF-8 sequence of a character that is no control, no
// surrogate, and none of those that reorder text or separate lines.
std::size_t shownLength(const std::string &s, std::size_t at)
{
    unsigned char c = static_cast<unsigned char>(s[at]);
    if (c < 0x80)
        return c >= 0x20 && c < 0x7F ? 1 : 0;
    // The lead byte gives the sequence's length. A continuation byte (0x80 to 0xBF) cannot start a
    // character and gives 0; lead bytes above 0xF4 would pass U+10FFFF, and a sequence cut off by
    // the end of the string is refused before its missing bytes are read.
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || c > 0xF4 || at + n > s.size())
        return 0;
    // The mask keeps the lead byte's payload: 5 bits for n = 2, 4 for n = 3, 3 for n = 4. Each
    // further byte adds 6 bits, so C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    std::uint32_t cp = c & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        unsigned char k = static_cast<unsigned char>(s[at + i]);
        if ((k & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (k & 0x3F);
    }
    // The smallest code point that needs n bytes, indexed by n. It refuses overlong forms: C0 AF
    // decodes to 0x2F, which is below 0x80. The test against 0xA0 then drops the controls U+0080
    // to U+009F.
    static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp < 0xA0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    // Directional marks, embeddings, overrides and isolates, the line and paragraph separators,
    // and the zero-width U+FEFF. They are valid UTF-8 but could make a report read differently
    // from its bytes.
    bool reorders = cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
                    (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
    return reorders ? 0 : n;
}

// s, each character worth showing passed to keep, each other byte to
// other (the byte).
template <typename Keep, typename Other> void forEachShown(const std::string &s, Keep keep, Other other)
{
    // A rejected position advances by one byte only, so reading picks up again at the next valid
    // character. U+202E, stored as E2 80 AE, therefore reaches `other` three times, since its two
    // continuation bytes are rejected on their own as well.
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = shownLength(s, i);
        if (n == 0) {
            other(static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        keep(s.substr(i, n));
        i += n;
    }
}

std::string hexByte(unsigned char c)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    return buf;
}

std::string title(Rule rule)
{
    return ruleInfo(rule).title;
}

// The documents' values, their members in the order they are set.
using Json = nlohmann::ordered_json;

// A string for a JSON value: UTF-8 as it is, line breaks and tabs as they
// are (the writer escapes them), any other byte that is not worth showing
// as the text \xNN, so the document is valid UTF-8 whatever bytes the file
// held.
std::string shown(const std::string &s)
{
    std::string out;
    forEachShown(
        s, [&](const std::string &ch) { out += ch; },
        [&](unsigned char c) { out += c == '\n' || c == '\t' ? std::string(1, static_cast<char>(c)) : hexByte(c); });
    return out;
}

// XML text or, with `attribute`, an attribute's value: line breaks kept
// (as &#10; in an attribute, which would fold a plain one).
std::string xml(const std::string &s, bool attribute = true)
{
    std::string out;
    // Control characters other than the line break become visible \xNN text, as XML 1.0 has no way
    // to write most of them, even as character references. A tab is among them here, unlike in
    // shown.
    forEachShown(
        s,
        [&](const std::string &ch) {
            if (ch == "&")
                out += "&amp;";
            else if (ch == "<")
                out += "&lt;";
            else if (ch == ">")
                out += "&gt;";
            else if (ch == "\"")
                out += "&quot;";
            else if (ch == "'")
                out += "&apos;";
            else
                out += ch;
        },
        [&](unsigned char c) { out += c == '\n' ? (attribute ? std::string("&#10;") : std::string("\n")) : hexByte(c); });
    return out;
}

// A path as a URI reference: every byte but the unreserved characters and
// '/' percent-encoded.
std::string uriOf(const std::string &path)
{
    return percentEncoded(path, [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~' || c == '/';
    });
}

} // namespace

// The tags are all four characters wide, so that the rule titles line up in the text report.
const char *statusTag(RuleResult::Status s)
{
    switch (s) {
    case RuleResult::Ok: return "ok  ";
    case RuleResult::Fail: return "FAIL";
    case RuleResult::Warn: return "warn";
    case RuleResult::Note: return "note";
    }
    // Reached only by a value outside the enumerators. With no default case in the switch, a
    // compiler can warn when a new status is not handled.
    return "?";
}

const char *statusWord(RuleResult::Status s)
{
    switch (s) {
    case RuleResult::Ok: return "ok";
    case RuleResult::Fail: return "fail";
    case RuleResult::Warn: return "warn";
    case RuleResult::Note: return "note";
    }
    return "?";
}

// Stricter than shown: line breaks and tabs are escaped too, so a string from a file cannot start
// a line of its own in the text report. "a", a line break and "b" come out as a\x0ab.
std::string printable(const std::string &s)
{
    std::string out;
    forEachShown(s, [&](const std::string &ch) { out += ch; }, [&](unsigned char c) { out += hexByte(c); });
    return out;
}

namespace {

// The text is returned raw. Callers escape it once, through shown or when the XML is written;
// escaping here as well would turn "&" into "&amp;amp;" in JUnit.
std::string joined(const RuleResult &x)
{
    std::string text = x.summary;
    for (const std::string &d : x.details)
        text += "\n" + d;
    return text;
}

// An error takes precedence over the results. Warnings and notes leave the status "ok", as only
// Fail results are counted.
std::string reportStatus(const CheckReport &r)
{
    if (!r.error.empty())
        return "error";
    return r.failed() > 0 ? "fail" : "ok";
}

} // namespace

// r.error is not read here: a report that holds one and no results prints "0 passed, 0 failed", so
// the caller has to show the error itself.
std::string formatText(const CheckReport &r)
{
    std::string out = printable(r.path) + ":\n";
    for (const RuleResult &x : r.results) {
        out += std::string(statusTag(x.status)) + " " + title(x.rule) + ": " + printable(x.summary) + "\n";
        for (const std::string &d : x.details)
            out += "       " + printable(d) + "\n";
    }
    // Notes appear as lines above but enter none of the counts, so the numbers can add up to less
    // than the lines printed.
    out += std::to_string(r.passed()) + " passed, " + std::to_string(r.failed()) + " failed";
    if (r.warnings() > 0)
        out += ", " + std::to_string(r.warnings()) + (r.warnings() == 1 ? " warning" : " warnings");
    return out + "\n";
}

std::string formatJson(const std::vector<CheckReport> &reports, const RunSummary &run)
{
    Json doc = {{"tool", "macrohost check"}, {"version", shown(run.version)}, {"exitStatus", run.exitStatus}};
    // Left out when no seed was used, so that a reader does not take the default 0 for a real one.
    if (run.seeded)
        doc["seed"] = run.seed;
    if (!run.error.empty())
        doc["error"] = shown(run.error);
    // What each rule id of the results stands for, from the one list.
    Json rules = Json::array();
    for (const RuleInfo &rule : allRules())
        rules.push_back({{"id", rule.id}, {"title", rule.title}, {"description", rule.description}});
    doc["rules"] = std::move(rules);
    // Starting from Json::array() makes an empty list print as []; a default Json value would
    // print as null.
    Json plugins = Json::array();
    for (const CheckReport &r : reports) {
        // An entry with an error has neither counts nor results, so a reader must look at "status"
        // before using them.
        Json plugin = {{"plugin", shown(r.path)}, {"status", reportStatus(r)}};
        if (!r.error.empty()) {
            plugin["error"] = shown(r.error);
            plugins.push_back(std::move(plugin));
            continue;
        }
        plugin["passed"] = r.passed();
        plugin["failed"] = r.failed();
        plugin["warnings"] = r.warnings();
        Json results = Json::array();
        for (const RuleResult &x : r.results) {
            Json details = Json::array();
            for (const std::string &d : x.details)
                details.push_back(shown(d));
            results.push_back({{"rule", ruleId(x.rule)},
                               {"title", title(x.rule)},
                               {"status", statusWord(x.status)},
                               {"summary", shown(x.summary)},
                               {"details", std::move(details)}});
        }
        plugin["results"] = std::move(results);
        plugins.push_back(std::move(plugin));
    }
    doc["plugins"] = std::move(plugins);
    // dump throws on invalid UTF-8, which is why paths, summaries, details and errors go through
    // shown first.
    return doc.dump(1) + "\n";
}

namespace {

// An XML element as JUnit's readers take it: attributes in order, then its
// text or its children; a block element puts each child on a line of its
// own, indented, an inline one writes them where it stands.
struct XmlElement {
    // Element names and attribute keys are written unescaped, so they must be valid XML names;
    // only attribute values and text are escaped.
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;
    std::vector<XmlElement> children;
    bool block = false;

    // Returns this same element for chaining. Keys are not checked for repeats, and a repeated one
    // would make the XML ill-formed.
    XmlElement &attribute(const std::string &key, const std::string &value)
    {
        attributes.emplace_back(key, value);
        return *this;
    }
    // Returns the new child, not this element, so a chain of calls descends into the tree. The
    // reference holds only until the next child is added to the same parent, since the vector may
    // then move its elements.
    XmlElement &child(XmlElement e)
    {
        children.push_back(std::move(e));
        return children.back();
    }

    // Writes no indent before its own start tag: a block parent has already written the line break
    // and indent. An inline element adds no white space around its children, so a testcase and its
    // failure stay on one line.
    void write(std::string &out, const std::string &indent) const
    {
        out += "<" + name;
        for (const auto &a : attributes)
            out += " " + a.first + "=\"" + xml(a.second) + "\"";
        if (text.empty() && children.empty()) {
            out += "/>";
            return;
        }
        out += ">" + xml(text, false);
        for (const XmlElement &c : children) {
            if (block)
                out += "\n" + indent + "  ";
            c.write(out, indent + "  ");
        }
        if (block)
            out += "\n" + indent;
        out += "</" + name + ">";
    }
};

XmlElement element(const std::string &name, bool block = false)
{
    XmlElement e;
    e.name = name;
    e.block = block;
    return e;
}

XmlElement errorCase(const std::string &suite, const std::string &name, const std::string &error)
{
    XmlElement s = element("testsuite", true);
    s.attribute("name", suite).attribute("tests", "1").attribute("failures", "0").attribute("errors", "1").attribute(
        "skipped", "0");
    // The chain descends: the first two attributes land on the testcase, and "message" on the
    // error inside it.
    s.child(element("testcase")).attribute("classname", suite).attribute("name", name).child(element("error")).attribute(
        "message", error);
    return s;
}

} // namespace

std::string formatJunit(const std::vector<CheckReport> &reports, const RunSummary &run)
{
    int tests = 0, failures = 0, errors = 0, skipped = 0;
    std::vector<XmlElement> suites;
    for (const CheckReport &r : reports) {
        if (!r.error.empty()) {
            ++tests;
            ++errors;
            suites.push_back(errorCase(r.path, ruleId(Rule::File), r.error));
            continue;
        }
        XmlElement suite = element("testsuite", true);
        // The seed that drew the cases, to run them again.
        if (run.seeded)
            suite.child(element("properties"))
                .child(element("property"))
                .attribute("name", "seed")
                .attribute("value", std::to_string(run.seed));
        int f = 0, s = 0;
        for (const RuleResult &x : r.results) {
            XmlElement &c = suite.child(element("testcase"));
            c.attribute("classname", r.path).attribute("name", ruleId(x.rule));
            // JUnit has no warning state, so a warning is a passing case with its text in
            // system-out, and a note is a skipped case. One result of each status gives tests 4,
            // failures 1, skipped 1.
            switch (x.status) {
            case RuleResult::Ok: break;
            case RuleResult::Fail:
                ++f;
                c.child(element("failure")).attribute("message", x.summary).text = joined(x);
                break;
            case RuleResult::Warn: c.child(element("system-out")).text = "warning: " + joined(x); break;
            case RuleResult::Note:
                ++s;
                c.child(element("skipped")).attribute("message", x.summary);
                break;
            }
        }
        int n = static_cast<int>(r.results.size());
        tests += n;
        failures += f;
        skipped += s;
        // Set last because the counts are known only now. The assignment replaces the whole list,
        // so an attribute added to the suite earlier would be lost.
        suite.attributes = {{"name", r.path},
                            {"tests", std::to_string(n)},
                            {"failures", std::to_string(f)},
                            {"errors", "0"},
                            {"skipped", std::to_string(s)}};
        suites.push_back(std::move(suite));
    }
    if (!run.error.empty()) {
        ++tests;
        ++errors;
        suites.push_back(errorCase("macrohost check", "arguments", run.error));
    }
    XmlElement all = element("testsuites", true);
    all.attribute("name", "macrohost check")
        .attribute("tests", std::to_string(tests))
        .attribute("failures", std::to_string(failures))
        .attribute("errors", std::to_string(errors))
        .attribute("skipped", std::to_string(skipped));
    all.children = std::move(suites);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    all.write(out, "");
    return out + "\n";
}

std::string formatSarif(const std::vector<CheckReport> &reports, const RunSummary &run)
{
    Json rules = Json::array();
    // The list must stay complete and in the order of the Rule enumerators, because ruleIndex
    // below is the enumerator's value used as a position in it.
    for (const RuleInfo &rule : allRules())
        rules.push_back({{"id", rule.id}, {"name", rule.title}, {"shortDescription", {{"text", rule.description}}}});
    Json results = Json::array(), notifications = Json::array();
    for (const CheckReport &r : reports) {
        // A file that could not be checked has no rule result to report, so it becomes a tool
        // notification with its path in the message.
        if (!r.error.empty()) {
            notifications.push_back({{"level", "error"}, {"message", {{"text", shown(r.path + ": " + r.error)}}}});
            continue;
        }
        Json location = {{"physicalLocation", {{"artifactLocation", {{"uri", uriOf(r.path)}}}}}};
        for (const RuleResult &x : r.results) {
            // Unlike JSON and JUnit, SARIF gets only the findings; a rule that passed shows up in
            // the driver's rules alone.
            if (x.status == RuleResult::Ok)
                continue;
            const char *level = x.status == RuleResult::Fail ? "error" : x.status == RuleResult::Warn ? "warning" : "note";
            // The rule's place in the list is its index in the driver's rules.
            results.push_back({{"ruleId", ruleId(x.rule)},
                               {"ruleIndex", static_cast<std::size_t>(x.rule)},
                               {"level", level},
                               {"message", {{"text", shown(joined(x))}}},
                               {"locations", Json::array({location})}});
        }
    }
    if (!run.error.empty())
        notifications.push_back({{"level", "error"}, {"message", {{"text", shown(run.error)}}}});
    // Only exit status 2 marks the run as unsuccessful. Another nonzero status still gives
    // executionSuccessful true, with the number itself in exitCode.
    Json runEntry = {
        {"tool", {{"driver", {{"name", "macrohost check"}, {"version", shown(run.version)}, {"rules", std::move(rules)}}}}},
        {"results", std::move(results)},
        {"invocations", Json::array({{{"executionSuccessful", run.exitStatus != 2},
                                      {"exitCode", run.exitStatus},
                                      {"toolExecutionNotifications", std::move(notifications)}}})}};
    if (run.seeded)
        runEntry["properties"] = {{"seed", run.seed}};
    Json doc = {{"$schema", "https://docs.oasis-open.org/sarif/sarif/v2.1.0/errata01/os/schemas/sarif-schema-2.1.0.json"},
                {"version", "2.1.0"},
                {"runs", Json::array({std::move(runEntry)})}};
    return doc.dump(1) + "\n";
}

} // namespace macrohost
