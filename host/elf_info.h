// What the loader needs to know about a plug-in file before dlopen, read by
// the ELF reader (elf_file.h):
// whether it is a shared object, for which machine, and its soname.
#ifndef MACROHOST_ELF_INFO_H
#define MACROHOST_ELF_INFO_H

#include <cstdint>
#include <optional>
#include <string>

namespace macrohost {

struct ElfInfo {
    bool is64 = false;
    std::uint16_t machine = 0; // e_machine
    std::uint32_t flags = 0;   // e_flags: the float ABI on ARM
    bool sharedObject = false; // ET_DYN
    std::string soname;        // empty when the file records none
};

struct ElfFile;

// The file's ELF facts, or nullopt with a one-line reason in error.
std::optional<ElfInfo> readElfInfo(const std::string &path, std::string &error);
// The same facts of a file already read.
ElfInfo elfInfoOf(const ElfFile &file);

// "32-bit ARM", "x86-64", ... for messages.
std::string machineName(std::uint16_t machine, bool is64);

// The machine this program itself runs on.
std::uint16_t hostMachine();

// Why a plug-in with these facts cannot load into this program, or "".
std::string foreignReason(const ElfInfo &info);

} // namespace macrohost

#endif
