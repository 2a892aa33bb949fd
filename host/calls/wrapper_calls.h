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

// The drawing wrappers in the documented order, from the header's list:
// name, the host routine it draws with, the shape words it reads, and
// Pen or PenBrush.  The table, its size and every caller of the wrappers
// come from this list.
#define MACROHOST_WRAPPERS(X) MACROLIB_DRAWING_WRAPPERS(X)
#define MACROHOST_TAKES_BRUSH_Pen false
#define MACROHOST_TAKES_BRUSH_PenBrush true
#define MACROHOST_TAKES_BRUSH(paint) MACROHOST_TAKES_BRUSH_##paint
#define MACROHOST_COUNT_WRAPPER(name, routine, kind, paint) +1
constexpr std::size_t kWrapperCount = 0 MACROHOST_WRAPPERS(MACROHOST_COUNT_WRAPPER);
static_assert(kWrapperCount == MACROLIB_DRAWING_WRAPPER_COUNT, "the header's list and its count differ");
#undef MACROHOST_COUNT_WRAPPER

const std::array<WrapperCall, kWrapperCount> &wrapperCalls();
// The wrapper of that name, or null.
const WrapperCall *findWrapper(const std::string &name);

} // namespace macrohost

#endif
