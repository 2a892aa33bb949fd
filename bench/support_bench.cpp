// Each exported function of the plug-ins, loaded as the host loads them,
// against a baseline: the least code that does the same job, in the same
// run.  Every row after its baseline row carries its ratio to it.
//
//   support_bench [--plugins=DIR] [Google Benchmark flags]
//
// The macros come from DIR/rowshift.so and DIR/mixsum.so; the support
// functions, which both carry alike, from DIR/rowshift.so.
#include "plugin.h"
#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using benchmark::State;

// Hides a value from the optimiser, so that a baseline cannot fold it.
// Not DoNotOptimize: its operand may be a register or memory, and the armel
// gcc then read the value back from a stack slot it had never written.
template <class T>
T opaque(T value)
{
    if constexpr (std::is_scalar_v<T>)
        asm volatile("" : "+r"(value));
    else
        asm volatile("" : "+m"(value));
    return value;
}

// Registers a row and, just before it, its baseline and, where it has one,
// its contract baseline.
void pair(const std::string &name, std::function<void(State &)> subject,
          std::function<void(State &)> baseline, std::function<void(State &)> contract = nullptr)
{
    benchmark::RegisterBenchmark((name + bench::kBaselineSuffix).c_str(), baseline);
    if (contract)
        benchmark::RegisterBenchmark((name + bench::kContractSuffix).c_str(), contract);
    benchmark::RegisterBenchmark(name.c_str(), subject);
}

// ---- A host that does the least a host can --------------------------------

int32_t g_depth = 16;

int32_t hostLocal(int32_t code, int32_t kind, int32_t p1, int32_t p2, int32_t p3, int32_t p4)
{
    return code ^ kind ^ p1 ^ p2 ^ p3 ^ p4;
}

int32_t hostDrawLine(int32_t g1, int32_t, int32_t, int32_t, PenParam pen)
{
    return g1 ^ pen.color;
}

int32_t hostDrawRect(int32_t g1, int32_t, int32_t, int32_t, PenParam pen, BrushParam brush)
{
    return g1 ^ pen.color ^ brush.foreColor;
}

int32_t hostDrawRndRect(int32_t g1, int32_t, int32_t, int32_t, int32_t, PenParam pen,
                        BrushParam brush)
{
    return g1 ^ pen.color ^ brush.foreColor;
}

int32_t hostDrawPolyg(uintptr_t, int32_t count, PenParam pen, BrushParam brush)
{
    return count ^ pen.color ^ brush.foreColor;
}

int32_t hostDrawArc(int32_t g1, int32_t, int32_t, int32_t, int32_t a1, int32_t, PenParam pen)
{
    return g1 ^ a1 ^ pen.color;
}

int32_t hostDrawPie(int32_t g1, int32_t, int32_t, int32_t, int32_t a1, int32_t, PenParam pen,
                    BrushParam brush)
{
    return g1 ^ a1 ^ pen.color ^ brush.foreColor;
}

int32_t hostGetColorDepth(int32_t *depth)
{
    *depth = g_depth;
    return 0;
}

HostTable makeHost()
{
    HostTable host{};
    host.ReadLocal = hostLocal;
    host.WriteLocal = hostLocal;
    host.DrawLine = hostDrawLine;
    host.DrawRect = hostDrawRect;
    host.DrawRndRect = hostDrawRndRect;
    host.DrawPolyg = hostDrawPolyg;
    host.DrawEclips = hostDrawRect;
    host.DrawArc = hostDrawArc;
    host.DrawPie = hostDrawPie;
    host.GetColorDepth = hostGetColorDepth;
    return host;
}

// ---- Inputs -----------------------------------------------------------------

constexpr size_t kInputs = 64; // a power of two

// A fixed spread of values, the same on every run and every target.
uint32_t nextWord(uint32_t &seed)
{
    seed = seed * 1664525u + 1013904223u;
    return seed;
}

struct Colour {
    int32_t r, g, b;
};

std::array<Colour, kInputs> colours()
{
    std::array<Colour, kInputs> out{};
    uint32_t seed = 1;
    for (Colour &c : out)
        c = {static_cast<int32_t>(nextWord(seed) >> 24), static_cast<int32_t>(nextWord(seed) >> 24),
             static_cast<int32_t>(nextWord(seed) >> 24)};
    return out;
}

// Styles, widths and patterns inside and outside their ranges.
std::array<PenParam, kInputs> pens()
{
    std::array<PenParam, kInputs> out{};
    uint32_t seed = 2;
    for (PenParam &p : out) {
        p.style = static_cast<int16_t>(static_cast<int32_t>(nextWord(seed) % 10) - 2);
        p.width = static_cast<int16_t>(static_cast<int32_t>(nextWord(seed) % 12) - 1);
        p.color = static_cast<int32_t>(nextWord(seed) & 0xFFFFFF);
    }
    return out;
}

std::array<BrushParam, kInputs> brushes()
{
    std::array<BrushParam, kInputs> out{};
    uint32_t seed = 3;
    for (BrushParam &b : out) {
        b.pattern = static_cast<int32_t>(nextWord(seed) % 600) - 20;
        b.foreColor = static_cast<int32_t>(nextWord(seed) & 0xFFFFFF);
        b.backColor = static_cast<int32_t>(nextWord(seed) & 0xFFFFFF);
    }
    return out;
}

// ---- Baselines: the plain code for each job ------------------------------

int32_t plainGrey(int32_t r, int32_t g, int32_t b)
{
    int32_t v = static_cast<int32_t>(sqrt((r * r + g * g + b * b) / 3.0)) & 0xFF;
    return v << 16 | v << 8 | v;
}

int32_t plainColour(int32_t depth, int32_t colour)
{
    int32_t r = colour >> 16 & 0xFF, g = colour >> 8 & 0xFF, b = colour & 0xFF;
    if (depth == 8)
        return plainGrey(r, g, b);
    if (depth == 16)
        return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
    return colour;
}

void plainCheckPen(int32_t depth, PenParam *pen)
{
    pen->style = pen->style < 0 ? 0 : pen->style > 5 ? 5 : pen->style;
    pen->width = pen->width < 1 ? 1 : pen->width > 8 ? 8 : pen->width;
    pen->color = plainColour(depth, pen->color);
}

void plainCheckBrush(int32_t depth, BrushParam *brush)
{
    int32_t p = brush->pattern;
    if (p & 0x100)
        brush->pattern = p < 256 ? 256 : p > 276 ? 276 : p;
    else
        brush->pattern = p < 0 ? 0 : p > 27 ? 27 : p;
    brush->foreColor = plainColour(depth, brush->foreColor);
    brush->backColor = plainColour(depth, brush->backColor);
}

// ---- The rows ---------------------------------------------------------------

void registerMacros(const macrohost::PluginApi &rowshift, const macrohost::PluginApi &mixsum)
{
    pair(
        "rowshift/macro_main",
        [fn = rowshift.macro_main](State &state) {
            alignas(8) uint16_t table[105] = {};
            MacroHead head{};
            for (auto _ : state) {
                fn(head, 0, 0, reinterpret_cast<uintptr_t>(opaque(table)));
                benchmark::ClobberMemory();
            }
        },
        [](State &state) {
            alignas(8) uint16_t table[105] = {};
            for (auto _ : state) {
                uint16_t *t = opaque(table);
                memmove(t, t + 5, 200);
                benchmark::ClobberMemory();
            }
        });

    pair(
        "mixsum/macro_main",
        [fn = mixsum.macro_main](State &state) {
            unsigned char in[4] = {7, 0, 9, 0}, out[4] = {};
            MacroHead head{};
            head.word[2] = reinterpret_cast<uintptr_t>(in);
            for (auto _ : state) {
                fn(head, 0, 0, reinterpret_cast<uintptr_t>(opaque(out)));
                benchmark::ClobberMemory();
            }
        },
        [](State &state) {
            unsigned char in[4] = {7, 0, 9, 0}, out[4] = {};
            for (auto _ : state) {
                // Bytes, as neither address need be aligned: memcpy of two
                // bytes is a call on armel.
                const unsigned char *p = opaque(in);
                unsigned char *q = opaque(out);
                uint32_t sum = 5u * (p[0] | p[1] << 8) + (p[2] | p[3] << 8);
                q[0] = static_cast<unsigned char>(sum);
                q[1] = static_cast<unsigned char>(sum >> 8);
                q[2] = static_cast<unsigned char>(sum >> 16);
                q[3] = static_cast<unsigned char>(sum >> 24);
                benchmark::ClobberMemory();
            }
        });
}

void registerTrim(const macrohost::PluginApi &api)
{
    for (size_t length : {2, 64, 4095}) {
        for (bool spaces : {false, true}) {
            std::string text(length, 'A');
            if (spaces)
                text = "    " + text + "    ";
            std::string name = "trim1/" + std::to_string(length) + (spaces ? "/spaces" : "");
            pair(
                name,
                [fn = api.trim1, text](State &state) {
                    for (auto _ : state)
                        benchmark::DoNotOptimize(fn(opaque(text.c_str())));
                },
                [text](State &state) {
                    static char buffer[8192];
                    for (auto _ : state) {
                        const char *s = opaque(text.c_str());
                        s += strspn(s, " ");
                        memcpy(buffer, s, strlen(s) + 1);
                        benchmark::ClobberMemory();
                    }
                });
        }
    }
}

// The names xReadLocal and xWriteLocal look for, in the order they try them.
const char *const kReadNames[17] = {"LW",   "LB",   "RW",    "RB",    "RWI",   "RBI",
                                    "LW.B", "ERW0", "ERW1",  "ERW2",  "ERWI0", "ERWI1",
                                    "ERWI2", "FRW", "FRB",   "FRWI",  "FRBI"};
const char *const kWriteNames[17] = {"LW",   "LB",   "RW",    "RB",    "RWI",   "RBI",
                                     "LW.b", "ERW0", "ERW1",  "ERW2",  "ERWI0", "ERWI1",
                                     "ERWI2", "FRW", "FRB",   "FRWI",  "FRBI"};

void registerDevice(const macrohost::PluginApi &api, const HostTable &host)
{
    struct Op {
        const char *name;
        XLocalFn fn;
        const char *const *names;
    };
    struct Target {
        const char *label;
        const char *device;
        const char *right; // the one name the contract compares with
        int32_t code, kind;
    };
    for (Op op : {Op{"xReadLocal", api.xReadLocal, kReadNames},
                  Op{"xWriteLocal", api.xWriteLocal, kWriteNames}}) {
        for (Target target : {Target{"first", "LW", "LW", 255, 2}, Target{"last", "FRBI", "FRBI", 239, 0},
                              Target{"unknown", "FRBX", "FRBI", 0, 0}}) {
            pair(
                std::string(op.name) + "/" + target.label,
                [fn = op.fn, host, device = target.device](State &state) {
                    for (auto _ : state)
                        benchmark::DoNotOptimize(fn(host, opaque(device), 1, 2, 3, 4));
                },
                [names = op.names, device = target.device](State &state) {
                    for (auto _ : state) {
                        const char *const *table = opaque(names);
                        const char *name = opaque(device);
                        int row = 0;
                        while (row < 17 && strcmp(table[row], name) != 0)
                            row++;
                        benchmark::DoNotOptimize(row);
                    }
                },
                // The contract's least: the trimmed copy into a buffer, one
                // comparison with the one right name, one host call.
                [host, target, write = op.fn == api.xWriteLocal](State &state) {
                    static char line[4096];
                    for (auto _ : state) {
                        const char *name = opaque(target.device);
                        name += strspn(name, " ");
                        size_t length = strlen(name);
                        while (length > 0 && name[length - 1] == ' ')
                            length--;
                        memcpy(line, name, length);
                        line[length] = '\0';
                        int32_t result = 0;
                        if (strcmp(line, opaque(target.right)) == 0) {
                            const HostTable &h = opaque(host);
                            result = (write ? h.WriteLocal : h.ReadLocal)(target.code, target.kind, 1, 2, 3, 4);
                        }
                        benchmark::DoNotOptimize(result);
                    }
                });
        }
    }
}

// A check of records that cycle through in, each checked in a fresh copy.
template <class Record>
std::function<void(State &)> checkRow(int32_t depth, void (*fn)(int32_t, Record *),
                                      const std::array<Record, kInputs> &in)
{
    return [depth, fn, in](State &state) {
        auto call = opaque(fn);
        size_t i = 0;
        for (auto _ : state) {
            Record record = in[i++ % kInputs];
            call(depth, &record);
            benchmark::DoNotOptimize(record);
        }
    };
}

void registerColour(const macrohost::PluginApi &api)
{
    pair(
        "RGBGray",
        [fn = api.RGBGray](State &state) {
            const auto in = colours();
            size_t i = 0;
            for (auto _ : state) {
                const Colour &c = in[i++ % kInputs];
                benchmark::DoNotOptimize(fn(c.r, c.g, c.b));
            }
        },
        [](State &state) {
            const auto in = colours();
            RGBGrayFn fn = opaque(&plainGrey);
            size_t i = 0;
            for (auto _ : state) {
                const Colour &c = in[i++ % kInputs];
                benchmark::DoNotOptimize(fn(c.r, c.g, c.b));
            }
        });

    // The baselines are called through a pointer too, so that both rows of a
    // pair pay for one call and differ only in what the call does.
    for (int32_t depth : {8, 16, 24}) {
        std::string suffix = "/" + std::to_string(depth);
        pair("CheckPenParam" + suffix, checkRow(depth, api.CheckPenParam, pens()),
             checkRow(depth, &plainCheckPen, pens()));
        pair("CheckBrushParam" + suffix, checkRow(depth, api.CheckBrushParam, brushes()),
             checkRow(depth, &plainCheckBrush, brushes()));
    }
}

// Each wrapper against its own host routine called directly with the same
// words: what the wrapper adds is the depth query, the checks and the copy
// of the table.
void registerDrawing(const macrohost::PluginApi &api, const HostTable &host)
{
    const PenParam pen = {1, 2, 0x123456};
    const BrushParam brush = {3, 0x654321, 0x0F0F0F};
    const uintptr_t points = 0x1000;

    // One row per wrapper: subject(host) and direct(host) make one call each;
    // the contract baseline asks for the depth, checks the pen and the brush
    // inline as the wrapper must, and makes the drawing call with the table in
    // hand: contract(host, pen, brush) with the checked records.
    auto add = [&host, pen, brush](const char *name, auto subject, auto direct, auto contract) {
        bool withBrush = std::is_invocable_v<decltype(contract), const HostTable &, PenParam, BrushParam> &&
                         strcmp(name, "DrawLinex") != 0 && strcmp(name, "DrawArcx") != 0;
        pair(
            name,
            [host, subject](State &state) {
                for (auto _ : state)
                    benchmark::DoNotOptimize(subject(host));
            },
            [host, direct](State &state) {
                for (auto _ : state)
                    benchmark::DoNotOptimize(direct(opaque(host)));
            },
            [host, contract, pen, brush, withBrush](State &state) {
                for (auto _ : state) {
                    const HostTable &h = opaque(host);
                    int32_t depth = 0;
                    h.GetColorDepth(&depth);
                    PenParam p = opaque(pen);
                    BrushParam b = opaque(brush);
                    plainCheckPen(depth, &p);
                    if (withBrush)
                        plainCheckBrush(depth, &b);
                    benchmark::DoNotOptimize(contract(h, p, b));
                }
            });
    };

    add("DrawLinex",
        [fn = api.DrawLinex, pen](const HostTable &h) { return fn(h, 10, 20, 30, 40, pen); },
        [pen](const HostTable &h) { return h.DrawLine(10, 20, 30, 40, pen); },
        [](const HostTable &h, PenParam p, BrushParam) { return h.DrawLine(10, 20, 30, 40, p); });
    add("DrawRectx",
        [fn = api.DrawRectx, pen, brush](const HostTable &h) {
            return fn(h, 10, 20, 30, 40, pen, brush);
        },
        [pen, brush](const HostTable &h) { return h.DrawRect(10, 20, 30, 40, pen, brush); },
        [](const HostTable &h, PenParam p, BrushParam b) { return h.DrawRect(10, 20, 30, 40, p, b); });
    add("DrawRndRectx",
        [fn = api.DrawRndRectx, pen, brush](const HostTable &h) {
            return fn(h, 10, 20, 30, 40, 5, pen, brush);
        },
        [pen, brush](const HostTable &h) {
            return h.DrawRndRect(10, 20, 30, 40, 5, pen, brush);
        },
        [](const HostTable &h, PenParam p, BrushParam b) { return h.DrawRndRect(10, 20, 30, 40, 5, p, b); });
    add("DrawPolygx",
        [fn = api.DrawPolygx, pen, brush, points](const HostTable &h) {
            return fn(h, points, 6, pen, brush);
        },
        [pen, brush, points](const HostTable &h) { return h.DrawPolyg(points, 6, pen, brush); },
        [points](const HostTable &h, PenParam p, BrushParam b) {
            int32_t count = opaque(6);
            return h.DrawPolyg(points, count > 0 ? count : 1, p, b);
        });
    add("DrawEclipsx",
        [fn = api.DrawEclipsx, pen, brush](const HostTable &h) {
            return fn(h, 10, 20, 30, 40, pen, brush);
        },
        [pen, brush](const HostTable &h) { return h.DrawEclips(10, 20, 30, 40, pen, brush); },
        [](const HostTable &h, PenParam p, BrushParam b) { return h.DrawEclips(10, 20, 30, 40, p, b); });
    add("DrawArcx",
        [fn = api.DrawArcx, pen](const HostTable &h) { return fn(h, 10, 20, 30, 40, 30, 90, pen); },
        [pen](const HostTable &h) { return h.DrawArc(10, 20, 30, 40, 270, 330, pen); },
        [](const HostTable &h, PenParam p, BrushParam) {
            int32_t a1 = opaque(30), a2 = opaque(90);
            return h.DrawArc(10, 20, 30, 40, 360 - a2, 360 - a1, p);
        });
    add("DrawPiex",
        [fn = api.DrawPiex, pen, brush](const HostTable &h) {
            return fn(h, 10, 20, 30, 40, 30, 90, pen, brush);
        },
        [pen, brush](const HostTable &h) {
            return h.DrawPie(10, 20, 30, 40, 270, 330, pen, brush);
        },
        [](const HostTable &h, PenParam p, BrushParam b) {
            int32_t a1 = opaque(30), a2 = opaque(90);
            return h.DrawPie(10, 20, 30, 40, 360 - a2, 360 - a1, p, b);
        });
}

bool startsWith(const char *s, const char *head)
{
    return strncmp(s, head, strlen(head)) == 0;
}

std::unique_ptr<macrohost::Plugin> load(const std::string &path)
{
    std::string error;
    std::unique_ptr<macrohost::Plugin> plugin = macrohost::Plugin::open(path, error);
    if (!plugin) {
        std::fprintf(stderr, "support_bench: %s\n", error.c_str());
        return nullptr;
    }
    std::vector<std::string> missing = plugin->missing();
    if (!missing.empty()) {
        std::fprintf(stderr, "support_bench: %s does not export %s\n", path.c_str(),
                     missing.front().c_str());
        return nullptr;
    }
    return plugin;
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
            dir = argv[i] + strlen("--plugins=");
            continue;
        }
        if (startsWith(argv[i], "--benchmark_format="))
            format = argv[i] + strlen("--benchmark_format=");
        else if (startsWith(argv[i], "--benchmark_out_format="))
            outFormat = argv[i] + strlen("--benchmark_out_format=");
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

    std::unique_ptr<macrohost::Plugin> rowshift = load(dir + "/rowshift.so");
    std::unique_ptr<macrohost::Plugin> mixsum = load(dir + "/mixsum.so");
    if (!rowshift || !mixsum)
        return 2;

    const HostTable host = makeHost();
    registerMacros(rowshift->api(), mixsum->api());
    registerTrim(rowshift->api());
    registerDevice(rowshift->api(), host);
    registerColour(rowshift->api());
    registerDrawing(rowshift->api(), host);

    benchmark::RunSpecifiedBenchmarks(display.get(), file.get());
    benchmark::Shutdown();
    return 0;
}
