// How long `macrohost check` takes over one plug-in: the file's rules, and
// every support function's cases, each in a child process of its own.
#include "check.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void checkOne(benchmark::State &state, const std::string &path, bool conformance)
{
    std::string error;
    std::optional<macrohost::ElfFile> elf = macrohost::readElfFile(path, error);
    if (!elf) {
        state.SkipWithError(error.c_str());
        return;
    }
    macrohost::CheckOptions o;
    if (!conformance)
        o.skip = {"conformance"};
    for (auto _ : state) {
        macrohost::CheckReport r = macrohost::checkPlugin(*elf, path, o);
        benchmark::DoNotOptimize(r.passed());
        if (r.failed() > 0)
            state.SkipWithError("the plug-in fails its check");
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::string plugin = std::string(MACRO_PLUGIN_DIR) + "/rowshift.so";
    benchmark::RegisterBenchmark("check/rowshift/static", checkOne, plugin, false)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("check/rowshift/full", checkOne, plugin, true)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
