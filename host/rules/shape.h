// The words a drawing wrapper takes besides its pen and brush, and the four
// forms in which the wrappers read them: shared by the rules and by the
// table that calls the wrappers (calls/wrapper_calls.h).
#ifndef MACROHOST_SHAPE_H
#define MACROHOST_SHAPE_H

#include <cstdint>

namespace macrohost {

// Every shape word any wrapper takes; each wrapper reads its own.
struct Shape {
    std::int32_t geo[5];
    std::int32_t angle1, angle2;
    std::uintptr_t points;
    std::int32_t count;
};

// Which of them a wrapper reads.
enum class ShapeKind {
    Geo4,    // geo1 to geo4
    Geo5,    // geo1 to geo5
    Polygon, // points, count
    Angles,  // geo1 to geo4, angle1, angle2
};

} // namespace macrohost

#endif
