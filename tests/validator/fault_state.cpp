// A C++ macro that keeps state between calls in a function-local static,
// set up on the first call.
#include "macrolib.h"

namespace {

int32_t firstWord(uintptr_t word3)
{
    return static_cast<int32_t>(word3);
}

} // namespace

extern "C" int32_t macro_main(MacroHead, uintptr_t, uintptr_t, uintptr_t word3)
{
    static int32_t first = firstWord(word3);
    return first;
}
