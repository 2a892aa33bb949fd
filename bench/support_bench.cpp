// The time of each exported function of the plug-ins, loaded as the host
// loads them, against its contract baseline, in the same run: the cases of
// bench/cases.h, whose instructions count_calls counts.  Every row after its
// baseline row carries its ratio to it.  On the PC, times answer what a
// call costs here; on ARM, the counts answer it (bench/count.sh).
//
//   support_bench [--plugins=DIR] [Google Benchmark flags]
//
// The macros come from DIR/rowshift.so and DIR/mixsum.so; the support
// functions, which both carry alike, from DIR/rowshift.so.
#include "cases.h"
#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

bool startsWith(const char *s, const char *head)
{
    return std::strncmp(s, head, std::strlen(head)) == 0;
}

// One row: the case's calls, each with the same inputs.  The host's colour
// depth is the case's own, set before every row.
void registerRow(const bench::Case &c, const bench::Context &ready)
{
    benchmark::RegisterBenchmark(c.name.c_str(), [c, ready](benchmark::State &state) {
        bench::Context ctx = ready;
        bench::hostDepthFor(c);
        for (auto _ : state)
            c.once(ctx);
    });
}

} // namespace

int main(int argc, char **argv)
{
    // Our own flag goes before Google Benchmark reads the rest.
    std::string dir = MACRO_PLUGIN_DIR;
    std::string format = "console", outFormat = "json";
    bool toFile = false;
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        if (startsWith(argv[i], "--plugins=")) {
            dir = argv[i] + std::strlen("--plugins=");
            continue;
        }
        if (startsWith(argv[i], "--benchmark_format="))
            format = argv[i] + std::strlen("--benchmark_format=");
        else if (startsWith(argv[i], "--benchmark_out_format="))
            outFormat = argv[i] + std::strlen("--benchmark_out_format=");
        else if (startsWith(argv[i], "--benchmark_out="))
            toFile = true;
        argv[kept++] = argv[i];
    }
    argc = kept;

    // Checked first: Google Benchmark answers a format it does not know
    // with its usage text and exit status 0.
    std::unique_ptr<benchmark::BenchmarkReporter> display = bench::makeRatioReporter(format);
    std::unique_ptr<benchmark::BenchmarkReporter> file;
    if (toFile)
        file = bench::makeRatioReporter(outFormat);
    if (!display || (toFile && !file)) {
        std::fprintf(stderr, "support_bench: the output formats are console and json\n");
        return 2;
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    // Each plug-in once, for all its rows; the loads are plugin_load's.
    std::vector<bench::Case> all = bench::cases();
    std::map<std::string, std::unique_ptr<macrohost::Plugin>> plugins;
    for (const bench::Case &c : all) {
        if (c.contract || c.plugin.empty())
            continue;
        const bench::Case *baseline = bench::findCase(all, c.name + bench::kContractSuffix);
        for (const bench::Case *row : {baseline, &c}) {
            bench::Context ctx;
            std::unique_ptr<macrohost::Plugin> plugin;
            std::string error;
            if (!bench::prepare(*row, dir, ctx, plugin, error)) {
                std::fprintf(stderr, "support_bench: %s\n", error.c_str());
                return 2;
            }
            if (plugin)
                plugins[row->name] = std::move(plugin);
            registerRow(*row, ctx);
        }
    }

    benchmark::RunSpecifiedBenchmarks(display.get(), file.get());
    benchmark::Shutdown();
    return 0;
}
