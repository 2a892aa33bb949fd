// The seven drawing wrappers as one table of calls that take their shape
// words from one record, so that checks, tests, fuzz targets and benchmarks
// call every wrapper through the same line.
#ifndef MACROHOST_WRAPPER_CALLS_H
#define MACROHOST_WRAPPER_CALLS_H

#include "host_slots.h"
#include "plugin.h"
#include "shape.h"

#include <array>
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

// DrawLinex, DrawRectx, DrawRndRectx, DrawPolygx, DrawEclipsx, DrawArcx, DrawPiex.
const std::array<WrapperCall, 7> &wrapperCalls();
// The wrapper of that name, or null.
const WrapperCall *findWrapper(const std::string &name);

} // namespace macrohost

#endif
