// What `macrohost draw` puts on the screen: the plug-in's wrappers drawing on
// small canvases, checked pixel by pixel.
#include "plugin_fixture.h"

#include "canvas.h"

#include <cstring>

using macrohost::Canvas;
using macrohost::HostCall;
using macrohost::RecordingHost;
using testing_support::EveryPlugin;

namespace {

// Joins the plug-in's wrappers to a canvas: a wrapper calls into host.table(), the recording host
// passes the call to onCall, and that draws it on the canvas, which at() reads back. A test must
// call start first, as canvas is null until then.
class CanvasDraw : public EveryPlugin {
protected:
    // A 40x30 canvas at this depth, drawn on by every host call.
    void start(std::int32_t depth, std::int32_t background = 0)
    {
        // A fresh canvas each time, so a test may call start again for another depth without
        // seeing earlier drawing.
        canvas = std::make_unique<Canvas>(40, 30, depth, background);
        // The wrapper fits its colours to the depth the host reports, so this has to match the
        // canvas.
        host.setDepths({depth});
        host.onCall = [this](const HostCall &c) { canvas->draw(c, points); };
    }

    std::uint32_t at(int x, int y) const { return canvas->pixel(x, y); }

    std::vector<std::int32_t> block;
    // The host call carries the points as a bare address, so the canvas reads them through this.
    // It accepts only the start of block and no more pairs than block holds: three points need six
    // values.
    Canvas::PointsReader points = [this](std::uintptr_t p, std::int32_t count, std::vector<std::int32_t> &out) {
        if (p != reinterpret_cast<std::uintptr_t>(block.data()) || 2 * std::size_t(count) > block.size())
            return false;
        out.assign(block.begin(), block.begin() + 2 * count);
        return true;
    };
    RecordingHost host;
    std::unique_ptr<Canvas> canvas;
};

TEST_P(CanvasDraw, AFilledRectangleAtEachDepth)
{
    // Red outline, blue fill: what each display holds for them.
    struct { std::int32_t depth; std::uint32_t outline, fill; } cases[] = {
        {16, 0xF800, 0x001F}, {8, 0x93, 0x93}, {24, 0xFF0000, 0x0000FF},
    };
    // At depth 8 outline and fill are the same grey, so that case checks the value and the extent,
    // not which of the two was drawn.
    for (auto c : cases) {
        start(c.depth);
        lib().DrawRectx(host.table(), 5, 6, 20, 15, {0, 1, 0xFF0000}, {0, 0x0000FF, 0});
        EXPECT_EQ(at(10, 10), c.fill) << "inside, depth " << c.depth;
        EXPECT_EQ(at(5, 6), c.outline) << "top left corner, depth " << c.depth;
        EXPECT_EQ(at(20, 15), c.outline) << "bottom right corner, right and bottom included, depth " << c.depth;
        EXPECT_EQ(at(12, 15), c.outline) << "bottom edge, depth " << c.depth;
        EXPECT_EQ(at(4, 10), 0u) << "left of it, depth " << c.depth;
        EXPECT_EQ(at(21, 10), 0u) << "right of it, depth " << c.depth;
        EXPECT_EQ(at(10, 16), 0u) << "below it, depth " << c.depth;
    }
}

TEST_P(CanvasDraw, PenStyleFiveLeavesNoOutline)
{
    start(24);
    // The border pixels must turn green: red would mean an outline, and 0 a fill that stops short
    // of the edge.
    lib().DrawRectx(host.table(), 5, 5, 20, 20, {5, 1, 0xFF0000}, {0, 0x00FF00, 0});
    EXPECT_EQ(at(5, 5), 0x00FF00u);
    EXPECT_EQ(at(20, 12), 0x00FF00u);
    EXPECT_EQ(at(12, 12), 0x00FF00u);
}

TEST_P(CanvasDraw, ALineReachesBothEndPoints)
{
    start(16);
    lib().DrawLinex(host.table(), 2, 3, 30, 3, {0, 1, 0x00FF00});
    EXPECT_EQ(at(2, 3), 0x07E0u);
    EXPECT_EQ(at(30, 3), 0x07E0u);
    EXPECT_EQ(at(16, 3), 0x07E0u);
    EXPECT_EQ(at(1, 3), 0u);
    EXPECT_EQ(at(31, 3), 0u);
    EXPECT_EQ(at(16, 4), 0u);
}

TEST_P(CanvasDraw, AnArcOfZeroToNinetyLandsInTheLowerRightQuarter)
{
    // The wrapper sends 360 - 90 and 360 - 0: from six o'clock to three.
    start(24);
    lib().DrawArcx(host.table(), 0, 0, 39, 29, 0, 90, {0, 1, 0xFFFFFF});
    // Indexed by lower half, then right half; the box 0..39 by 0..29 is split at x = 20 and y =
    // 15.
    int quarter[2][2] = {};
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            if (at(x, y) != 0)
                ++quarter[y >= 15][x >= 20];
    EXPECT_GT(quarter[1][1], 10) << "lower right";
    EXPECT_EQ(quarter[0][0] + quarter[0][1] + quarter[1][0], 0) << "no other quarter";
}

TEST_P(CanvasDraw, APolygonFromABlock)
{
    start(8);
    // The corners (5, 5), (30, 5) and (30, 25) as x, y pairs. The diagonal passes y = 21 at x =
    // 25, so (25, 10) is inside, and y = 9 at x = 10, so (10, 20) is outside.
    block = {5, 5, 30, 5, 30, 25};
    lib().DrawPolygx(host.table(), reinterpret_cast<std::uintptr_t>(block.data()), 3, {0, 1, 0xFFFFFF},
                     {0, 0x808080, 0});
    EXPECT_EQ(at(5, 5), 0xFFu) << "a corner";
    EXPECT_EQ(at(30, 25), 0xFFu) << "a corner";
    EXPECT_EQ(at(25, 10), 0x80u) << "inside";
    EXPECT_EQ(at(10, 20), 0u) << "outside, below the diagonal";
}

TEST_P(CanvasDraw, APatternFillsWithItsTile)
{
    start(24);
    // Pen style 5 keeps an outline from covering the tile's edge; 16 by 16 pixels show it twice
    // each way.
    lib().DrawRectx(host.table(), 0, 0, 15, 15, {5, 1, 0}, {7, 0xFFFFFF, 0x000000});
    const unsigned char *tile = macrohost::patternTile(7);
    ASSERT_NE(tile, nullptr);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // One byte per row, highest bit leftmost: x = 9 is column 1 and reads bit 6.
            bool fore = (tile[y % 8] >> (7 - x % 8)) & 1;
            ASSERT_EQ(at(x, y), fore ? 0xFFFFFFu : 0u) << "(" << x << ", " << y << ")";
        }
}

INSTANTIATE_FOR_EVERY_PLUGIN(CanvasDraw);

} // namespace
