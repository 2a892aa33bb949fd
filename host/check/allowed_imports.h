// The functions a plug-in may import, in one table, and what the others
// are: a plug-in does no I/O, allocates nothing, keeps no state and leaves
// the process alone, so it needs only libc's string and memory functions,
// libm's maths and what the toolchain's start-up code refers to.
#ifndef MACROHOST_ALLOWED_IMPORTS_H
#define MACROHOST_ALLOWED_IMPORTS_H

#include "elf_file.h"

#include <string>

namespace macrohost {

// "" when a plug-in may import the symbol; otherwise why not: "is I/O",
// "allocates", "is part of the C++ runtime", ..., or "is not a function a
// plug-in may use".
std::string forbiddenImport(const ElfSymbol &symbol);

} // namespace macrohost

#endif
