/* A support library with one fault in each function, linked like a plug-in:
 * `macrohost check` must name every one of them. */
#include "macrolib.h"

#include <string.h>

static char line[4096];
static int32_t cachedDepth = -1;

int32_t macro_main(MacroHead head, uintptr_t word1, uintptr_t word2, uintptr_t word3)
{
    (void)head;
    (void)word1;
    (void)word2;
    (void)word3;
    return 0;
}

/* Keeps the trailing spaces. */
char *trim1(const char *name)
{
    while (*name == ' ')
        ++name;
    strncpy(line, name, sizeof line - 1);
    return line;
}

/* Sends the device code as a signed byte. */
int32_t xReadLocal(HostTable host, const char *name, int32_t p1, int32_t p2, int32_t p3, int32_t p4)
{
    if (strcmp(trim1(name), "LW") != 0)
        return 0;
    return host.ReadLocal((int8_t)255, 2, p1, p2, p3, p4);
}

/* Knows row 7 by the reading spelling. */
int32_t xWriteLocal(HostTable host, const char *name, int32_t p1, int32_t p2, int32_t p3, int32_t p4)
{
    if (strcmp(trim1(name), "LW.B") != 0)
        return 0;
    return host.WriteLocal(249, 0, p1, p2, p3, p4);
}

/* One level too dark. */
int32_t RGBGray(int32_t r, int32_t g, int32_t b)
{
    int32_t v = (r + g + b) / 3;
    v = v > 0 ? v - 1 : 0;
    return v << 16 | v << 8 | v;
}

/* Lets a width of 0 through. */
void CheckPenParam(int32_t depth, PenParam *pen)
{
    (void)depth;
    if (pen->style > 5)
        pen->style = 5;
    if (pen->style < 0)
        pen->style = 0;
    if (pen->width > 8)
        pen->width = 8;
    if (pen->width < 0)
        pen->width = 1;
}

/* Caps the upper range at 277. */
void CheckBrushParam(int32_t depth, BrushParam *brush)
{
    (void)depth;
    if (brush->pattern & 256) {
        if (brush->pattern > 277)
            brush->pattern = 277;
    } else if (brush->pattern > 27) {
        brush->pattern = 27;
    }
}

/* Never asks for the depth. */
int32_t DrawLinex(HostTable host, int32_t g1, int32_t g2, int32_t g3, int32_t g4, PenParam pen)
{
    return host.DrawLine(g1, g2, g3, g4, pen);
}

/* Converts the pen but not the brush. */
int32_t DrawRectx(HostTable host, int32_t g1, int32_t g2, int32_t g3, int32_t g4, PenParam pen, BrushParam brush)
{
    int32_t depth = 0;
    host.GetColorDepth(&depth);
    CheckPenParam(depth, &pen);
    return host.DrawRect(g1, g2, g3, g4, pen, brush);
}

/* Drops the corner radius. */
int32_t DrawRndRectx(HostTable host, int32_t g1, int32_t g2, int32_t g3, int32_t g4, int32_t g5, PenParam pen,
                     BrushParam brush)
{
    int32_t depth = 0;
    (void)g5;
    host.GetColorDepth(&depth);
    return host.DrawRndRect(g1, g2, g3, g4, 0, pen, brush);
}

/* Passes a count below 1 on. */
int32_t DrawPolygx(HostTable host, uintptr_t points, int32_t count, PenParam pen, BrushParam brush)
{
    int32_t depth = 0;
    host.GetColorDepth(&depth);
    return host.DrawPolyg(points, count, pen, brush);
}

/* Returns 0 whatever the host returned. */
int32_t DrawEclipsx(HostTable host, int32_t g1, int32_t g2, int32_t g3, int32_t g4, PenParam pen, BrushParam brush)
{
    int32_t depth = 0;
    host.GetColorDepth(&depth);
    host.DrawEclips(g1, g2, g3, g4, pen, brush);
    return 0;
}

/* Mirrors the angles but does not exchange them. */
int32_t DrawArcx(HostTable host, int32_t g1, int32_t g2, int32_t g3, int32_t g4, int32_t a1, int32_t a2, PenParam pen)
{
    int32_t depth = 0;
    host.GetColorDepth(&depth);
    return host.DrawArc(g1, g2, g3, g4, (int32_t)(360u - (uint32_t)a1), (int32_t)(360u - (uint32_t)a2), pen);
}

/* Asks for the depth once and keeps it. */
int32_t DrawPiex(HostTable host, int32_t g1, int32_t g2, int32_t g3, int32_t g4, int32_t a1, int32_t a2, PenParam pen,
                 BrushParam brush)
{
    if (cachedDepth < 0)
        host.GetColorDepth(&cachedDepth);
    return host.DrawPie(g1, g2, g3, g4, (int32_t)(360u - (uint32_t)a2), (int32_t)(360u - (uint32_t)a1), pen, brush);
}
