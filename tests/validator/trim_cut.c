/* A trim1 that stops copying at 4095 bytes, as the rules allow for a name
 * longer than the buffer; linked with the rest of the real support library,
 * whose device lookup then sees the cut copy.  With FAULT_TRIM_UNREADABLE
 * it returns a pointer to memory that cannot be read. */
#include "macrolib.h"

#include <stddef.h>

char macrolib_line[4096];

size_t macrolib_trim_line(const char *name)
{
    size_t n = 0, end = 0;

    while (*name == ' ')
        name++;
    while (name[n] != '\0' && n < 4095) {
        macrolib_line[n] = name[n];
        n++;
        if (macrolib_line[n - 1] != ' ')
            end = n;
    }
    macrolib_line[end] = '\0';
    return end;
}

char *trim1(const char *name)
{
    macrolib_trim_line(name);
#ifdef FAULT_TRIM_UNREADABLE
    /* A result that points nowhere: the fault is in the reading of it. */
    return (char *)16;
#else
    return macrolib_line;
#endif
}
