// The trim, inline: trim1 is this, and the device lookup uses it directly.
#ifndef MACROLIB_TRIM_H
#define MACROLIB_TRIM_H

#include <stddef.h>
#include <string.h>

namespace macrolib_detail {

constexpr size_t kLineSize = 4096;

// trim1's buffer, zero-filled at load; every trim overwrites it from the
// front.
extern char line[kLineSize];

inline char *trimIntoLine(const char *name)
{
    while (*name == ' ')
        name++;
    size_t length = strlen(name);
    while (length > 0 && name[length - 1] == ' ')
        length--;

    // Trailing spaces take no room; a text that still cannot fit gives "",
    // since a shortened name must not match.
    if (length > kLineSize - 1)
        length = 0;
    // name may point into line.
    memmove(line, name, length);
    line[length] = '\0';
    return line;
}

} // namespace macrolib_detail

#endif
