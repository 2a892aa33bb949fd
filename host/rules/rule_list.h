// The rules a plug-in is held to, from rules.def: what --list-rules, --only
// and --skip, every report format and both parts of check go by.
#ifndef MACROHOST_RULE_LIST_H
#define MACROHOST_RULE_LIST_H

#include "macrolib.h"

#include <string>
#include <vector>

// How many names a plug-in exports, as text for the rules' descriptions.
#define MACROHOST_TEXT_OF(n) #n
#define MACROHOST_TEXT(n) MACROHOST_TEXT_OF(n)
#define MACROHOST_NAME_COUNT MACROHOST_TEXT(MACROLIB_DOCUMENTED_NAME_COUNT)

namespace macrohost {

enum class Rule {
#define MACROHOST_RULE(name, id, title, description, part) name,
#include "rules.def"
#undef MACROHOST_RULE
};

// Who judges a rule (see rules.def).
enum class RulePart { File, ArmFile, Load, Function, Summary };

struct RuleInfo {
    Rule rule;
    const char *id;          // "load-time-code": for --only, --skip, JSON, JUnit, SARIF
    const char *title;       // "load-time code": what the text report shows
    const char *description; // one line for --list-rules and SARIF
    RulePart part;

    // What the plug-in does when it is loaded and called, or how that ran,
    // not the file.
    bool conformance() const
    {
        return part == RulePart::Load || part == RulePart::Function || part == RulePart::Summary;
    }
};

// Every rule, in the order a report gives them.
const std::vector<RuleInfo> &allRules();
// The rule of that id, or null.
const RuleInfo *findRule(const std::string &id);
// The rule's own entry, and its id.
const RuleInfo &ruleInfo(Rule rule);
inline const char *ruleId(Rule rule)
{
    return ruleInfo(rule).id;
}

} // namespace macrohost

#endif
