/*
 * Finds what code of a shared object would run merely by loading or unloading it, working from the
 * parsed ElfFile and running none of it. The entry points (DT_INIT, DT_FINI and the one entry an
 * init or fini array may have) are resolved to addresses and handed to startupCodeFault, which
 * tells whether they go beyond the usual start-up code. Further reasons come from the symbols,
 * relocations and needed libraries. Each reason is a line of text, and refusalToLoad reduces them
 * to the first, or to none in a build that does not refuse.
 */
#include "load_time_code.h"

#include "code_follow.h"
#include "format.h"

#include "sanitized.h"

#include <elf.h>

#include <cstdio>

namespace macrohost {

namespace {

// Measured by filesz, not memsz, because the code has to be in the file to be examined.
// Subtracting after the lower bound is known cannot wrap, as vaddr + filesz could.
bool executable(const ElfFile &f, std::uint64_t addr)
{
    for (const ElfSegment &s : f.segments)
        if (s.type == PT_LOAD && (s.flags & PF_X) && addr >= s.vaddr && addr - s.vaddr < s.filesz)
            return true;
    return false;
}

std::uint32_t le32(const unsigned char *p)
{
    // Each byte is widened before its shift: p[3] << 24 as a plain int could overflow into the
    // sign.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Where the loader's relocations make the array entry at `slot` point.
std::optional<std::uint64_t> arrayEntry(const ElfFile &f, std::uint64_t slot)
{
    // Addresses are those of the file, as if loaded at 0. The first relocation on the slot
    // decides; a slot without one, or with one that is not relative, has no target that can be
    // told from the file alone, and gives nullopt.
    unsigned word = f.is64 ? 8 : 4;
    for (const ElfRelocation &r : f.relocations) {
        if (r.offset != slot)
            continue;
        bool relative = (f.machine == EM_X86_64 && r.type == R_X86_64_RELATIVE) ||
                        (f.machine == EM_ARM && r.type == R_ARM_RELATIVE);
        if (!relative)
            return std::nullopt;
        // x86-64 carries the target in the relocation's addend, while ARM leaves it in the slot
        // itself, so there the word is read from the file.
        if (f.machine == EM_X86_64)
            return static_cast<std::uint64_t>(r.addend);
        std::optional<std::uint64_t> at = f.offsetOf(slot, word);
        return at ? std::optional<std::uint64_t>(le32(f.bytes.data() + *at)) : std::nullopt;
    }
    return std::nullopt;
}

// What the code at `addr` does beyond the start-up code's, or "".
std::string beyondStartup(const ElfFile &f, std::uint64_t addr, bool unload,
                          std::map<std::uint64_t, unsigned> *reached = nullptr)
{
    // Bit 0 of an ARM code address marks Thumb code and is no part of the address: 0x8F5 means
    // Thumb code at 0x8F4. On other machines the address is taken whole.
    bool arm = f.machine == EM_ARM;
    CodeEntry entry{arm ? addr & ~std::uint64_t{1} : addr, arm && (addr & 1)};
    return startupCodeFault(f, entry, unload, reached);
}

void listEntries(const ElfFile &f, const char *name, std::uint64_t addr, std::uint64_t size, const char *what,
                 bool unload, std::vector<std::string> &out)
{
    unsigned word = f.is64 ? 8 : 4;
    // An empty array adds nothing to `out`. With more than one entry the count alone is the reason
    // and none is followed: 16 bytes in a 64-bit file are 2 entries.
    std::uint64_t entries = size / word;
    if (entries > 1) {
        out.push_back(std::string(name) + " holds " + std::to_string(entries) + " entries, the start-up code 1: " +
                      what);
        return;
    }
    if (entries == 1) {
        std::optional<std::uint64_t> target = arrayEntry(f, addr);
        // The Thumb bit is cleared for the range test only; beyondStartup needs it to choose the
        // instruction set.
        if (!target || !executable(f, *target & ~std::uint64_t{1})) {
            out.push_back(std::string(name) + "'s one entry does not point into the file's code: " + what);
            return;
        }
        std::string beyond = beyondStartup(f, *target, unload);
        if (!beyond.empty())
            out.push_back(std::string(name) + "'s one entry, " + hex(*target) + ", is not the start-up code's: " + what +
                          ": it " + beyond);
    }
}

} // namespace

std::map<std::uint64_t, unsigned> startupInstructions(const ElfFile &f)
{
    // One map is passed to every walk and gathers the results of all. The fault texts are dropped
    // here, since codeRunAtLoad reports them.
    std::map<std::uint64_t, unsigned> reached;
    if (f.init)
        beyondStartup(f, *f.init, false, &reached);
    if (f.fini)
        beyondStartup(f, *f.fini, true, &reached);
    unsigned word = f.is64 ? 8 : 4;
    // Only an array of exactly one entry is followed, the size that the start-up code gives it.
    if (f.initArraySize == word)
        if (std::optional<std::uint64_t> target = arrayEntry(f, f.initArray))
            beyondStartup(f, *target, false, &reached);
    if (f.finiArraySize == word)
        if (std::optional<std::uint64_t> target = arrayEntry(f, f.finiArray))
            beyondStartup(f, *target, true, &reached);
    return reached;
}

std::vector<std::string> librariesRunAtLoad(const ElfFile &file)
{
    std::vector<std::string> out;
    // Names are compared whole, so another version of the same library is reported too.
    for (const std::string &n : file.needed)
        if (n != "libc.so.6" && n != "libm.so.6")
            out.push_back("needs " + n + ", whose code runs at load: a plug-in needs only libc.so.6 and libm.so.6");
    return out;
}

std::string refusalToLoad(const ElfFile &file)
{
    // Tested first, so that a build that does not refuse skips the analysis altogether.
    if (!refusesLoadTimeCode())
        return "";
    std::vector<std::string> code = codeRunAtLoad(file);
    // The plug-in's own code is named before its libraries, and the order of checks in
    // codeRunAtLoad decides which reason is shown.
    if (!code.empty())
        return code.front();
    std::vector<std::string> libraries = librariesRunAtLoad(file);
    return libraries.empty() ? "" : libraries.front();
}

bool refusesLoadTimeCode()
{
    return !kSanitizedBuild;
}

std::vector<std::string> codeRunAtLoad(const ElfFile &f)
{
    // Every check runs even after one has found something, so the caller gets all the reasons.
    std::vector<std::string> out;
    if (f.init) {
        std::string beyond = beyondStartup(f, *f.init, false);
        if (!beyond.empty())
            out.push_back("DT_INIT at " + hex(*f.init) + " is not the start-up code's _init: code of its own runs at "
                          "load: it " + beyond);
    }
    if (f.fini) {
        std::string beyond = beyondStartup(f, *f.fini, true);
        if (!beyond.empty())
            out.push_back("DT_FINI at " + hex(*f.fini) + " is not the start-up code's _fini: code of its own runs at "
                          "unload: it " + beyond);
    }
    if (f.preinitArraySize > 0)
        out.push_back("it has a .preinit_array, which only an executable may have");
    listEntries(f, ".init_array", f.initArray, f.initArraySize, "a constructor of the plug-in's own runs at load", false,
                out);
    listEntries(f, ".fini_array", f.finiArray, f.finiArraySize, "a destructor of the plug-in's own runs at unload", true,
                out);
    for (const ElfSymbol &s : f.dynamicSymbols)
        if (s.defined && s.type == STT_GNU_IFUNC)
            out.push_back(s.name + " is an ifunc: its resolver runs when the name is looked up");
    for (const ElfRelocation &r : f.relocations) {
        // Relocation numbers have a meaning only per machine, so each is compared together with
        // the machine it belongs to.
        bool irelative = (f.machine == EM_X86_64 && r.type == R_X86_64_IRELATIVE) ||
                         (f.machine == EM_ARM && r.type == R_ARM_IRELATIVE) ||
                         (f.machine == EM_386 && r.type == R_386_IRELATIVE);
        if (irelative) {
            out.push_back("an IRELATIVE relocation at " + hex(r.offset) + ": an ifunc resolver runs at load");
            // One such relocation is reason enough; a file may hold many.
            break;
        }
    }
    // The import alone is reported, whether or not any code reached at load calls it.
    for (const ElfSymbol &s : f.dynamicSymbols)
        if (!s.defined && (s.name == "__cxa_atexit" || s.name == "__aeabi_atexit"))
            out.push_back("imports " + s.name + ": a static object registers its destructor at load");
    return out;
}

} // namespace macrohost
