#include "wrapper_calls.h"

namespace macrohost {

namespace {

// A call of the wrapper `fn` with the words of its shape kind, and its
// brush where it takes one.  Always inline: the benchmarks count the
// instructions of a call through this table, which should be the
// wrapper's own and the one call's.
template <ShapeKind Kind, bool Brush, typename Fn>
__attribute__((always_inline)) inline std::int32_t callWith(Fn fn, const HostTable &h, const Shape &s,
                                                            const PenParam &p, const BrushParam &b)
{
    if constexpr (Kind == ShapeKind::Polygon) {
        return fn(h, s.points, s.count, p, b);
    } else if constexpr (Kind == ShapeKind::Geo5) {
        return fn(h, s.geo[0], s.geo[1], s.geo[2], s.geo[3], s.geo[4], p, b);
    } else if constexpr (Kind == ShapeKind::Angles && Brush) {
        return fn(h, s.geo[0], s.geo[1], s.geo[2], s.geo[3], s.angle1, s.angle2, p, b);
    } else if constexpr (Kind == ShapeKind::Angles) {
        return fn(h, s.geo[0], s.geo[1], s.geo[2], s.geo[3], s.angle1, s.angle2, p);
    } else if constexpr (Brush) {
        return fn(h, s.geo[0], s.geo[1], s.geo[2], s.geo[3], p, b);
    } else {
        (void)b;
        return fn(h, s.geo[0], s.geo[1], s.geo[2], s.geo[3], p);
    }
}

} // namespace

const std::array<WrapperCall, kWrapperCount> &wrapperCalls()
{
    static const std::array<WrapperCall, kWrapperCount> all = {{
#define MACROHOST_WRAPPER_ROW(name, routine, kind, paint)                                          \
    {#name, k##routine, ShapeKind::kind, MACROHOST_TAKES_BRUSH(paint),                             \
     [](const PluginApi &a, HostTable h, const Shape &s, PenParam p, BrushParam b) {               \
         return callWith<ShapeKind::kind, MACROHOST_TAKES_BRUSH(paint)>(a.name, h, s, p, b);       \
     }},
        MACROHOST_WRAPPERS(MACROHOST_WRAPPER_ROW)
#undef MACROHOST_WRAPPER_ROW
    }};
    return all;
}

// The match is exact, and the pointer stays valid because the table is static.
const WrapperCall *findWrapper(const std::string &name)
{
    for (const WrapperCall &w : wrapperCalls())
        if (name == w.name)
            return &w;
    return nullptr;
}

} // namespace macrohost
