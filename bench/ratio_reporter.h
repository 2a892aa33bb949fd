// Reporters that add to each row the ratio of its time to its contract
// baseline's: the row of the same name with kContractSuffix added, the least
// code that meets the whole contract (bench/cases.h).  The ratio is the
// counter "contract".  Baselines must run first, which they do when they are
// registered first: rows run in the order they were registered unless
// random interleaving is asked for.
#ifndef BENCH_RATIO_REPORTER_H
#define BENCH_RATIO_REPORTER_H

#include "cases.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// Remembers each baseline's CPU time per iteration and sets the "contract"
// counter of each row that has one.
class RatioBook {
public:
    std::vector<benchmark::BenchmarkReporter::Run>
    annotate(const std::vector<benchmark::BenchmarkReporter::Run> &runs);

private:
    std::map<std::string, double> baselines_;
};

template <class Base>
class RatioReporter : public Base {
public:
    using Base::Base;

    void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run> &runs) override
    {
        Base::ReportRuns(book_.annotate(runs));
    }

private:
    RatioBook book_;
};

// A ratio reporter for a --benchmark_format or --benchmark_out_format value:
// "console" or "json".  Null for any other value.
std::unique_ptr<benchmark::BenchmarkReporter> makeRatioReporter(const std::string &format);

} // namespace bench

#endif
