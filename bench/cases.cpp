/*
 * Builds the list of benchmark cases and fills a Context so that a case can be called over and
 * over. Each function in the unnamed namespace makes one call through the table in ctx.api and
 * stores the result in a volatile sink; load is the exception and opens its library itself.
 * prepare decides what the table holds, the plug-in's functions or the contract baselines, so both
 * rows of a pair run the same calling code. It has to succeed before a case's once is called. The
 * host's colour depth is shared by all contexts and must match the case that runs.
 */
#include "cases.h"

#include "baselines.h"
#include "wrapper_calls.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace bench {

namespace {

// Being volatile, every store to it must happen, so the compiler cannot drop a result as unused.
volatile std::uintptr_t g_sink;

// The inputs of every call come through here, so that none is folded.
template <class T>
T opaque(T v)
{
    // The empty asm claims to change v, which hides its value from the optimiser. A scalar can sit
    // in a register; a record such as PenParam may not fit one, so it goes through memory.
    if constexpr (std::is_scalar_v<T>)
        asm volatile("" : "+r"(v));
    else
        asm volatile("" : "+m"(v));
    return v;
}

const PenParam kPen = {7, -1, 0x00C86432};
const BrushParam kBrush = {300, 0x00C86432, 0x00123456};

void trim(Context &c)
{
    g_sink = reinterpret_cast<std::uintptr_t>(c.api.trim1(opaque(static_cast<const char *>(c.text))));
}

void readLocal(Context &c)
{
    g_sink = static_cast<std::uintptr_t>(c.api.xReadLocal(c.host, opaque(static_cast<const char *>(c.text)), 1, 2, 3, 4));
}

void writeLocal(Context &c)
{
    g_sink = static_cast<std::uintptr_t>(c.api.xWriteLocal(c.host, opaque(static_cast<const char *>(c.text)), 1, 2, 3, 4));
}

void grey(Context &c)
{
    g_sink = static_cast<std::uintptr_t>(c.api.RGBGray(opaque(200), opaque(100), opaque(50)));
}

void pen(Context &c)
{
    // A fresh copy for each call: the check gets a pointer to it, and whatever it writes there
    // must not become the next call's input.
    PenParam p = opaque(kPen);
    c.api.CheckPenParam(c.depth, &p);
    g_sink = static_cast<std::uintptr_t>(p.color);
}

void brush(Context &c)
{
    BrushParam b = opaque(kBrush);
    c.api.CheckBrushParam(c.depth, &b);
    // The xor lets one store depend on both colours.
    g_sink = static_cast<std::uintptr_t>(b.foreColor ^ b.backColor);
}

void draw(Context &c)
{
    macrohost::Shape s = opaque(macrohost::Shape{{10, 20, 30, 40, 5}, 30, 90, 0x1000, 6});
    g_sink = static_cast<std::uintptr_t>(c.wrapper->call(c.api, c.host, s, opaque(kPen), opaque(kBrush)));
}

void macro(Context &c)
{
    MacroHead head{};
    // Word 2 and the last argument point into the same 512-byte block, 256 bytes apart, so up to
    // 256 bytes from either stay inside it.
    head.word[2] = reinterpret_cast<std::uintptr_t>(c.memory);
    g_sink = static_cast<std::uintptr_t>(
        c.api.macro_main(head, 0, 0, opaque(reinterpret_cast<std::uintptr_t>(c.memory + 256))));
}

// A load as the host does one: dlopen, macro_main by name, one call,
// dlclose.
void load(Context &c)
{
    void *handle = dlopen(c.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", c.library.c_str(), dlerror());
        std::exit(2);
    }
    void *symbol = dlsym(handle, MACRO_MAIN_NAME);
    if (symbol == nullptr) {
        std::fprintf(stderr, "%s has no %s\n", c.library.c_str(), MACRO_MAIN_NAME);
        std::exit(2);
    }
    MacroMainFn fn;
    // Copies the bytes because C++ does not guarantee a cast from an object pointer to a function
    // pointer.
    std::memcpy(&fn, &symbol, sizeof fn);
    MacroHead head{};
    head.word[2] = reinterpret_cast<std::uintptr_t>(c.memory);
    g_sink = static_cast<std::uintptr_t>(fn(head, 0, 0, reinterpret_cast<std::uintptr_t>(c.memory + 256)));
    dlclose(handle);
}

} // namespace

std::vector<Case> cases()
{
    std::vector<Case> all;
    // Adds a pair that differs only in name and flag: "trim1/64" gives "trim1/64" and
    // "trim1/64/contract". Finding a baseline by name relies on that suffix.
    auto both = [&](const std::string &name, void (*once)(Context &), const std::string &plugin,
                    const std::string &text = "", std::int32_t depth = 16,
                    const macrohost::WrapperCall *w = nullptr) {
        all.push_back({name, once, plugin, text, depth, w, false});
        all.push_back({name + kContractSuffix, once, plugin, text, depth, w, true});
    };
    for (int n : {2, 64, 4095})
        both("trim1/" + std::to_string(n), trim, "rowshift", std::string(static_cast<std::size_t>(n), 'A'));
    // The text lies aligned; after its space the copy starts one byte off.
    both("trim1/4095/unaligned", trim, "rowshift", " " + std::string(4095, 'A'));
    // The first row's name, the last row's, and an unknown name as long.
    for (auto [row, name] : {std::pair{"first", "LW"}, std::pair{"last", "FRBI"}, std::pair{"unknown", "FRBX"}}) {
        both(std::string("xReadLocal/") + row, readLocal, "rowshift", name);
        both(std::string("xWriteLocal/") + row, writeLocal, "rowshift", name);
    }
    both("RGBGray", grey, "rowshift");
    for (std::int32_t depth : {8, 16, 24}) {
        both("CheckPenParam/" + std::to_string(depth), pen, "rowshift", "", depth);
        both("CheckBrushParam/" + std::to_string(depth), brush, "rowshift", "", depth);
    }
    // Each case keeps the address of w, so the wrapper list must outlive the cases.
    for (const macrohost::WrapperCall &w : macrohost::wrapperCalls())
        for (std::int32_t depth : {16, 8})
            both(std::string(w.name) + "/" + std::to_string(depth), draw, "rowshift", "", depth, &w);
    both("macro_main/rowshift", macro, "rowshift");
    both("macro_main/mixsum", macro, "mixsum");
    // The empty plugin marks a load for prepare, and text carries the library's name instead of an
    // input. Loads get no baseline row.
    for (const char *p : {"empty_macro", "rowshift", "mixsum"})
        all.push_back({std::string("load/") + p, load, "", p, 16, nullptr, false});
    return all;
}

// The result points into all, so it is valid only until that vector changes or goes away.
const Case *findCase(const std::vector<Case> &all, const std::string &name)
{
    for (const Case &c : all)
        if (c.name == name)
            return &c;
    return nullptr;
}

bool prepare(const Case &c, const std::string &dir, Context &ctx, std::unique_ptr<macrohost::Plugin> &plugin,
             std::string &error)
{
    ctx.host = leastHost();
    // The comparison leaves room for the closing zero: 4160 bytes hold at most 4159 characters,
    // and the longest text here has 4096.
    if (c.text.size() >= sizeof ctx.text) {
        error = "the text of " + c.name + " is too long";
        return false;
    }
    std::memcpy(ctx.text, c.text.c_str(), c.text.size() + 1);
    ctx.depth = c.depth;
    ctx.wrapper = c.wrapper;
    // This sets one global, so the last case prepared wins. A caller that prepares several cases
    // first must call hostDepthFor again before running each.
    hostDepthFor(c);
    if (c.plugin.empty()) {
        // From the plug-ins' folder, by a path of fixed length: the loader's
        // work on the path would otherwise move with the folder's name.
        if (chdir(dir.c_str()) != 0) {
            error = "cannot enter " + dir + ": " + std::strerror(errno);
            return false;
        }
        ctx.library = "./" + c.text + ".so";
        return true;
    }
    if (c.contract) {
        ctx.api = contractApi();
        // Both macros share the one macro_main slot, so mixsum's cases put their own baseline in
        // it.
        if (c.plugin == "mixsum")
            ctx.api.macro_main = contractMixsum;
        // A function of the header's list that has no baseline yet.
#define BENCH_BASELINE_OF(name, type)                                                \
    if (ctx.api.name == nullptr) {                                                   \
        error = "bench/baselines.cpp has no contract baseline of " #name;            \
        return false;                                                                \
    }
        MACROLIB_DOCUMENTED_NAMES(BENCH_BASELINE_OF)
#undef BENCH_BASELINE_OF
        return true;
    }
    plugin = macrohost::Plugin::open(dir + "/" + c.plugin + ".so", error, macrohost::LoadFrom::Path);
    if (!plugin)
        return false;
    // Checked before the table is handed over, so that no case calls an absent function; only the
    // first missing name is reported.
    std::vector<std::string> missing = plugin->missing();
    if (!missing.empty()) {
        error = dir + "/" + c.plugin + ".so does not export " + missing.front();
        return false;
    }
    // These pointers lead into the loaded library, so the caller keeps plugin alive for as long as
    // it uses ctx.
    ctx.api = plugin->api();
    return true;
}

void hostDepthFor(const Case &c)
{
    hostDepth = c.depth;
}

} // namespace bench
