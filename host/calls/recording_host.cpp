/*
 * Records host calls in ordinary memory and turns them into readable text. The routines from
 * table() carry no user data, so Recorder reaches the one live RecordingHost through active():
 * begin() and put() gather a HostCall, and finish() passes it to record(), which fills in the
 * slot's result, stores the call and notifies onCall. replay() adds a call that was made
 * elsewhere, keeping the depth sequence in step.
 */
#include "recording_host.h"

#include "format.h"

#include <cstdio>
#include <cstdlib>

namespace macrohost {
namespace {

RecordingHost *g_active = nullptr;

// Records each call into the host that is alive.
struct Recorder {
    using Call = HostCall;
    static Call begin(int slot)
    {
        HostCall call;
        call.slot = slot;
        return call;
    }
    static void put(Call &c, std::int32_t v) { c.args.push_back(v); }
    static void put(Call &c, std::uintptr_t v) { c.args.push_back(static_cast<std::int64_t>(v)); }
    static void put(Call &c, PenParam pen) { c.pen = pen; }
    static void put(Call &c, BrushParam brush) { c.brush = brush; }
    static void put(Call &c, std::int32_t *depth)
    {
        // The depth is taken from the host's sequence even if the call is never finished, and
        // *depth is written only when there is one.
        c.storedDepth = RecordingHost::active().nextDepth();
        if (c.storedDepth)
            *depth = *c.storedDepth;
    }
    static std::int32_t finish(Call &c) { return RecordingHost::active().record(c); }
};

} // namespace

std::string hexWord(std::int32_t v)
{
    char buf[16];
    // The cast shows the bit pattern: -1 gives 0xffffffff. Ten characters and the NUL fit in buf.
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(v));
    return buf;
}

const char *slotName(int slot)
{
    static const char *const names[kSlotCount] = {
#define MACROHOST_SLOT_NAME(index, name, type) #name,
        MACROLIB_HOST_SLOTS(MACROHOST_SLOT_NAME)
#undef MACROHOST_SLOT_NAME
    };
    return slot >= 0 && slot < kSlotCount ? names[slot] : "unknown";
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

std::string describe(const HostCall &call)
{
    std::string text = slotName(call.slot);
    text += '(';
    // The depth pointer is not kept in args, so it is written as a fixed word, giving for example
    // "GetColorDepth(&depth) -> 0, stored 24".
    if (call.slot == kGetColorDepth)
        text += "&depth";
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        if (i > 0)
            text += ", ";
        // The first word of DrawPolyg is the points address, which reads better in hex than as a
        // signed decimal.
        if (call.slot == kDrawPolyg && i == 0) {
            text += hex(static_cast<std::uint64_t>(call.args[i]));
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
    // A second host would take over the calls meant for the first, so this aborts instead.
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

HostTable RecordingHost::table() const
{
    // The table holds no link to this object; its routines look up the live host at each call, and
    // abort if there is none.
    return hostTableOf<Recorder>();
}

void RecordingHost::setResult(std::int32_t result)
{
    for (std::int32_t &r : results_)
        r = result;
}

void RecordingHost::setResult(int slot, std::int32_t result)
{
    // The slot must be from 0 to kSlotCount - 1, as it is used as an index unchecked.
    results_[slot] = result;
}

void RecordingHost::setDepths(std::vector<std::int32_t> depths)
{
    depths_ = std::move(depths);
    // A new list starts from its first depth, whatever was used of the old one.
    depthCalls_ = 0;
}

std::optional<std::int32_t> RecordingHost::nextDepth()
{
    if (depths_.empty())
        return std::nullopt;
    // Once the list is used up the index stays on the last entry; the empty case has already
    // returned, so size() - 1 cannot wrap.
    std::size_t i = depthCalls_ < depths_.size() ? depthCalls_ : depths_.size() - 1;
    depthCalls_++;
    return depths_[i];
}

std::vector<std::int32_t> RecordingHost::nextDepths() const
{
    if (depths_.empty())
        return {};
    // Keeps at least the last depth, so a table given this list goes on repeating it. With depths
    // 1, 8, 24 and one call made, the result is 8, 24; after five calls it is 24 alone.
    std::size_t first = depthCalls_ < depths_.size() ? depthCalls_ : depths_.size() - 1;
    return std::vector<std::int32_t>(depths_.begin() + static_cast<std::ptrdiff_t>(first), depths_.end());
}

void RecordingHost::replay(const HostCall &call)
{
    // Moves the sequence on as nextDepth() would have, so that later calls here continue after the
    // replayed one. The call's own result is kept, not looked up in results_.
    if (call.slot == kGetColorDepth && !depths_.empty())
        depthCalls_++;
    calls_.push_back(call);
    if (onCall)
        onCall(calls_.back());
}

std::int32_t RecordingHost::record(HostCall call)
{
    call.result = call.slot >= 0 && call.slot < kSlotCount ? results_[call.slot] : 0;
    calls_.push_back(call);
    // The callback gets a reference into calls_, which holds only until that vector is cleared or
    // grows. The value returned comes from the local copy, so the callback cannot affect it.
    if (onCall)
        onCall(calls_.back());
    return call.result;
}

} // namespace macrohost
