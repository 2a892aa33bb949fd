// How long `macrohost check` takes over one plug-in: the file's rules, and
// every support function's cases, each in a child process of its own, one
// after another and spread over the cores.  Beside the wall time, the
// processor time of this process and of every child it waited for: what
// the spread costs in all.
#include "check.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>

namespace {

double processorSeconds()
{
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        for (const timeval &t : {u.ru_utime, u.ru_stime})
            total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    }
    return total;
}

void checkOne(benchmark::State &state, const std::string &path, bool conformance, unsigned jobs)
{
    std::string error;
    std::optional<macrohost::ElfFile> elf = macrohost::readElfFile(path, error);
    if (!elf) {
        state.SkipWithError(error.c_str());
        return;
    }
    macrohost::CheckOptions o;
    o.jobs = jobs;
    if (!conformance)
        o.skip = {"conformance"};
    double before = processorSeconds();
    for (auto _ : state) {
        macrohost::CheckReport r = macrohost::checkPlugin(*elf, path, o);
        benchmark::DoNotOptimize(r.passed());
        if (r.failed() > 0)
            state.SkipWithError("the plug-in fails its check");
    }
    state.counters["cpu_s"] = benchmark::Counter(processorSeconds() - before, benchmark::Counter::kAvgIterations);
}

} // namespace

int main(int argc, char **argv)
{
    std::string plugin = std::string(MACRO_PLUGIN_DIR) + "/rowshift.so";
    benchmark::RegisterBenchmark("check/rowshift/static", checkOne, plugin, false, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("check/rowshift/full/jobs:1", checkOne, plugin, true, 1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("check/rowshift/full", checkOne, plugin, true, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
