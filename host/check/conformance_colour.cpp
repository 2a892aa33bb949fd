// The checks of the colour functions: RGBGray, CheckPenParam and
// CheckBrushParam.  Where a domain is small every value is tried: every
// colour of RGBGray, every 16-bit style and width, every colour at depth 16.
#include "conformance_kit.h"
#include "rules.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace macrohost {

using namespace rules;

namespace {

constexpr std::size_t kColours = std::size_t{1} << 24;

// ---- RGBGray ------------------------------------------------------------------------

struct Triple {
    std::int32_t r, g, b;
};

Triple colourTriple(std::size_t i)
{
    return {static_cast<std::int32_t>(i >> 16), static_cast<std::int32_t>(i >> 8 & 0xFF),
            static_cast<std::int32_t>(i & 0xFF)};
}

// The table's cases, sums of squares where the result is defined (below
// 2^31), then words beyond, where it must only return; `defined` counts the
// first.
std::vector<Triple> greyExtras(std::uint64_t seed, std::size_t &defined)
{
    std::vector<Triple> extra;
    for (const GreyCase &c : kGreyCases)
        extra.push_back({c.r, c.g, c.b});
    CaseRandom d(seed, "RGBGray");
    for (int i = 0; i < 20000; ++i) {
        std::int32_t r = static_cast<std::int32_t>(d.below(92681)) - 46340;
        std::int64_t rest = (std::int64_t{1} << 31) - 1 - std::int64_t{r} * r;
        std::int32_t g = static_cast<std::int32_t>(d.below(static_cast<std::uint32_t>(std::sqrt(static_cast<double>(rest))) + 1));
        rest -= std::int64_t{g} * g;
        std::int32_t b = static_cast<std::int32_t>(d.below(static_cast<std::uint32_t>(std::sqrt(static_cast<double>(rest))) + 1));
        extra.push_back({r, d.below(2) ? -g : g, b});
    }
    defined = extra.size();
    for (std::int32_t x : {46341, 65535, kMax32, kMin32})
        extra.push_back({x, x, x});
    for (int i = 0; i < 1000; ++i)
        extra.push_back({d.word(), d.word(), d.word()});
    return extra;
}

// Every colour in order, then the extra cases; in parts of a run of
// colours each, the extra cases in the last.
class GreyCheck : public FunctionCheck {
public:
    explicit GreyCheck(std::uint64_t seed)
        : extra_(greyExtras(seed, defined_)), in_(extra_.size()), out_(kColours + extra_.size())
    {
        fill(in_, extra_);
    }

    bool splits() const override { return true; }

    void call(const PluginApi &api, Part part) override
    {
        CaseSpan s = spanOf(out_.size(), part);
        for (std::size_t i = s.begin; i < s.end; ++i) {
            Triple c = i < kColours ? colourTriple(i) : in_[i - kColours];
            markCase(i);
            out_[i] = api.RGBGray(c.r, c.g, c.b);
        }
    }

    std::string caseName(std::size_t i, CaseStep) const override
    {
        if (i >= out_.size())
            return "";
        Triple c = i < kColours ? colourTriple(i) : extra_[i - kColours];
        return "RGBGray(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
    }

    void judge(Tally &t, Part part) override
    {
        CaseSpan s = spanOf(out_.size(), part);
        ColourOracle &oracle = oracle_;
        for (std::size_t i = s.begin; i < s.end && i < kColours; ++i) {
            Triple c = colourTriple(i);
            judgeCase(t, i, oracle.grey(c.r, c.g, c.b));
        }
        for (std::size_t i = std::max(s.begin, kColours); i < s.end && i - kColours < defined_; ++i) {
            const Triple &c = extra_[i - kColours];
            judgeCase(t, i, greyWord(c.r, c.g, c.b));
        }
    }

private:
    void judgeCase(Tally &t, std::size_t i, std::int32_t want) const
    {
        t.check(out_[i] == want, [&] { return caseName(i, CaseStep::Calling) + " gave " + hexWord(out_[i]) + ", want " + hexWord(want); });
    }

    std::size_t defined_ = 0;
    std::vector<Triple> extra_;
    SharedArray<Triple> in_;
    SharedArray<std::int32_t> out_;
    ColourOracle oracle_; // made with the check, before the workers start, as its grey levels
};

// ---- CheckPenParam ------------------------------------------------------------------

struct PenCase {
    std::int32_t depth;
    PenParam pen;
};

// The depths at which every 16-bit style and width is tried.
constexpr std::int32_t kStyleDepths[] = {8, 16, 24, 0, 32, -1, 15};
// Two cases per value and depth: as the style, and as the width.
constexpr std::size_t kStyleCasesPerDepth = 2 * 65536;
constexpr std::size_t kStyleCases = std::size(kStyleDepths) * kStyleCasesPerDepth;

// The colours of the table, then drawn pens at depth 8 and at drawn depths.
std::vector<PenCase> drawnPens(CaseRandom &d)
{
    std::vector<PenCase> cases;
    for (const ColourCase &c : kColourCases)
        cases.push_back({c.depth, {0, 1, static_cast<std::int32_t>(c.in)}});
    for (int i = 0; i < 65536; ++i)
        cases.push_back({i % 2 ? 8 : d.word(), {d.half(), d.half(), d.word()}});
    return cases;
}

// Every 16-bit style and width at the depths that matter, the other field
// drawn; then the table's colours and drawn pens, 8 among their depths;
// then every colour at depth 16, with its top byte drawn (RGBGray's own
// check goes over every colour of the grey level).  The two sweeps are too
// long to lay out beforehand: their cases come from their numbers, in the
// child and again when judged.
class PenCheck : public FunctionCheck {
public:
    explicit PenCheck(std::uint64_t seed)
        : styles_(seed, "CheckPenParam styles"), random_(seed, "CheckPenParam"), drawn_(drawnPens(random_)),
          in_(drawn_.size()), out_(kStyleCases + drawn_.size()),
          topSeed_(static_cast<std::uint32_t>(random_.next())), at16_(kColours)
    {
        fill(in_, drawn_);
    }

    bool splits() const override { return true; }

    void call(const PluginApi &api, Part part) override
    {
        CaseSpan s = spanOf(out_.size() + kColours, part);
        for (std::size_t i = s.begin; i < s.end && i < kStyleCases; ++i) {
            PenCase c = styleCase(i);
            markCase(i);
            api.CheckPenParam(c.depth, &c.pen);
            out_[i] = c.pen;
        }
        for (std::size_t i = std::max(s.begin, kStyleCases); i < s.end && i < out_.size(); ++i) {
            PenParam p = in_[i - kStyleCases].pen;
            markCase(i);
            api.CheckPenParam(in_[i - kStyleCases].depth, &p);
            out_[i] = p;
        }
        for (std::size_t i = std::max(s.begin, out_.size()); i < s.end; ++i) {
            PenParam p = sweepCase(i - out_.size()).pen;
            markCase(i);
            api.CheckPenParam(16, &p);
            at16_[i - out_.size()] = p.color;
        }
    }

    std::string caseName(std::size_t i, CaseStep) const override
    {
        if (i >= out_.size() + kColours)
            return "";
        PenCase c = caseAt(i);
        return "CheckPenParam(" + std::to_string(c.depth) + ", " + describe(c.pen) + ")";
    }

    void judge(Tally &t, Part part) override
    {
        CaseSpan s = spanOf(out_.size() + kColours, part);
        ColourOracle &oracle = oracle_;
        for (std::size_t i = s.begin; i < s.end && i < out_.size(); ++i)
            judgeCase(t, oracle, caseAt(i), out_[i]);
        for (std::size_t i = std::max(s.begin, out_.size()); i < s.end; ++i)
            judgeCase(t, oracle, sweepCase(i - out_.size()), PenParam{2, 3, at16_[i - out_.size()]});
    }

private:
    PenCase styleCase(std::size_t i) const
    {
        std::int32_t depth = kStyleDepths[i / kStyleCasesPerDepth];
        auto value = static_cast<std::int16_t>(static_cast<std::int32_t>(i % kStyleCasesPerDepth / 2) - 32768);
        std::int16_t other = styles_.ofCase(i).half();
        if (i % 2 == 0)
            return {depth, {value, other, 0x00123456}};
        return {depth, {other, value, 0x00123456}};
    }

    PenCase sweepCase(std::size_t i) const
    {
        std::uint32_t top = (static_cast<std::uint32_t>(i) * 2654435761u ^ topSeed_) >> 24;
        return {16, {2, 3, static_cast<std::int32_t>(top << 24 | static_cast<std::uint32_t>(i))}};
    }

    // Any case by its number, as made here.
    PenCase caseAt(std::size_t i) const
    {
        if (i < kStyleCases)
            return styleCase(i);
        if (i < out_.size())
            return drawn_[i - kStyleCases];
        return sweepCase(i - out_.size());
    }

    static void judgeCase(Tally &t, ColourOracle &oracle, const PenCase &c, const PenParam &got)
    {
        PenParam want = oracle.pen(c.depth, c.pen);
        t.check(got.style == want.style && got.width == want.width && got.color == want.color, [&] {
            return "CheckPenParam(" + std::to_string(c.depth) + ", " + describe(c.pen) + ") left " + describe(got) +
                   ", want " + describe(want);
        });
    }

    CaseRandom styles_; // never drawn from: each style case's numbers start from it
    CaseRandom random_;
    std::vector<PenCase> drawn_;
    SharedArray<PenCase> in_;
    SharedArray<PenParam> out_;
    std::uint32_t topSeed_;
    SharedArray<std::int32_t> at16_;
    ColourOracle oracle_; // made with the check, before the workers start, as its grey levels
};

// ---- CheckBrushParam ----------------------------------------------------------------

struct BrushCase {
    std::int32_t depth;
    BrushParam brush;
};

std::vector<BrushCase> brushCases(std::uint64_t seed)
{
    CaseRandom d(seed, "CheckBrushParam");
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
    return cases;
}

class BrushCheck : public FunctionCheck {
public:
    explicit BrushCheck(std::uint64_t seed) : cases_(brushCases(seed)), in_(cases_.size()), out_(cases_.size())
    {
        fill(in_, cases_);
    }

    void call(const PluginApi &api, Part) override
    {
        for (std::size_t i = 0; i < in_.size(); ++i) {
            BrushParam b = in_[i].brush;
            markCase(i);
            api.CheckBrushParam(in_[i].depth, &b);
            out_[i] = b;
        }
    }

    std::string caseName(std::size_t i, CaseStep) const override
    {
        if (i >= cases_.size())
            return "";
        return "CheckBrushParam(" + std::to_string(cases_[i].depth) + ", " + describe(cases_[i].brush) + ")";
    }

    void judge(Tally &t, Part) override
    {
        ColourOracle oracle;
        for (std::size_t i = 0; i < cases_.size(); ++i) {
            BrushParam want = oracle.brush(cases_[i].depth, cases_[i].brush);
            const BrushParam &got = out_[i];
            t.check(got.pattern == want.pattern && got.foreColor == want.foreColor && got.backColor == want.backColor, [&] {
                return caseName(i, CaseStep::Calling) + " left " + describe(got) + ", want " + describe(want);
            });
        }
    }

private:
    std::vector<BrushCase> cases_;
    SharedArray<BrushCase> in_;
    SharedArray<BrushParam> out_;
};

} // namespace

std::unique_ptr<FunctionCheck> greyCheck(std::uint64_t seed)
{
    return std::make_unique<GreyCheck>(seed);
}

std::unique_ptr<FunctionCheck> penCheck(std::uint64_t seed)
{
    return std::make_unique<PenCheck>(seed);
}

std::unique_ptr<FunctionCheck> brushCheck(std::uint64_t seed)
{
    return std::make_unique<BrushCheck>(seed);
}

} // namespace macrohost
