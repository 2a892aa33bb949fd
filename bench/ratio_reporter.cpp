#include "ratio_reporter.h"

#include <unistd.h>

namespace bench {

namespace {

using Run = benchmark::BenchmarkReporter::Run;

bool endsWith(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Pairs a row with its baseline's row of the same repetition or aggregate.
// Spread aggregates (stddev, cv) have no meaningful ratio.
bool comparable(const Run &run)
{
    if (run.error_occurred)
        return false;
    if (run.run_type == Run::RT_Iteration)
        return true;
    return run.aggregate_name == "mean" || run.aggregate_name == "median";
}

std::string key(const std::string &name, const Run &run)
{
    return name + '\n' + run.aggregate_name + '\n' + std::to_string(run.repetition_index);
}

} // namespace

std::vector<Run> RatioBook::annotate(const std::vector<Run> &runs)
{
    std::vector<Run> out(runs);
    for (Run &run : out) {
        if (!comparable(run))
            continue;
        const std::string &name = run.run_name.function_name;
        if (endsWith(name, kContractSuffix)) {
            baselines_[key(name, run)] = run.GetAdjustedCPUTime();
            continue;
        }
        auto found = baselines_.find(key(name + kContractSuffix, run));
        if (found != baselines_.end() && found->second > 0)
            run.counters["contract"] = benchmark::Counter(run.GetAdjustedCPUTime() / found->second);
    }
    return out;
}

std::unique_ptr<benchmark::BenchmarkReporter> makeRatioReporter(const std::string &format)
{
    if (format == "console") {
        // Not tabular: a table starts over at each change of counters, and
        // spread aggregates carry no ratio.
        auto options = isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                             : benchmark::ConsoleReporter::OO_None;
        return std::make_unique<RatioReporter<benchmark::ConsoleReporter>>(options);
    }
    if (format == "json")
        return std::make_unique<RatioReporter<benchmark::JSONReporter>>();
    return nullptr;
}

} // namespace bench
