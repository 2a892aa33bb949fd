// The seven drawing wrappers on arbitrary arguments and depths: exactly two
// host calls, GetColorDepth and then the wrapper's own slot, with the shape
// words, angles, count, pen and brush as the rules say they arrive.
#include "fuzz_common.h"
#include "wrapper_calls.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Bytes in(data, size);
    const auto &wrappers = macrohost::wrapperCalls();
    const macrohost::WrapperCall &w = wrappers[in.take<std::uint8_t>() % wrappers.size()];
    std::uint8_t depthKind = in.take<std::uint8_t>();
    std::int32_t rawDepth = in.take<std::int32_t>();
    std::int32_t hostResult = in.take<std::int32_t>();
    // Every shape field is taken whichever wrapper was picked, so the same bytes fill the same
    // fields for all.
    macrohost::Shape shape{};
    for (std::int32_t &g : shape.geo)
        g = in.take<std::int32_t>();
    shape.angle1 = in.take<std::int32_t>();
    shape.angle2 = in.take<std::int32_t>();
    shape.count = in.take<std::int32_t>();
    // Arbitrary bits, not the address of an array, so nothing on the way to the recorded call may
    // dereference them. Eight bytes are taken whatever the pointer size, so later fields keep
    // their place in the input.
    shape.points = static_cast<std::uintptr_t>(in.take<std::uint64_t>());
    const PenParam pen = {in.take<std::int16_t>(), in.take<std::int16_t>(), in.take<std::int32_t>()};
    const BrushParam brush = {in.take<std::int32_t>(), in.take<std::int32_t>(), in.take<std::int32_t>()};

    // 8, 16, any depth, or a host that stores none (the wrapper then uses 0).
    std::vector<std::int32_t> depths;
    switch (depthKind % 4) {
    case 0: depths = {8}; break;
    case 1: depths = {16}; break;
    case 2: depths = {rawDepth}; break;
    default: break;
    }
    std::int32_t depth = depths.empty() ? 0 : depths[0];

    macrohost::RecordingHost host;
    host.setResult(hostResult);
    host.setDepths(depths);
    std::int32_t result = w.call(fuzz::lib(), host.table(), shape, pen, brush);

    std::string all;
    for (const macrohost::HostCall &c : host.calls())
        all += "\n    " + macrohost::describe(c);
    std::string what = std::string(w.name) + " made:" + all;
    // Must come before the indexing below: a failed check aborts, so both calls exist from here
    // on.
    FUZZ_CHECK(host.calls().size() == 2, what);
    FUZZ_CHECK(host.calls()[0].slot == macrohost::kGetColorDepth, what);
    const macrohost::HostCall &c = host.calls()[1];
    FUZZ_CHECK(c.slot == w.slot, what);
    FUZZ_CHECK(c.args == macrohost::rules::plainHostWords(w.kind, shape), what);
    FUZZ_CHECK(result == hostResult, what + "\n  and returned " + std::to_string(result));

    // The expected pen is worked out from the untouched input by the rules' code, not by the
    // library under test. A call recorded without a pen fails the check before c.pen is
    // dereferenced.
    PenParam p = pen;
    macrohost::rules::plainCheckPen(depth, &p);
    FUZZ_CHECK(c.pen && std::memcmp(&*c.pen, &p, sizeof p) == 0, what + "\n  want " + macrohost::describe(p));
    // Holds both ways: a wrapper that takes no brush must not record one, and one that takes it
    // must. The latter makes the dereference of c.brush below valid.
    FUZZ_CHECK(c.brush.has_value() == w.takesBrush, what);
    if (w.takesBrush) {
        BrushParam b = brush;
        macrohost::rules::plainCheckBrush(depth, &b);
        FUZZ_CHECK(std::memcmp(&*c.brush, &b, sizeof b) == 0, what + "\n  want " + macrohost::describe(b));
    }
    return 0;
}
