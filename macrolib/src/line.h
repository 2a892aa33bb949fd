// trim1's buffer, shared with the device lookup, which reads the trimmed
// name where trim1 left it.  C names, hidden as everything of the support
// library but the documented names, so that a test can bring its own trim.
#ifndef MACROLIB_LINE_H
#define MACROLIB_LINE_H

#include "macrolib.h"

#include <stddef.h>

#define MACROLIB_LINE_SIZE MACRO_TRIM_BUFFER_SIZE

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("hidden"), aligned(8))) extern char macrolib_line[MACROLIB_LINE_SIZE];

/* trim1's work: the trimmed name into macrolib_line; its length. */
__attribute__((visibility("hidden"))) size_t macrolib_trim_line(const char *name);

#ifdef __cplusplus
}
#endif

#endif
