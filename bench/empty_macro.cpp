// The least plug-in there is: a macro_main that returns at once.  The size
// and load of every real plug-in are read against it.
#include "macrolib.h"

extern "C" int32_t macro_main(MacroHead, uintptr_t, uintptr_t, uintptr_t)
{
    return 0;
}
