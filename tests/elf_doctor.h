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

// One kind of file that no linker makes and that a loader reads otherwise
// than its tables seem to say, each made from a plug-in and, where it
// needs one, its function or object `function` (found in its symbol table).
enum class Kind {
    SegmentsOutOfOrder,    // the first two PT_LOADs swapped in the table
    SegmentsOverlap,       // the first PT_LOAD's memory runs into the second's
    HiddenWeakImport,      // __gmon_start__ hidden, with function's address
    SecondConstructor,     // a second relocation at .init_array's slot, to function
    SecondDestructor,      // the same at .fini_array's
    RelocatedInit,         // a relocation writes function into DT_INIT's value
    RelativeCountOverBound, // DT_REL(A)COUNT counts every entry of DT_REL(A)
    SystemCallAfterTheCode, // a syscall's bytes after the executable segment's p_filesz
    HashChainBeyond,       // DT_HASH chains lead past the table (DT_GNU_HASH gone)
    HashChainLoop,         // DT_HASH chains that go round (DT_GNU_HASH gone)
    VersionBeyond,         // macro_main's version index past every version
    RelocationsOverlap,    // a bound slot's relocation moved a byte into the next
    StateInABoundSlot,     // function (an object) made the target of a second GLOB_DAT
    UniqueExport,          // macro_main STB_GNU_UNIQUE
    AbsoluteExport,        // macro_main SHN_ABS 0x12345678
    HiddenVersionExport,   // macro_main at a hidden version
    DataExport,            // macro_main at function's address (an object)
    RelroOverTheBss,       // PT_GNU_RELRO grown over the writable segment's .bss
};

// The file doctored so.  Throws std::runtime_error when the file has not
// what the kind changes.
std::string doctor(Kind kind, const std::string &bytes, const std::string &function = "");

} // namespace doctor

#endif
