// An example macro: doubles the 16-bit word that word3 points to.
#include "macrolib.h"

#include <string.h>

extern "C" int32_t macro_main(MacroHead, uintptr_t, uintptr_t, uintptr_t word3)
{
    uint16_t v;
    memcpy(&v, reinterpret_cast<void *>(word3), sizeof v);
    v = static_cast<uint16_t>(v * 2);
    memcpy(reinterpret_cast<void *>(word3), &v, sizeof v);
    return 0;
}
