/*
 * Stands in for a host by filling a HostTable with plain functions that turn each call into a
 * HostCall and hand it to the one live RecordingHost. That object looks up the result set for the
 * slot, stores the call, runs the onCall callback if there is one and returns the result to the
 * caller. The functions have no context argument, so they find the object through a file-wide
 * pointer, and a RecordingHost must be alive whenever a table entry runs. The describe functions
 * turn recorded calls into text.
 */
#include "recording_host.h"

#include <cstdio>
#include <cstdlib>

namespace macrohost {
namespace {

// Set by the constructor and cleared by the destructor; null means that no table entry may be
// called.
RecordingHost *g_active = nullptr;

// Indexed by slot number, so the order must follow the slot constants, or describe would print the
// wrong routine.
const char *const kSlotNames[kSlotCount] = {
    "reserved0", "reserved1", "ReadLocal", "WriteLocal",
    "DrawLine",  "DrawRect",  "DrawRndRect", "DrawPolyg",
    "DrawEclips", "DrawArc",  "DrawPie",   "GetColorDepth",
};

HostCall shape(int slot, std::vector<std::int64_t> args, const PenParam &pen)
{
    HostCall call;
    call.slot = slot;
    call.args = std::move(args);
    call.pen = pen;
    return call;
}

// Builds on the overload without a brush, so the brush stays unset for lines and arcs and describe
// leaves it out for them.
HostCall shape(int slot, std::vector<std::int64_t> args, const PenParam &pen,
               const BrushParam &brush)
{
    HostCall call = shape(slot, std::move(args), pen);
    call.brush = brush;
    return call;
}

// The reserved entries return nothing, so the result from record is dropped, but the call still
// shows up in the recording.
void reserved0()
{
    HostCall call;
    call.slot = kReserved0;
    RecordingHost::active().record(call);
}

void reserved1()
{
    HostCall call;
    call.slot = kReserved1;
    RecordingHost::active().record(call);
}

// All six words are kept in the order they were passed; nothing is read from a device, and the
// answer is just the slot's set result.
std::int32_t readLocal(std::int32_t code, std::int32_t kind, std::int32_t p1,
                       std::int32_t p2, std::int32_t p3, std::int32_t p4)
{
    HostCall call;
    call.slot = kReadLocal;
    call.args = {code, kind, p1, p2, p3, p4};
    return RecordingHost::active().record(call);
}

std::int32_t writeLocal(std::int32_t code, std::int32_t kind, std::int32_t p1,
                        std::int32_t p2, std::int32_t p3, std::int32_t p4)
{
    HostCall call;
    call.slot = kWriteLocal;
    call.args = {code, kind, p1, p2, p3, p4};
    return RecordingHost::active().record(call);
}

std::int32_t drawLine(std::int32_t g1, std::int32_t g2, std::int32_t g3,
                      std::int32_t g4, PenParam pen)
{
    return RecordingHost::active().record(shape(kDrawLine, {g1, g2, g3, g4}, pen));
}

std::int32_t drawRect(std::int32_t g1, std::int32_t g2, std::int32_t g3,
                      std::int32_t g4, PenParam pen, BrushParam brush)
{
    return RecordingHost::active().record(
        shape(kDrawRect, {g1, g2, g3, g4}, pen, brush));
}

std::int32_t drawRndRect(std::int32_t g1, std::int32_t g2, std::int32_t g3,
                         std::int32_t g4, std::int32_t g5, PenParam pen,
                         BrushParam brush)
{
    return RecordingHost::active().record(
        shape(kDrawRndRect, {g1, g2, g3, g4, g5}, pen, brush));
}

// Keeps the address of the points, not the points themselves, so a test that needs them must read
// them while they still exist, for instance in onCall. The cast is needed because braces reject
// narrowing a 64-bit unsigned value to a signed one.
std::int32_t drawPolyg(uintptr_t points, std::int32_t count, PenParam pen,
                       BrushParam brush)
{
    return RecordingHost::active().record(shape(
        kDrawPolyg, {static_cast<std::int64_t>(points), count}, pen, brush));
}

std::int32_t drawEclips(std::int32_t g1, std::int32_t g2, std::int32_t g3,
                        std::int32_t g4, PenParam pen, BrushParam brush)
{
    return RecordingHost::active().record(
        shape(kDrawEclips, {g1, g2, g3, g4}, pen, brush));
}

std::int32_t drawArc(std::int32_t g1, std::int32_t g2, std::int32_t g3,
                     std::int32_t g4, std::int32_t a1, std::int32_t a2,
                     PenParam pen)
{
    return RecordingHost::active().record(
        shape(kDrawArc, {g1, g2, g3, g4, a1, a2}, pen));
}

std::int32_t drawPie(std::int32_t g1, std::int32_t g2, std::int32_t g3,
                     std::int32_t g4, std::int32_t a1, std::int32_t a2,
                     PenParam pen, BrushParam brush)
{
    return RecordingHost::active().record(
        shape(kDrawPie, {g1, g2, g3, g4, a1, a2}, pen, brush));
}

std::int32_t getColorDepth(std::int32_t *depth)
{
    RecordingHost &host = RecordingHost::active();
    HostCall call;
    call.slot = kGetColorDepth;
    // Taken before the call is recorded, so onCall already sees which depth was stored. With no
    // depths set, the caller's variable is left untouched, which lets a test see how a plug-in
    // copes with that.
    call.storedDepth = host.nextDepth();
    if (call.storedDepth)
        *depth = *call.storedDepth;
    return host.record(call);
}

} // namespace

std::string hexWord(std::int32_t v)
{
    char buf[16];
    // The cast to unsigned makes a negative word print as its bit pattern: -1 gives 0xffffffff.
    // Ten characters and the terminator fit the buffer.
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(v));
    return buf;
}

// Takes any number, so a call with a bad slot can still be described.
const char *slotName(int slot)
{
    return slot >= 0 && slot < kSlotCount ? kSlotNames[slot] : "unknown";
}

std::string describe(const PenParam &pen)
{
    return "pen{style=" + std::to_string(pen.style) +
           ", width=" + std::to_string(pen.width) + ", color=" + hexWord(pen.color) + "}";
}

std::string describe(const BrushParam &brush)
{
    return "brush{pattern=" + std::to_string(brush.pattern) +
           ", foreColor=" + hexWord(brush.foreColor) +
           ", backColor=" + hexWord(brush.backColor) + "}";
}

// Gives text such as "DrawLine(1, 2, 3, 4, pen{...}) -> 0" or "GetColorDepth(&depth) -> 0, stored
// 16".
std::string describe(const HostCall &call)
{
    std::string text = slotName(call.slot);
    text += '(';
    if (call.slot == kGetColorDepth)
        text += "&depth";
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        if (i > 0)
            text += ", ";
        // The first polygon word is an address, so it is printed in hex; the count after it stays
        // decimal.
        if (call.slot == kDrawPolyg && i == 0) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "0x%llx",
                          static_cast<unsigned long long>(call.args[i]));
            text += buf;
        } else {
            text += std::to_string(call.args[i]);
        }
    }
    if (call.pen)
        text += ", " + describe(*call.pen);
    if (call.brush)
        text += ", " + describe(*call.brush);
    text += ") -> " + std::to_string(call.result);
    if (call.slot == kGetColorDepth)
        text += call.storedDepth ? ", stored " + std::to_string(*call.storedDepth)
                                 : std::string(", stored nothing");
    return text;
}

RecordingHost::RecordingHost()
{
    // A second live object would take over the calls meant for the first, so the program stops
    // instead.
    if (g_active != nullptr) {
        std::fprintf(stderr, "RecordingHost: only one may be alive at a time\n");
        std::abort();
    }
    g_active = this;
}

RecordingHost::~RecordingHost()
{
    g_active = nullptr;
}

RecordingHost &RecordingHost::active()
{
    if (g_active == nullptr) {
        std::fprintf(stderr, "RecordingHost: a host routine ran with no host alive\n");
        std::abort();
    }
    return *g_active;
}

// The entries are bound to whichever RecordingHost is alive when they run, not to this object.
HostTable RecordingHost::table() const
{
    HostTable t;
    t.reserved0 = reserved0;
    t.reserved1 = reserved1;
    t.ReadLocal = readLocal;
    t.WriteLocal = writeLocal;
    t.DrawLine = drawLine;
    t.DrawRect = drawRect;
    t.DrawRndRect = drawRndRect;
    t.DrawPolyg = drawPolyg;
    t.DrawEclips = drawEclips;
    t.DrawArc = drawArc;
    t.DrawPie = drawPie;
    t.GetColorDepth = getColorDepth;
    return t;
}

// Overwrites every slot, so call it before the overload that sets a single slot.
void RecordingHost::setResult(std::int32_t result)
{
    for (std::int32_t &r : results_)
        r = result;
}

// The slot is used as an index without a check and must be from 0 to kSlotCount - 1.
void RecordingHost::setResult(int slot, std::int32_t result)
{
    results_[slot] = result;
}

void RecordingHost::setDepths(std::vector<std::int32_t> depths)
{
    depths_ = std::move(depths);
    // A new list starts again at its first depth, however many calls were made before.
    depthCalls_ = 0;
}

std::optional<std::int32_t> RecordingHost::nextDepth()
{
    if (depths_.empty())
        return std::nullopt;
    // The last depth repeats once the list runs out: with {8, 16} the calls get 8, 16, 16 and so
    // on.
    std::size_t i = depthCalls_ < depths_.size() ? depthCalls_ : depths_.size() - 1;
    depthCalls_++;
    return depths_[i];
}

std::int32_t RecordingHost::record(HostCall call)
{
    // A slot outside the table gets result 0 and is recorded all the same.
    call.result = call.slot >= 0 && call.slot < kSlotCount ? results_[call.slot] : 0;
    calls_.push_back(call);
    if (onCall)
        onCall(calls_.back());
    // Returned from the local copy, so the value holds even if onCall makes further host calls and
    // calls_ grows.
    return call.result;
}

} // namespace macrohost
