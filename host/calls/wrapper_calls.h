// The drawing wrappers as one table of calls that take their shape
// words from one record, so that checks, tests, fuzz targets and benchmarks
// call every wrapper through the same line.
#ifndef MACROHOST_WRAPPER_CALLS_H
#define MACROHOST_WRAPPER_CALLS_H

#include "host_slots.h"
#include "plugin.h"
#include "shape.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace macrohost {

struct WrapperCall {
    const char *name;
    int slot; // the host slot it draws with
    ShapeKind kind;
    bool takesBrush;
    std::int32_t (*call)(const PluginApi &api, HostTable host, const Shape &shape, PenParam pen,
                         BrushParam brush);
};

// The drawing wrappers in the documented order: name, the host slot it
// draws with, the shape words it reads, and whether it takes a brush.  The
// table, its size and every caller of the wrappers come from this list.
#define MACROHOST_WRAPPERS(X)                 \
    X(DrawLinex, kDrawLine, Geo4, false)      \
    X(DrawRectx, kDrawRect, Geo4, true)       \
    X(DrawRndRectx, kDrawRndRect, Geo5, true) \
    X(DrawPolygx, kDrawPolyg, Polygon, true)  \
    X(DrawEclipsx, kDrawEclips, Geo4, true)   \
    X(DrawArcx, kDrawArc, Angles, false)      \
    X(DrawPiex, kDrawPie, Angles, true)
#define MACROHOST_COUNT_WRAPPER(name, slot, kind, brush) +1
constexpr std::size_t kWrapperCount = 0 MACROHOST_WRAPPERS(MACROHOST_COUNT_WRAPPER);
#undef MACROHOST_COUNT_WRAPPER

const std::array<WrapperCall, kWrapperCount> &wrapperCalls();
// The wrapper of that name, or null.
const WrapperCall *findWrapper(const std::string &name);

} // namespace macrohost

#endif
