// The check of the drawing wrappers, one for all seven through their table:
// each call asks the depth anew, hands the host the shape's words as they
// are, and the pen and brush as the checks leave them at that depth.
#include "conformance_kit.h"
#include "host_log.h"
#include "rules.h"
#include "wrapper_calls.h"

namespace macrohost {

using namespace rules;

namespace {

// One input of the check: what the wrapper is handed, and what the host is set to answer
// meanwhile. The expected calls are worked out from the same struct, so a field added here has to
// reach both call and wanted.
struct WrapperCase {
    Shape shape;
    PenParam pen;
    BrushParam brush;
    std::int32_t depths[2]; // what GetColorDepth stores on the case's calls
    std::int32_t hostResult;
    std::int32_t calls;     // 1, or 2 for a depth that changes between calls
};

// The shape's words all differ and include both ends of the 32-bit range, so a swapped, narrowed
// or altered argument shows up in the log. hostResult stays 0 unless the caller sets it.
WrapperCase baseCase(std::int32_t depth)
{
    WrapperCase c{};
    c.shape = {{-1, kMin32, kMax32, 7, 0x5A5A5A5A}, 30, 120, 0x1000, 3};
    c.pen = {7, 0, 0x00FF0000};
    c.brush = {-1, 0x00FF0000, 0x000000FF};
    c.depths[0] = c.depths[1] = depth;
    c.calls = 1;
    return c;
}

WrapperCase drawnCase(CaseRandom &d, int i)
{
    WrapperCase c{};
    for (std::int32_t &g : c.shape.geo)
        g = d.word();
    c.shape.angle1 = d.word();
    c.shape.angle2 = d.word();
    c.shape.points = static_cast<std::uintptr_t>(d.next());
    c.shape.count = d.word();
    // A braced list is evaluated left to right, so the draws keep a fixed order; as plain function
    // arguments they could come in another order with another compiler.
    c.pen = {d.half(), d.half(), d.word()};
    c.brush = {d.word(), d.word(), d.word()};
    // Two cases in three get depth 8 or 16 and the third any word: i = 3 gives 8, i = 4 gives 16,
    // i = 5 a drawn one.
    std::int32_t depth = i % 3 == 0 ? 8 : i % 3 == 1 ? 16 : d.word();
    c.depths[0] = c.depths[1] = depth;
    c.hostResult = d.word();
    c.calls = 1;
    return c;
}

// Each depth with each kind of host result, a depth that changes between
// two calls, the shape's own edge cases, then drawn ones.
std::vector<WrapperCase> wrapperCases(std::uint64_t seed, const WrapperCall &w)
{
    std::vector<WrapperCase> cases;
    for (std::int32_t depth : {16, 8, 24})
        for (std::int32_t res : {12345, -1, 0, kMin32}) {
            cases.push_back(baseCase(depth));
            cases.back().hostResult = res;
        }
    // A wrapper that kept the depth of its first call would pass every other case; here the second
    // call must follow depth 8 after the first saw 16.
    WrapperCase twice = baseCase(16);
    twice.depths[1] = 8;
    twice.calls = 2;
    cases.push_back(twice);
    if (w.kind == ShapeKind::Angles)
        for (const AngleCase &a : kAngleCases) {
            cases.push_back(baseCase(16));
            cases.back().shape.angle1 = a.a1;
            cases.back().shape.angle2 = a.a2;
        }
    // The three pointer values stand for no real array. They work as inputs because the word is
    // only to be handed on, not read through.
    if (w.kind == ShapeKind::Polygon)
        for (const ClampCase &n : kCountCases)
            for (std::uintptr_t points : {std::uintptr_t{0}, std::uintptr_t{1}, ~std::uintptr_t{0}}) {
                cases.push_back(baseCase(16));
                cases.back().shape.count = n.in;
                cases.back().shape.points = points;
            }
    CaseRandom d(seed, w.name);
    for (int i = 0; i < 4000; ++i)
        cases.push_back(drawnCase(d, i));
    return cases;
}

bool samePen(const std::optional<PenParam> &got, const PenParam &want)
{
    return got && got->style == want.style && got->width == want.width && got->color == want.color;
}

bool sameBrush(const std::optional<BrushParam> &got, const std::optional<BrushParam> &want)
{
    // Having no brush on both sides counts as equal, which is what a wrapper without a brush must
    // show. Past this test both are set or both are empty, so looking at got alone is enough
    // below.
    if (got.has_value() != want.has_value())
        return false;
    return !got || (got->pattern == want->pattern && got->foreColor == want->foreColor && got->backColor == want->backColor);
}

// Holds the inputs twice: call reads the copy in in_, while judge works from cases_, so the
// expected values do not depend on what in_ holds after the run. What the run leaves behind is in
// results_ and log_.
class WrapperCheck : public FunctionCheck {
public:
    // Each case has two result slots, for at most two calls. Each call should log two host calls,
    // which makes four entries a case; the 64 more leave room for some unexpected ones.
    WrapperCheck(std::uint64_t seed, const WrapperCall &w)
        : w_(w), cases_(wrapperCases(seed, w)), in_(cases_.size()), results_(cases_.size() * 2),
          log_(cases_.size() * 4 + 64)
    {
        fill(in_, cases_);
    }

    void call(const PluginApi &api, Part) override
    {
        HostTable host = log_.table();
        for (std::size_t i = 0; i < in_.size(); ++i) {
            const WrapperCase &c = in_[i];
            // The tag is the case's index, by which judge later splits the one log into cases. It
            // has to be set before the wrapper runs.
            log_.setTag(static_cast<std::uint32_t>(i));
            log_.settings().setResult(c.hostResult);
            log_.settings().depths[0] = c.depths[0];
            log_.settings().depths[1] = c.depths[1];
            log_.settings().depthCount = 2;
            // Comes after both depths are stored and before the first call, since wanted expects
            // call 0 to see depths[0] and call 1 to see depths[1].
            log_.restartDepths();
            markCase(i);
            // Case 3 writes slot 6, and slot 7 only if it makes two calls. judgeCase reads by the
            // same formula and the same call count.
            for (std::int32_t k = 0; k < c.calls; ++k)
                results_[2 * i + static_cast<std::size_t>(k)] = w_.call(api, host, c.shape, c.pen, c.brush);
        }
    }

    std::string caseName(std::size_t i, CaseStep) const override
    {
        if (i >= cases_.size())
            return "";
        return std::string(w_.name) + " with " + describe(cases_[i].pen) + " at depth " + std::to_string(cases_[i].depths[0]);
    }

    void judge(Tally &t, Part) override
    {
        std::vector<std::vector<HostCall>> calls = log_.callsByTag(static_cast<std::uint32_t>(cases_.size()));
        ColourOracle oracle;
        for (std::size_t i = 0; i < cases_.size(); ++i)
            judgeCase(t, oracle, i, calls[i]);
    }

private:
    // The two host calls that call k of case c must make: the depth asked,
    // then the drawing.
    std::vector<HostCall> wanted(ColourOracle &oracle, const WrapperCase &c, std::int32_t k) const
    {
        HostCall ask;
        ask.slot = kGetColorDepth;
        ask.storedDepth = c.depths[k];
        HostCall draw;
        draw.slot = w_.slot;
        draw.args = plainHostWords(w_.kind, c.shape);
        draw.pen = oracle.pen(c.depths[k], c.pen);
        // Without a brush parameter draw.brush stays empty, and sameBrush then fails a wrapper
        // that passes one anyway.
        if (w_.takesBrush)
            draw.brush = oracle.brush(c.depths[k], c.brush);
        draw.result = c.hostResult;
        return {ask, draw};
    }

    void judgeCase(Tally &t, ColourOracle &oracle, std::size_t i, const std::vector<HostCall> &made) const
    {
        const WrapperCase &c = cases_[i];
        // The count is settled first because the loop indexes made by position: with a call too
        // few, it would read past the end. The loop still runs on a bad count, since the message
        // needs the whole of want.
        bool good = made.size() == 2 * static_cast<std::size_t>(c.calls);
        std::vector<HostCall> want;
        for (std::int32_t k = 0; k < c.calls; ++k) {
            std::vector<HostCall> pair = wanted(oracle, c, k);
            want.insert(want.end(), pair.begin(), pair.end());
            if (!good)
                continue;
            // Call k owns entries 2k and 2k + 1, so the second call is judged on entries 2 and 3.
            // The depth has to be asked before the drawing, in each call.
            const HostCall &a = made[2 * static_cast<std::size_t>(k)], &b = made[2 * static_cast<std::size_t>(k) + 1];
            good = a.slot == kGetColorDepth && a.storedDepth == pair[0].storedDepth && b.slot == w_.slot &&
                   b.args == pair[1].args && samePen(b.pen, *pair[1].pen) && sameBrush(b.brush, pair[1].brush) &&
                   results_[2 * i + static_cast<std::size_t>(k)] == c.hostResult;
        }
        t.check(good, [&] {
            std::string gave;
            for (std::int32_t k = 0; k < c.calls; ++k)
                gave += (k ? ", " : "") + std::to_string(results_[2 * i + static_cast<std::size_t>(k)]);
            return std::string(w_.name) + " with " + describe(c.pen) + (w_.takesBrush ? ", " + describe(c.brush) : "") +
                   ", the host at depth " + std::to_string(c.depths[0]) +
                   (c.calls == 2 ? " then " + std::to_string(c.depths[1]) : "") + ", made " + callsText(made) +
                   " and gave " + gave + ", want " + callsText(want);
        });
    }

    const WrapperCall &w_;
    // Must stay declared before the three members below, whose sizes the constructor takes from
    // it; members are initialised in order of declaration.
    std::vector<WrapperCase> cases_;
    SharedArray<WrapperCase> in_;
    SharedArray<std::int32_t> results_;
    HostLog log_;
};

} // namespace

std::unique_ptr<FunctionCheck> wrapperCheck(std::uint64_t seed, const std::string &name)
{
    // An unknown name gives a null pointer, not an error, so the caller has to test the result.
    const WrapperCall *w = findWrapper(name);
    if (w == nullptr)
        return nullptr;
    return std::make_unique<WrapperCheck>(seed, *w);
}

} // namespace macrohost
