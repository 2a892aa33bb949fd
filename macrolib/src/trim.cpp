#include "macrolib.h"

#include <stddef.h>

namespace {

constexpr size_t kLineSize = 4096;

// Zero-filled at load; every call of trim1 overwrites it from the front.
char line[kLineSize];

} // namespace

extern "C" char *trim1(const char *name)
{
    const char *s = name;
    size_t stored = 0; // bytes copied into line
    size_t kept = 0;   // length up to the last non-space stored

    while (*s == ' ')
        s++;
    // name may point into line: each byte is read before the store at an
    // index no greater than its own, so a forward copy is safe.
    for (; *s != '\0'; s++) {
        if (stored < kLineSize - 1) {
            line[stored++] = *s;
            if (*s != ' ')
                kept = stored;
            continue;
        }
        // Trailing spaces past the end take no room; any other byte means
        // the trimmed text cannot fit, and a shortened name must not match.
        if (*s != ' ') {
            line[0] = '\0';
            return line;
        }
    }
    line[kept] = '\0';
    return line;
}
