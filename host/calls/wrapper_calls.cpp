/*
 * Gives the drawing wrappers one call signature: each row of a static table pairs a name and a
 * host slot with a captureless lambda that unpacks a Shape into the wrapper's own arguments. A
 * caller walks the table or looks a row up by name, then goes through its call pointer with a
 * PluginApi.
 */
#include "wrapper_calls.h"

namespace macrohost {

const std::array<WrapperCall, 7> &wrapperCalls()
{
    using W = ShapeKind;
    // The kind must match what the lambda reads: Geo4 takes geo[0] to geo[3], Geo5 also geo[4],
    // Angles the first four with angle1 and angle2, Polygon only points and count. The rows with
    // takesBrush false drop the brush they are given.
    static const std::array<WrapperCall, 7> all = {{
        {"DrawLinex", kDrawLine, W::Geo4, false,
         [](const PluginApi &a, HostTable h, const Shape &s, PenParam p, BrushParam) {
             return a.DrawLinex(h, s.geo[0], s.geo[1], s.geo[2], s.geo[3], p);
         }},
        {"DrawRectx", kDrawRect, W::Geo4, true,
         [](const PluginApi &a, HostTable h, const Shape &s, PenParam p, BrushParam b) {
             return a.DrawRectx(h, s.geo[0], s.geo[1], s.geo[2], s.geo[3], p, b);
         }},
        {"DrawRndRectx", kDrawRndRect, W::Geo5, true,
         [](const PluginApi &a, HostTable h, const Shape &s, PenParam p, BrushParam b) {
             return a.DrawRndRectx(h, s.geo[0], s.geo[1], s.geo[2], s.geo[3], s.geo[4], p, b);
         }},
        {"DrawPolygx", kDrawPolyg, W::Polygon, true,
         [](const PluginApi &a, HostTable h, const Shape &s, PenParam p, BrushParam b) {
             return a.DrawPolygx(h, s.points, s.count, p, b);
         }},
        {"DrawEclipsx", kDrawEclips, W::Geo4, true,
         [](const PluginApi &a, HostTable h, const Shape &s, PenParam p, BrushParam b) {
             return a.DrawEclipsx(h, s.geo[0], s.geo[1], s.geo[2], s.geo[3], p, b);
         }},
        {"DrawArcx", kDrawArc, W::Angles, false,
         [](const PluginApi &a, HostTable h, const Shape &s, PenParam p, BrushParam) {
             return a.DrawArcx(h, s.geo[0], s.geo[1], s.geo[2], s.geo[3], s.angle1, s.angle2, p);
         }},
        {"DrawPiex", kDrawPie, W::Angles, true,
         [](const PluginApi &a, HostTable h, const Shape &s, PenParam p, BrushParam b) {
             return a.DrawPiex(h, s.geo[0], s.geo[1], s.geo[2], s.geo[3], s.angle1, s.angle2, p, b);
         }},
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
