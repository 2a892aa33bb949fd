// Files that no linker makes, made from ones it made: each the loader's
// view of a trick that a hostile plug-in might play.  Works on the 32-bit
// and 64-bit little-endian files of this tree, through <elf.h>'s types.
#ifndef MACROHOST_TESTS_ELF_DOCTOR_H
#define MACROHOST_TESTS_ELF_DOCTOR_H

#include <string>

namespace doctor {

// The file with its weak undefined __gmon_start__ given the address of its
// own function `function` (found in its symbol table), and DT_GNU_HASH
// turned into DT_DEBUG, so that the loader's lookups go through DT_HASH,
// which takes an undefined symbol with a value for a definition: the
// start-up code's _init then calls `function` at load.  A PLT slot of
// __gmon_start__ (ARM's start-up code branches through one) becomes a
// RELATIVE relocation to the function as well.  Throws std::runtime_error
// when the file has none of these to change.
std::string gmonStartCalls(const std::string &bytes, const std::string &function);

// The file with the dynamic string `from` (a symbol's or a library's name)
// replaced by `to`, which has as many bytes.  Throws std::runtime_error
// when the file has no such string or the lengths differ.
std::string renamed(const std::string &bytes, const std::string &from, const std::string &to);

} // namespace doctor

#endif
