// A shared object read from its file the way the dynamic loader reads it,
// for checks that run none of it: the ELF header, the program headers, and
// through PT_DYNAMIC the tables the loader uses (strings, symbols and their
// versions, hash tables, needed libraries, relocations, start-up code).  The
// section table, which the loader never reads, is read too, but only to
// cross-check what the segments say and for the ARM build attributes.
//
// Works on 32-bit and 64-bit little-endian ELF files, whatever machine this
// program runs on.  Every offset is checked against the file and every
// string against its table; time and memory grow with the file's size only.
// A damaged file gives a reason in `damage`, never a crash.
#ifndef MACROHOST_ELF_FILE_H
#define MACROHOST_ELF_FILE_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace macrohost {

// The longest name kept of a symbol or library; longer ones are cut.
constexpr std::size_t kMaxElfName = 256;

struct ElfSymbol {
    std::string name;
    bool nameCut = false;    // longer than kMaxElfName, or unterminated
    bool defined = false;    // st_shndx != SHN_UNDEF
    unsigned type = 0;       // STT_*
    unsigned binding = 0;    // STB_*
    unsigned visibility = 0; // STV_*
    bool absolute = false;   // st_shndx == SHN_ABS: its value is no address in the file
    std::uint64_t value = 0;
    std::uint64_t size = 0;
    std::string version;     // "GLIBC_2.4", or "" when unversioned
    std::uint16_t versionIndex = 1; // DT_VERSYM's entry as it stands (bit 15: hidden); 1 without DT_VERSYM
};

struct ElfSegment {
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint64_t offset = 0, vaddr = 0, filesz = 0, memsz = 0, align = 0;
};

struct ElfSection {
    std::string name;
    std::uint32_t type = 0;
    std::uint64_t flags = 0, addr = 0, offset = 0, size = 0, entsize = 0;
    std::uint32_t link = 0, info = 0;
};

struct ElfRelocation {
    std::uint64_t offset = 0; // the address it patches
    std::uint32_t type = 0;   // R_*
    std::uint32_t symbol = 0; // index into the dynamic symbols, 0 for none
    std::int64_t addend = 0;  // RELA only
};

struct ElfFile {
    std::vector<unsigned char> bytes; // the whole file

    bool is64 = false;
    std::uint16_t machine = 0;
    std::uint16_t fileType = 0;
    std::uint32_t flags = 0;
    std::vector<ElfSegment> segments;
    bool hasInterpreter = false; // PT_INTERP: an executable

    // From PT_DYNAMIC, as the loader reads it.
    bool hasDynamic = false;
    std::vector<std::pair<std::int64_t, std::uint64_t>> dynamic; // tag, value; DT_NULL left out
    std::string soname;
    bool hasSoname = false;
    std::vector<std::string> needed;
    std::vector<std::string> neededVersions; // every version DT_VERNEED names, used or not
    std::vector<std::string> definedVersions; // the versions DT_VERDEF defines (MACRO_1.0), the file's own name aside
    std::vector<std::string> rpath;  // DT_RPATH and DT_RUNPATH, as "RPATH x"
    bool textrel = false;            // DT_TEXTREL or DF_TEXTREL
    bool bindNow = false;            // DF_BIND_NOW, DF_1_NOW or DT_BIND_NOW
    std::optional<std::uint64_t> init, fini; // DT_INIT, DT_FINI
    std::uint64_t initArray = 0, initArraySize = 0;  // DT_INIT_ARRAY(SZ)
    std::uint64_t finiArray = 0, finiArraySize = 0;
    std::uint64_t preinitArraySize = 0;
    std::optional<std::uint64_t> pltGot;     // DT_PLTGOT
    bool hasHash = false, hasGnuHash = false, hasRelr = false;
    std::vector<ElfSymbol> dynamicSymbols; // index i + 1 of the table; the null symbol left out
    std::vector<ElfRelocation> relocations;

    // The section table, empty when the file has none.
    std::vector<ElfSection> sections;
    // The full symbol table (SHT_SYMTAB), when the file was not stripped.
    std::vector<ElfSymbol> staticSymbols;

    // Where reading the file the loader's way failed, one line each: what
    // the loader would choke on, or read differently from any tool.
    std::vector<std::string> damage;
    // Where the section table tells another story than the segments.
    std::vector<std::string> disagreements;

    // ARM build attributes of the "aeabi" vendor (from .ARM.attributes,
    // which is not loaded: only the section table finds them).
    std::map<unsigned, std::uint64_t> armAttributes;
    bool hasArmAttributes = false;

    // The file offset of `size` bytes at address `vaddr`, when one PT_LOAD
    // holds them all in the file (the last such, as the loader maps them);
    // nullopt otherwise.
    std::optional<std::uint64_t> offsetOf(std::uint64_t vaddr, std::uint64_t size) const;
    // The name of dynamic symbol `index` (as in a relocation), or "".
    std::string symbolName(std::uint32_t index) const;
};

// The largest file read; a plug-in is a few kilobytes.
constexpr std::uint64_t kMaxElfFile = 64u << 20;

// The file's facts, or nullopt with a one-line reason in error: not a
// regular file, unreadable, larger than kMaxElfFile, not ELF, not a shared
// object.  Opens without blocking, so a FIFO or a device never hangs it.
std::optional<ElfFile> readElfFile(const std::string &path, std::string &error);
// The bytes of the file only, with the same reasons for the file itself.
std::optional<std::vector<unsigned char>> readFileBytes(const std::string &path, std::string &error);
// The same for bytes already in memory, named `name` in messages.
std::optional<ElfFile> parseElfFile(std::vector<unsigned char> bytes, const std::string &name,
                                    std::string &error);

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

// "32-bit ARM", "x86-64", ... for messages.
std::string machineName(std::uint16_t machine, bool is64);
// The plug-in target a file is for: "armhf", "armel", "x86-64", or "" for
// none of them.
std::string targetOf(const ElfFile &file);
// The same from the first `n` bytes of a file, its ELF header: "" when
// they hold none of a little-endian file of a target.
std::string targetOfHeader(const unsigned char *bytes, std::size_t n);
// The target this program itself is built for.
std::string hostTarget();

// Why a plug-in in this file cannot load into this program, or "".
std::string foreignReason(const ElfFile &file);


} // namespace macrohost

#endif
