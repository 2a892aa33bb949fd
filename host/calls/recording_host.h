// A HostTable whose routines record every call: the slot, the arguments in
// order, the pen and brush fields, and the result that the test chose.
// GetColorDepth stores the depths that the test chose.
//
// The routines are plain C function pointers with no user data, so the
// recording goes to the one RecordingHost that is alive; make only one at a
// time.
#ifndef MACROHOST_RECORDING_HOST_H
#define MACROHOST_RECORDING_HOST_H

#include "host_slots.h"
#include "macrolib.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace macrohost {


struct HostCall {
    int slot = -1;
    // Integer arguments in order; points of DrawPolyg as its integer value.
    std::vector<std::int64_t> args;
    std::optional<PenParam> pen;
    std::optional<BrushParam> brush;
    // GetColorDepth only: what it stored, if anything.
    std::optional<std::int32_t> storedDepth;
    std::int32_t result = 0;
};

// A 32-bit word as 0x%08x, the form colours are shown in.
std::string hexWord(std::int32_t v);

// "WriteLocal(249, 0, 1, 2, 3, 4) -> 0", with colours in hex.
std::string describe(const HostCall &call);
std::string describe(const PenParam &pen);
std::string describe(const BrushParam &brush);

class RecordingHost {
public:
    RecordingHost();
    ~RecordingHost();
    RecordingHost(const RecordingHost &) = delete;
    RecordingHost &operator=(const RecordingHost &) = delete;

    // The table to hand to a support function.
    HostTable table() const;

    // What every routine returns, or one slot's routine.
    void setResult(std::int32_t result);
    void setResult(int slot, std::int32_t result);

    // Depths that GetColorDepth stores on successive calls; the last one
    // repeats.  With none, it stores nothing.
    void setDepths(std::vector<std::int32_t> depths);

    const std::vector<HostCall> &calls() const { return calls_; }
    void clear() { calls_.clear(); }

    // What each slot returns, and the depths the next GetColorDepth calls
    // store, the last repeating: for a host table that stands in for this
    // one elsewhere (a sandboxed child).
    std::int32_t result(int slot) const { return results_[slot]; }
    std::vector<std::int32_t> nextDepths() const;
    // Takes a call that such a table recorded as if it had been made here.
    void replay(const HostCall &call);

    // Called for each call as it is recorded.
    std::function<void(const HostCall &)> onCall;

    // Used by the routines.
    static RecordingHost &active();
    std::int32_t record(HostCall call);
    std::optional<std::int32_t> nextDepth();

private:
    std::int32_t results_[kSlotCount] = {};
    std::vector<std::int32_t> depths_;
    std::size_t depthCalls_ = 0;
    std::vector<HostCall> calls_;
};

} // namespace macrohost

#endif
