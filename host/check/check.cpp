#include "check.h"

#include "conformance.h"
#include "load_time_code.h"
#include "static_rules.h"
#include "worker_pool.h"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace macrohost {

bool ruleWanted(const CheckOptions &o, const std::string &id)
{
    const RuleInfo *info = findRule(id);
    bool group = info != nullptr && info->conformance();
    auto names = [&](const std::set<std::string> &set) { return set.count(id) || (group && set.count(ruleId(Rule::Conformance))); };
    if (names(o.skip))
        return false;
    return o.only.empty() || names(o.only);
}

bool ruleWanted(const CheckOptions &o, Rule rule)
{
    return ruleWanted(o, ruleId(rule));
}

namespace {

ConformanceOptions conformanceOptions(const CheckOptions &o)
{
    ConformanceOptions c;
    c.timeout = o.timeout;
    c.jobs = o.jobs;
    c.seed = o.seed;
    c.strict = o.strict;
    c.commandFor = o.commandFor;
    c.load = ruleWanted(o, Rule::Load);
    return c;
}

// Whether any rule wanted loads the plug-in: its load, or a function.
bool anyFunctionWanted(const CheckOptions &o)
{
    for (const RuleInfo &r : allRules())
        if ((r.part == RulePart::Function || r.part == RulePart::Load) && ruleWanted(o, r.id))
            return true;
    return false;
}

std::vector<MadeCheck> makeWantedChecks(const CheckOptions &o)
{
    return makeChecks(conformanceOptions(o), [&](const std::string &id) { return ruleWanted(o, id); });
}

// The static-state rule as the file and the calls show it: what the
// watcher saw of the plug-in's memory joins the file's result, where that
// rule is wanted.
void joinStateRule(std::vector<RuleResult> &results, RuleResult seen)
{
    auto file = std::find_if(results.begin(), results.end(), [](const RuleResult &r) { return r.rule == Rule::StaticState; });
    if (file == results.end())
        return;
    if (seen.status == RuleResult::Ok) {
        if (file->status == RuleResult::Ok)
            file->summary += "; " + seen.summary;
        return;
    }
    if (file->status != RuleResult::Fail) {
        *file = std::move(seen);
        return;
    }
    // Both failed: the watcher's lines before the hint that both end with.
    file->details.insert(file->details.end() - 1, seen.details.begin(), seen.details.end() - 1);
}

// The report from the static part's results: the rules wanted, then the
// conformance part where loading the file is safe, with the checks in
// `made`, or made here when it is null.
CheckReport finishCheck(const ElfFile &elf, const std::string &path, const CheckOptions &o,
                        std::vector<RuleResult> found, std::vector<MadeCheck> *made)
{
    CheckReport report;
    report.path = path;
    auto failed = [&](Rule rule) {
        return std::any_of(found.begin(), found.end(),
                           [&](const RuleResult &r) { return r.rule == rule && r.status == RuleResult::Fail; });
    };
    // Which part of the file's faults would make loading it unsafe; a file
    // that is no plug-in for this target gets no note of it at all.
    const bool noPlugin = failed(Rule::File) || failed(Rule::Target);
    std::string notLoaded;
    if (failed(Rule::LoaderView))
        notLoaded = "not run: the loader cannot read the file as a plug-in";
    else if (failed(Rule::LoadTimeCode) && refusesLoadTimeCode())
        notLoaded = "not run: loading the plug-in would run code of its own";
    else if (failed(Rule::NeededLibraries) && refusesLoadTimeCode())
        notLoaded = "not run: loading the plug-in would run the code of a library it needs";
    for (RuleResult &r : found)
        if (ruleWanted(o, r.rule))
            report.results.push_back(std::move(r));

    bool anyFunction = anyFunctionWanted(o);
    if (anyFunction && !noPlugin && notLoaded.empty()) {
        std::vector<MadeCheck> here = made != nullptr ? std::move(*made) : makeWantedChecks(o);
        for (RuleResult &r : checkConformance(elf, path, conformanceOptions(o), std::move(here))) {
            if (r.rule == Rule::StaticState)
                joinStateRule(report.results, std::move(r));
            else
                report.results.push_back(std::move(r));
        }
    } else if (anyFunction && !noPlugin) {
        report.results.push_back({RuleResult::Note, Rule::Conformance, notLoaded, {}});
    }
    return report;
}

} // namespace

CheckReport checkPlugin(const ElfFile &elf, const std::string &path, const CheckOptions &o)
{
    return finishCheck(elf, path, o, checkStatic(elf, path, o.strict, o.commandFor), nullptr);
}

CheckReport checkPluginFile(const std::string &path, const CheckOptions &o)
{
    CheckReport report;
    report.path = path;
    std::optional<std::vector<unsigned char>> bytes = readFileBytes(path, report.error);
    if (!bytes)
        return report;
    // The functions' cases are drawn while the worker reads the file's
    // tables: under an emulator, one after the other, the two took a
    // third of a check's time.
    std::vector<MadeCheck> made;
    std::optional<std::string> wire = runInWorkerWithin(
        o.timeout,
        [&] {
            CheckReport r;
            r.path = path;
            std::optional<ElfFile> elf = parseElfFile(*bytes, path, r.error);
            if (elf)
                r.results = checkStatic(*elf, path, o.strict, o.commandFor);
            return formatWire({r});
        },
        [&] {
            if (anyFunctionWanted(o))
                made = makeWantedChecks(o);
        });
    if (!wire) {
        report.results.push_back({RuleResult::Fail, Rule::File,
                                  "its tables were not read within " + seconds(o.timeout) + " (--timeout)",
                                  {"a plug-in's tables are read in milliseconds; a longer --timeout gives this file more time"}});
        return report;
    }
    std::vector<CheckReport> got;
    std::string why;
    if (!parseWire(*wire, got, why) || got.size() != 1)
        throw std::runtime_error("the static part's worker of this macrohost handed back no report: " + why);
    if (!got[0].error.empty()) {
        // An ELF file of the other byte order is judged, as a file of another
        // machine is: the file rule fails; only what is no ELF file at all,
        // or none that check can read, is bad input.
        const std::vector<unsigned char> &b = *bytes;
        if (b.size() > EI_DATA && std::equal(b.begin(), b.begin() + SELFMAG, ELFMAG) && b[EI_DATA] == ELFDATA2MSB) {
            report.results.push_back({RuleResult::Fail, Rule::File,
                                      "a big-endian ELF file: a plug-in is little-endian, for 32-bit ARM (or x86-64 on the PC)",
                                      {}});
            return report;
        }
        report.error = got[0].error;
        return report;
    }
    // The same bytes again, now known to be read in time.
    std::optional<ElfFile> elf = parseElfFile(std::move(*bytes), path, report.error);
    if (!elf)
        return report;
    return finishCheck(*elf, path, o, std::move(got[0].results), &made);
}

} // namespace macrohost
