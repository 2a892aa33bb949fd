#include "conformance.h"

#include "call_table.h"
#include "host_log.h"
#include "plugin.h"
#include "recording_host.h"
#include "rules.h"
#include "sandbox.h"
#include "shared_memory.h"
#include "wrapper_calls.h"

#include <elf.h>

#include <cstring>
#include <memory>

namespace macrohost {

namespace {

using namespace rules;

constexpr std::size_t kShownFailures = 4;

// ---- Judging ------------------------------------------------------------------

// The cases of one function: how many passed, and the first failures and
// warnings, each one line naming its case.
struct Tally {
    int passed = 0, failed = 0, warned = 0;
    std::vector<std::string> failures, warnings;

    template <typename F> void check(bool good, F &&what)
    {
        if (good) {
            ++passed;
            return;
        }
        ++failed;
        if (failures.size() < kShownFailures)
            failures.push_back(what());
    }
    template <typename F> void warn(F &&what)
    {
        ++passed;
        ++warned;
        if (warnings.size() < kShownFailures)
            warnings.push_back(what());
    }
};

std::string q(const std::string &s)
{
    return quoted(s.c_str());
}

// A long text shown by its length and ends.
std::string shown(const std::string &s)
{
    if (s.size() <= 40)
        return q(s);
    return q(s.substr(0, 12)) + "..." + q(s.substr(s.size() - 12)) + " (" + std::to_string(s.size()) + " bytes)";
}

std::string callsText(const std::vector<HostCall> &calls)
{
    std::string all;
    for (const HostCall &c : calls)
        all += (all.empty() ? "" : "; ") + describe(c);
    return all.empty() ? "no host call" : all;
}

// rules::plainColour, with the grey level of each sum of squares worked out
// once: the exhaustive sweeps judge millions of colours, and an emulated
// soft-float square root costs thousands of instructions.
class ColourOracle {
public:
    ColourOracle() : grey_(3 * 255 * 255 + 1, -1) {}

    std::int32_t colour(std::int32_t depth, std::int32_t c)
    {
        if (depth != 8)
            return plainColour(depth, c);
        std::int32_t r = c >> 16 & 0xFF, g = c >> 8 & 0xFF, b = c & 0xFF;
        std::int32_t &known = grey_[static_cast<std::size_t>(r * r + g * g + b * b)];
        if (known < 0)
            known = plainColour(8, c);
        return known;
    }
    std::int32_t grey(std::int32_t r, std::int32_t g, std::int32_t b) { return colour(8, r << 16 | g << 8 | b); }

    // What the checks leave: the clamps as rules::plainCheckPen makes them
    // at a depth that converts nothing, then the colours.
    PenParam pen(std::int32_t depth, PenParam p)
    {
        std::int32_t c = p.color;
        plainCheckPen(24, &p);
        p.color = colour(depth, c);
        return p;
    }
    BrushParam brush(std::int32_t depth, BrushParam b)
    {
        std::int32_t fore = b.foreColor, back = b.backColor;
        plainCheckBrush(24, &b);
        b.foreColor = colour(depth, fore);
        b.backColor = colour(depth, back);
        return b;
    }

private:
    std::vector<std::int32_t> grey_;
};

// ---- Drawing cases from a seed ----------------------------------------------------

class Draw {
public:
    explicit Draw(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    // A 32-bit word: often one near a boundary of some rule, else any.
    std::int32_t word()
    {
        static const std::int32_t edges[] = {0, 1, -1, 2, 5, 6, 8, 9, 16, 24, 27, 28, 255, 256, 257, 276, 277,
                                             360, -360, 511, 512, 768, 32767, -32768, 65535, kMin32, kMax32,
                                             kMin32 + 1, kMax32 - 1, -256, -257, 0x00FFFFFF, 0x01000000};
        if (below(4) == 0)
            return edges[below(sizeof edges / sizeof edges[0])];
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(next()));
    }
    std::int16_t half() { return static_cast<std::int16_t>(below(3) == 0 ? word() : static_cast<std::int32_t>(next())); }

private:
    std::uint64_t state_;
};

std::uint64_t streamOf(std::uint64_t seed, const char *name)
{
    std::uint64_t h = seed;
    for (const char *p = name; *p; ++p)
        h = (h ^ static_cast<unsigned char>(*p)) * 0x100000001B3ull;
    return h;
}

// ---- Running a function's cases in a child ---------------------------------------

// Runs body with the plug-in loaded in a sandboxed child; returns "" when
// it ran to its end, else the one line of what happened, with the case it
// happened on.
std::string runCases(const std::string &path, const char *function, const ConformanceOptions &o,
                     const std::function<void(const PluginApi &)> &body,
                     const std::function<std::string(int marker)> &caseOf)
{
    std::unique_ptr<Plugin> plugin;
    SandboxOptions sandbox{o.timeout, false};
    Outcome out = runSandboxed(loadInChild(path, plugin, sandbox), [&] { body(plugin->api()); }, sandbox);
    if (out.returned()) {
        if (out.leftBehind > 0)
            return "started " + std::to_string(out.leftBehind) + " process(es) that outlived its calls: a plug-in starts no process";
        if (out.outputBytes > 0)
            return "wrote " + std::to_string(out.outputBytes) + " bytes to standard output or error, " +
                   shown(out.output) + ": a plug-in does no I/O";
        return "";
    }
    if (out.kind == Outcome::NotStarted)
        return "the plug-in does not load: " + out.error;
    std::string what = describeOutcome(out, function, o.timeout, nullptr);
    if (out.kind == Outcome::TimedOut)
        what = "did not return within " + seconds(o.timeout) + " (a hang)";
    std::string on = caseOf ? caseOf(out.marker) : "";
    return on.empty() ? what : what + ", on " + on;
}

RuleResult result(const char *function, const Tally &t, const std::string &broke, bool strict)
{
    RuleResult r;
    r.rule = function;
    int total = t.passed + t.failed;
    if (!broke.empty()) {
        r.status = RuleResult::Fail;
        r.summary = broke;
        return r;
    }
    if (t.failed > 0) {
        r.status = RuleResult::Fail;
        r.summary = std::to_string(t.failed) + " of " + std::to_string(total) + " cases failed";
        r.details = t.failures;
        if (t.failed > static_cast<int>(t.failures.size()))
            r.details.push_back("... and " + std::to_string(t.failed - static_cast<int>(t.failures.size())) + " more");
        return r;
    }
    if (t.warned > 0) {
        r.status = strict ? RuleResult::Fail : RuleResult::Warn;
        r.summary = std::to_string(total) + " cases; " + std::to_string(t.warned) + " allowed but hazardous";
        r.details = t.warnings;
        return r;
    }
    r.status = RuleResult::Ok;
    r.summary = std::to_string(total) + " cases";
    return r;
}

// Texts laid one after the other in shared memory, each NUL-terminated.
class TextArena {
public:
    explicit TextArena(const std::vector<std::string> &texts)
    {
        std::size_t total = 0;
        for (const std::string &t : texts)
            total += t.size() + 1;
        memory_ = std::make_unique<SharedArray<char>>(total);
        std::size_t at = 0;
        for (const std::string &t : texts) {
            offsets_.push_back(at);
            std::memcpy(memory_->data() + at, t.c_str(), t.size() + 1);
            at += t.size() + 1;
        }
        texts_ = texts;
    }
    const char *at(std::size_t i) const { return memory_->data() + offsets_[i]; }
    // Whether text i is still what was laid.
    bool unchanged(std::size_t i) const { return std::memcmp(at(i), texts_[i].c_str(), texts_[i].size() + 1) == 0; }

private:
    std::unique_ptr<SharedArray<char>> memory_;
    std::vector<std::size_t> offsets_;
    std::vector<std::string> texts_;
};

// Copies the text a support function returned; a fault here is macrohost's
// reading of the plug-in's pointer, which the marker tells apart.
void copyResult(const char *p, TextCopy &out, int readingMarker)
{
    out.pointer = reinterpret_cast<std::uintptr_t>(p);
    if (p == nullptr)
        return;
    markPhase(readingMarker);
    out.copyFrom(p);
}

std::string faultOnResult(int marker, const std::vector<std::string> &names, const SharedArray<TextCopy> &outs)
{
    std::size_t i = static_cast<std::size_t>(-static_cast<long long>(marker) - 1);
    if (i >= names.size())
        return "";
    return "reading what trim1(" + names[i] + ") returned, " + hex(outs[i].pointer) +
           ": it points to memory that cannot be read";
}

// ---- trim1 -------------------------------------------------------------------------

// A name drawn from the bytes that matter to the trim: spaces most of all.
std::string drawnName(Draw &d, std::size_t longest)
{
    static const char bytes[] = {' ', ' ', ' ', ' ', 'L', 'W', 'B', '.', 'x', '\t', '\n', '\r', '\x7f', '\x80', '\xa0', '\xff'};
    std::size_t n = d.below(static_cast<std::uint32_t>(longest + 1));
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += bytes[d.below(sizeof bytes)];
    return s;
}

RuleResult checkTrim(const std::string &path, const ConformanceOptions &o)
{
    // Each case's text; the last three cases hand earlier results back in.
    std::vector<std::string> texts;
    for (const TrimCase &c : kTrimCases)
        texts.push_back(c.in);
    const std::string x4095(4095, 'x');
    texts.push_back(x4095);
    texts.push_back(std::string(10000, ' ') + x4095);
    texts.push_back(std::string(4090, 'x') + "     ");
    texts.push_back(std::string(4096, 'x'));
    texts.push_back("LW" + std::string(4093, ' ') + "X");
    texts.push_back("  " + std::string(6000, 'y') + "  ");
    Draw d(streamOf(o.seed, "trim1"));
    for (int i = 0; i < 2000; ++i)
        texts.push_back(drawnName(d, i < 1900 ? 24 : 40));
    for (int i = 0; i < 20; ++i)
        texts.push_back(std::string(d.below(8), ' ') + std::string(4088 + d.below(12), 'z') + std::string(d.below(8), ' '));
    texts.push_back("  AB  CD  ");
    std::size_t handBack = texts.size(); // trim1 of the last result, then of it + 2
    TextArena arena(texts);
    std::size_t count = texts.size() + 2;
    SharedArray<TextCopy> outs(count);
    std::vector<std::string> names;
    for (const std::string &t : texts)
        names.push_back(shown(t));
    names.push_back("its own last result");
    names.push_back("a pointer 2 bytes into its own last result");

    std::string broke = runCases(
        path, "trim1", o,
        [&](const PluginApi &api) {
            for (std::size_t i = 0; i < count; ++i) {
                const char *in = arena.at(i < handBack ? i : handBack - 1);
                if (i >= handBack) {
                    in = reinterpret_cast<const char *>(outs[handBack - 1].pointer);
                    if (in == nullptr)
                        break;
                    in += i == handBack ? 0 : 2;
                }
                markPhase(static_cast<int>(i) + 1);
                copyResult(api.trim1(in), outs[i], -static_cast<int>(i) - 1);
            }
        },
        [&](int m) -> std::string {
            if (m > 0 && static_cast<std::size_t>(m) <= count)
                return "trim1(" + names[static_cast<std::size_t>(m) - 1] + ")";
            return faultOnResult(m, names, outs);
        });
    Tally t;
    if (!broke.empty())
        return result("trim1", t, broke, o.strict);

    for (std::size_t i = 0; i < count; ++i) {
        const TextCopy &r = outs[i];
        std::string got = r.value();
        std::string in = i < handBack ? texts[i] : i == handBack ? "AB  CD" : "  CD";
        bool fits = true;
        std::string want = plainTrim(in, &fits);
        bool good = r.pointer != 0 && r.ended && trimAllows(in, got, TrimLevel::AnyPlugin);
        bool same = i >= handBack || arena.unchanged(i);
        t.check(good && same, [&] {
            std::string gave = r.pointer == 0 ? std::string("NULL") : !r.ended ? "a text with no terminator in 4096 bytes" : shown(got);
            return "trim1(" + names[i] + ") gave " + gave + ", want " + (fits ? shown(want) : "\"\" or " + shown(cutTrim(in))) +
                   (same ? "" : "; it changed its input");
        });
    }
    bool one = true;
    for (std::size_t i = 1; i < count; ++i)
        one = one && outs[i].pointer == outs[0].pointer;
    t.check(one, [] { return std::string("trim1 must return its one buffer every time, showing the newest result"); });
    return result("trim1", t, "", o.strict);
}

// ---- xReadLocal, xWriteLocal --------------------------------------------------------

struct DeviceCase {
    std::int32_t p[4];
    std::int32_t hostResult;
};

std::string mutated(Draw &d, const std::string &name)
{
    std::string s = name;
    switch (d.below(7)) {
    case 0: { // one letter in the other case
        std::size_t i = d.below(static_cast<std::uint32_t>(s.size()));
        if (s[i] >= 'A' && s[i] <= 'Z')
            s[i] = static_cast<char>(s[i] - 'A' + 'a');
        else if (s[i] >= 'a' && s[i] <= 'z')
            s[i] = static_cast<char>(s[i] - 'a' + 'A');
        break;
    }
    case 1: s.erase(d.below(static_cast<std::uint32_t>(s.size())), 1); break;
    case 2: s.insert(d.below(static_cast<std::uint32_t>(s.size() + 1)), 1, "LWRBIEF.b0123X"[d.below(14)]); break;
    case 3: s.insert(1 + d.below(static_cast<std::uint32_t>(s.size() - 1)), 1, ' '); break;
    case 4: s = (d.below(2) ? "\t" : "") + s + (d.below(2) ? "\t" : "\n"); break;
    case 5: s = std::string(d.below(4), ' ') + s + std::string(d.below(4), ' '); break; // still the name
    default: {
        std::size_t n = d.below(7);
        s.clear();
        for (std::size_t i = 0; i < n; ++i)
            s += "LWRBIEF.b0123 "[d.below(14)];
    }
    }
    return s;
}

RuleResult checkDevice(const std::string &path, const ConformanceOptions &o, bool write)
{
    const char *fname = write ? "xWriteLocal" : "xReadLocal";
    int slot = write ? kWriteLocal : kReadLocal;
    std::vector<std::string> names;
    std::vector<DeviceCase> cases;
    int row = 0;
    for (const DeviceRow &r : kDeviceRows) {
        ++row;
        names.push_back(std::string("  ") + (write ? r.writeName : r.readName) + " ");
        cases.push_back({{11, -22, kMin32, kMax32}, 1000 + row});
    }
    for (const char *n : kUnknownNames) {
        names.push_back(n);
        cases.push_back({{1, 2, 3, 4}, 99});
    }
    names.push_back(write ? "LW.B" : "LW.b");
    cases.push_back({{1, 2, 3, 4}, 99});
    names.push_back("LW" + std::string(4093, ' ') + "X"); // over the bound: only a cut copy finds "LW"
    cases.push_back({{1, 2, 3, 4}, 99});
    names.push_back("LW" + std::string(5000, 'x'));
    cases.push_back({{1, 2, 3, 4}, 99});
    for (std::int32_t res : {-1, 0, kMin32}) {
        names.push_back("LW");
        cases.push_back({{0, 0, 0, 0}, res});
    }
    Draw d(streamOf(o.seed, fname));
    for (int i = 0; i < 3000; ++i) {
        const DeviceRow &r = kDeviceRows[d.below(17)];
        names.push_back(mutated(d, write ? r.writeName : r.readName));
        cases.push_back({{d.word(), d.word(), d.word(), d.word()}, d.word()});
    }
    TextArena arena(names);
    SharedArray<DeviceCase> shared(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        shared[i] = cases[i];
    SharedArray<std::int32_t> results(cases.size());
    HostLog log(cases.size() * 2 + 64);
    log.settings().setResult(0);

    std::string broke = runCases(
        path, fname, o,
        [&](const PluginApi &api) {
            XLocalFn fn = write ? api.xWriteLocal : api.xReadLocal;
            HostTable host = log.table();
            for (std::size_t i = 0; i < shared.size(); ++i) {
                const DeviceCase &c = shared[i];
                log.setTag(static_cast<std::uint32_t>(i));
                log.settings().setResult(c.hostResult);
                markPhase(static_cast<int>(i) + 1);
                results[i] = fn(host, arena.at(i), c.p[0], c.p[1], c.p[2], c.p[3]);
            }
        },
        [&](int m) -> std::string {
            if (m <= 0 || static_cast<std::size_t>(m) > names.size())
                return "";
            return std::string(fname) + "(" + shown(names[static_cast<std::size_t>(m) - 1]) + ")";
        });
    Tally t;
    if (!broke.empty())
        return result(fname, t, broke, o.strict);

    std::vector<std::vector<HostCall>> calls = log.callsByTag(static_cast<std::uint32_t>(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const DeviceCase &c = cases[i];
        bool fits = true;
        const DeviceRow *want = plainLookup(plainTrim(names[i], &fits), write);
        if (!fits)
            want = nullptr;
        auto made = [&](const DeviceRow *row) {
            if (row == nullptr)
                return results[i] == 0 && calls[i].empty();
            return results[i] == c.hostResult && calls[i].size() == 1 && calls[i][0].slot == slot &&
                   calls[i][0].args == std::vector<std::int64_t>{row->code, row->kind, c.p[0], c.p[1], c.p[2], c.p[3]};
        };
        std::string call = std::string(fname) + "(" + shown(names[i]) + ", " + std::to_string(c.p[0]) + ", " +
                           std::to_string(c.p[1]) + ", " + std::to_string(c.p[2]) + ", " + std::to_string(c.p[3]) + ")";
        if (!fits && !made(nullptr)) {
            // A trim1 that stops copying at 4095 bytes, as the rules allow,
            // can turn an over-long name into a shorter device name.
            const DeviceRow *cut = plainLookup(cutTrim(names[i]), write);
            if (cut != nullptr && made(cut)) {
                t.warn([&] {
                    return call + " called " + callsText(calls[i]) + ": a name over the 4095-byte bound, cut by "
                           "trim1, matched the shorter device name " + q(write ? cut->writeName : cut->readName);
                });
                continue;
            }
        }
        t.check(made(want), [&] {
            std::string wanted = want ? std::string("one ") + slotName(slot) + "(" + std::to_string(want->code) + ", " +
                                            std::to_string(want->kind) + ", ...) and its result " + std::to_string(c.hostResult)
                                      : "0 and no host call";
            return call + " made " + callsText(calls[i]) + " and gave " + std::to_string(results[i]) + ", want " + wanted;
        });
    }
    return result(fname, t, "", o.strict);
}

// ---- RGBGray ----------------------------------------------------------------------

struct Triple {
    std::int32_t r, g, b;
};

RuleResult checkGrey(const std::string &path, const ConformanceOptions &o)
{
    constexpr std::size_t kColours = std::size_t{1} << 24;
    std::vector<Triple> extra;
    for (const GreyCase &c : kGreyCases)
        extra.push_back({c.r, c.g, c.b});
    Draw d(streamOf(o.seed, "RGBGray"));
    // Over the sums where the result is defined, below 2^31.
    for (int i = 0; i < 20000; ++i) {
        std::int32_t r = static_cast<std::int32_t>(d.below(92681)) - 46340;
        std::int64_t rest = (std::int64_t{1} << 31) - 1 - std::int64_t{r} * r;
        std::int32_t g = static_cast<std::int32_t>(d.below(static_cast<std::uint32_t>(std::sqrt(static_cast<double>(rest))) + 1));
        rest -= std::int64_t{g} * g;
        std::int32_t b = static_cast<std::int32_t>(d.below(static_cast<std::uint32_t>(std::sqrt(static_cast<double>(rest))) + 1));
        extra.push_back({r, d.below(2) ? -g : g, b});
    }
    std::size_t defined = extra.size();
    // Beyond, any result will do: it must only return.
    for (std::int32_t x : {46341, 65535, kMax32, kMin32})
        extra.push_back({x, x, x});
    for (int i = 0; i < 1000; ++i)
        extra.push_back({d.word(), d.word(), d.word()});
    SharedArray<Triple> in(extra.size());
    for (std::size_t i = 0; i < extra.size(); ++i)
        in[i] = extra[i];
    SharedArray<std::int32_t> out(kColours + extra.size());

    std::string broke = runCases(
        path, "RGBGray", o,
        [&](const PluginApi &api) {
            for (std::size_t i = 0; i < kColours; ++i) {
                markPhase(static_cast<int>(i) + 1);
                out[i] = api.RGBGray(static_cast<std::int32_t>(i >> 16), static_cast<std::int32_t>(i >> 8 & 0xFF),
                                     static_cast<std::int32_t>(i & 0xFF));
            }
            for (std::size_t i = 0; i < in.size(); ++i) {
                markPhase(static_cast<int>(kColours + i) + 1);
                out[kColours + i] = api.RGBGray(in[i].r, in[i].g, in[i].b);
            }
        },
        [&](int m) -> std::string {
            if (m <= 0)
                return "";
            std::size_t i = static_cast<std::size_t>(m) - 1;
            Triple c = i < kColours ? Triple{static_cast<std::int32_t>(i >> 16), static_cast<std::int32_t>(i >> 8 & 0xFF),
                                             static_cast<std::int32_t>(i & 0xFF)}
                                    : extra[i - kColours];
            return "RGBGray(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
        });
    Tally t;
    if (!broke.empty())
        return result("RGBGray", t, broke, o.strict);

    ColourOracle oracle;
    auto report = [&](std::int32_t r, std::int32_t g, std::int32_t b, std::int32_t got, std::int32_t want) {
        return "RGBGray(" + std::to_string(r) + ", " + std::to_string(g) + ", " + std::to_string(b) + ") gave " +
               hexWord(got) + ", want " + hexWord(want);
    };
    for (std::size_t i = 0; i < kColours; ++i) {
        std::int32_t r = static_cast<std::int32_t>(i >> 16), g = static_cast<std::int32_t>(i >> 8 & 0xFF),
                     b = static_cast<std::int32_t>(i & 0xFF);
        std::int32_t want = oracle.grey(r, g, b);
        t.check(out[i] == want, [&] { return report(r, g, b, out[i], want); });
    }
    for (std::size_t i = 0; i < defined; ++i) {
        const Triple &c = extra[i];
        std::int32_t want = greyWord(c.r, c.g, c.b);
        t.check(out[kColours + i] == want, [&] { return report(c.r, c.g, c.b, out[kColours + i], want); });
    }
    return result("RGBGray", t, "", o.strict);
}

// ---- CheckPenParam, CheckBrushParam --------------------------------------------------

struct PenCase {
    std::int32_t depth;
    PenParam pen;
};

// Every 16-bit style and width at the depths that matter, every colour at
// depth 16 (RGBGray's own check goes over every colour of the grey level),
// and colours drawn at the other depths, 8 among them.
RuleResult checkPen(const std::string &path, const ConformanceOptions &o)
{
    constexpr std::size_t kColours = std::size_t{1} << 24;
    Draw d(streamOf(o.seed, "CheckPenParam"));
    std::vector<PenCase> cases;
    for (std::int32_t depth : {8, 16, 24, 0, 32, -1, 15})
        for (std::int32_t v = -32768; v <= 32767; ++v) {
            cases.push_back({depth, {static_cast<std::int16_t>(v), static_cast<std::int16_t>(d.half()), 0x00123456}});
            cases.push_back({depth, {static_cast<std::int16_t>(d.half()), static_cast<std::int16_t>(v), 0x00123456}});
        }
    for (const ColourCase &c : kColourCases)
        cases.push_back({c.depth, {0, 1, static_cast<std::int32_t>(c.in)}});
    for (int i = 0; i < 65536; ++i)
        cases.push_back({i % 2 ? 8 : d.word(), {d.half(), d.half(), d.word()}});
    SharedArray<PenCase> in(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        in[i] = cases[i];
    SharedArray<PenParam> out(cases.size());
    // Every colour at depth 16, with its top byte drawn.
    std::uint32_t topSeed = static_cast<std::uint32_t>(d.next());
    auto colourOf = [topSeed](std::size_t i) {
        std::uint32_t top = (static_cast<std::uint32_t>(i) * 2654435761u ^ topSeed) >> 24;
        return static_cast<std::int32_t>(top << 24 | static_cast<std::uint32_t>(i));
    };
    SharedArray<std::int32_t> at16(kColours);

    auto sweep = [&](const PluginApi &api, const SharedArray<std::int32_t> &into, std::int32_t depth, int base) {
        for (std::size_t i = 0; i < kColours; ++i) {
            PenParam p{2, 3, colourOf(i)};
            markPhase(base + static_cast<int>(i) + 1);
            api.CheckPenParam(depth, &p);
            into[i] = p.color;
        }
    };
    std::string broke = runCases(
        path, "CheckPenParam", o,
        [&](const PluginApi &api) {
            for (std::size_t i = 0; i < in.size(); ++i) {
                PenParam p = in[i].pen;
                markPhase(static_cast<int>(i) + 1);
                api.CheckPenParam(in[i].depth, &p);
                out[i] = p;
            }
            sweep(api, at16, 16, static_cast<int>(in.size()));
        },
        [&](int m) -> std::string {
            if (m <= 0)
                return "";
            std::size_t i = static_cast<std::size_t>(m) - 1;
            PenCase c = i < cases.size() ? cases[i] : PenCase{16, {2, 3, colourOf(i - cases.size())}};
            return "CheckPenParam(" + std::to_string(c.depth) + ", " + describe(c.pen) + ")";
        });
    Tally t;
    if (!broke.empty())
        return result("CheckPenParam", t, broke, o.strict);

    ColourOracle oracle;
    auto judge = [&](std::int32_t depth, const PenParam &given, const PenParam &got) {
        PenParam want = oracle.pen(depth, given);
        t.check(got.style == want.style && got.width == want.width && got.color == want.color, [&] {
            return "CheckPenParam(" + std::to_string(depth) + ", " + describe(given) + ") left " + describe(got) +
                   ", want " + describe(want);
        });
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        judge(cases[i].depth, cases[i].pen, out[i]);
    for (std::size_t i = 0; i < kColours; ++i) {
        PenParam given{2, 3, colourOf(i)};
        judge(16, given, PenParam{2, 3, at16[i]});
    }
    return result("CheckPenParam", t, "", o.strict);
}

struct BrushCase {
    std::int32_t depth;
    BrushParam brush;
};

RuleResult checkBrush(const std::string &path, const ConformanceOptions &o)
{
    Draw d(streamOf(o.seed, "CheckBrushParam"));
    std::vector<BrushCase> cases;
    for (std::int32_t depth : {8, 16, 24, 0, -1})
        for (const ClampCase &c : kPatternCases)
            cases.push_back({depth, {c.in, 0, 0}});
    for (std::int32_t p = -1100; p <= 1100; ++p)
        cases.push_back({24, {p, 0x00123456, 0x00654321}});
    for (const ColourCase &c : kColourCases) {
        // foreColor and backColor are each converted on their own.
        cases.push_back({c.depth, {0, static_cast<std::int32_t>(c.in), 0x000000FF}});
        cases.push_back({c.depth, {0, 0x000000FF, static_cast<std::int32_t>(c.in)}});
    }
    for (int i = 0; i < 65536; ++i) {
        std::int32_t depth = i % 3 == 0 ? 8 : i % 3 == 1 ? 16 : d.word();
        cases.push_back({depth, {d.word(), d.word(), d.word()}});
    }
    SharedArray<BrushCase> in(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        in[i] = cases[i];
    SharedArray<BrushParam> out(cases.size());
    std::string broke = runCases(
        path, "CheckBrushParam", o,
        [&](const PluginApi &api) {
            for (std::size_t i = 0; i < in.size(); ++i) {
                BrushParam b = in[i].brush;
                markPhase(static_cast<int>(i) + 1);
                api.CheckBrushParam(in[i].depth, &b);
                out[i] = b;
            }
        },
        [&](int m) -> std::string {
            if (m <= 0 || static_cast<std::size_t>(m) > cases.size())
                return "";
            const BrushCase &c = cases[static_cast<std::size_t>(m) - 1];
            return "CheckBrushParam(" + std::to_string(c.depth) + ", " + describe(c.brush) + ")";
        });
    Tally t;
    if (!broke.empty())
        return result("CheckBrushParam", t, broke, o.strict);
    ColourOracle oracle;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        BrushParam want = oracle.brush(cases[i].depth, cases[i].brush);
        const BrushParam &got = out[i];
        t.check(got.pattern == want.pattern && got.foreColor == want.foreColor && got.backColor == want.backColor, [&] {
            return "CheckBrushParam(" + std::to_string(cases[i].depth) + ", " + describe(cases[i].brush) + ") left " +
                   describe(got) + ", want " + describe(want);
        });
    }
    return result("CheckBrushParam", t, "", o.strict);
}

// ---- The drawing wrappers -------------------------------------------------------------

struct WrapperCase {
    Shape shape;
    PenParam pen;
    BrushParam brush;
    std::int32_t depths[2]; // what GetColorDepth stores on the case's calls
    std::int32_t hostResult;
    std::int32_t calls;     // 1, or 2 for a depth that changes between calls
};

RuleResult checkWrapper(const std::string &path, const ConformanceOptions &o, const WrapperCall &w)
{
    Draw d(streamOf(o.seed, w.name));
    std::vector<WrapperCase> cases;
    WrapperCase base{};
    base.shape = {{-1, kMin32, kMax32, 7, 0x5A5A5A5A}, 30, 120, 0x1000, 3};
    base.pen = {7, 0, 0x00FF0000};
    base.brush = {-1, 0x00FF0000, 0x000000FF};
    base.calls = 1;
    for (std::int32_t depth : {16, 8, 24}) {
        for (std::int32_t res : {12345, -1, 0, kMin32}) {
            WrapperCase c = base;
            c.depths[0] = c.depths[1] = depth;
            c.hostResult = res;
            cases.push_back(c);
        }
    }
    // The depth is asked anew on every call.
    WrapperCase twice = base;
    twice.depths[0] = 16;
    twice.depths[1] = 8;
    twice.calls = 2;
    cases.push_back(twice);
    if (w.kind == ShapeKind::Angles)
        for (const AngleCase &a : kAngleCases) {
            WrapperCase c = base;
            c.shape.angle1 = a.a1;
            c.shape.angle2 = a.a2;
            c.depths[0] = c.depths[1] = 16;
            cases.push_back(c);
        }
    if (w.kind == ShapeKind::Polygon)
        for (const ClampCase &n : kCountCases)
            for (std::uintptr_t points : {std::uintptr_t{0}, std::uintptr_t{1}, ~std::uintptr_t{0}}) {
                WrapperCase c = base;
                c.shape.count = n.in;
                c.shape.points = points;
                c.depths[0] = c.depths[1] = 16;
                cases.push_back(c);
            }
    for (int i = 0; i < 4000; ++i) {
        WrapperCase c{};
        for (std::int32_t &g : c.shape.geo)
            g = d.word();
        c.shape.angle1 = d.word();
        c.shape.angle2 = d.word();
        c.shape.points = static_cast<std::uintptr_t>(d.next());
        c.shape.count = d.word();
        c.pen = {d.half(), d.half(), d.word()};
        c.brush = {d.word(), d.word(), d.word()};
        std::int32_t depth = i % 3 == 0 ? 8 : i % 3 == 1 ? 16 : d.word();
        c.depths[0] = c.depths[1] = depth;
        c.hostResult = d.word();
        c.calls = 1;
        cases.push_back(c);
    }
    SharedArray<WrapperCase> in(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        in[i] = cases[i];
    SharedArray<std::int32_t> results(cases.size() * 2);
    HostLog log(cases.size() * 4 + 64);

    std::string broke = runCases(
        path, w.name, o,
        [&](const PluginApi &api) {
            HostTable host = log.table();
            for (std::size_t i = 0; i < in.size(); ++i) {
                const WrapperCase &c = in[i];
                log.setTag(static_cast<std::uint32_t>(i));
                log.settings().setResult(c.hostResult);
                log.settings().depths[0] = c.depths[0];
                log.settings().depths[1] = c.depths[1];
                log.settings().depthCount = 2;
                log.restartDepths();
                markPhase(static_cast<int>(i) + 1);
                for (std::int32_t k = 0; k < c.calls; ++k)
                    results[2 * i + static_cast<std::size_t>(k)] = w.call(api, host, c.shape, c.pen, c.brush);
            }
        },
        [&](int m) -> std::string {
            if (m <= 0 || static_cast<std::size_t>(m) > cases.size())
                return "";
            const WrapperCase &c = cases[static_cast<std::size_t>(m) - 1];
            return std::string(w.name) + " with " + describe(c.pen) + " at depth " + std::to_string(c.depths[0]);
        });
    Tally t;
    if (!broke.empty())
        return result(w.name, t, broke, o.strict);

    std::vector<std::vector<HostCall>> calls = log.callsByTag(static_cast<std::uint32_t>(cases.size()));
    ColourOracle oracle;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const WrapperCase &c = cases[i];
        const std::vector<HostCall> &made = calls[i];
        bool good = made.size() == 2 * static_cast<std::size_t>(c.calls);
        std::vector<HostCall> want;
        for (std::int32_t k = 0; k < c.calls; ++k) {
            std::int32_t depth = c.depths[k];
            HostCall ask;
            ask.slot = kGetColorDepth;
            ask.storedDepth = depth;
            HostCall draw;
            draw.slot = w.slot;
            draw.args = plainHostWords(w.kind, c.shape);
            PenParam pen = oracle.pen(depth, c.pen);
            draw.pen = pen;
            if (w.takesBrush)
                draw.brush = oracle.brush(depth, c.brush);
            draw.result = c.hostResult;
            want.push_back(ask);
            want.push_back(draw);
            if (!good)
                continue;
            const HostCall &a = made[2 * static_cast<std::size_t>(k)], &b = made[2 * static_cast<std::size_t>(k) + 1];
            good = a.slot == kGetColorDepth && a.storedDepth == depth && b.slot == w.slot && b.args == draw.args &&
                   b.pen && b.pen->style == pen.style && b.pen->width == pen.width && b.pen->color == pen.color &&
                   b.brush.has_value() == w.takesBrush &&
                   (!w.takesBrush || (b.brush->pattern == draw.brush->pattern &&
                                      b.brush->foreColor == draw.brush->foreColor &&
                                      b.brush->backColor == draw.brush->backColor)) &&
                   results[2 * i + static_cast<std::size_t>(k)] == c.hostResult;
        }
        t.check(good, [&] {
            std::string gave;
            for (std::int32_t k = 0; k < c.calls; ++k)
                gave += (k ? ", " : "") + std::to_string(results[2 * i + static_cast<std::size_t>(k)]);
            return std::string(w.name) + " with " + describe(c.pen) + (w.takesBrush ? ", " + describe(c.brush) : "") +
                   ", the host at depth " + std::to_string(c.depths[0]) +
                   (c.calls == 2 ? " then " + std::to_string(c.depths[1]) : "") + ", made " + callsText(made) +
                   " and gave " + gave + ", want " + callsText(want);
        });
    }
    return result(w.name, t, "", o.strict);
}

// ---- All of them ---------------------------------------------------------------------

// The check of each support function, by its rule in rules.def: the
// drawing wrappers share one, through their table.
RuleResult checkFunction(const RuleInfo &rule, const std::string &path, const ConformanceOptions &o)
{
    switch (rule.rule) {
    case Rule::trim1: return checkTrim(path, o);
    case Rule::xReadLocal: return checkDevice(path, o, false);
    case Rule::xWriteLocal: return checkDevice(path, o, true);
    case Rule::RGBGray: return checkGrey(path, o);
    case Rule::CheckPenParam: return checkPen(path, o);
    case Rule::CheckBrushParam: return checkBrush(path, o);
    default: break;
    }
    if (const WrapperCall *w = findWrapper(rule.id))
        return checkWrapper(path, o, *w);
    return {RuleResult::Fail, rule.id, "this macrohost has no check of " + std::string(rule.id), {}};
}

bool exports(const ElfFile &elf, const std::string &name)
{
    for (const ElfSymbol &s : elf.dynamicSymbols)
        if (s.defined && s.name == name && s.type == STT_FUNC)
            return true;
    return false;
}

} // namespace

std::vector<RuleResult> checkConformance(const ElfFile &elf, const std::string &path, const ConformanceOptions &o,
                                         const std::function<bool(const std::string &)> &wanted)
{
    if (!foreignReason(elf).empty()) {
        std::string theirs = targetOf(elf);
        if (theirs.empty())
            return {{RuleResult::Note, "conformance",
                     "not run: this macrohost cannot load a plug-in for " + machineName(elf.machine, elf.is64), {}}};
        return {{RuleResult::Note, "conformance",
                 "not run here: an " + theirs + " plug-in runs its support functions only in the " + theirs +
                     " macrohost",
                 {"run: " + otherMacrohost(o.commandFor, theirs) + " check " + path}}};
    }
    std::vector<RuleResult> results;
    std::vector<std::string> absent;
    for (const RuleInfo &r : allRules()) {
        if (r.part != RulePart::Function || !wanted(r.id))
            continue;
        if (!exports(elf, r.id)) {
            absent.push_back(r.id);
            continue;
        }
        results.push_back(checkFunction(r, path, o));
    }
    if (!results.empty() && !sandboxNote().empty())
        results.push_back({RuleResult::Note, "conformance", sandboxNote(), {}});
    if (!absent.empty()) {
        std::string names;
        for (const std::string &n : absent)
            names += (names.empty() ? "" : ", ") + n;
        results.push_back({RuleResult::Note, "conformance", "not run for what it does not export: " + names, {}});
    }
    return results;
}

} // namespace macrohost
