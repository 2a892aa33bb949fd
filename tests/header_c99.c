/* The public header as a C99 program sees it: compiled with -std=c99
 * -pedantic -Werror, where its layout pins hold at compile time, and run to
 * check the layout once more. */
#include "macrolib.h"

#include <stddef.h>
#include <stdio.h>

#define CHECK(c)                                                              \
    do {                                                                      \
        if (!(c)) {                                                           \
            fprintf(stderr, "layout: %s fails\n", #c);                        \
            failed = 1;                                                       \
        }                                                                     \
    } while (0)

int main(void)
{
    int failed = 0;
    MacroMainFn entry = 0;
    HostTable host;

    (void)entry;
    (void)host;
    CHECK(sizeof(PenParam) == 8);
    CHECK(offsetof(PenParam, width) == 2);
    CHECK(offsetof(PenParam, color) == 4);
    CHECK(sizeof(BrushParam) == 12);
    CHECK(sizeof(MacroHead) == 4 * sizeof(void *));
    CHECK(sizeof(HostTable) == 12 * sizeof(void *));
    CHECK(offsetof(HostTable, GetColorDepth) == 11 * sizeof(void *));
    return failed;
}
