// A C++ macro that needs the C++ runtime: new, and a static object with a
// destructor, linked with the C++ library.
#include "macrolib.h"

#include <string>

namespace {
std::string kept("kept at load, destroyed at unload");
}

extern "C" int32_t macro_main(MacroHead, uintptr_t, uintptr_t, uintptr_t word3)
{
    int *p = new int(static_cast<int>(word3));
    int v = *p + static_cast<int>(kept.size());
    delete p;
    return v;
}
