/* A trim1 that stops copying at 4095 bytes, as the rules allow for a name
 * longer than the buffer; linked with the rest of the real support library,
 * whose device lookup then sees the cut copy. */
#include "macrolib.h"

static char line[4096];

char *trim1(const char *name)
{
    unsigned n = 0, end = 0;

    while (*name == ' ')
        name++;
    while (name[n] != '\0' && n < 4095) {
        line[n] = name[n];
        n++;
        if (line[n - 1] != ' ')
            end = n;
    }
    line[end] = '\0';
    return line;
}
