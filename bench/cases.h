// The cases that the benchmarks run, in one list: every exported function
// of the plug-ins with the inputs of its rows, and after each its contract
// baseline (bench/baselines.h) with the same inputs, called the same way.
// count_calls counts them, support_bench times them.
#ifndef BENCH_CASES_H
#define BENCH_CASES_H

#include "plugin.h"
#include "wrapper_calls.h"

#include <memory>
#include <string>
#include <vector>

namespace bench {

constexpr const char *kContractSuffix = "/contract";

// What one call of a case works with.
struct Context {
    macrohost::PluginApi api{};
    HostTable host{};
    std::int32_t depth = 16;
    const macrohost::WrapperCall *wrapper = nullptr;
    std::string library; // of a load
    alignas(8) unsigned char memory[512] = {};
    // The name or text of the call, at an address whose alignment is the
    // same in every run: libc's string functions, which the contract
    // baselines call, cost more or less with it.  Last, so that the fields
    // above stay within reach of one load instruction.
    alignas(64) char text[4160] = {};
};

struct Case {
    std::string name;           // "xReadLocal/last", "xReadLocal/last/contract", "load/rowshift"
    void (*once)(Context &);    // one call, the same inputs every time
    std::string plugin;         // whose functions; empty for a load
    std::string text;           // the name or text of the call; the library of a load
    std::int32_t depth;         // the host's colour depth
    const macrohost::WrapperCall *wrapper;
    bool contract;              // the contract baseline's row
};

// Every case: ours, then its contract baseline; then the loads, the empty
// plug-in's first.
std::vector<Case> cases();

// The case of that name, or null.
const Case *findCase(const std::vector<Case> &all, const std::string &name);

// Makes ctx ready for calls of c, with the plug-ins in dir; a plug-in that
// it loads stays in plugin.  For a load, it changes into dir.  False, with the reason in error, when a
// plug-in does not load.
bool prepare(const Case &c, const std::string &dir, Context &ctx, std::unique_ptr<macrohost::Plugin> &plugin,
             std::string &error);

// Sets the least host's colour depth to the case's: the host of every
// Context is bench::leastHost(), whose depth is one for all.
void hostDepthFor(const Case &c);

} // namespace bench

#endif
