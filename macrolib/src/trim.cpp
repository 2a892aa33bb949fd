#include "macrolib.h"

#include "line.h"

// Zero-filled at load; every call of trim1 overwrites it from the front.
char macrolib_line[MACROLIB_LINE_SIZE];

// The input in one pass, front to back and byte by byte, so that a name
// that points into the buffer itself is read before it is overwritten; then
// back over the copy's trailing spaces.  Written without libc: a plug-in
// that imports nothing has no symbol to look up when it loads.
extern "C" size_t macrolib_trim_line(const char *name)
{
    char *line = macrolib_line;
    while (*name == ' ')
        name++;

    size_t n = 0;
#pragma GCC unroll 4
    while (n < MACROLIB_LINE_SIZE - 1) {
        char c = name[n];
        line[n] = c;
        if (c == '\0')
            break;
        n++;
    }
    // Trailing spaces take no room; a text that still cannot fit gives "",
    // since a shortened name must not match.
    if (n == MACROLIB_LINE_SIZE - 1 && name[n] != '\0') {
        const char *rest = name + n;
        while (*rest == ' ')
            rest++;
        if (*rest != '\0')
            n = 0;
    }
    while (n > 0 && line[n - 1] == ' ')
        n--;
    line[n] = '\0';
    return n;
}

extern "C" char *trim1(const char *name)
{
    macrolib_trim_line(name);
    return macrolib_line;
}
