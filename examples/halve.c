/* An example macro in C: halves the 16-bit word that word3 points to. */
#include "macrolib.h"

#include <string.h>

int32_t macro_main(MacroHead head, uintptr_t word1, uintptr_t word2, uintptr_t word3)
{
    uint16_t v;

    (void)head;
    (void)word1;
    (void)word2;
    memcpy(&v, (const void *)word3, sizeof v);
    v = (uint16_t)(v / 2u);
    memcpy((void *)word3, &v, sizeof v);
    return 0;
}
