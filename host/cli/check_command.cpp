// macrohost check: every file read first, each checked and reported; one
// document for the whole run in the machine formats.
#include "check.h"
#include "check_batch.h"
#include "check_report.h"
#include "commands.h"
#include "other_macrohost.h"
#include "output.h"
#include "parse.h"

#include "macrolib.h"

#include <fcntl.h>
#include <cstdio>
#include <map>
#include <memory>
#include <time.h>
#include <unistd.h>

namespace macrohost {

namespace {

std::string versionText()
{
    return std::to_string(MACROLIB_VERSION_MAJOR) + "." + std::to_string(MACROLIB_VERSION_MINOR) + "." +
           std::to_string(MACROLIB_VERSION_PATCH);
}

// Every name but "json" and "junit" ends up as SARIF, "text" included, so a caller has to deal
// with "text" before it comes here.
std::string document(const std::string &format, const std::vector<CheckReport> &reports, const RunSummary &run)
{
    if (format == "json")
        return formatJson(reports, run);
    if (format == "junit")
        return formatJunit(reports, run);
    return formatSarif(reports, run);
}

// A seed nobody chose: from the kernel, or the clock.
std::uint64_t drawnSeed()
{
    // Both ways of drawing are cut to below 10^12, the range --seed accepts (0 to 999999999999),
    // so a drawn seed that is printed can be given back as it stands. A short read counts as no
    // read and falls through to the clock.
    std::uint64_t seed = 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, &seed, sizeof seed);
        close(fd);
        if (n == static_cast<ssize_t>(sizeof seed))
            return seed % 1000000000000ull;
    }
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<std::uint64_t>(ts.tv_sec) * 1000003u ^ static_cast<std::uint64_t>(ts.tv_nsec)) % 1000000000000ull;
}

std::string listRules()
{
    std::string out;
    for (const RuleInfo &r : allRules()) {
        // Pads the id to 18 columns: "conformance", 11 characters, gets 7 spaces. An id of 18 or
        // more still gets one, so it never runs into its description.
        std::string id = r.id;
        out += id + std::string(id.size() < 18 ? 18 - id.size() : 1, ' ') + r.description + "\n";
    }
    return out + "conformance stands for every support function in --only and --skip.\n";
}

} // namespace

std::string checkErrorDocument(const std::string &format, const std::string &error)
{
    RunSummary run;
    run.version = versionText();
    run.exitStatus = kExitBadInput;
    run.error = error;
    return document(format, {}, run);
}

namespace {

// The check options from the command line's; bad input is thrown, after a
// document that says so in the machine formats.
CheckOptions checkOptions(const CheckCommandOptions &o)
{
    CheckOptions options = o.check;
    options.commandFor = macrohostCommandFor;
    try {
        if (o.plugins.empty())
            throw BadInput("check needs at least one PLUGIN (or --list-rules)");
        // The address of the list tells which set an id goes into. An unknown id stops the run
        // here, before anything is started.
        for (const auto *list : {&o.only, &o.skip})
            for (const std::string &id : *list) {
                if (findRule(id) == nullptr)
                    throw BadInput("unknown rule '" + id + "' (macrohost check --list-rules lists them)");
                (list == &o.only ? options.only : options.skip).insert(id);
            }
        // Ids that are each valid can still cancel out between --only and --skip; without this
        // test such a run would check nothing and look like a pass.
        bool any = false;
        for (const RuleInfo &r : allRules())
            any = any || ruleWanted(options, r.id);
        if (!any)
            throw BadInput("--only and --skip leave no rule to run");
        options.seed = o.seed.empty() ? drawnSeed()
                                      : static_cast<std::uint64_t>(parseInteger(o.seed, "--seed", 0, 999999999999ull));
    } catch (const BadInput &e) {
        // The document goes to standard output and the exception still travels on, so the caller
        // sees the same error in every format.
        if (o.format != "text")
            print(checkErrorDocument(o.format, e.what()));
        throw;
    }
    return options;
}

// Whether a support function ran, which is when the seed matters.
bool ranConformance(const CheckReport &r)
{
    for (const RuleResult &x : r.results) {
        // A result under Rule::Conformance itself does not count, only one under another rule
        // whose info says conformance().
        if (ruleInfo(x.rule).conformance() && x.rule != Rule::Conformance)
            return true;
    }
    return false;
}

// The options of this run as another target's macrohost is given them:
// the same rules, seed, deadline and jobs.
std::vector<std::string> forwardedOptions(const CheckCommandOptions &o, const CheckOptions &options)
{
    // 17 significant digits bring a double back exactly, so both macrohosts work with the same
    // timeout: 0.1 goes out as 0.10000000000000001.
    char timeout[40];
    std::snprintf(timeout, sizeof timeout, "%.17g", options.timeout);
    // The seed comes from options, not from o.seed, which is empty when the seed was drawn: both
    // macrohosts must draw the same cases.
    std::vector<std::string> out = {"--seed", std::to_string(options.seed), "--timeout", timeout};
    if (options.jobs != 0) {
        out.push_back("--jobs");
        out.push_back(std::to_string(options.jobs));
    }
    if (options.strict)
        out.push_back("--strict");
    for (const std::string &id : o.only) {
        out.push_back("--only");
        out.push_back(id);
    }
    for (const std::string &id : o.skip) {
        out.push_back("--skip");
        out.push_back(id);
    }
    return out;
}

// The plug-ins of each other target for which a macrohost is found here,
// handed to it at once, by index into the run's plug-ins.
class OtherTargets {
public:
    OtherTargets(const CheckCommandOptions &o, const CheckOptions &options)
    {
        // Leaves batchOf_ empty, so handedOn() is false for every plug-in. A run with --wire was
        // itself handed its plug-ins, and stopping here keeps hand-overs from chaining.
        if (o.thisMacrohost || o.wire)
            return;
        // Indexes are grouped by target in command-line order: armhf, host, armhf gives {"armhf":
        // {0, 2}}. A file with no known target is left out and is checked here.
        std::map<std::string, std::vector<std::size_t>> byTarget;
        for (std::size_t i = 0; i < o.plugins.size(); ++i) {
            std::string target = fileTarget(o.plugins[i]);
            if (!target.empty() && target != hostTarget())
                byTarget[target].push_back(i);
        }
        for (const auto &[target, files] : byTarget) {
            std::vector<std::string> program = macrohostArgvFor(target);
            if (program.empty())
                continue;
            std::vector<std::string> paths;
            for (std::size_t i : files) {
                paths.push_back(o.plugins[i]);
                // The size before the push_back below is the index this batch will have. paths and
                // files grow in step, so report k of the batch belongs to files[k].
                batchOf_[i] = checks_.size();
            }
            double seconds = handOverSeconds(paths.size(), options.timeout);
            // Captures options by value, because the check keeps this function beyond the
            // constructor's reference.
            auto wanted = [options](const std::string &id) { return ruleWanted(options, id); };
            checks_.push_back({std::make_unique<OtherTargetCheck>(target, program, forwardedOptions(o, options), paths,
                                                                  seconds, wanted),
                               files,
                               {}});
        }
    }

    // Whether plug-in i went to another target's macrohost.
    bool handedOn(std::size_t i) const { return batchOf_.count(i) > 0; }

    // Its report, once that macrohost is done.
    CheckReport report(std::size_t i)
    {
        // Ask handedOn(i) first: at() throws for an index that is in no batch.
        Batch &b = checks_[batchOf_.at(i)];
        // The first call for a batch waits for its macrohost and stores all its reports; the
        // emptied pointer sends later calls straight to them. With files {0, 2}, report(2) returns
        // reports[1].
        if (b.check) {
            b.reports = b.check->finish();
            b.check.reset();
        }
        for (std::size_t k = 0; k < b.files.size(); ++k)
            if (b.files[k] == i)
                return b.reports[k];
        return {};
    }

private:
    struct Batch {
        std::unique_ptr<OtherTargetCheck> check;
        std::vector<std::size_t> files;
        std::vector<CheckReport> reports;
    };
    std::vector<Batch> checks_;
    // From an index into the run's plug-ins to an index into checks_.
    std::map<std::size_t, std::size_t> batchOf_;
};

} // namespace

int checkCommand(const CheckCommandOptions &o)
{
    if (o.listRules) {
        print(listRules());
        return kExitOk;
    }
    CheckOptions options = checkOptions(o);
    bool text = o.format == "text" && !o.wire;
    // Started first, so that they run beside this macrohost's own checks.
    OtherTargets others(o, options);
    std::vector<CheckReport> reports;
    bool bad = false, failed = false, conformanceRan = false;
    for (std::size_t i = 0; i < o.plugins.size(); ++i) {
        const std::string &path = o.plugins[i];
        // Reports keep command-line order, so the first handed-on plug-in may wait for its whole
        // batch. An error in one plug-in does not stop the rest.
        CheckReport r = others.handedOn(i) ? others.report(i) : checkPluginFile(path, options);
        if (!r.error.empty()) {
            bad = true;
            if (text)
                printError(r.error);
        } else {
            conformanceRan = conformanceRan || ranConformance(r);
            failed = failed || r.failed() > 0;
            if (text)
                print(std::string(reports.empty() ? "" : "\n") + formatText(r));
        }
        reports.push_back(std::move(r));
    }
    // Bad input outranks misbehaviour: one unreadable plug-in and one failing plug-in give 2, not
    // 1.
    int status = bad ? kExitBadInput : failed ? kExitMisbehaved : kExitOk;
    if (o.wire) {
        print(formatWire(reports));
        return status;
    }
    if (text) {
        if (conformanceRan)
            print("seed " + std::to_string(options.seed) + " drew the cases; --seed " + std::to_string(options.seed) +
                  " draws them again\n");
        return status;
    }
    RunSummary run;
    run.version = versionText();
    run.seed = options.seed;
    run.seeded = conformanceRan;
    run.exitStatus = status;
    print(document(o.format, reports, run));
    return status;
}

} // namespace macrohost
