// Whether loading a plug-in, or looking one of its names up, would run code
// of the plug-in's own, read from the file alone.  The only code allowed is
// the toolchain's start-up code, known by what it does (code_follow.h): the
// _init and _fini, which call nothing but a profiler's __gmon_start__ when
// one is loaded, and one entry in each of the constructor and destructor
// lists, whatever compiler and linker laid them out.
#ifndef MACROHOST_LOAD_TIME_CODE_H
#define MACROHOST_LOAD_TIME_CODE_H

#include "elf_file.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace macrohost {

// One line per piece of code of its own that the loader would run: "DT_INIT
// at 0x1139 is not the start-up code's _init", ".init_array holds 3 entries,
// the start-up code 1", "trim1 is an ifunc: its resolver runs at lookup"...
// Empty when there is none.
std::vector<std::string> codeRunAtLoad(const ElfFile &file);

// The instructions of the start-up code that the loader may run, reached
// from DT_INIT, DT_FINI and the arrays' one entries as the judge above
// follows them: address, to size.  Code of the file's own that runs at load
// or unload anywhere else is not the start-up code's.
std::map<std::uint64_t, unsigned> startupInstructions(const ElfFile &file);

// The libraries the file needs other than libc.so.6 and libm.so.6, whose
// own code would run at load: "needs libstdc++.so.6, whose code runs at
// load: a plug-in needs only libc.so.6 and libm.so.6".  Empty when none.
std::vector<std::string> librariesRunAtLoad(const ElfFile &file);

// Why this program will not load the file: the first of the above, or ""
// (always "" where refusesLoadTimeCode() is false).
std::string refusalToLoad(const ElfFile &file);

// Whether this program refuses to load a file with code of its own at load.
// A sanitizer build does not: its plug-ins carry the sanitizer's own
// constructors, by design.
bool refusesLoadTimeCode();

} // namespace macrohost

#endif
