#include "check.h"

#include "conformance.h"
#include "load_time_code.h"
#include "static_rules.h"

#include <algorithm>

namespace macrohost {

bool ruleWanted(const CheckOptions &o, const std::string &id)
{
    const RuleInfo *info = findRule(id);
    bool group = info != nullptr && info->conformance();
    auto names = [&](const std::set<std::string> &set) { return set.count(id) || (group && set.count("conformance")); };
    if (names(o.skip))
        return false;
    return o.only.empty() || names(o.only);
}

CheckReport checkPlugin(const ElfFile &elf, const std::string &path, const CheckOptions &o)
{
    CheckReport report;
    report.path = path;
    std::vector<RuleResult> found = checkStatic(elf, path, o.strict, o.commandFor);
    auto failed = [&](const char *rule) {
        return std::any_of(found.begin(), found.end(),
                           [&](const RuleResult &r) { return r.rule == rule && r.status == RuleResult::Fail; });
    };
    // Which part of the file's faults would make loading it unsafe.
    std::string notLoaded;
    if (failed("file") || failed("target"))
        notLoaded = "-";
    else if (failed("loader-view"))
        notLoaded = "not run: the loader cannot read the file as a plug-in";
    else if (failed("load-time-code") && refusesLoadTimeCode())
        notLoaded = "not run: loading the plug-in would run code of its own";
    else if (failed("needed-libraries") && refusesLoadTimeCode())
        notLoaded = "not run: loading the plug-in would run the code of a library it needs";
    for (RuleResult &r : found)
        if (ruleWanted(o, r.rule))
            report.results.push_back(std::move(r));

    bool anyFunction = false;
    for (const RuleInfo &r : allRules())
        anyFunction = anyFunction || (r.part == RulePart::Function && ruleWanted(o, r.id));
    if (anyFunction && notLoaded.empty()) {
        ConformanceOptions c;
        c.timeout = o.timeout;
        c.jobs = o.jobs;
        c.seed = o.seed;
        c.strict = o.strict;
        c.commandFor = o.commandFor;
        for (RuleResult &r : checkConformance(elf, path, c, [&](const std::string &id) { return ruleWanted(o, id); }))
            report.results.push_back(std::move(r));
    } else if (anyFunction && notLoaded != "-") {
        report.results.push_back({RuleResult::Note, "conformance", notLoaded, {}});
    }
    return report;
}

} // namespace macrohost
