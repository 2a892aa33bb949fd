/*
 * Draws shapes through the host's function table, fitting pen and brush to the display first.
 * Every exported wrapper asks the host for its colour depth, lets CheckPenParam, and
 * CheckBrushParam where there is a brush, adjust its own by-value copies, then makes one host draw
 * call and returns that call's result. The order matters, since the checks need the depth and the
 * host must get the adjusted copies. Nothing is kept between calls.
 */
#include "macrolib.h"

namespace {

// Preset so that a host that stores no depth gets its colours unchanged
// instead of an indeterminate value; the styles are clamped all the same.
int32_t colourDepth(const HostTable &host)
{
    int32_t depth = 0;
    host.GetColorDepth(&depth);
    return depth;
}

// 360 - angle in 32-bit two's complement: wraps, never traps.
int32_t mirrored(int32_t angle)
{
    // Not reduced to a full turn: 90 gives 270, 0 gives 360 rather than 0, and 400 gives -40.
    return static_cast<int32_t>(360u - static_cast<uint32_t>(angle));
}

} // namespace

extern "C" int32_t DrawLinex(HostTable host, int32_t geo1, int32_t geo2,
                             int32_t geo3, int32_t geo4, PenParam pen)
{
    CheckPenParam(colourDepth(host), &pen);
    return host.DrawLine(geo1, geo2, geo3, geo4, pen);
}

extern "C" int32_t DrawRectx(HostTable host, int32_t geo1, int32_t geo2,
                             int32_t geo3, int32_t geo4, PenParam pen,
                             BrushParam brush)
{
    // Read once, so that pen and brush are fitted to the same depth.
    int32_t depth = colourDepth(host);
    CheckPenParam(depth, &pen);
    CheckBrushParam(depth, &brush);
    return host.DrawRect(geo1, geo2, geo3, geo4, pen, brush);
}

extern "C" int32_t DrawRndRectx(HostTable host, int32_t geo1, int32_t geo2,
                                int32_t geo3, int32_t geo4, int32_t geo5,
                                PenParam pen, BrushParam brush)
{
    int32_t depth = colourDepth(host);
    CheckPenParam(depth, &pen);
    CheckBrushParam(depth, &brush);
    return host.DrawRndRect(geo1, geo2, geo3, geo4, geo5, pen, brush);
}

extern "C" int32_t DrawPolygx(HostTable host, uintptr_t points, int32_t count,
                              PenParam pen, BrushParam brush)
{
    int32_t depth = colourDepth(host);
    CheckPenParam(depth, &pen);
    CheckBrushParam(depth, &brush);
    // The host gets a count of at least 1: 0 and -3 both become 1, while 3 stays 3. The points
    // address is passed on without being read here.
    if (count <= 0)
        count = 1;
    return host.DrawPolyg(points, count, pen, brush);
}

extern "C" int32_t DrawEclipsx(HostTable host, int32_t geo1, int32_t geo2,
                               int32_t geo3, int32_t geo4, PenParam pen,
                               BrushParam brush)
{
    int32_t depth = colourDepth(host);
    CheckPenParam(depth, &pen);
    CheckBrushParam(depth, &brush);
    return host.DrawEclips(geo1, geo2, geo3, geo4, pen, brush);
}

extern "C" int32_t DrawArcx(HostTable host, int32_t geo1, int32_t geo2,
                            int32_t geo3, int32_t geo4, int32_t angle1,
                            int32_t angle2, PenParam pen)
{
    CheckPenParam(colourDepth(host), &pen);
    // Mirroring reverses the order of the two angles, so they change places: 30 and 120 go out as
    // 240 and 330, start still below end.
    return host.DrawArc(geo1, geo2, geo3, geo4, mirrored(angle2),
                        mirrored(angle1), pen);
}

extern "C" int32_t DrawPiex(HostTable host, int32_t geo1, int32_t geo2,
                            int32_t geo3, int32_t geo4, int32_t angle1,
                            int32_t angle2, PenParam pen, BrushParam brush)
{
    int32_t depth = colourDepth(host);
    CheckPenParam(depth, &pen);
    CheckBrushParam(depth, &brush);
    return host.DrawPie(geo1, geo2, geo3, geo4, mirrored(angle2),
                        mirrored(angle1), pen, brush);
}
