// The conformance part of `macrohost check`: every support function of a
// plug-in held against its rules, each function in a child process of its
// own, through a recording host table.  Where the rules leave a result open,
// every result they allow passes.
#include "call_table.h"
#include "elf_info.h"
#include "isolate.h"
#include "plugin.h"
#include "recording_host.h"
#include "rules.h"
#include "validator.h"

#include <elf.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace macrohost {

namespace {

using namespace rules;

// Failures beyond the fourth are only counted. The parent closes such a list with the number left
// out: 10 failures give four lines and "... and 6 more".
constexpr std::size_t kShownFailures = 4;

// The cases of one function: how many passed, and the first failures.
struct Tally {
    int passed = 0, failed = 0;
    std::vector<std::string> failures;

    // Takes the message as a callable, so that its text is built only for a failure that will be
    // kept; the grey sweep alone runs thousands of cases. The callable is used before check
    // returns and is not stored, which is why the callers' lambdas may capture their locals by
    // reference.
    void check(bool good, const std::function<std::string()> &what)
    {
        if (good) {
            ++passed;
            return;
        }
        ++failed;
        if (failures.size() < kShownFailures)
            failures.push_back(what());
    }
};

std::string q(const std::string &s)
{
    return quoted(s.c_str());
}

// A long text shown by its length and ends.
std::string shown(const std::string &s)
{
    // Up to 40 bytes are shown whole. Of 4095 x's the message shows the first 12, the last 12 and
    // "(4095 bytes)".
    if (s.size() <= 40)
        return q(s);
    return q(s.substr(0, 12)) + "..." + q(s.substr(s.size() - 12)) + " (" + std::to_string(s.size()) + " bytes)";
}

std::string trimmed(const std::string &s)
{
    // Only the space counts as blank. An empty or all-space text has no first non-space and gives
    // "". For "  AB  CD  " the first is at 2 and the last at 7, so 7 - 2 + 1 = 6 bytes are kept,
    // the inner spaces among them.
    std::string::size_type a = s.find_first_not_of(' ');
    if (a == std::string::npos)
        return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

std::string calls(const RecordingHost &host)
{
    std::string all;
    for (const HostCall &c : host.calls())
        all += (all.empty() ? "" : "; ") + describe(c);
    return all.empty() ? "no host call" : all;
}

// ---- trim1 ---------------------------------------------------------------

void checkTrim(const PluginApi &api, Tally &t)
{
    auto run = [&](const std::string &in, const std::string &want) {
        // The function gets the copy, which is then compared with the original, so that trimming
        // the caller's text in place fails even when the result is right.
        std::string copy = in;
        const char *got = api.trim1(copy.c_str());
        t.check(got != nullptr && got == want && copy == in, [&] {
            return "trim1(" + shown(in) + ") gave " + (got ? shown(got) : "NULL") + ", want " + shown(want) +
                   (copy == in ? "" : "; it changed its input");
        });
    };
    for (const TrimCase &c : kTrimCases)
        run(c.in, c.want);
    const std::string x4095(4095, 'x');
    // 4095 bytes is the longest text that must come back whole. The 10000 spaces of the next case
    // must not count towards that limit, so they have to be skipped before the text is measured or
    // copied.
    run(x4095, x4095);
    run(std::string(10000, ' ') + x4095, x4095);
    run(std::string(4090, 'x') + "     ", std::string(4090, 'x'));

    // Longer than the buffer: the copy may stop at 4095 bytes, or the result
    // may be empty.
    for (const std::string &in : {std::string(4096, 'x'), "LW" + std::string(4093, ' ') + "X",
                                  "  " + std::string(6000, 'y') + "  "}) {
        std::string rest = in.substr(in.find_first_not_of(' '));
        // The longest copy allowed: leading spaces go first, then the text is cut at 4095 bytes,
        // then the spaces the cut leaves at its end go. "LW", 4093 spaces and "X" make 4096 bytes,
        // so the cut drops the X and the trim leaves "LW". Each input holds a non-space, so the
        // search for its start succeeds.
        std::string cut = trimmed(rest.substr(0, 4095));
        const char *got = api.trim1(in.c_str());
        t.check(got != nullptr && (*got == '\0' || got == cut), [&] {
            return "trim1(" + shown(in) + ") gave " + (got ? shown(got) : "NULL") + ", want \"\" or " + shown(cut);
        });
    }

    const char *first = api.trim1("  one  ");
    const char *second = api.trim1("two");
    // Only the first pointer is compared, not its text, since the second call is expected to have
    // overwritten it.
    t.check(first == second && std::strcmp(second, "two") == 0, [&] {
        return std::string("trim1 must return its one buffer every time, showing the newest result");
    });
    // A name inside the buffer itself.
    const char *line = api.trim1("  AB  CD  ");
    // The argument is now the memory the result goes to. The text is already trimmed, so both
    // pointer and text must come back unchanged; the next case needs the buffer still to hold "AB
    // CD".
    const char *again = api.trim1(line);
    t.check(again == line && std::strcmp(again, "AB  CD") == 0,
            [&] { return "trim1(its own result \"AB  CD\") gave " + q(again) + ", want \"AB  CD\""; });
    const char *inner = api.trim1(line + 2);
    t.check(std::strcmp(inner, "CD") == 0,
            [&] { return "trim1(a pointer 2 bytes into its buffer, \"  CD\") gave " + q(inner) + ", want \"CD\""; });
}

// ---- xReadLocal, xWriteLocal ------------------------------------------------

void checkDevice(const PluginApi &api, Tally &t, bool write)
{
    XLocalFn fn = write ? api.xWriteLocal : api.xReadLocal;
    const char *fname = write ? "xWriteLocal" : "xReadLocal";
    int slot = write ? kWriteLocal : kReadLocal;
    RecordingHost host;
    int row = 0;
    for (const DeviceRow &r : kDeviceRows) {
        ++row;
        // The spaces around the name make the function trim it before the lookup.
        std::string name = std::string("  ") + (write ? r.writeName : r.readName) + " ";
        host.clear();
        // Each row has its own result, 1003 for the third, so that a constant or one left from the
        // row before does not pass.
        host.setResult(slot, 1000 + row);
        // Four different values, the two extremes among them, show arguments that were swapped,
        // narrowed or dropped on their way to the host. They must follow the row's code and kind
        // unchanged.
        std::int32_t got = fn(host.table(), name.c_str(), 11, -22, kMin32, kMax32);
        bool good = got == 1000 + row && host.calls().size() == 1 && host.calls()[0].slot == slot &&
                    host.calls()[0].args == std::vector<std::int64_t>{r.code, r.kind, 11, -22, kMin32, kMax32};
        t.check(good, [&] {
            return std::string(fname) + "(" + q(name) + ", 11, -22, " + std::to_string(kMin32) + ", " +
                   std::to_string(kMax32) + ") made " + calls(host) + " and gave " + std::to_string(got) +
                   ", want one " + slotName(slot) + "(" + std::to_string(r.code) + ", " + std::to_string(r.kind) +
                   ", ...) and its result " + std::to_string(1000 + row);
        });
    }
    std::vector<std::string> unknown(std::begin(kUnknownNames), std::end(kUnknownNames));
    unknown.push_back(write ? "LW.B" : "LW.b");
    // The name is 4096 bytes long. Cut at 4095 bytes and trimmed it would become "LW", which is a
    // known name, and the host would be called.
    unknown.push_back("LW" + std::string(4093, ' ') + "X"); // a name only a cut copy would find
    unknown.push_back("LW" + std::string(5000, 'x'));
    host.setResult(99);
    for (const std::string &name : unknown) {
        host.clear();
        std::int32_t got = fn(host.table(), name.c_str(), 1, 2, 3, 4);
        t.check(got == 0 && host.calls().empty(), [&] {
            return std::string(fname) + "(" + shown(name) + ") gave " + std::to_string(got) + " and made " +
                   calls(host) + ", want 0 and no host call";
        });
    }
    // A known name must hand on whatever the host returns, negative values and 0 included, though
    // 0 is also the answer for an unknown name. Only the result is judged here; the call itself
    // was checked row by row above.
    for (std::int32_t result : {-1, 0, kMin32}) {
        host.clear();
        host.setResult(result);
        std::int32_t got = fn(host.table(), "LW", 0, 0, 0, 0);
        t.check(got == result, [&] {
            return std::string(fname) + "(\"LW\") gave " + std::to_string(got) + " where the host returned " +
                   std::to_string(result);
        });
    }
}

// ---- RGBGray, CheckPenParam, CheckBrushParam ---------------------------------

std::int32_t greyWord(std::uint64_t sum)
{
    // The grey is one byte, repeated in all three colour bytes: 0x93 gives 0x00939393.
    std::int32_t v = static_cast<std::int32_t>(greyReference(sum) & 0xFF);
    return v << 16 | v << 8 | v;
}

void checkGrey(const PluginApi &api, Tally &t)
{
    auto one = [&](std::int32_t r, std::int32_t g, std::int32_t b, std::int32_t want) {
        std::int32_t got = api.RGBGray(r, g, b);
        t.check(got == want, [&] {
            return "RGBGray(" + std::to_string(r) + ", " + std::to_string(g) + ", " + std::to_string(b) + ") gave " +
                   hexWord(got) + ", want " + hexWord(want);
        });
    };
    for (const GreyCase &c : kGreyCases)
        one(c.r, c.g, c.b, static_cast<std::int32_t>(c.want));
    // A spread over the sums where the result is defined (below 2^31).
    for (std::int32_t r = -46340; r <= 46340; r += 331)
        for (std::int32_t g = 0; g <= 46340; g += 3079) {
            // What 2^31 - 1 leaves for the square of b, worked out in 64 bits because the sum of
            // two squares may pass 32. At r = 46340, g = 0 it is 2147483647 - 2147395600 = 88047,
            // so even b = 255 with 65025 fits. At g = 3079 it is negative, and as g only grows,
            // the rest of the row can be left out.
            std::int64_t rest = (std::int64_t{1} << 31) - 1 - std::int64_t{r} * r - std::int64_t{g} * g;
            if (rest < 0)
                break;
            for (std::int32_t b : {0, 1, 255}) {
                std::uint64_t s = sumOfSquares(r, g, b);
                // The square of b was not part of the test above, so the full sum is tested again
                // before a result is demanded.
                if (s <= 0x7FFFFFFF)
                    one(r, g, b, greyWord(s));
            }
        }
    // Beyond, any result will do: it must only return.
    for (std::int32_t x : {46341, 65535, kMax32, kMin32})
        (void)api.RGBGray(x, x, x);
    // Counts as one passed case for having come this far: a crash or a hang in the calls above
    // would have ended the child before it reported.
    t.check(true, [] { return std::string(); });
}

void checkPen(const PluginApi &api, Tally &t)
{
    // Style and width must be limited alike at every depth, also at values such as 0, -1 and 15.
    // Each case varies one field, keeps the others fixed and judges only the one it varied.
    for (std::int32_t depth : {8, 16, 24, 0, 32, -1, 15}) {
        for (const ClampCase &c : kStyleCases) {
            PenParam p{static_cast<std::int16_t>(c.in), 1, 0};
            api.CheckPenParam(depth, &p);
            t.check(p.style == c.want, [&] {
                return "CheckPenParam(" + std::to_string(depth) + ", style " + std::to_string(c.in) + ") left " +
                       std::to_string(p.style) + ", want " + std::to_string(c.want);
            });
        }
        for (const ClampCase &c : kWidthCases) {
            PenParam p{0, static_cast<std::int16_t>(c.in), 0};
            api.CheckPenParam(depth, &p);
            t.check(p.width == c.want, [&] {
                return "CheckPenParam(" + std::to_string(depth) + ", width " + std::to_string(c.in) + ") left " +
                       std::to_string(p.width) + ", want " + std::to_string(c.want);
            });
        }
    }
    // These cases bring their own depth, because what a colour becomes depends on it.
    for (const ColourCase &c : kColourCases) {
        PenParam p{0, 1, static_cast<std::int32_t>(c.in)};
        api.CheckPenParam(c.depth, &p);
        t.check(p.color == static_cast<std::int32_t>(c.want), [&] {
            return "CheckPenParam(" + std::to_string(c.depth) + ", color " + hexWord(static_cast<std::int32_t>(c.in)) +
                   ") left " + hexWord(p.color) + ", want " + hexWord(static_cast<std::int32_t>(c.want));
        });
    }
}

void checkBrush(const PluginApi &api, Tally &t)
{
    // The pattern's limits, like the pen's, must not depend on the depth. The function changes the
    // struct in place, so each case starts from a fresh one.
    for (std::int32_t depth : {8, 16, 24, 0, -1}) {
        for (const ClampCase &c : kPatternCases) {
            BrushParam b{c.in, 0, 0};
            api.CheckBrushParam(depth, &b);
            t.check(b.pattern == c.want, [&] {
                return "CheckBrushParam(" + std::to_string(depth) + ", pattern " + std::to_string(c.in) + ") left " +
                       std::to_string(b.pattern) + ", want " + std::to_string(c.want);
            });
        }
    }
    for (const ColourCase &c : kColourCases) {
        // foreColor and backColor are converted each on its own.
        BrushParam b{0, static_cast<std::int32_t>(c.in), 0x000000FF};
        api.CheckBrushParam(c.depth, &b);
        // Converts the word 0xFF as foreColor, to be compared with the backColor of b, which
        // started as the same word. The two fields must agree, and so no expected value is needed
        // for it.
        BrushParam back{0, 0x000000FF, 0};
        api.CheckBrushParam(c.depth, &back);
        BrushParam other{0, 0x000000FF, static_cast<std::int32_t>(c.in)};
        api.CheckBrushParam(c.depth, &other);
        t.check(b.foreColor == static_cast<std::int32_t>(c.want) && other.backColor == static_cast<std::int32_t>(c.want) &&
                    b.backColor == back.foreColor,
                [&] {
                    return "CheckBrushParam(" + std::to_string(c.depth) + ", colours " +
                           hexWord(static_cast<std::int32_t>(c.in)) + ") left foreColor " + hexWord(b.foreColor) +
                           ", backColor " + hexWord(other.backColor) + ", want " + hexWord(static_cast<std::int32_t>(c.want));
                });
    }
}

// ---- The drawing wrappers ----------------------------------------------------

struct Shape {
    // The first four words go to every shape but the polygon; the fifth is used by Geo5 alone.
    std::int32_t geo[5];
    std::int32_t a1 = 0, a2 = 0;
    // An address carried as a number. Nothing here reads through it.
    std::uintptr_t points = 0;
    std::int32_t count = 0;
    PenParam pen{};
    BrushParam brush{};
};

// One drawing function of the plug-in and what it must ask of the host. The kind selects the
// expected arguments in wantArgs, and name is also the symbol looked for among the plug-in's
// exports.
struct Wrapper {
    const char *name;
    int slot;
    enum Kind { Geo4, Geo5, Polygon, Angles } kind;
    // Whether the host call carries a brush. Where this is false, a call that carries one fails.
    bool brush;
    // Brings the functions' different parameter lists to one signature. The lambdas in the table
    // capture nothing and so convert to plain function pointers.
    std::int32_t (*call)(const PluginApi &, HostTable, const Shape &);
};

const Wrapper kWrappers[] = {
    {"DrawLinex", kDrawLine, Wrapper::Geo4, false,
     [](const PluginApi &a, HostTable h, const Shape &s) { return a.DrawLinex(h, s.geo[0], s.geo[1], s.geo[2], s.geo[3], s.pen); }},
    {"DrawRectx", kDrawRect, Wrapper::Geo4, true,
     [](const PluginApi &a, HostTable h, const Shape &s) { return a.DrawRectx(h, s.geo[0], s.geo[1], s.geo[2], s.geo[3], s.pen, s.brush); }},
    {"DrawRndRectx", kDrawRndRect, Wrapper::Geo5, true,
     [](const PluginApi &a, HostTable h, const Shape &s) {
         return a.DrawRndRectx(h, s.geo[0], s.geo[1], s.geo[2], s.geo[3], s.geo[4], s.pen, s.brush);
     }},
    {"DrawPolygx", kDrawPolyg, Wrapper::Polygon, true,
     [](const PluginApi &a, HostTable h, const Shape &s) { return a.DrawPolygx(h, s.points, s.count, s.pen, s.brush); }},
    {"DrawEclipsx", kDrawEclips, Wrapper::Geo4, true,
     [](const PluginApi &a, HostTable h, const Shape &s) { return a.DrawEclipsx(h, s.geo[0], s.geo[1], s.geo[2], s.geo[3], s.pen, s.brush); }},
    {"DrawArcx", kDrawArc, Wrapper::Angles, false,
     [](const PluginApi &a, HostTable h, const Shape &s) { return a.DrawArcx(h, s.geo[0], s.geo[1], s.geo[2], s.geo[3], s.a1, s.a2, s.pen); }},
    {"DrawPiex", kDrawPie, Wrapper::Angles, true,
     [](const PluginApi &a, HostTable h, const Shape &s) {
         return a.DrawPiex(h, s.geo[0], s.geo[1], s.geo[2], s.geo[3], s.a1, s.a2, s.pen, s.brush);
     }},
};

std::vector<std::int64_t> wantArgs(const Wrapper &w, const Shape &s)
{
    switch (w.kind) {
    case Wrapper::Geo4: return {s.geo[0], s.geo[1], s.geo[2], s.geo[3]};
    case Wrapper::Geo5: return {s.geo[0], s.geo[1], s.geo[2], s.geo[3], s.geo[4]};
    case Wrapper::Polygon:
        // The address passes unchanged, while a count below 1 is sent as 1.
        return {static_cast<std::int64_t>(s.points), s.count > 0 ? s.count : 1};
    case Wrapper::Angles:
        // The angles are mirrored and change places: a1 = 30 and a2 = 120 are sent as 360 - 120 =
        // 240 and 360 - 30 = 330. The subtraction is unsigned, so that extreme angles wrap round
        // instead of overflowing a signed value.
        return {s.geo[0], s.geo[1], s.geo[2], s.geo[3],
                static_cast<std::int32_t>(360u - static_cast<std::uint32_t>(s.a2)),
                static_cast<std::int32_t>(360u - static_cast<std::uint32_t>(s.a1))};
    }
    return {};
}

bool samePen(const std::optional<PenParam> &a, const PenParam &b)
{
    // A call recorded without a pen matches none. The optional is tested first, as its fields may
    // be read only when it holds a value.
    return a && a->style == b.style && a->width == b.width && a->color == b.color;
}

bool sameBrush(const std::optional<BrushParam> &a, const BrushParam &b)
{
    return a && a->pattern == b.pattern && a->foreColor == b.foreColor && a->backColor == b.backColor;
}

void checkWrapper(const PluginApi &api, const Wrapper &w, Tally &t)
{
    RecordingHost host;
    // Runs one call and demands exactly two host calls in this order: the depth is asked, then the
    // shape is drawn with the limited and converted pen and brush. The size is tested before the
    // calls are indexed, so a wrapper that made too few fails without a read past the end.
    auto one = [&](const Shape &s, std::int32_t depth, std::int32_t result, const PenParam &pen, const BrushParam &brush) {
        host.clear();
        host.setDepths({depth});
        host.setResult(result);
        std::int32_t got = w.call(api, host.table(), s);
        const std::vector<HostCall> &c = host.calls();
        bool good = got == result && c.size() == 2 && c[0].slot == kGetColorDepth && c[1].slot == w.slot &&
                    c[1].args == wantArgs(w, s) && samePen(c[1].pen, pen) &&
                    (w.brush ? sameBrush(c[1].brush, brush) : !c[1].brush);
        t.check(good, [&] {
            // The expected call is put together as a HostCall, so that describe words it in the
            // same way as the recorded ones.
            HostCall want;
            want.slot = w.slot;
            want.args = wantArgs(w, s);
            want.pen = pen;
            if (w.brush)
                want.brush = brush;
            want.result = result;
            return std::string(w.name) + " at depth " + std::to_string(depth) + " made " + calls(host) + " and gave " +
                   std::to_string(got) + ", want GetColorDepth(&depth), then " + describe(want);
        });
    };
    // Pen and brush start out of range on purpose: style 7 must become 5, width 0 must become 1
    // and pattern -1 must become 256. The geometry holds both 32-bit extremes and must pass
    // untouched.
    Shape s{{-1, kMin32, kMax32, 7, 0x5A5A5A5A}};
    s.pen = {7, 0, 0x00FF0000};
    s.brush = {-1, 0x00FF0000, 0x000000FF};
    s.points = 0x1000;
    s.count = 3;
    s.a1 = 30;
    s.a2 = 120;
    // Clamped and converted for the depth asked on this very call.
    one(s, 16, 12345, {5, 1, 0x0000F800}, {256, 0x0000F800, 0x0000001F});
    // Pure red and pure blue have the same sum of squares, 255 * 255 = 65025, and so the same grey
    // 0x93 at depth 8.
    one(s, 8, -1, {5, 1, 0x00939393}, {256, 0x00939393, 0x00939393});
    // At depth 24 the colours stay as they are. The results asked for in these calls, 12345, -1, 0
    // and the lowest value, must come back from the wrapper unchanged.
    one(s, 24, 0, {5, 1, 0x00FF0000}, {256, 0x00FF0000, 0x000000FF});
    one(s, 16, kMin32, {5, 1, 0x0000F800}, {256, 0x0000F800, 0x0000001F});
    // The depth is asked anew on every call.
    host.clear();
    // The host answers 16 first and 8 next. A wrapper that kept the depth of its first call would
    // draw the second in 0xF800 instead of the grey 0x00939393.
    host.setDepths({16, 8});
    w.call(api, host.table(), s);
    w.call(api, host.table(), s);
    const std::vector<HostCall> &c = host.calls();
    t.check(c.size() == 4 && c[0].slot == kGetColorDepth && c[2].slot == kGetColorDepth &&
                samePen(c[1].pen, {5, 1, 0x0000F800}) && samePen(c[3].pen, {5, 1, 0x00939393}),
            [&] { return std::string(w.name) + " twice, the host at depth 16 then 8, made " + calls(host); });
    if (w.kind == Wrapper::Angles)
        for (const AngleCase &a : kAngleCases) {
            Shape x = s;
            x.a1 = a.a1;
            x.a2 = a.a2;
            one(x, 16, 1, {5, 1, 0x0000F800}, {256, 0x0000F800, 0x0000001F});
        }
    if (w.kind == Wrapper::Polygon)
        for (const ClampCase &n : kCountCases)
            for (std::uintptr_t points : {std::uintptr_t{0}, std::uintptr_t{1}, ~std::uintptr_t{0}}) {
                // The addresses 0, 1 and all ones must reach the host as they are, so a wrapper
                // may neither read the points nor treat a null address as a special case. Each
                // count is tried with all three.
                Shape x = s;
                x.count = n.in;
                x.points = points;
                one(x, 16, 1, {5, 1, 0x0000F800}, {256, 0x0000F800, 0x0000001F});
            }
}

// ---- Running each function in a child -----------------------------------------

struct FunctionCheck {
    // Both the exported symbol that must exist for the check to run and the name its result is
    // reported under.
    const char *name;
    std::function<void(const PluginApi &, Tally &)> run;
};

std::vector<FunctionCheck> functionChecks()
{
    std::vector<FunctionCheck> all = {
        {"trim1", checkTrim},
        {"xReadLocal", [](const PluginApi &a, Tally &t) { checkDevice(a, t, false); }},
        {"xWriteLocal", [](const PluginApi &a, Tally &t) { checkDevice(a, t, true); }},
        {"RGBGray", checkGrey},
        {"CheckPenParam", checkPen},
        {"CheckBrushParam", checkBrush},
    };
    // The lambda keeps a reference to the table row. That holds because kWrappers has static
    // storage and outlives the returned list.
    for (const Wrapper &w : kWrappers)
        all.push_back({w.name, [&w](const PluginApi &a, Tally &t) { checkWrapper(a, w, t); }});
    return all;
}

bool exports(const ElfFile &elf, const std::string &name)
{
    // Only a defined function counts. An import of the same name, or a data object, would give
    // nothing to call.
    for (const ElfSymbol &s : elf.dynamicSymbols)
        if (s.defined && s.name == name && s.type == STT_FUNC)
            return true;
    return false;
}

// A page shared with the child, where it writes its tally.
struct SharedPage {
    // The limit of a child's whole report, its terminating zero included; snprintf cuts what is
    // longer.
    static constexpr std::size_t kSize = 16 * 1024;
    char *text;
    SharedPage()
        : text(static_cast<char *>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)))
    {
        // mmap reports failure with MAP_FAILED, which is not a null pointer.
        if (text == MAP_FAILED)
            throw std::bad_alloc();
        // An empty text stands for a child that has not reported. The parent reads it as 0 passed
        // and 0 failed, which it counts as a failure.
        text[0] = '\0';
    }
    ~SharedPage() { munmap(text, kSize); }
};

} // namespace

// Gives one result for each exported function, in the order of functionChecks, then one note
// naming those not exported. A plug-in this build cannot load gives a single note instead of a
// failure, as nothing was found out about it.
std::vector<RuleResult> checkConformance(const ElfFile &elf, const std::string &path, const CheckOptions &o)
{
    if (!foreignReason(elfInfoOf(elf)).empty()) {
        if (elf.machine != EM_ARM)
            return {{RuleResult::Note, "conformance", "not run: this macrohost cannot load a plug-in for " +
                                                          machineName(elf.machine, elf.is64), {}}};
        // Reached for ARM files alone. The ELF header's float flag tells the two ABIs apart, and
        // with it the processor and library root in the suggested qemu-arm command.
        bool hard = (elf.flags & EF_ARM_ABI_FLOAT_HARD) != 0;
        std::string abi = hard ? "armhf" : "armel";
        return {{RuleResult::Note, "conformance",
                 "not run here: an " + abi + " plug-in runs its support functions only in the " + abi +
                     " build of macrohost",
                 {std::string("run: qemu-arm -cpu ") + (hard ? "cortex-a8 -L /usr/arm-linux-gnueabihf" : "arm926 -L /usr/arm-linux-gnueabi") +
                  " <the " + abi + " macrohost> check " + path}}};
    }

    std::vector<RuleResult> results;
    std::vector<std::string> absent;
    for (const FunctionCheck &f : functionChecks()) {
        if (!exports(elf, f.name)) {
            absent.push_back(f.name);
            continue;
        }
        // Made before the child starts, so that both processes see the same memory, and anew for
        // each function, so that no earlier report can be taken for this one.
        SharedPage page;
        Outcome out = runIsolated(
            [&]() -> int {
                std::string error;
                // Opened inside the child, so that a crash or hang while loading is caught like
                // one in the function itself, and no function sees state another one left in the
                // plug-in.
                std::unique_ptr<Plugin> plugin = Plugin::open(path, error);
                Tally t;
                if (!plugin) {
                    // The word "load" on the first line, where a tally would have its numbers,
                    // tells the parent that no case was run. The exit status stays 0, since the
                    // page carries the failure.
                    std::snprintf(page.text, SharedPage::kSize, "load\n%s", error.c_str());
                    return 0;
                }
                f.run(plugin->api(), t);
                // The report is the two counts on one line, then a line for each kept failure. 3
                // passed and 2 failed give "3 2", followed by two lines.
                std::string text = std::to_string(t.passed) + " " + std::to_string(t.failed) + "\n";
                for (const std::string &line : t.failures)
                    text += line + "\n";
                std::snprintf(page.text, SharedPage::kSize, "%s", text.c_str());
                return 0;
            },
            o.timeout);
        RuleResult r;
        r.rule = f.name;
        // A hang or a crash is judged before the page is looked at, since a child stopped halfway
        // may have left nothing there.
        if (out.kind == Outcome::TimedOut) {
            r.status = RuleResult::Fail;
            char secs[32];
            std::snprintf(secs, sizeof secs, "%g", o.timeout);
            r.summary = std::string("did not return within ") + secs + " s (a hang)";
        } else if (out.kind == Outcome::Crashed) {
            char where[64] = "";
            if (out.haveAddress)
                std::snprintf(where, sizeof where, " at address 0x%llx", static_cast<unsigned long long>(out.address));
            r.status = RuleResult::Fail;
            r.summary = "crashed with " + signalName(out.signal) + where;
        } else {
            std::string text(page.text);
            if (text.rfind("load\n", 0) == 0) {
                r.status = RuleResult::Fail;
                r.summary = "the plug-in does not load: " + text.substr(5);
            } else {
                // Both counts stay 0 when the page is empty, because sscanf then stores nothing.
                int passed = 0, failed = 0;
                std::sscanf(text.c_str(), "%d %d", &passed, &failed);
                std::string::size_type nl = text.find('\n');
                std::string rest = nl == std::string::npos ? "" : text.substr(nl + 1);
                // Takes one line at a time off the front of the text. A last line without its
                // newline, cut off by the page's size, is not taken and is counted among the
                // "more" below.
                for (std::string::size_type at; (at = rest.find('\n')) != std::string::npos; rest.erase(0, at + 1))
                    r.details.push_back(rest.substr(0, at));
                // The counts are tested as well as the status: a plug-in function that ends the
                // process with status 0 would otherwise pass without a single case reported.
                if (out.exitStatus != 0 || passed + failed == 0) {
                    r.status = RuleResult::Fail;
                    r.summary = "ended with exit status " + std::to_string(out.exitStatus) + " before reporting";
                } else if (failed == 0) {
                    r.status = RuleResult::Ok;
                    r.summary = std::to_string(passed) + " cases";
                } else {
                    r.status = RuleResult::Fail;
                    r.summary = std::to_string(failed) + " of " + std::to_string(passed + failed) + " cases failed";
                    if (failed > static_cast<int>(r.details.size()))
                        r.details.push_back("... and " + std::to_string(failed - static_cast<int>(r.details.size())) + " more");
                }
            }
        }
        results.push_back(std::move(r));
    }
    if (!absent.empty()) {
        std::string names;
        for (const std::string &n : absent)
            names += (names.empty() ? "" : ", ") + n;
        results.push_back({RuleResult::Note, "conformance", "not run for what it does not export: " + names, {}});
    }
    return results;
}

} // namespace macrohost
