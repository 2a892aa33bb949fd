#include "macrolib.h"

namespace {

uint64_t square(int32_t x)
{
    int64_t wide = x;
    return static_cast<uint64_t>(wide * wide);
}

// The channels of a colour are 0 to 255, so their sum of squares is at most
// this, its root at most 255, and 32 bits hold every step.
constexpr uint32_t kColourSum = 3 * 255 * 255;

#if defined(__SSE2__) || (defined(__ARM_FP) && (__ARM_FP & 8))
// The largest v with 3 * v * v <= sum, by the double-precision FPU, a few
// instructions: exact for these sums, since sum / 3.0 and its root are
// correctly rounded and no root of a sum this small lies near enough under
// an integer for the rounding to reach it.
uint32_t colourRoot(uint32_t sum)
{
    return static_cast<uint32_t>(__builtin_sqrt(sum / 3.0));
}
#else
// The largest v with 3 * v * v <= sum, bit by bit from the top: exact, with
// no floating point, which a core without an FPU would call libgcc for.
uint32_t colourRoot(uint32_t sum)
{
    uint32_t v = 0;
    // Eight steps, unrolled: a loop's own count and branch would cost a third
    // of each.
#pragma GCC unroll 8
    for (uint32_t bit = 128; bit != 0; bit >>= 1) {
        uint32_t t = v | bit;
        if (3 * t * t <= sum)
            v = t;
    }
    return v;
}
#endif

uint32_t greyWord(uint32_t v)
{
    uint32_t level = v & 0xFF;
    return (level << 16) | (level << 8) | level;
}

// The same for any sum of three squares of 32-bit values (up to 3 * 2^62,
// whose root is 2^31), without overflow: 3 * t * t <= sum is tested as
// t * t <= sum and t * t <= (sum - t * t) / 2.
uint32_t wideRoot(uint64_t sum)
{
    uint32_t v = 0;
    for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        uint64_t t = v | bit;
        uint64_t sq = t * t;
        if (sq <= sum && sq <= (sum - sq) / 2)
            v |= bit;
    }
    return v;
}

// Out of line: the checks inline the rest of adaptColour twice over, and
// this part is the larger one.
__attribute__((noinline)) int32_t greyColour(uint32_t r, uint32_t g, uint32_t b)
{
    return static_cast<int32_t>(greyWord(colourRoot(r * r + g * g + b * b)));
}

// The colour word's bytes are taken under masks, so its sign plays no part.
// Inlined into both checks: a call would cost as much as the depth 16 form.
__attribute__((always_inline)) inline int32_t adaptColour(int32_t depth, int32_t colour)
{
    uint32_t word = static_cast<uint32_t>(colour);
    uint32_t r = (word >> 16) & 0xFF;
    uint32_t g = (word >> 8) & 0xFF;
    uint32_t b = word & 0xFF;

    if (depth == 8)
        return greyColour(r, g, b);
    if (depth == 16)
        return static_cast<int32_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
    return colour;
}

// Written as selections, which compile to conditional moves: pens arrive
// in and out of range alike, and a branch on that would be mispredicted.
int16_t clamp(int16_t value, int16_t low, int16_t high)
{
    return value < low ? low : value > high ? high : value;
}

} // namespace

extern "C" int32_t RGBGray(int32_t red, int32_t green, int32_t blue)
{
    // The exact sum needs 64 bits: three squares of -2^31 reach 3 * 2^62.
    uint64_t sum = square(red) + square(green) + square(blue);
    uint32_t v = sum <= kColourSum ? colourRoot(static_cast<uint32_t>(sum)) : wideRoot(sum);
    return static_cast<int32_t>(greyWord(v));
}

extern "C" void CheckPenParam(int32_t depth, PenParam *pen)
{
    pen->style = clamp(pen->style, 0, 5);
    pen->width = clamp(pen->width, 1, 8);
    pen->color = adaptColour(depth, pen->color);
}

extern "C" void CheckBrushParam(int32_t depth, BrushParam *brush)
{
    // Bit 8 picks the range for every value, negative ones included.
    int32_t pattern = brush->pattern;
    if (pattern & 0x100) {
        if (pattern < 256)
            pattern = 256;
        else if (pattern > 276)
            pattern = 276;
    } else {
        if (pattern < 0)
            pattern = 0;
        else if (pattern > 27)
            pattern = 27;
    }
    brush->pattern = pattern;

    brush->foreColor = adaptColour(depth, brush->foreColor);
    brush->backColor = adaptColour(depth, brush->backColor);
}
