// The seven drawing wrappers as one table of calls that take their shape
// words from one record, so that checks, tests, fuzz targets and benchmarks
// call every wrapper through the same line.
#ifndef MACROHOST_WRAPPER_CALLS_H
#define MACROHOST_WRAPPER_CALLS_H

#include "host_slots.h"
#include "plugin.h"

#include <array>
#include <cstdint>
#include <string>

namespace macrohost {

// Every shape word any wrapper takes; each wrapper reads its own.
struct Shape {
    std::int32_t geo[5];
    std::int32_t angle1, angle2;
    std::uintptr_t points;
    std::int32_t count;
};

struct WrapperCall {
    enum Kind {
        Geo4,    // geo1 to geo4
        Geo5,    // geo1 to geo5
        Polygon, // points, count
        Angles,  // geo1 to geo4, angle1, angle2
    };
    const char *name;
    int slot; // the host slot it draws with
    Kind kind;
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
