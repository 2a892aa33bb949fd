/*
 * Keeps a log of host calls in one block of shared memory: a Header with the settings, tag and
 * counters, then an array of LoggedCall. table() points process-wide variables at that block and
 * returns routines built on LogSink, which fill a LoggedCall on the stack and copy it into the
 * array as the call finishes. The reading side gets at the array through kept(), converts entries
 * with toHostCall(), and uses misfit() to tell whether an entry has the form its slot calls for.
 */
#include "host_log.h"

#include <stdexcept>

namespace macrohost {

namespace {

// Sits at the start of the shared block, so the counters that the routines advance are seen by
// both processes.
struct Header {
    HostLogSettings settings;
    std::uint32_t tag;
    std::uint64_t depthCalls;
    std::uint64_t count;
};

// The log the routines write into: set by HostLog::table().
Header *g_header = nullptr;
LoggedCall *g_calls = nullptr;
std::size_t g_capacity = 0;

struct LogSink {
    using Call = LoggedCall;
    static Call begin(int slot)
    {
        // Zeroed so that the flags and argCount start at 0 and unused args hold no stray bytes.
        LoggedCall c = {};
        c.slot = slot;
        c.tag = g_header->tag;
        return c;
    }
    static void put(Call &c, std::int32_t v)
    {
        // Words past the seventh are dropped, as args has room for no more.
        if (c.argCount < 7)
            c.args[c.argCount++] = v;
    }
    static void put(Call &c, std::uintptr_t v)
    {
        if (c.argCount < 7)
            c.args[c.argCount++] = static_cast<std::int64_t>(v);
    }
    static void put(Call &c, PenParam pen)
    {
        c.pen = pen;
        c.hasPen = 1;
    }
    static void put(Call &c, BrushParam brush)
    {
        c.brush = brush;
        c.hasBrush = 1;
    }
    static void put(Call &c, std::int32_t *depth)
    {
        const HostLogSettings &s = g_header->settings;
        // With no depths set, *depth is left as the caller had it and depthStored stays 0; this
        // also keeps depthCount - 1 below from wrapping.
        if (s.depthCount == 0)
            return;
        // With depths 8 and 24, the calls get index 0, 1, 1 and so store 8, 24, 24.
        std::uint64_t i = g_header->depthCalls < s.depthCount ? g_header->depthCalls : s.depthCount - 1;
        g_header->depthCalls++;
        c.depth = s.depths[i];
        c.depthStored = 1;
        *depth = c.depth;
    }
    static std::int32_t finish(Call &c)
    {
        c.result = c.slot >= 0 && c.slot < kSlotCount ? g_header->settings.results[c.slot] : 0;
        // Past the capacity the call is dropped but still counted, so that count() shows how many
        // were made.
        if (g_header->count < g_capacity)
            g_calls[g_header->count] = c;
        g_header->count++;
        return c.result;
    }
};

} // namespace

void HostLogSettings::setResult(std::int32_t result)
{
    for (std::int32_t &r : results)
        r = result;
}

void HostLogSettings::setDepths(const std::vector<std::int32_t> &d)
{
    // Checked before anything is written, so a list that is too long leaves the settings as they
    // were.
    if (d.size() > kMaxDepths)
        throw std::invalid_argument("more than " + std::to_string(kMaxDepths) + " depths");
    for (std::size_t i = 0; i < d.size(); ++i)
        depths[i] = d[i];
    depthCount = static_cast<std::uint32_t>(d.size());
}

HostLog::HostLog(std::size_t capacity)
    : memory_(sizeof(Header) + capacity * sizeof(LoggedCall)), capacity_(capacity)
{
}

HostLogSettings &HostLog::settings() const
{
    return static_cast<Header *>(memory_.data())->settings;
}

HostTable HostLog::table() const
{
    // Has to run before any routine is called, since LogSink reads these variables unchecked. The
    // counters are not reset here.
    g_header = static_cast<Header *>(memory_.data());
    g_calls = reinterpret_cast<LoggedCall *>(g_header + 1);
    g_capacity = capacity_;
    return hostTableOf<LogSink>();
}

void HostLog::setTag(std::uint32_t tag) const
{
    static_cast<Header *>(memory_.data())->tag = tag;
}

void HostLog::restartDepths() const
{
    // Only the position in the depths goes back to the first; the calls logged so far stay.
    static_cast<Header *>(memory_.data())->depthCalls = 0;
}

std::size_t HostLog::count() const
{
    return static_cast<std::size_t>(static_cast<const Header *>(memory_.data())->count);
}

HostCall toHostCall(const LoggedCall &c)
{
    HostCall h;
    h.slot = c.slot;
    // argCount comes from memory the child can write, so the loop is also held to the size of
    // args.
    for (std::int32_t i = 0; i < c.argCount && i < 7; ++i)
        h.args.push_back(c.args[i]);
    if (c.hasPen)
        h.pen = c.pen;
    if (c.hasBrush)
        h.brush = c.brush;
    if (c.depthStored)
        h.storedDepth = c.depth;
    h.result = c.result;
    return h;
}

const LoggedCall *HostLog::kept(std::size_t &n) const
{
    const Header *h = static_cast<const Header *>(memory_.data());
    // The count goes on past the capacity: with room for 100 calls and 130 made, n is 100.
    n = std::min<std::size_t>(static_cast<std::size_t>(h->count), capacity_);
    return reinterpret_cast<const LoggedCall *>(h + 1);
}

std::vector<HostCall> HostLog::calls() const
{
    std::size_t n = 0;
    const LoggedCall *c = kept(n);
    std::vector<HostCall> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(toHostCall(c[i]));
    return out;
}

std::string misfit(const LoggedCall &c)
{
    // This test must come first, because slotShape() indexes its array with the slot unchecked.
    if (c.slot < 0 || c.slot >= kSlotCount)
        return "names slot " + std::to_string(c.slot) + ", which the table does not have";
    SlotShape want = slotShape(c.slot);
    if (c.argCount != want.words)
        return "holds " + std::to_string(c.argCount) + " words for " + slotName(c.slot) + ", which is handed " +
               std::to_string(want.words);
    // Pen and brush must match exactly, but a missing depth is accepted: the routine stores none
    // when no depths are set.
    if (bool(c.hasPen) != want.pen || bool(c.hasBrush) != want.brush || (c.depthStored && !want.depth))
        return std::string("holds a pen, brush or depth that ") + slotName(c.slot) + " is not handed";
    return "";
}

std::string HostLog::damage() const
{
    std::size_t n = 0;
    const LoggedCall *c = kept(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string why = misfit(c[i]);
        if (!why.empty())
            return "call " + std::to_string(i + 1) + " of the host log " + why;
    }
    return "";
}

std::vector<std::vector<HostCall>> HostLog::callsByTag(std::uint32_t tags) const
{
    std::size_t n = 0;
    const LoggedCall *c = kept(n);
    std::vector<std::vector<HostCall>> out(tags);
    // A tag outside the range asked for would index past out, so such a call is left out.
    for (std::size_t i = 0; i < n; ++i)
        if (c[i].tag < tags)
            out[c[i].tag].push_back(toHostCall(c[i]));
    return out;
}

} // namespace macrohost
