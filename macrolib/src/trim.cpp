#include "trim.h"

#include "macrolib.h"

char macrolib_detail::line[macrolib_detail::kLineSize];

extern "C" char *trim1(const char *name)
{
    return macrolib_detail::trimIntoLine(name);
}
