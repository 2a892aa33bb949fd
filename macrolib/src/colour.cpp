#include "macrolib.h"

#include <math.h>

namespace {

uint64_t square(int32_t x)
{
    int64_t wide = x;
    return static_cast<uint64_t>(wide * wide);
}

// The sum as a double.  A sum below 2^31, the common case, needs one 32-bit
// conversion.  A larger one goes as two exact 32-bit halves and one rounded
// addition, which gives the correctly rounded value as a direct conversion
// would, without the library routine that a 32-bit core calls for that.
double toDouble(uint64_t sum)
{
    if (sum <= 0x7FFFFFFF)
        return static_cast<double>(static_cast<int32_t>(sum));
    return static_cast<double>(static_cast<uint32_t>(sum >> 32)) * 4294967296.0 +
           static_cast<double>(static_cast<uint32_t>(sum));
}

// The colour word's bytes are taken under masks, so its sign plays no part.
int32_t adaptColour(int32_t depth, int32_t colour)
{
    uint32_t word = static_cast<uint32_t>(colour);
    uint32_t r = (word >> 16) & 0xFF;
    uint32_t g = (word >> 8) & 0xFF;
    uint32_t b = word & 0xFF;

    if (depth == 8)
        return RGBGray(static_cast<int32_t>(r), static_cast<int32_t>(g),
                       static_cast<int32_t>(b));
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
    // The root is at most 2^31, so it fits an unsigned 32-bit conversion.
    uint64_t v = static_cast<uint32_t>(sqrt(toDouble(sum) / 3.0));

    // Below 2^31 the double root is already exact; above, the sum was
    // rounded to 53 bits, so settle on the largest v with 3 * v * v <= sum.
    while (3 * v * v > sum)
        v--;
    while (3 * (v + 1) * (v + 1) <= sum)
        v++;

    uint32_t level = static_cast<uint32_t>(v) & 0xFF;
    return static_cast<int32_t>((level << 16) | (level << 8) | level);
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
    if (brush->pattern & 0x100) {
        if (brush->pattern <= 255)
            brush->pattern = 256;
        else if (brush->pattern > 276)
            brush->pattern = 276;
    } else {
        if (brush->pattern < 0)
            brush->pattern = 0;
        else if (brush->pattern > 27)
            brush->pattern = 27;
    }

    brush->foreColor = adaptColour(depth, brush->foreColor);
    brush->backColor = adaptColour(depth, brush->backColor);
}
