// The rowshift macro: moves a table of 16-bit words five places towards its
// start.  word3 points to the table, which holds at least 105 elements.
#include "macrolib.h"

#include <string.h>

namespace {

constexpr size_t kShift = 5;
constexpr size_t kMoved = 100;

} // namespace

extern "C" int32_t macro_main(MacroHead, uintptr_t, uintptr_t, uintptr_t word3)
{
    unsigned char *table = reinterpret_cast<unsigned char *>(word3);

    // An ascending copy of overlapping words: exactly what memmove does.
    memmove(table, table + kShift * 2, kMoved * 2);
    return 0;
}
