// What every support function's conformance check is made of: its cases,
// laid in shared memory before the sandboxed child starts; its calls, made
// in the child; its judgement, made here from what the child left.  The
// engine (conformance.cpp) runs a FunctionCheck; each check is a class of
// its own (conformance_*.cpp).
#ifndef MACROHOST_CONFORMANCE_KIT_H
#define MACROHOST_CONFORMANCE_KIT_H

#include "plugin.h"
#include "recording_host.h"
#include "rules.h"
#include "sandbox.h"
#include "shared_memory.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace macrohost {

// Where a child stopped within a case: in the call of the support function,
// or in macrohost's own reading of what the call returned.
enum class CaseStep { Calling, ReadingResult };

// The state points of a child's calls: after which of them the watcher
// compares the plug-in's writable memory with what it was when they began.
// Drawn from the seed at growing gaps, some forty in a million calls, so
// that a plug-in cannot tell which call is compared.
struct StatePoints {
    std::uint64_t calls = 0; // the calls of this child so far
    std::uint64_t next = 0;  // the call before which the next point comes; 0: none
    std::uint64_t random = 0;
    std::size_t last = 0;    // the case of the last call
};
extern StatePoints g_statePoints; // in the child

// Marks the state point after the last call, and draws the next.
void statePoint();

// Records in the child which case and step it is at, for the failure line:
// two markers per case, so that a fault in macrohost's reading of a result
// is told apart from one in the call.  Case 0's call is marker 1: 0 is "no
// case yet".  Before a call, the state point that falls there.
inline void markCase(std::size_t index, CaseStep step = CaseStep::Calling)
{
    markPhase(static_cast<int>(2 * index + (step == CaseStep::Calling ? 1 : 2)));
    if (step != CaseStep::Calling)
        return;
    if (++g_statePoints.calls == g_statePoints.next)
        statePoint();
    g_statePoints.last = index;
}

// The cases of one function: how many passed, and the first failures and
// warnings, each one line naming its case.
class Tally {
public:
    static constexpr std::size_t kShown = 4;

    template <typename F> void check(bool good, F &&what)
    {
        if (good) {
            ++passed;
            return;
        }
        ++failed;
        if (failures.size() < kShown)
            failures.push_back(what());
    }
    template <typename F> void warn(F &&what)
    {
        ++passed;
        ++warned;
        if (warnings.size() < kShown)
            warnings.push_back(what());
    }

    // The cases of a later part of the same function.
    void add(const Tally &later)
    {
        passed += later.passed;
        failed += later.failed;
        warned += later.warned;
        for (const std::string &f : later.failures)
            if (failures.size() < kShown)
                failures.push_back(f);
        for (const std::string &w : later.warnings)
            if (warnings.size() < kShown)
                warnings.push_back(w);
    }

    int passed = 0, failed = 0, warned = 0;
    std::vector<std::string> failures, warnings;
};

// Which of a check's parts: a check of millions of cases splits them into
// parts that run side by side, each in a sandboxed child of its own and
// judged on its own.  A part is a run of the case numbers; part 0 comes
// first, so that the failures of the parts, in order, are those of one run.
struct Part {
    std::size_t index = 0, count = 1;
};

// The case numbers [begin, end) of a part of `total` cases.
struct CaseSpan {
    std::size_t begin, end;
};
inline CaseSpan spanOf(std::size_t total, Part p)
{
    return {total * p.index / p.count, total * (p.index + 1) / p.count};
}

class FunctionCheck {
public:
    virtual ~FunctionCheck() = default;
    // Whether its cases may come in parts: a check of millions of cases,
    // whose judging holds nothing across them.
    virtual bool splits() const { return false; }
    // In the child: every case of the part, each after markCase().
    virtual void call(const PluginApi &api, Part part) = 0;
    // The case a failure happened on, as its line names it ("trim1(\"LW\")"),
    // or "" when the index is none of this check's.
    virtual std::string caseName(std::size_t index, CaseStep step) const = 0;
    // Here, after the part's child returned: every case of the part into t.
    // Where the check has one part, also what holds across its cases.
    virtual void judge(Tally &t, Part part) = 0;
};

// The checks, each with its cases drawn from the seed.
std::unique_ptr<FunctionCheck> trimCheck(std::uint64_t seed);
std::unique_ptr<FunctionCheck> deviceCheck(std::uint64_t seed, bool write);
std::unique_ptr<FunctionCheck> greyCheck(std::uint64_t seed);
std::unique_ptr<FunctionCheck> penCheck(std::uint64_t seed);
std::unique_ptr<FunctionCheck> brushCheck(std::uint64_t seed);
std::unique_ptr<FunctionCheck> wrapperCheck(std::uint64_t seed, const std::string &name);

// The cases' random numbers: one stream per function and seed, so that a
// seed draws the same cases of each function whichever others run.
class CaseRandom {
public:
    CaseRandom(std::uint64_t seed, const char *function);

    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    // A 32-bit word: often one near a boundary of some rule, else any.
    std::int32_t word();
    std::int16_t half();
    // The numbers of case `index` of a sweep whose cases are drawn as they
    // run: a stream of its own from this one's state, the same wherever and
    // however often it is drawn.
    CaseRandom ofCase(std::uint64_t index) const
    {
        CaseRandom r = *this;
        r.state_ ^= index * 0xD1B54A32D192ED03ull;
        return r;
    }

private:
    std::uint64_t state_;
};

// Texts laid one after the other in shared memory, each NUL-terminated.
class TextArena {
public:
    explicit TextArena(const std::vector<std::string> &texts);
    const char *at(std::size_t i) const { return memory_->data() + offsets_[i]; }
    // Whether text i is still what was laid.
    bool unchanged(std::size_t i) const;

private:
    std::unique_ptr<SharedArray<char>> memory_;
    std::vector<std::size_t> offsets_;
    std::vector<std::string> texts_;
};

// The values the rules want of a colour, a pen and a brush, with the grey
// level of each sum of squares worked out once in this process, before the
// workers start: the exhaustive sweeps judge millions of colours in many
// workers, and an emulated square root costs hundreds of instructions, a
// soft-float one thousands.  Inline, as is CaseRandom::next(): under an
// emulator every return from a call is a lookup of where it goes, and the
// sweeps judge 35 million cases.
class ColourOracle {
public:
    ColourOracle();

    std::int32_t colour(std::int32_t depth, std::int32_t c) const
    {
        if (depth != 8)
            return rules::plainColour(depth, c);
        std::int32_t r = c >> 16 & 0xFF, g = c >> 8 & 0xFF, b = c & 0xFF;
        std::int32_t v = levels_[static_cast<std::size_t>(r * r + g * g + b * b)];
        return v << 16 | v << 8 | v;
    }
    std::int32_t grey(std::int32_t r, std::int32_t g, std::int32_t b) const { return colour(8, r << 16 | g << 8 | b); }

    // What the checks leave: the clamps as the rules make them at a depth
    // that converts nothing, then the colours.
    PenParam pen(std::int32_t depth, PenParam p) const
    {
        std::int32_t c = p.color;
        rules::plainCheckPen(24, &p);
        p.color = colour(depth, c);
        return p;
    }
    BrushParam brush(std::int32_t depth, BrushParam b) const
    {
        std::int32_t fore = b.foreColor, back = b.backColor;
        rules::plainCheckBrush(24, &b);
        b.foreColor = colour(depth, fore);
        b.backColor = colour(depth, back);
        return b;
    }

private:
    const std::vector<std::uint8_t> &levels_;
};

// Lays the cases in shared memory of their size.
template <typename T> void fill(SharedArray<T> &into, const std::vector<T> &cases)
{
    for (std::size_t i = 0; i < cases.size() && i < into.size(); ++i)
        into[i] = cases[i];
}

// A text as a failure line shows it: quoted, a long one by its length and
// ends.
std::string shown(const std::string &s);
// The host calls of a case, "; "-separated, or "no host call".
std::string callsText(const std::vector<HostCall> &calls);

} // namespace macrohost

#endif
