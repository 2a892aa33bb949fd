// A shared object read whole from its file, for checks that run none of it:
// its header, segments, dynamic section, symbols with their versions,
// dynamic relocations and, on ARM, its build attributes.  Works on 32-bit
// and 64-bit little-endian ELF files, whatever machine this program runs on.
// Every offset is checked against the file; a damaged file gives an error,
// never a crash.
#ifndef MACROHOST_ELF_FILE_H
#define MACROHOST_ELF_FILE_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace macrohost {

struct ElfSymbol {
    std::string name;
    bool defined = false;   // st_shndx != SHN_UNDEF
    unsigned type = 0;      // STT_*
    unsigned binding = 0;   // STB_*
    unsigned visibility = 0; // STV_*
    std::string version;    // "GLIBC_2.4", or "" when unversioned
};

struct ElfSegment {
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
};

struct ElfFile {
    bool is64 = false;
    std::uint16_t machine = 0;
    std::uint16_t fileType = 0;
    std::uint32_t flags = 0;
    std::vector<ElfSegment> segments;

    std::string soname;
    std::vector<std::string> needed;
    std::vector<std::string> rpath;   // DT_RPATH and DT_RUNPATH, as "RPATH x"
    bool textrel = false;             // DT_TEXTREL or DF_TEXTREL
    bool bindNow = false;             // DF_BIND_NOW or DF_1_NOW
    std::uint64_t initArraySize = 0;  // DT_INIT_ARRAYSZ, in bytes
    std::uint64_t finiArraySize = 0;
    std::uint64_t preinitArraySize = 0;

    std::vector<ElfSymbol> dynamicSymbols; // index 0, the null symbol, left out
    // Names of the symbols that dynamic relocations refer to.
    std::vector<std::string> relocationSymbols;
    // ARM build attributes of the "aeabi" vendor, tag to value; string tags
    // in armStrings.
    std::map<unsigned, std::uint64_t> armAttributes;
    std::map<unsigned, std::string> armStrings;
    bool hasArmAttributes = false;
};

// The file's facts, or nullopt with a one-line reason in error.
std::optional<ElfFile> readElfFile(const std::string &path, std::string &error);

// ARM build attribute tags.
enum ArmTag : unsigned {
    kTagCpuArch = 6,
    kTagCpuArchProfile = 7,
    kTagFpArch = 10,
    kTagAdvancedSimdArch = 12,
    kTagDivUse = 44,
};

// Names of attribute values, for messages: "v7", "VFPv3-D16", "NEONv1"...
std::string armCpuArchName(std::uint64_t v);
std::string armFpArchName(std::uint64_t v);
std::string armSimdName(std::uint64_t v);

} // namespace macrohost

#endif
