#include "plugin_fixture.h"
#include "format.h"

#include <cstdint>
#include <limits>

using testing_support::EveryPlugin;
using macrohost::rules::greyReference;
using testing_support::hex;

namespace {

constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();

class Colour : public EveryPlugin {
protected:
    // The plug-in changes the record in place, but p is this function's own copy. The caller's
    // record stays as it was, and calls can be nested to check a record twice.
    PenParam pen(std::int32_t depth, PenParam p) const
    {
        lib().CheckPenParam(depth, &p);
        return p;
    }
    BrushParam brush(std::int32_t depth, BrushParam b) const
    {
        lib().CheckBrushParam(depth, &b);
        return b;
    }
};

TEST_P(Colour, PenStyleIsClampedToZeroToFive)
{
    for (auto c : macrohost::rules::kStyleCases) {
        // The other fields hold values already in range, so only the style can change here.
        PenParam got = pen(24, {static_cast<std::int16_t>(c.in), 1, 0});
        EXPECT_EQ(got.style, c.want) << "CheckPenParam(style=" << c.in << ")";
    }
}

TEST_P(Colour, PenWidthIsClampedToOneToEight)
{
    for (auto c : macrohost::rules::kWidthCases) {
        PenParam got = pen(24, {0, static_cast<std::int16_t>(c.in), 0});
        EXPECT_EQ(got.width, c.want) << "CheckPenParam(width=" << c.in << ")";
    }
}

TEST_P(Colour, BrushPatternKeepsItsBit8Range)
{
    for (auto c : macrohost::rules::kPatternCases) {
        BrushParam got = brush(24, {c.in, 0, 0});
        EXPECT_EQ(got.pattern, c.want) << "CheckBrushParam(pattern=" << c.in << ")";
    }
}

TEST_P(Colour, GreyLevelsOfKnownColours)
{
    for (auto c : macrohost::rules::kGreyCases) {
        std::int32_t got = lib().RGBGray(c.r, c.g, c.b);
        EXPECT_EQ(hex(got), hex(static_cast<std::int32_t>(c.want)))
            << "RGBGray(" << c.r << ", " << c.g << ", " << c.b << ")";
    }
}

TEST_P(Colour, GreyIsTheLargestRootWithinTheSumOfSquares)
{
    // Steps through every sum up to 2^31 - 1 that a spread of arguments,
    // negative and above 255 included, can reach.
    for (std::int64_t r = -46340; r <= 46340; r += 97) {
        for (std::int64_t g = 0; g <= 26000; g += 1031) {
            std::int64_t rest = (std::int64_t{1} << 31) - 1 - r * r - g * g;
            // A larger g only raises the sum, so no later step of this loop can fit either.
            if (rest < 0)
                break;
            // The last value nearly uses up the remainder: b = rest / 46341 is at most 46340, so b
            // * b cannot exceed rest. The fixed 1 and 255 can, which the check below filters out.
            for (std::int64_t b : {std::int64_t{0}, std::int64_t{1}, std::int64_t{255}, rest / 46341}) {
                std::uint64_t s = static_cast<std::uint64_t>(r * r + g * g + b * b);
                if (s > 0x7FFFFFFF)
                    continue;
                // The root can reach 26754, but one byte is kept: a root of 300 leaves 44, so the
                // grey is 0x2C2C2C.
                std::uint32_t v = static_cast<std::uint32_t>(greyReference(s)) & 0xFF;
                std::int32_t want = static_cast<std::int32_t>(v << 16 | v << 8 | v);
                ASSERT_EQ(hex(lib().RGBGray(static_cast<std::int32_t>(r), static_cast<std::int32_t>(g),
                                            static_cast<std::int32_t>(b))),
                          hex(want))
                    << "RGBGray(" << r << ", " << g << ", " << b << "), sum " << s;
            }
        }
    }
}

TEST_P(Colour, GreyOfLargeArgumentsIsDefinedAndExact)
{
    // Beyond 2^31 - 1 the sum is taken exactly in 64 bits and the root is
    // still the largest v with 3 * v * v <= sum, low 8 bits kept.
    struct { std::int32_t r, g, b; } cases[] = {
        {46341, 0, 0},         {46341, 46341, 46341}, {65535, 65535, 65535},
        {kMax32, 0, 0},        {kMin32, 0, 0},        {kMin32, kMin32, kMin32},
        {kMax32, kMax32, kMax32}, {kMin32, kMax32, 1}, {-123456789, 987654321, 5},
    };
    for (auto c : cases) {
        // Three times the square of the smallest 32-bit value is 3 * 2^62, too much for a signed
        // 64-bit number but not for an unsigned one. Its root is 2^31, whose low byte is 0, so the
        // expected colour is black.
        std::uint64_t s = macrohost::rules::sumOfSquares(c.r, c.g, c.b);
        std::uint32_t v = static_cast<std::uint32_t>(greyReference(s)) & 0xFF;
        std::int32_t want = static_cast<std::int32_t>(v << 16 | v << 8 | v);
        EXPECT_EQ(hex(lib().RGBGray(c.r, c.g, c.b)), hex(want))
            << "RGBGray(" << c.r << ", " << c.g << ", " << c.b << ")";
    }
}

TEST_P(Colour, ColourFormsForEachDepth)
{
    for (auto c : macrohost::rules::kColourCases) {
        auto in = static_cast<std::int32_t>(c.in);
        auto want = static_cast<std::int32_t>(c.want);
        EXPECT_EQ(hex(pen(c.depth, {0, 1, in}).color), hex(want))
            << "CheckPenParam(depth " << c.depth << ", color " << hex(in) << ")";
        BrushParam b = brush(c.depth, {0, in, in});
        EXPECT_EQ(hex(b.foreColor), hex(want))
            << "CheckBrushParam(depth " << c.depth << ", foreColor " << hex(in) << ")";
        EXPECT_EQ(hex(b.backColor), hex(want))
            << "CheckBrushParam(depth " << c.depth << ", backColor " << hex(in) << ")";
    }
}

TEST_P(Colour, BrushColoursAreAdaptedIndependently)
{
    BrushParam at16 = brush(16, {0, 0x00FF0000, 0x000000FF});
    EXPECT_EQ(hex(at16.foreColor), hex(0x0000F800));
    EXPECT_EQ(hex(at16.backColor), hex(0x0000001F));
    BrushParam at8 = brush(8, {0, 0x00FF0000, 0x000000FF});
    // Pure red and pure blue have the same sum of squares, 65025. A third of it is 21675, whose
    // root is 147, or 0x93, so both give the same grey.
    EXPECT_EQ(hex(at8.foreColor), hex(0x00939393));
    EXPECT_EQ(hex(at8.backColor), hex(0x00939393));
}

TEST_P(Colour, OtherDepthsStillClampStyleWidthAndPattern)
{
    // -8 is in the list so that a depth compared without its sign would show. The colours have
    // bits set in the top byte, which must come back untouched.
    for (std::int32_t depth : {0, 1, 15, 24, 32, -8}) {
        PenParam p = pen(depth, {9, 0, 0x7F123456});
        EXPECT_EQ(p.style, 5) << "depth " << depth;
        EXPECT_EQ(p.width, 1) << "depth " << depth;
        EXPECT_EQ(hex(p.color), hex(0x7F123456)) << "depth " << depth;
        BrushParam b = brush(depth, {-1, 0x00ABCDEF, -1});
        EXPECT_EQ(b.pattern, 256) << "depth " << depth;
        EXPECT_EQ(hex(b.foreColor), hex(0x00ABCDEF)) << "depth " << depth;
        EXPECT_EQ(b.backColor, -1) << "depth " << depth;
    }
}

TEST_P(Colour, SecondCheckConvertsAgainAtDepth16ButNotAt8)
{
    // The first check turns red into 0xF800. The second reads that as a 24-bit colour with green
    // 0xF8, which gives 0x3E in six bits and so 0x07C0.
    PenParam twice16 = pen(16, pen(16, {0, 1, 0x00FF0000}));
    EXPECT_EQ(hex(twice16.color), hex(0x000007C0));
    PenParam once8 = pen(8, {0, 1, 0x00123456});
    // A grey (v, v, v) sums to 3 * v * v, whose root is v again, so depth 8 is stable: 0x123456
    // becomes 0x3A3A3A and stays so.
    PenParam twice8 = pen(8, once8);
    EXPECT_EQ(hex(twice8.color), hex(once8.color));
}

TEST_P(Colour, ChecksTouchOnlyTheirRecord)
{
    // The guard lies directly behind the record, so a write past its end would change it. Style 7
    // and width 9 are out of range, which makes the plug-in write both fields.
    struct { PenParam pen; std::uint32_t guard; } p = {{7, 9, 0x00FF0000}, 0xA5A5A5A5};
    lib().CheckPenParam(16, &p.pen);
    EXPECT_EQ(p.guard, 0xA5A5A5A5u);
    struct { BrushParam brush; std::uint32_t guard; } b = {{300, 1, 2}, 0x5A5A5A5A};
    lib().CheckBrushParam(8, &b.brush);
    EXPECT_EQ(b.guard, 0x5A5A5A5Au);
}

TEST_P(Colour, GreyAtTheEdgesOfEachLevel)
{
    // (v, v, v) sums to exactly 3 * v * v, and (v, v, v - 1) to just below:
    // the root must land on v and v - 1, where rounding would show first.
    for (std::int32_t v = 1; v <= 26754; v += (v < 300 ? 1 : 37)) {
        std::uint32_t at = static_cast<std::uint32_t>(v) & 0xFF;
        std::uint32_t below = static_cast<std::uint32_t>(v - 1) & 0xFF;
        EXPECT_EQ(hex(lib().RGBGray(v, v, v)), hex(static_cast<std::int32_t>(at * 0x010101)))
            << "RGBGray(" << v << ", " << v << ", " << v << ")";
        // The sum is 3 * v * v - 2 * v + 1, which is below v's threshold but not below that of v -
        // 1. For v = 1 it is 2, so the grey is 0.
        EXPECT_EQ(hex(lib().RGBGray(v, v, v - 1)), hex(static_cast<std::int32_t>(below * 0x010101)))
            << "RGBGray(" << v << ", " << v << ", " << v - 1 << ")";
    }
}

INSTANTIATE_FOR_EVERY_PLUGIN(Colour);

} // namespace
