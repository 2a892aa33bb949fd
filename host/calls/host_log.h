// A host table for sandboxed calls: its routines record every call in
// shared memory, allocating nothing, so that a child can run under the
// system-call filter; the parent reads the calls back as HostCall.
#ifndef MACROHOST_HOST_LOG_H
#define MACROHOST_HOST_LOG_H

#include "host_slots.h"
#include "recording_host.h"
#include "shared_memory.h"

#include <cstdint>
#include <string>
#include <vector>

namespace macrohost {

// What the routines answer: each slot's result, and the depths that
// GetColorDepth stores on successive calls, the last repeating (none: it
// stores nothing).
struct HostLogSettings {
    static constexpr std::size_t kMaxDepths = 64;
    std::int32_t results[kSlotCount];
    std::int32_t depths[kMaxDepths];
    std::uint32_t depthCount;

    void setResult(std::int32_t result);
    // Fails with std::invalid_argument beyond kMaxDepths.
    void setDepths(const std::vector<std::int32_t> &depths);
};

// One call as the log keeps it.
struct LoggedCall {
    std::int32_t slot;
    std::int32_t argCount;
    std::int64_t args[7];
    PenParam pen;
    BrushParam brush;
    std::uint8_t hasPen, hasBrush, depthStored, unused;
    std::int32_t depth;
    std::int32_t result;
    std::uint32_t tag;
};

class HostLog {
public:
    // Room for `capacity` calls; calls past it are counted, not kept.
    explicit HostLog(std::size_t capacity);

    HostLogSettings &settings() const;

    // In the child: the table whose routines write into this log (one log
    // at a time), the tag that marks the calls that follow, and a fresh
    // start of the depth sequence.
    HostTable table() const;
    void setTag(std::uint32_t tag) const;
    void restartDepths() const;

    // In the parent.
    std::size_t count() const; // calls made, kept or not
    std::size_t capacity() const { return capacity_; }
    std::vector<HostCall> calls() const;
    // The first call kept that is not what its slot's routine records (its
    // slot, its count of words, its pen, brush and depth), in words: the
    // child wrote over the log.  "" when every call is.
    std::string damage() const;
    // For every tag below `tags`, its calls: one pass over the log.
    std::vector<std::vector<HostCall>> callsByTag(std::uint32_t tags) const;

private:
    // The calls kept, n of them.
    const LoggedCall *kept(std::size_t &n) const;

    SharedMemory memory_;
    std::size_t capacity_;
};

HostCall toHostCall(const LoggedCall &c);

// Why a call as logged is not what its slot's routine records ("holds 0
// words for DrawLine, which is handed 4"), or "".
std::string misfit(const LoggedCall &c);

} // namespace macrohost

#endif
