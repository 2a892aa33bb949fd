// The support library's rules, stated independently of the library's own
// code: tables of cases, and each contract as the plainest code that meets
// it.  `macrohost check`, this tree's tests and fuzz targets judge the
// plug-ins by these; the benchmarks use the plain code as their contract
// baselines.  Nothing here calls into a plug-in.
#ifndef MACROHOST_RULES_H
#define MACROHOST_RULES_H

#include "macrolib.h"
#include "shape.h"

#include <cstdint>
#include <initializer_list>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace macrohost::rules {

constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();

// The device table: 17 rows searched in order; only row 7 is spelt
// differently for writing.
struct DeviceRow {
    const char *readName;
    const char *writeName;
    std::int32_t code;
    std::int32_t kind;
};
inline constexpr DeviceRow kDeviceRows[] = {
    {"LW", "LW", 255, MACRO_ACCESS_WORD},       {"LB", "LB", 254, MACRO_ACCESS_BIT},
    {"RW", "RW", 253, MACRO_ACCESS_WORD},       {"RB", "RB", 252, MACRO_ACCESS_BIT},
    {"RWI", "RWI", 251, MACRO_ACCESS_WORD},     {"RBI", "RBI", 250, MACRO_ACCESS_BIT},
    {"LW.B", "LW.b", 249, MACRO_ACCESS_BIT},    {"ERW0", "ERW0", 248, MACRO_ACCESS_WORD},
    {"ERW1", "ERW1", 247, MACRO_ACCESS_WORD},   {"ERW2", "ERW2", 246, MACRO_ACCESS_WORD},
    {"ERWI0", "ERWI0", 245, MACRO_ACCESS_WORD}, {"ERWI1", "ERWI1", 244, MACRO_ACCESS_WORD},
    {"ERWI2", "ERWI2", 243, MACRO_ACCESS_WORD}, {"FRW", "FRW", 242, MACRO_ACCESS_WORD},
    {"FRB", "FRB", 241, MACRO_ACCESS_BIT},      {"FRWI", "FRWI", 240, MACRO_ACCESS_WORD},
    {"FRBI", "FRBI", 239, MACRO_ACCESS_BIT},
};

// Names that no operation knows (each operation also rejects the other's
// spelling of row 7).
inline constexpr const char *kUnknownNames[] = {
    "lw", "Lw", "LW\t", "\tLW", "L W", "LWX", "XLW", "", "     ", "LW.", "ERWI3", "FRBIX", "LW\n",
};

// trim1: text in, text out, for texts that fit the buffer.
struct TrimCase {
    const char *in;
    const char *want;
};
inline constexpr TrimCase kTrimCases[] = {
    {"  LW  ", "LW"}, {"LW", "LW"},       {"AB ", "AB"},         {"A B ", "A B"},
    {"  A  B   ", "A  B"}, {"A  B", "A  B"}, {"", ""},          {"   ", ""},
    {" ", ""},        {"\tLW\t", "\tLW\t"}, {" \r\nLW\n ", "\r\nLW\n"},
    {"\xA0LW\xA0", "\xA0LW\xA0"}, {"  L   W      ", "L   W"},
};

// Pen and brush clamps.
struct ClampCase {
    std::int32_t in, want;
};
inline constexpr ClampCase kStyleCases[] = {
    {-32768, 0}, {-1, 0}, {0, 0}, {3, 3}, {5, 5}, {6, 5}, {32767, 5},
};
inline constexpr ClampCase kWidthCases[] = {
    {-32768, 1}, {-1, 1}, {0, 1}, {1, 1}, {4, 4}, {8, 8}, {9, 8}, {32767, 8},
};
inline constexpr ClampCase kPatternCases[] = {
    {-257, 0},  {-256, 256}, {-1, 256},  {0, 0},      {27, 27},     {28, 27},
    {255, 27},  {256, 256},  {276, 276}, {277, 276},  {511, 276},   {512, 27},
    {768, 276}, {kMin32, 0}, {kMax32, 276}, {kMin32 + 256, 256},
};

// RGBGray where its result is defined: sums of squares below 2^31.
struct GreyCase {
    std::int32_t r, g, b;
    std::uint32_t want;
};
inline constexpr GreyCase kGreyCases[] = {
    {255, 255, 255, 0x00FFFFFF}, {255, 0, 0, 0x00939393},   {0, 255, 0, 0x00939393},
    {0, 0, 255, 0x00939393},     {255, 255, 0, 0x00D0D0D0}, {128, 0, 0, 0x00494949},
    {128, 128, 128, 0x00808080}, {1, 0, 0, 0},              {1, 1, 0, 0},
    {2, 0, 0, 0x00010101},       {1, 1, 1, 0x00010101},     {0, 0, 0, 0},
    {1000, 0, 0, 0x00414141},    {-1000, 0, 0, 0x00414141}, {-255, 0, 0, 0x00939393},
};

// A colour word adapted for a depth.
struct ColourCase {
    std::int32_t depth;
    std::uint32_t in, want;
};
inline constexpr ColourCase kColourCases[] = {
    {8, 0x00123456, 0x003A3A3A},  {16, 0x00123456, 0x000011AA}, {24, 0x00123456, 0x00123456},
    {32, 0x00123456, 0x00123456}, {8, 0xFF123456, 0x003A3A3A},  {16, 0xFF123456, 0x000011AA},
    {24, 0xFF123456, 0xFF123456}, {16, 0x00FFFFFF, 0x0000FFFF}, {16, 0x00FF0000, 0x0000F800},
    {16, 0x0000FF00, 0x000007E0}, {16, 0x000000FF, 0x0000001F}, {16, 0x00808080, 0x00008410},
    {16, 0x00070307, 0x00000000}, {8, 0x00FF0000, 0x00939393},  {8, 0x80FFFFFF, 0x00FFFFFF},
    {0, 0xFF123456, 0xFF123456},  {1, 0x00123456, 0x00123456},  {15, 0x00123456, 0x00123456},
    {-8, 0x80123456, 0x80123456}, {-1, 0x00FF0000, 0x00FF0000},
    {kMin32, 0x00FF0000, 0x00FF0000}, {kMax32, 0x00FF0000, 0x00FF0000},
};

// Arc and pie angles as the host receives them.
struct AngleCase {
    std::int32_t a1, a2, first, second;
};
inline constexpr AngleCase kAngleCases[] = {
    {30, 120, 240, 330},  {0, 360, 0, 360},   {0, 0, 360, 360},     {360, 360, 0, 0},
    {90, 45, 315, 270},   {-30, 400, -40, 390}, {720, 0, 360, -360},
    {kMin32, 0, 360, kMin32 + 360}, {0, kMin32, kMin32 + 360, 360},
    {kMax32, kMax32, kMin32 + 361, kMin32 + 361}, {kMin32 + 359, 361, -1, kMin32 + 1},
    {360 - kMax32, 0, 360, kMax32},
};

// Polygon counts as the host receives them.
inline constexpr ClampCase kCountCases[] = {
    {0, 1}, {-1, 1}, {-2, 1}, {kMin32, 1}, {1, 1}, {5, 5}, {kMax32, kMax32},
};

// The grey level as an exact integer rule: the largest v with 3 * v * v <= s,
// by bisection on exact integers.  The largest sum, three squares of -2^31,
// has the root 2^31.
inline std::uint64_t greyReference(std::uint64_t s)
{
    std::uint64_t lo = 0, hi = (std::uint64_t{1} << 31) + 2;
    while (lo + 1 < hi) {
        std::uint64_t mid = lo + (hi - lo) / 2;
        if (3 * mid * mid <= s)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// r*r + g*g + b*b, taken exactly.
inline std::uint64_t sumOfSquares(std::int32_t r, std::int32_t g, std::int32_t b)
{
    std::uint64_t s = 0;
    for (std::int64_t x : {std::int64_t{r}, std::int64_t{g}, std::int64_t{b}})
        s += static_cast<std::uint64_t>(x * x);
    return s;
}

// ---- The contracts as plain code -------------------------------------------

// The longest text trim1's buffer holds.
constexpr std::size_t kTrimmedMax = MACRO_TRIM_BUFFER_SIZE - 1;

// trim1's result for a text that fits the buffer: the text without its
// leading and trailing spaces (0x20 only).  `fits` is false when what
// follows the leading spaces is longer than kTrimmedMax bytes: see
// trimAllows for what may come back then.
inline std::string plainTrim(const std::string &s, bool *fits = nullptr)
{
    std::string::size_type first = s.find_first_not_of(' ');
    std::string rest = first == std::string::npos ? "" : s.substr(first);
    if (fits)
        *fits = rest.size() <= kTrimmedMax;
    std::string::size_type last = rest.find_last_not_of(' ');
    return last == std::string::npos ? "" : rest.substr(0, last + 1);
}

// The cut that a trim1 which stops copying at kTrimmedMax bytes gives.
inline std::string cutTrim(const std::string &s)
{
    std::string::size_type first = s.find_first_not_of(' ');
    std::string rest = first == std::string::npos ? "" : s.substr(first, kTrimmedMax);
    std::string::size_type last = rest.find_last_not_of(' ');
    return last == std::string::npos ? "" : rest.substr(0, last + 1);
}

// What this SDK's library gives (macrolib.h): the trimmed text whenever
// it fits the buffer, trailing spaces taking no room, and "" otherwise:
// never a shortened name.
inline std::string libraryTrim(const std::string &s)
{
    std::string want = plainTrim(s);
    return want.size() <= kTrimmedMax ? want : "";
}

// Who is held to trim1's words for a text over the bound: any plug-in may
// give "" or the cut (what check judges, a cut being a warning); this
// SDK's library promises libraryTrim, and its own tests hold it there.
enum class TrimLevel { AnyPlugin, ThisLibrary };

// Whether `got` is what trim1 may give for `s` at that level.
inline bool trimAllows(const std::string &s, const std::string &got, TrimLevel level)
{
    bool fits = true;
    std::string want = plainTrim(s, &fits);
    if (fits)
        return got == want;
    if (level == TrimLevel::ThisLibrary)
        return got == libraryTrim(s);
    return got.empty() || got == cutTrim(s) || (want.size() <= kTrimmedMax && got == want);
}

// The row whose name for the operation equals the trimmed name, or null.
inline const DeviceRow *plainLookup(const std::string &trimmed, bool write)
{
    for (const DeviceRow &r : kDeviceRows)
        if (trimmed == (write ? r.writeName : r.readName))
            return &r;
    return nullptr;
}

// The grey level of a sum of squares of channels of 0 to 255 (where the sum
// fits 32 bits and the double root is exact): the plain formula.
inline std::int32_t plainGreyLevel(std::int32_t sumOfSquares)
{
    return static_cast<std::int32_t>(std::sqrt(sumOfSquares / 3.0)) & 0xFF;
}

// The grey level as a colour word, for channels of 0 to 255.
inline std::int32_t plainGrey(std::int32_t r, std::int32_t g, std::int32_t b)
{
    std::int32_t v = plainGreyLevel(r * r + g * g + b * b);
    return v << 16 | v << 8 | v;
}

// RGBGray for any arguments, as the header defines it: the low byte of the
// exact root, in all three bytes.
inline std::int32_t greyWord(std::int32_t r, std::int32_t g, std::int32_t b)
{
    std::uint32_t v = static_cast<std::uint32_t>(greyReference(sumOfSquares(r, g, b)) & 0xFF);
    return static_cast<std::int32_t>(v << 16 | v << 8 | v);
}

// A colour word adapted for a depth.
inline std::int32_t plainColour(std::int32_t depth, std::int32_t colour)
{
    std::int32_t r = colour >> 16 & 0xFF, g = colour >> 8 & 0xFF, b = colour & 0xFF;
    if (depth == 8)
        return plainGrey(r, g, b);
    if (depth == 16)
        return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
    return colour;
}

inline void plainCheckPen(std::int32_t depth, PenParam *pen)
{
    pen->style = pen->style < 0 ? 0 : pen->style > 5 ? 5 : pen->style;
    pen->width = pen->width < 1 ? 1 : pen->width > 8 ? 8 : pen->width;
    pen->color = plainColour(depth, pen->color);
}

inline void plainCheckBrush(std::int32_t depth, BrushParam *brush)
{
    std::int32_t p = brush->pattern;
    if (p & 0x100)
        brush->pattern = p < 256 ? 256 : p > 276 ? 276 : p;
    else
        brush->pattern = p < 0 ? 0 : p > 27 ? 27 : p;
    brush->foreColor = plainColour(depth, brush->foreColor);
    brush->backColor = plainColour(depth, brush->backColor);
}

// 360 - angle in 32-bit two's complement.
inline std::int32_t plainMirror(std::int32_t angle)
{
    return static_cast<std::int32_t>(360u - static_cast<std::uint32_t>(angle));
}

// The words a wrapper's host routine receives for a shape, before the pen
// and the brush.
inline std::vector<std::int64_t> plainHostWords(ShapeKind kind, const Shape &s)
{
    switch (kind) {
    case ShapeKind::Geo4: return {s.geo[0], s.geo[1], s.geo[2], s.geo[3]};
    case ShapeKind::Geo5: return {s.geo[0], s.geo[1], s.geo[2], s.geo[3], s.geo[4]};
    case ShapeKind::Polygon: return {static_cast<std::int64_t>(s.points), s.count > 0 ? s.count : 1};
    case ShapeKind::Angles:
        return {s.geo[0], s.geo[1], s.geo[2], s.geo[3], plainMirror(s.angle2), plainMirror(s.angle1)};
    }
    return {};
}

} // namespace macrohost::rules

#endif
