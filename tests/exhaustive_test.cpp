// Exhaustive checks of the colour and clamp rules, over every value of the
// fields that the caller controls.  Optimised native builds only.
#include "plugin_fixture.h"
#include "rules.h"
#include "format.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using testing_support::EveryPlugin;
using testing_support::hex;

namespace {

// These tests call the plug-in's colour and check functions directly with a depth or plain
// numbers, so the fixture needs no recording host.
class Exhaustive : public EveryPlugin {};

std::int32_t grey(std::uint32_t v)
{
    return static_cast<std::int32_t>(v << 16 | v << 8 | v);
}

TEST_P(Exhaustive, RGBGrayOfEveryTriple)
{
    // root[s] is the largest v with 3 * v * v <= s, for every reachable sum.
    const std::uint32_t maxSum = 3 * 255 * 255;
    std::vector<std::uint8_t> root(maxSum + 1);
    // The root never falls as s grows, so v only moves up and one pass fills the table. It ends at
    // 255, since 3 * 255 * 255 is maxSum, and so fits a byte.
    for (std::uint32_t v = 0, s = 0; s <= maxSum; ++s) {
        while (3 * (v + 1) * (v + 1) <= s)
            ++v;
        root[s] = static_cast<std::uint8_t>(v);
    }
    RGBGrayFn gray = lib().RGBGray;
    std::size_t wrong = 0;
    for (std::int32_t r = 0; r < 256; ++r)
        for (std::int32_t g = 0; g < 256; ++g)
            for (std::int32_t b = 0; b < 256; ++b) {
                std::int32_t want = grey(root[static_cast<std::uint32_t>(r * r + g * g + b * b)]);
                std::int32_t got = gray(r, g, b);
                // The order of the two conditions matters: wrong goes up on a mismatch only, and
                // it still counts those after the tenth, which are no longer printed.
                if (got != want && wrong++ < 10)
                    ADD_FAILURE() << "RGBGray(" << r << ", " << g << ", " << b << ") = " << hex(got)
                                  << ", want " << hex(want);
            }
    EXPECT_EQ(wrong, 0u);
}

TEST_P(Exhaustive, PenStyleAndWidthOverEvery16BitValue)
{
    // All pairs would be 2^32 calls. Instead each 16-bit value is tried as style and as width,
    // beside values at and around the limits of both.
    const std::int16_t others[] = {INT16_MIN, -1, 0, 1, 5, 8, 9, INT16_MAX};
    std::size_t wrong = 0;
    // The counter is wider than the field: a 16-bit one could not pass INT16_MAX, and the loop
    // would not end.
    for (std::int32_t v = INT16_MIN; v <= INT16_MAX; ++v) {
        auto x = static_cast<std::int16_t>(v);
        for (std::int16_t other : others) {
            for (PenParam pen : {PenParam{x, other, 0x00123456}, PenParam{other, x, 0x00123456}}) {
                PenParam got = pen, want = pen;
                lib().CheckPenParam(24, &got);
                macrohost::rules::plainCheckPen(24, &want);
                if ((got.style != want.style || got.width != want.width) && wrong++ < 10)
                    ADD_FAILURE() << "CheckPenParam(24, pen{style=" << pen.style << ", width=" << pen.width
                                  << "}) gave style " << got.style << ", width " << got.width << ", want "
                                  << want.style << ", " << want.width;
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
}

TEST_P(Exhaustive, ColourFormsOfEveryColour)
{
    CheckPenParamFn check = lib().CheckPenParam;
    std::size_t wrong = 0;
    for (std::uint32_t c = 0; c < (1u << 24); ++c) {
        // Bits 24-31 play no part; vary them along.
        auto word = static_cast<std::int32_t>(c | (c * 0x9Du) << 24);
        std::uint32_t r = c >> 16, g = c >> 8 & 0xFF, b = c & 0xFF;
        PenParam at8 = {0, 1, word}, at16 = {0, 1, word}, at24 = {0, 1, word};
        check(8, &at8);
        check(16, &at16);
        check(24, &at24);
        // For 0x123456 this is 2 << 11 | 13 << 5 | 10, which is 0x11aa. The top byte of word must
        // not show here, but must survive at depth 24.
        auto want16 = static_cast<std::int32_t>((r >> 3) << 11 | (g >> 2) << 5 | b >> 3);
        std::int32_t want8 = macrohost::rules::greyWord(static_cast<std::int32_t>(r), static_cast<std::int32_t>(g),
                                                        static_cast<std::int32_t>(b));
        if ((at8.color != want8 || at16.color != want16 || at24.color != word) && wrong++ < 10)
            ADD_FAILURE() << "colour " << hex(word) << " became " << hex(at8.color) << " / "
                          << hex(at16.color) << " / " << hex(at24.color) << " at depths 8/16/24";
    }
    EXPECT_EQ(wrong, 0u);
}

TEST_P(Exhaustive, BrushPatternOverEvery32BitValue)
{
    CheckBrushParamFn check = lib().CheckBrushParam;
    std::atomic<std::size_t> wrong{0};
    std::atomic<std::int64_t> firstWrong{INT64_MAX};
    // hardware_concurrency() may return 0, which would leave no workers and a division by zero.
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    const std::uint64_t total = std::uint64_t{1} << 32;
    for (unsigned w = 0; w < n; ++w) {
        // w is captured by value because the loop goes on changing it. The rest is shared by
        // reference, so the threads must be joined before these locals go.
        workers.emplace_back([&, w] {
            // Each range ends where the next begins, so no value is missed or done twice even when
            // n does not divide 2^32. The product is 64 bits wide and does not overflow.
            std::uint64_t from = total * w / n, to = total * (w + 1) / n;
            for (std::uint64_t u = from; u < to; ++u) {
                auto p = static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
                BrushParam brush = {p, 1, 2}, want = brush;
                check(24, &brush);
                macrohost::rules::plainCheckBrush(24, &want);
                if (brush.pattern != want.pattern) {
                    wrong++;
                    std::int64_t seen = firstWrong.load();
                    // Keeps the smallest failing pattern across threads. A failed exchange reloads
                    // seen, so the loop stops once p is stored or another thread has stored one as
                    // low.
                    while (p < seen && !firstWrong.compare_exchange_weak(seen, p)) {
                    }
                }
            }
        });
    }
    for (std::thread &t : workers)
        t.join();
    EXPECT_EQ(wrong.load(), 0u) << "first wrong pattern: " << firstWrong.load();
}

INSTANTIATE_FOR_EVERY_PLUGIN(Exhaustive);

} // namespace
