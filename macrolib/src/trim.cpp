#include "macrolib.h"

#include <stddef.h>
#include <string.h>

namespace {

constexpr size_t kLineSize = 4096;

// Zero-filled at load; every call of trim1 overwrites it from the front.
char line[kLineSize];

} // namespace

extern "C" char *trim1(const char *name)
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
