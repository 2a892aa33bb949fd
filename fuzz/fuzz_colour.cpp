// RGBGray, CheckPenParam and CheckBrushParam on arbitrary fields and depths:
// every output in its range and form for the depth, and a second check at
// depth 8 changes nothing.
#include "fuzz_common.h"
#include "format.h"

namespace {

using fuzz::hex;

using macrohost::rules::greyWord;

// The colour word that adaptation must give for depth.
void checkColour(std::int32_t depth, std::int32_t before, std::int32_t after, const char *field)
{
    // Unsigned, so the shifts bring in no sign bits from a negative word. Red is bits 16 to 23,
    // green 8 to 15, blue 0 to 7; the top byte counts only in the unchanged case at the end.
    auto w = static_cast<std::uint32_t>(before);
    std::int32_t r = (w >> 16) & 0xFF, g = (w >> 8) & 0xFF, b = w & 0xFF;
    auto a = static_cast<std::uint32_t>(after);
    std::string what = std::string(field) + " " + hex(before) + " at depth " +
                       std::to_string(depth) + " became " + hex(after);
    if (depth == 8) {
        FUZZ_CHECK(after == greyWord(r, g, b), what);
    } else if (depth == 16) {
        // Red keeps its top 5 bits, green 6 and blue 5, packed into 16 bits. For 0x00FF8000 the
        // fields are 31, 32 and 0, so the word must be 0xFC00.
        FUZZ_CHECK(a <= 0xFFFF, what);
        FUZZ_CHECK(a >> 11 == static_cast<std::uint32_t>(r >> 3), what);
        FUZZ_CHECK((a >> 5 & 0x3F) == static_cast<std::uint32_t>(g >> 2), what);
        FUZZ_CHECK((a & 0x1F) == static_cast<std::uint32_t>(b >> 3), what);
    } else {
        FUZZ_CHECK(after == before, what);
    }
}

template <typename T> T clampTo(T v, T lo, T hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Bytes in(data, size);
    std::uint8_t depthKind = in.take<std::uint8_t>();
    std::int32_t rawDepth = in.take<std::int32_t>();
    // Two thirds of the selector values force 8 or 16, which a raw 32-bit depth would seldom hit:
    // selector 7 gives 16, selector 8 the raw depth.
    std::int32_t depth = depthKind % 3 == 0 ? 8 : depthKind % 3 == 1 ? 16 : rawDepth;
    // Braced initialisers run left to right, so the fields come off the input in this order;
    // reordering the takes would change what a stored input means.
    const PenParam pen = {in.take<std::int16_t>(), in.take<std::int16_t>(), in.take<std::int32_t>()};
    const BrushParam brush = {in.take<std::int32_t>(), in.take<std::int32_t>(), in.take<std::int32_t>()};
    std::int32_t rgb[3] = {in.take<std::int32_t>(), in.take<std::int32_t>(), in.take<std::int32_t>()};
    const macrohost::PluginApi &lib = fuzz::lib();

    std::int32_t grey = lib.RGBGray(rgb[0], rgb[1], rgb[2]);
    FUZZ_CHECK(grey == greyWord(rgb[0], rgb[1], rgb[2]),
               "RGBGray(" + std::to_string(rgb[0]) + ", " + std::to_string(rgb[1]) + ", " +
                   std::to_string(rgb[2]) + ") = " + hex(grey));

    PenParam p = pen;
    lib.CheckPenParam(depth, &p);
    // Both bounds are inclusive: style 9 must become 5, and width 0 must become 1.
    FUZZ_CHECK(p.style == clampTo<std::int16_t>(pen.style, 0, 5),
               "style " + std::to_string(pen.style) + " became " + std::to_string(p.style));
    FUZZ_CHECK(p.width == clampTo<std::int16_t>(pen.width, 1, 8),
               "width " + std::to_string(pen.width) + " became " + std::to_string(p.width));
    checkColour(depth, pen.color, p.color, "pen color");

    BrushParam b = brush;
    lib.CheckBrushParam(depth, &b);
    // Bit 0x100 picks the range and has to survive the clamp. Pattern 300 has it and becomes 276;
    // 600 (0x258) lacks it and becomes 27; -1 has it and becomes 256.
    bool upper = brush.pattern & 0x100;
    std::string what = "pattern " + std::to_string(brush.pattern) + " became " + std::to_string(b.pattern);
    FUZZ_CHECK((b.pattern & 0x100) == (brush.pattern & 0x100), what);
    FUZZ_CHECK(b.pattern == (upper ? clampTo(brush.pattern, 256, 276) : clampTo(brush.pattern, 0, 27)), what);
    checkColour(depth, brush.foreColor, b.foreColor, "foreColor");
    checkColour(depth, brush.backColor, b.backColor, "backColor");

    // Only depth 8 is repeated. At 16 the packed word would be split again as 8-bit fields: 0xFC00
    // would read as green 0xFC with no red.
    if (depth == 8) {
        PenParam p2 = p;
        BrushParam b2 = b;
        lib.CheckPenParam(8, &p2);
        lib.CheckBrushParam(8, &b2);
        FUZZ_CHECK(std::memcmp(&p2, &p, sizeof p) == 0, "a second pen check at depth 8 changed it");
        FUZZ_CHECK(std::memcmp(&b2, &b, sizeof b) == 0, "a second brush check at depth 8 changed it");
    }
    return 0;
}
