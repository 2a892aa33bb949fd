#include "plugin_fixture.h"
#include "wrapper_calls.h"
#include "format.h"

#include <limits>
#include <string>
#include <vector>

using macrohost::HostCall;
using macrohost::PluginApi;
using macrohost::describe;
using macrohost::RecordingHost;
using testing_support::EveryPlugin;
using testing_support::hex;

namespace {

constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
// Not the address of a real array. The tests only compare the number, so nothing on the way to the
// record may read through it.
constexpr uintptr_t kPoints = static_cast<uintptr_t>(0xDEADBEEFu);

// The shape every wrapper below is called with.
const macrohost::Shape kShape = {{-1, kMin32, kMax32, 7, 0x40000001}, 30, 120, kPoints, 5};

// One wrapper, called through the host's table of wrapper calls with
// kShape, and the integer arguments its host routine must receive for it.
struct Wrapper {
    const char *name;
    int slot;
    bool takesBrush;
    std::vector<std::int64_t> hostArgs;

    // The lookup result is used at once, so name must be in the host's table; the WrapperTable
    // test checks that for each entry of wrappers().
    std::int32_t call(const PluginApi &l, HostTable h, PenParam p, BrushParam b) const
    {
        return macrohost::findWrapper(name)->call(l, h, kShape, p, b);
    }
};

std::vector<Wrapper> wrappers()
{
    // Arc and pie do not get the angles as given: each is taken from 360 and the two change
    // places, so 30 and 120 arrive as 360 - 120 = 240 and 360 - 30 = 330. The polygon takes no
    // coordinates, just the points value and the count.
    return {
        {"DrawLinex", macrohost::kDrawLine, false, {-1, kMin32, kMax32, 7}},
        {"DrawRectx", macrohost::kDrawRect, true, {-1, kMin32, kMax32, 7}},
        {"DrawRndRectx", macrohost::kDrawRndRect, true, {-1, kMin32, kMax32, 7, 0x40000001}},
        {"DrawPolygx", macrohost::kDrawPolyg, true, {static_cast<std::int64_t>(kPoints), 5}},
        {"DrawEclipsx", macrohost::kDrawEclips, true, {-1, kMin32, kMax32, 7}},
        {"DrawArcx", macrohost::kDrawArc, false, {-1, kMin32, kMax32, 7, 240, 330}},
        {"DrawPiex", macrohost::kDrawPie, true, {-1, kMin32, kMax32, 7, 240, 330}},
    };
}

TEST(WrapperTable, NamesEveryWrapperOnce)
{
    std::vector<Wrapper> want = wrappers();
    // Catches a table entry that the list here lacks, which the lookups by name below would not
    // notice.
    ASSERT_EQ(macrohost::wrapperCalls().size(), want.size());
    for (const Wrapper &w : want) {
        const macrohost::WrapperCall *c = macrohost::findWrapper(w.name);
        ASSERT_NE(c, nullptr) << w.name;
        EXPECT_EQ(c->slot, w.slot) << w.name;
        EXPECT_EQ(c->takesBrush, w.takesBrush) << w.name;
    }
}

class Draw : public EveryPlugin {
protected:
    std::string calls() const
    {
        std::string all;
        for (const HostCall &c : host.calls())
            all += "  " + describe(c) + "\n";
        return all;
    }

    // The drawing call of the last wrapper call, after checking that it made
    // exactly GetColorDepth and then its own slot.
    const HostCall &drawCall(const Wrapper &w)
    {
        // Static, so the reference returned after a failed count stays valid. Its pen and brush
        // are empty, which callers test before they read them.
        static const HostCall none;
        EXPECT_EQ(host.calls().size(), 2u) << w.name << " made:\n" << calls();
        if (host.calls().size() != 2)
            return none;
        EXPECT_EQ(host.calls()[0].slot, macrohost::kGetColorDepth) << w.name << ":\n" << calls();
        EXPECT_EQ(host.calls()[1].slot, w.slot) << w.name << ":\n" << calls();
        return host.calls()[1];
    }

    RecordingHost host;
};

TEST_P(Draw, EachWrapperAsksForTheDepthThenCallsItsOwnSlot)
{
    host.setDepths({24});
    for (const Wrapper &w : wrappers()) {
        host.clear();
        w.call(lib(), host.table(), {2, 3, 0x00112233}, {4, 0x00445566, 0x00778899});
        const HostCall &c = drawCall(w);
        EXPECT_EQ(c.args, w.hostArgs) << w.name << " sent " << describe(c);
        ASSERT_TRUE(c.pen.has_value()) << w.name;
        EXPECT_EQ(describe(*c.pen), "pen{style=2, width=3, color=0x00112233}") << w.name;
        EXPECT_EQ(c.brush.has_value(), w.takesBrush) << w.name;
        if (w.takesBrush && c.brush) {
            EXPECT_EQ(describe(*c.brush),
                      "brush{pattern=4, foreColor=0x00445566, backColor=0x00778899}")
                << w.name;
        }
    }
}

TEST_P(Draw, TheDepthIsAskedAnewOnEveryCall)
{
    for (const Wrapper &w : wrappers()) {
        // One depth for each of the two calls below. The host must keep this list through clear(),
        // and a wrapper that remembered 16 from the first call would fail the second.
        host.setDepths({16, 8});
        const PenParam pen = {0, 1, 0x00FF0000};
        const BrushParam brush = {0, 0x00FF0000, 0x000000FF};
        // Five bits of red, six of green, five of blue: full red is 255 >> 3 = 31, and 31 << 11 is
        // 0xf800; full blue stays 31, or 0x1f.
        const char *want16[] = {"0x0000f800", "0x0000f800", "0x0000001f"};
        // Full red and full blue give the same grey: 255 * 255 / 3 is 21675, whose root rounds
        // down to 147, or 0x93, repeated in three bytes.
        const char *want8[] = {"0x00939393", "0x00939393", "0x00939393"};
        for (const char **want : {want16, want8}) {
            host.clear();
            w.call(lib(), host.table(), pen, brush);
            const HostCall &c = drawCall(w);
            // Without a pen there is nothing to compare, and reading the empty optional would be
            // undefined. A wrong number of calls has already been reported by drawCall().
            if (!c.pen)
                continue;
            EXPECT_EQ(hex(c.pen->color), want[0]) << w.name << " depth " << *host.calls()[0].storedDepth;
            if (c.brush) {
                EXPECT_EQ(hex(c.brush->foreColor), want[1]) << w.name;
                EXPECT_EQ(hex(c.brush->backColor), want[2]) << w.name;
            }
        }
    }
}

TEST_P(Draw, OtherDepthsKeepTheColoursButStillClamp)
{
    for (std::int32_t depth : {0, 24, 32, -1, kMin32}) {
        host.setDepths({depth});
        for (const Wrapper &w : wrappers()) {
            host.clear();
            // Style -3 rises to 0 and width 99 drops to 8. The pattern is no plain clamp: 1024
            // becomes 27 here, while -1 becomes 256 in the next test.
            w.call(lib(), host.table(), {-3, 99, -16}, {1024, 0x7F123456, 0x00FF0000});
            const HostCall &c = drawCall(w);
            if (!c.pen)
                continue;
            EXPECT_EQ(describe(*c.pen), "pen{style=0, width=8, color=0xfffffff0}")
                << w.name << " at depth " << depth;
            if (c.brush) {
                EXPECT_EQ(describe(*c.brush),
                          "brush{pattern=27, foreColor=0x7f123456, backColor=0x00ff0000}")
                    << w.name << " at depth " << depth;
            }
        }
    }
}

TEST_P(Draw, AHostThatStoresNoDepthGetsItsColoursUnchanged)
{
    // With an empty list the host writes no depth, so the wrapper's own starting value decides. It
    // must be neither 8 nor 16, or the colours would be converted.
    host.setDepths({});
    for (const Wrapper &w : wrappers()) {
        host.clear();
        w.call(lib(), host.table(), {6, 0, 0x00FF0000}, {-1, 0x00FF0000, 0x0000FF00});
        const HostCall &c = drawCall(w);
        if (!c.pen)
            continue;
        EXPECT_EQ(describe(*c.pen), "pen{style=5, width=1, color=0x00ff0000}") << w.name;
        if (c.brush) {
            EXPECT_EQ(describe(*c.brush),
                      "brush{pattern=256, foreColor=0x00ff0000, backColor=0x0000ff00}")
                << w.name;
        }
    }
}

TEST_P(Draw, TheCallersRecordsNeverChange)
{
    host.setDepths({16});
    PenParam pen = {9, -9, 0x00FF0000};
    BrushParam brush = {-300, 0x00FF0000, 0x000000FF};
    for (const Wrapper &w : wrappers()) {
        w.call(lib(), host.table(), pen, brush);
        EXPECT_EQ(describe(pen), "pen{style=9, width=-9, color=0x00ff0000}") << w.name;
        EXPECT_EQ(describe(brush), "brush{pattern=-300, foreColor=0x00ff0000, backColor=0x000000ff}")
            << w.name;
    }
}

TEST_P(Draw, HostResultsComeBackUnchanged)
{
    host.setDepths({8});
    for (std::int32_t result : {-1, 0, 1, 42, kMin32, kMax32}) {
        for (const Wrapper &w : wrappers()) {
            host.setResult(result);
            // Set after the general result, so that the depth call has a value of its own; a
            // wrapper returning the wrong call's result would give 12345.
            host.setResult(macrohost::kGetColorDepth, 12345); // ignored
            EXPECT_EQ(w.call(lib(), host.table(), {}, {}), result) << w.name;
        }
    }
}

TEST_P(Draw, PolygonCountBelowOneBecomesOne)
{
    host.setDepths({8});
    // Null, an odd address and the highest address must all pass as they are, since the wrapper
    // corrects the count alone.
    const uintptr_t pointsCases[] = {0, 1, kPoints, ~uintptr_t{0}};
    for (auto c : macrohost::rules::kCountCases) {
        for (uintptr_t points : pointsCases) {
            host.clear();
            lib().DrawPolygx(host.table(), points, c.in, {}, {});
            const HostCall &call = host.calls().back();
            EXPECT_EQ(call.args, (std::vector<std::int64_t>{static_cast<std::int64_t>(points), c.want}))
                << "DrawPolygx(points " << points << ", count " << c.in << ") sent " << describe(call);
        }
    }
}

TEST_P(Draw, ArcAndPieAnglesAreMirroredAndExchanged)
{
    host.setDepths({8});
    for (auto c : macrohost::rules::kAngleCases) {
        host.clear();
        lib().DrawArcx(host.table(), 1, 2, 3, 4, c.a1, c.a2, {});
        lib().DrawPiex(host.table(), 1, 2, 3, 4, c.a1, c.a2, {}, {});
        // Each wrapper asks for the depth first, so the record runs depth, arc, depth, pie, and
        // the drawing calls sit at 1 and 3.
        ASSERT_EQ(host.calls().size(), 4u) << calls();
        std::vector<std::int64_t> want = {1, 2, 3, 4, c.first, c.second};
        EXPECT_EQ(host.calls()[1].args, want)
            << "DrawArcx(angles " << c.a1 << ", " << c.a2 << ") sent " << describe(host.calls()[1]);
        EXPECT_EQ(host.calls()[3].args, want)
            << "DrawPiex(angles " << c.a1 << ", " << c.a2 << ") sent " << describe(host.calls()[3]);
    }
}

TEST_P(Draw, ShapeWordsPassBitForBit)
{
    host.setDepths({16});
    const std::int32_t words[] = {0, -1, kMin32, kMax32, 0x5A5A5A5A};
    for (std::int32_t g : words) {
        host.clear();
        // The five words differ from one another for each g, so an exchange of two shows. For g =
        // 0 they are 0, -1, 1, 2 and 3.
        lib().DrawRndRectx(host.table(), g, ~g, g ^ 1, g ^ 2, g ^ 3, {}, {});
        lib().DrawRectx(host.table(), ~g, g, 0, g, {}, {});
        ASSERT_EQ(host.calls().size(), 4u);
        EXPECT_EQ(host.calls()[1].args,
                  (std::vector<std::int64_t>{g, ~g, g ^ 1, g ^ 2, g ^ 3}))
            << describe(host.calls()[1]);
        EXPECT_EQ(host.calls()[3].args, (std::vector<std::int64_t>{~g, g, 0, g}))
            << describe(host.calls()[3]);
    }
}

INSTANTIATE_FOR_EVERY_PLUGIN(Draw);

} // namespace
