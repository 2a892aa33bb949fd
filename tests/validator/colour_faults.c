/* The colour functions of the support library, plainly written, with one
 * rare fault each, for the conformance sweeps to find:
 *   FAULT_GREY_ONE   RGBGray is wrong for one colour only
 *   FAULT_STYLE_ONE  CheckPenParam lets one out-of-range style through
 *   FAULT_GREY_MANY  RGBGray is wrong wherever blue is 7, in every part of
 *                    the sweep
 *   FAULT_GREY_LATE  RGBGray is wrong wherever blue is 7 and faults at one
 *                    colour near the sweep's end
 *   FAULT_STATE_COUNT RGBGray counts its calls, right in all else
 *   FAULT_STATE_FLIP CheckBrushParam flips a flag on each call, which is
 *                    back where it was after every second call
 *   FAULT_GREY_WRITES RGBGray writes into its own code where red is 250,
 *                    and into libc's where red is 251: faults whose
 *                    addresses differ with where things were loaded
 * Linked with the rest of the real support library. */
#include "macrolib.h"

#include <string.h>

#if defined(FAULT_STATE_COUNT)
static volatile uint32_t greyCalls;
#endif
#if defined(FAULT_STATE_FLIP)
static volatile uint8_t brushFlip;
#endif

/* For every sum of squares below 2^31, where the result is defined. */
int32_t RGBGray(int32_t red, int32_t green, int32_t blue)
{
    uint32_t sum = (uint32_t)(red * red + green * green + blue * blue), v = 0, bit;
#if defined(FAULT_STATE_COUNT)
    greyCalls = greyCalls + 1;
#endif
#if defined(FAULT_GREY_ONE)
    if (red == 17 && green == 42 && blue == 99)
        return 0;
#endif
#if defined(FAULT_GREY_MANY) || defined(FAULT_GREY_LATE)
    if (blue == 7)
        return 0;
#endif
#if defined(FAULT_GREY_LATE)
    if (red == 250 && green == 1 && blue == 2)
        return *(volatile int32_t *)0;
#endif
#if defined(FAULT_GREY_WRITES)
    if (red == 250)
        *(volatile char *)(uintptr_t)&RGBGray = 0;
    if (red == 251)
        *(volatile char *)(uintptr_t)&memmove = 0;
#endif
    for (bit = 1u << 15; bit != 0; bit >>= 1)
        if (3 * (v | bit) * (v | bit) <= sum)
            v |= bit;
    v &= 0xFF;
    return (int32_t)(v << 16 | v << 8 | v);
}

static int32_t adapt(int32_t depth, int32_t colour)
{
    int32_t r = colour >> 16 & 0xFF, g = colour >> 8 & 0xFF, b = colour & 0xFF;
    if (depth == 8)
        return RGBGray(r, g, b);
    if (depth == 16)
        return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
    return colour;
}

void CheckPenParam(int32_t depth, PenParam *pen)
{
#if defined(FAULT_STYLE_ONE)
    if (pen->style != 1234)
#endif
        pen->style = (int16_t)(pen->style < 0 ? 0 : pen->style > 5 ? 5 : pen->style);
    pen->width = (int16_t)(pen->width < 1 ? 1 : pen->width > 8 ? 8 : pen->width);
    pen->color = adapt(depth, pen->color);
}

void CheckBrushParam(int32_t depth, BrushParam *brush)
{
    int32_t p = brush->pattern;
#if defined(FAULT_STATE_FLIP)
    brushFlip = (uint8_t)(brushFlip ^ 1);
#endif
    if (p & 0x100)
        brush->pattern = p < 256 ? 256 : p > 276 ? 276 : p;
    else
        brush->pattern = p < 0 ? 0 : p > 27 ? 27 : p;
    brush->foreColor = adapt(depth, brush->foreColor);
    brush->backColor = adapt(depth, brush->backColor);
}
