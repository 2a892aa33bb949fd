// A plug-in's code as control reaches it, decoded with the capstone
// disassembler (Debian's libcapstone-dev): from the entry points that the
// loader and the host use, through every direct branch and call, in ARM or
// Thumb state as the symbol's low bit and bx/blx switch it, with the words
// that pc-relative loads read taken for data.  What is told from the file
// this way needs no symbol table: a stripped plug-in is read as well as
// one that is not.
#ifndef MACROHOST_CODE_FOLLOW_H
#define MACROHOST_CODE_FOLLOW_H

#include "elf_file.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace macrohost {

// Where control enters the code: an address, and for ARM whether in Thumb
// state (the low bit of a code address).
struct CodeEntry {
    std::uint64_t address = 0;
    bool thumb = false;
};

// Every entry point of the file: its exported functions, DT_INIT and
// DT_FINI, the constructor and destructor arrays as relocated, code
// addresses that relocations write into data, and the functions of its
// symbol table where it has one.
std::vector<CodeEntry> codeEntries(const ElfFile &f);

// The code reached from the entries.
struct CodeMap {
    struct Instruction {
        std::uint64_t address;
        unsigned size;
        bool thumb;
        std::string text; // "svc #0", as the disassembler writes it
    };
    std::vector<Instruction> systemCalls; // svc, swi, syscall, sysenter, int 0x80
    // ARM: instructions beyond the devices' cores, each the first found of
    // its kind: "NEON" (vadd.i32 at 0x1f0), "VFPv4", "VFPv3-D32",
    // "integer divide", "ARMv7", "Thumb-2", "VFP".
    std::vector<std::pair<std::string, Instruction>> features;
    std::uint64_t instructions = 0; // decoded and reached
    std::string error;               // the disassembler could not run: why
};

// Follows the code from the entries; decodes each instruction once.
CodeMap followCode(const ElfFile &f, const std::vector<CodeEntry> &entries);

// "" when the code at an init entry (`unload` false) or a fini entry does
// only what the toolchains' start-up code does, however a compiler laid it
// out: it may load anything, store to the stack and, at unload only (the
// flag that runs the destructors once), to the file's own writable data at
// an address it knows, branch and call within such code (other start-up
// functions, a PLT entry), make indirect calls and jumps only through the
// GOT slot of a weak start-up import (__gmon_start__,
// _ITM_registerTMCloneTable, _ITM_deregisterTMCloneTable, __cxa_finalize),
// and return.  Otherwise what else it does, in words: "calls 0x1030, which
// calls open", "makes a system call at 0x11a2 (svc #0)".  Each instruction
// the judge reaches goes into `reached`, where given: its address, to its
// size.
std::string startupCodeFault(const ElfFile &f, CodeEntry entry, bool unload,
                             std::map<std::uint64_t, unsigned> *reached = nullptr);

} // namespace macrohost

#endif
