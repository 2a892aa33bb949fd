/*
 * Supplies a host table whose routines do almost nothing, and plain versions of the library's
 * functions that call through it. A drawing call asks the table for the colour depth, which comes
 * from the shared hostDepth, runs the checks on its own copies of the pen and brush, and hands
 * them to the matching host routine. A lookup trims the name into one static buffer, compares it
 * and calls the host with a code. contractTrim and both lookups share that buffer, so a trimmed
 * name lasts only until the next of these calls, and they must not run at the same time.
 */
#include "baselines.h"

namespace bench {

namespace {

// The xor makes the result depend on all six arguments: 255, 2, 1, 2, 3, 4 gives 249.
std::int32_t hostLocal(std::int32_t code, std::int32_t kind, std::int32_t p1, std::int32_t p2, std::int32_t p3,
                       std::int32_t p4)
{
    return code ^ kind ^ p1 ^ p2 ^ p3 ^ p4;
}

// The pen's colour goes into the result, so the result reflects what the wrapper's check left in
// the record.
std::int32_t hostDrawLine(std::int32_t g1, std::int32_t, std::int32_t, std::int32_t, PenParam pen)
{
    return g1 ^ pen.color;
}

std::int32_t hostDrawRect(std::int32_t g1, std::int32_t, std::int32_t, std::int32_t, PenParam pen, BrushParam brush)
{
    return g1 ^ pen.color ^ brush.foreColor;
}

std::int32_t hostDrawRndRect(std::int32_t g1, std::int32_t, std::int32_t, std::int32_t, std::int32_t, PenParam pen,
                             BrushParam brush)
{
    return g1 ^ pen.color ^ brush.foreColor;
}

// The points are not read here, so their address need not be a real one.
std::int32_t hostDrawPolyg(std::uintptr_t, std::int32_t count, PenParam pen, BrushParam brush)
{
    return count ^ pen.color ^ brush.foreColor;
}

std::int32_t hostDrawArc(std::int32_t g1, std::int32_t, std::int32_t, std::int32_t, std::int32_t a1, std::int32_t,
                         PenParam pen)
{
    return g1 ^ a1 ^ pen.color;
}

std::int32_t hostDrawPie(std::int32_t g1, std::int32_t, std::int32_t, std::int32_t, std::int32_t a1, std::int32_t,
                         PenParam pen, BrushParam brush)
{
    return g1 ^ a1 ^ pen.color ^ brush.foreColor;
}

std::int32_t hostGetColorDepth(std::int32_t *depth)
{
    *depth = hostDepth;
    return 0;
}

char line[4096];

// Returns the length copied; out must hold 4096 bytes. Only spaces are trimmed, not tabs: a name
// of two spaces, LW and one space gives "LW" and 2, and a name of spaces alone gives an empty
// string and 0.
std::size_t trimmedInto(char *out, const char *name)
{
    while (*name == ' ')
        name++;
    std::size_t length = std::strlen(name);
    // The length is tested first, so that an empty rest does not read the byte before name.
    while (length > 0 && name[length - 1] == ' ')
        length--;
    // Tested after the trim, so 4095 characters with spaces around them still fit beside the
    // terminator. A longer rest becomes an empty string, not a cut one.
    if (length > 4095)
        length = 0;
    std::memcpy(out, name, length);
    out[length] = '\0';
    return length;
}

} // namespace

// Stands outside the unnamed namespace because hostDepthFor in bench/cases.cpp sets it.
std::int32_t hostDepth = 16;

HostTable leastHost()
{
    HostTable host{};
    host.ReadLocal = hostLocal;
    host.WriteLocal = hostLocal;
    host.DrawLine = hostDrawLine;
    host.DrawRect = hostDrawRect;
    host.DrawRndRect = hostDrawRndRect;
    host.DrawPolyg = hostDrawPolyg;
    // An ellipse takes the same arguments as a rectangle, so one routine serves both entries.
    host.DrawEclips = hostDrawRect;
    host.DrawArc = hostDrawArc;
    host.DrawPie = hostDrawPie;
    host.GetColorDepth = hostGetColorDepth;
    return host;
}

char *contractTrim(const char *name)
{
    trimmedInto(line, name);
    return line;
}

std::int32_t contractReadLocal(HostTable host, const char *name, std::int32_t p1, std::int32_t p2, std::int32_t p3,
                               std::int32_t p4)
{
    trimmedInto(line, name);
    // The comparison counts as 1 or 0, so "LW" is sent as code 255 and any other name, even an
    // empty one, as 254. An unknown name therefore still costs a host call.
    std::int32_t first = std::strcmp(line, "LW") == 0;
    return host.ReadLocal(254 + first, 2, p1, p2, p3, p4);
}

std::int32_t contractWriteLocal(HostTable host, const char *name, std::int32_t p1, std::int32_t p2, std::int32_t p3,
                                std::int32_t p4)
{
    trimmedInto(line, name);
    std::int32_t first = std::strcmp(line, "LW") == 0;
    return host.WriteLocal(254 + first, 2, p1, p2, p3, p4);
}

std::int32_t contractDrawLinex(HostTable h, std::int32_t g1, std::int32_t g2, std::int32_t g3, std::int32_t g4,
                               PenParam pen)
{
    std::int32_t depth = 0;
    h.GetColorDepth(&depth);
    // The pen came by value, so whatever the check changes reaches the host but not the caller's
    // record.
    macrohost::rules::plainCheckPen(depth, &pen);
    return h.DrawLine(g1, g2, g3, g4, pen);
}

std::int32_t contractDrawRectx(HostTable h, std::int32_t g1, std::int32_t g2, std::int32_t g3, std::int32_t g4,
                               PenParam pen, BrushParam brush)
{
    std::int32_t depth = 0;
    h.GetColorDepth(&depth);
    macrohost::rules::plainCheckPen(depth, &pen);
    macrohost::rules::plainCheckBrush(depth, &brush);
    return h.DrawRect(g1, g2, g3, g4, pen, brush);
}

std::int32_t contractDrawRndRectx(HostTable h, std::int32_t g1, std::int32_t g2, std::int32_t g3, std::int32_t g4,
                                  std::int32_t g5, PenParam pen, BrushParam brush)
{
    std::int32_t depth = 0;
    h.GetColorDepth(&depth);
    macrohost::rules::plainCheckPen(depth, &pen);
    macrohost::rules::plainCheckBrush(depth, &brush);
    return h.DrawRndRect(g1, g2, g3, g4, g5, pen, brush);
}

std::int32_t contractDrawPolygx(HostTable h, std::uintptr_t points, std::int32_t count, PenParam pen,
                                BrushParam brush)
{
    std::int32_t depth = 0;
    h.GetColorDepth(&depth);
    macrohost::rules::plainCheckPen(depth, &pen);
    macrohost::rules::plainCheckBrush(depth, &brush);
    // The host gets a count of at least 1: 0 or -3 goes out as 1, while 6 stays 6.
    return h.DrawPolyg(points, count > 0 ? count : 1, pen, brush);
}

std::int32_t contractDrawEclipsx(HostTable h, std::int32_t g1, std::int32_t g2, std::int32_t g3, std::int32_t g4,
                                 PenParam pen, BrushParam brush)
{
    std::int32_t depth = 0;
    h.GetColorDepth(&depth);
    macrohost::rules::plainCheckPen(depth, &pen);
    macrohost::rules::plainCheckBrush(depth, &brush);
    return h.DrawEclips(g1, g2, g3, g4, pen, brush);
}

std::int32_t contractDrawArcx(HostTable h, std::int32_t g1, std::int32_t g2, std::int32_t g3, std::int32_t g4,
                              std::int32_t a1, std::int32_t a2, PenParam pen)
{
    std::int32_t depth = 0;
    h.GetColorDepth(&depth);
    macrohost::rules::plainCheckPen(depth, &pen);
    // The angles change places as well: for 30 and 90 the host gets plainMirror(90) first and
    // plainMirror(30) second. hostDrawArc uses only the first of them, so its result follows the
    // caller's a2.
    return h.DrawArc(g1, g2, g3, g4, macrohost::rules::plainMirror(a2), macrohost::rules::plainMirror(a1), pen);
}

std::int32_t contractDrawPiex(HostTable h, std::int32_t g1, std::int32_t g2, std::int32_t g3, std::int32_t g4,
                              std::int32_t a1, std::int32_t a2, PenParam pen, BrushParam brush)
{
    std::int32_t depth = 0;
    h.GetColorDepth(&depth);
    macrohost::rules::plainCheckPen(depth, &pen);
    macrohost::rules::plainCheckBrush(depth, &brush);
    return h.DrawPie(g1, g2, g3, g4, macrohost::rules::plainMirror(a2), macrohost::rules::plainMirror(a1), pen, brush);
}

std::int32_t contractRowshift(MacroHead, std::uintptr_t, std::uintptr_t, std::uintptr_t w3)
{
    unsigned char *t = reinterpret_cast<unsigned char *>(w3);
    // Source and target overlap by 190 bytes, which memcpy does not allow. Bytes 10 to 209 land on
    // 0 to 199, so w3 must have 210 readable bytes; the last ten keep their values.
    std::memmove(t, t + 10, 200);
    return 0;
}

std::int32_t contractMixsum(MacroHead head, std::uintptr_t, std::uintptr_t, std::uintptr_t w3)
{
    // Bytes, as neither address need be aligned.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(head.word[2]);
    unsigned char *q = reinterpret_cast<unsigned char *>(w3);
    // Each word is read low byte first, so the bytes 1, 0, 2, 0 give 5 * 1 + 2 = 7. The largest
    // sum, 6 * 65535 = 393210, fits in 32 bits. It is complete before the first store, so the
    // result may overlap the input.
    std::uint32_t sum = 5u * static_cast<std::uint32_t>(p[0] | p[1] << 8) + static_cast<std::uint32_t>(p[2] | p[3] << 8);
    q[0] = static_cast<unsigned char>(sum);
    q[1] = static_cast<unsigned char>(sum >> 8);
    q[2] = static_cast<unsigned char>(sum >> 16);
    q[3] = static_cast<unsigned char>(sum >> 24);
    return 0;
}

macrohost::PluginApi contractApi()
{
    macrohost::PluginApi a;
    // The table starts out with rowshift's macro; prepare replaces this entry for the mixsum
    // cases.
    a.macro_main = contractRowshift;
    a.trim1 = contractTrim;
    a.xReadLocal = contractReadLocal;
    a.xWriteLocal = contractWriteLocal;
    a.RGBGray = macrohost::rules::plainGrey;
    a.CheckPenParam = macrohost::rules::plainCheckPen;
    a.CheckBrushParam = macrohost::rules::plainCheckBrush;
    a.DrawLinex = contractDrawLinex;
    a.DrawRectx = contractDrawRectx;
    a.DrawRndRectx = contractDrawRndRectx;
    a.DrawPolygx = contractDrawPolygx;
    a.DrawEclipsx = contractDrawEclipsx;
    a.DrawArcx = contractDrawArcx;
    a.DrawPiex = contractDrawPiex;
    return a;
}

} // namespace bench
