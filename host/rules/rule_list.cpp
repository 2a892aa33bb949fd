/*
 * Builds the rule table from rules.def on first use and finds entries by id or by enum value.
 */
#include "rule_list.h"

namespace macrohost {

const std::vector<RuleInfo> &allRules()
{
    static const std::vector<RuleInfo> rules = {
#define MACROHOST_RULE(name, id, title, description, part) {Rule::name, id, title, description, RulePart::part},
#include "rules.def"
#undef MACROHOST_RULE
    };
    return rules;
}

const RuleInfo *findRule(const std::string &id)
{
    for (const RuleInfo &r : allRules())
        if (id == r.id)
            return &r;
    return nullptr;
}

const RuleInfo &ruleInfo(Rule rule)
{
    // Works because rules.def generates the enum and the table in the same order.
    return allRules()[static_cast<std::size_t>(rule)];
}

} // namespace macrohost
