// The seven drawing wrappers on arbitrary arguments and depths: exactly two
// host calls, GetColorDepth and then the wrapper's own slot, with the shape
// words, angles, count, pen and brush as they must arrive.
#include "fuzz_common.h"

#include <optional>
#include <vector>

namespace {

std::int32_t mirrored(std::int32_t angle)
{
    return static_cast<std::int32_t>(360u - static_cast<std::uint32_t>(angle));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Bytes in(data, size);
    int which = in.take<std::uint8_t>() % 7;
    std::uint8_t depthKind = in.take<std::uint8_t>();
    std::int32_t rawDepth = in.take<std::int32_t>();
    std::int32_t hostResult = in.take<std::int32_t>();
    std::int32_t g[5];
    for (std::int32_t &w : g)
        w = in.take<std::int32_t>();
    std::int32_t a1 = in.take<std::int32_t>(), a2 = in.take<std::int32_t>();
    std::int32_t count = in.take<std::int32_t>();
    uintptr_t points = static_cast<uintptr_t>(in.take<std::uint64_t>());
    const PenParam pen = {in.take<std::int16_t>(), in.take<std::int16_t>(), in.take<std::int32_t>()};
    const BrushParam brush = {in.take<std::int32_t>(), in.take<std::int32_t>(), in.take<std::int32_t>()};

    // 8, 16, any depth, or a host that stores none (the wrapper then uses 0).
    std::vector<std::int32_t> depths;
    switch (depthKind % 4) {
    case 0: depths = {8}; break;
    case 1: depths = {16}; break;
    case 2: depths = {rawDepth}; break;
    default: break;
    }
    std::int32_t depth = depths.empty() ? 0 : depths[0];

    macrohost::RecordingHost host;
    host.setResult(hostResult);
    host.setDepths(depths);
    const macrohost::PluginApi &lib = fuzz::lib();
    HostTable t = host.table();
    const char *name = "";
    int slot = -1;
    bool takesBrush = true;
    std::vector<std::int64_t> want;
    std::int32_t result = 0;
    switch (which) {
    case 0:
        name = "DrawLinex", slot = macrohost::kDrawLine, takesBrush = false;
        want = {g[0], g[1], g[2], g[3]};
        result = lib.DrawLinex(t, g[0], g[1], g[2], g[3], pen);
        break;
    case 1:
        name = "DrawRectx", slot = macrohost::kDrawRect;
        want = {g[0], g[1], g[2], g[3]};
        result = lib.DrawRectx(t, g[0], g[1], g[2], g[3], pen, brush);
        break;
    case 2:
        name = "DrawRndRectx", slot = macrohost::kDrawRndRect;
        want = {g[0], g[1], g[2], g[3], g[4]};
        result = lib.DrawRndRectx(t, g[0], g[1], g[2], g[3], g[4], pen, brush);
        break;
    case 3:
        name = "DrawPolygx", slot = macrohost::kDrawPolyg;
        want = {static_cast<std::int64_t>(points), count > 0 ? count : 1};
        result = lib.DrawPolygx(t, points, count, pen, brush);
        break;
    case 4:
        name = "DrawEclipsx", slot = macrohost::kDrawEclips;
        want = {g[0], g[1], g[2], g[3]};
        result = lib.DrawEclipsx(t, g[0], g[1], g[2], g[3], pen, brush);
        break;
    case 5:
        name = "DrawArcx", slot = macrohost::kDrawArc, takesBrush = false;
        want = {g[0], g[1], g[2], g[3], mirrored(a2), mirrored(a1)};
        result = lib.DrawArcx(t, g[0], g[1], g[2], g[3], a1, a2, pen);
        break;
    default:
        name = "DrawPiex", slot = macrohost::kDrawPie;
        want = {g[0], g[1], g[2], g[3], mirrored(a2), mirrored(a1)};
        result = lib.DrawPiex(t, g[0], g[1], g[2], g[3], a1, a2, pen, brush);
        break;
    }

    std::string all;
    for (const macrohost::HostCall &c : host.calls())
        all += "\n    " + macrohost::describe(c);
    std::string what = std::string(name) + " made:" + all;
    FUZZ_CHECK(host.calls().size() == 2, what);
    FUZZ_CHECK(host.calls()[0].slot == macrohost::kGetColorDepth, what);
    const macrohost::HostCall &c = host.calls()[1];
    FUZZ_CHECK(c.slot == slot, what);
    FUZZ_CHECK(c.args == want, what);
    FUZZ_CHECK(result == hostResult, what + "\n  and returned " + std::to_string(result));

    // The pen and brush arrive as the checks make them for this depth.
    PenParam p = pen;
    lib.CheckPenParam(depth, &p);
    FUZZ_CHECK(c.pen && std::memcmp(&*c.pen, &p, sizeof p) == 0, what + "\n  want " + macrohost::describe(p));
    FUZZ_CHECK(c.brush.has_value() == takesBrush, what);
    if (takesBrush) {
        BrushParam b = brush;
        lib.CheckBrushParam(depth, &b);
        FUZZ_CHECK(std::memcmp(&*c.brush, &b, sizeof b) == 0, what + "\n  want " + macrohost::describe(b));
    }
    return 0;
}
