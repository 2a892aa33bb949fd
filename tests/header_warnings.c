/* The public header alone, in a C or C++ program that turns every warning
 * on and makes it an error: built once per language standard. */
#include "macrolib.h"

int macrolib_header_compiles(void);
int macrolib_header_compiles(void)
{
    return MACROLIB_DOCUMENTED_NAME_COUNT;
}
