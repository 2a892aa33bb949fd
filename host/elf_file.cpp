/*
 * Reads an ELF shared object into memory and gathers facts about it without loading or running it.
 * readElfFile checks the header, then takes the segments, the section table, the dynamic section,
 * the symbols with their versions, the relocations and the ARM attributes, in that order. The
 * section list links the later steps, since sections refer to one another by index, and
 * relocations need the symbol list already filled. A bad header or a table outside the file gives
 * an error, while a later section that is absent or outside the file is skipped and leaves its
 * fields at their defaults.
 */
#include "elf_file.h"

#include <elf.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace macrohost {

namespace {

// 256 MiB (268435456 bytes). The whole file is held in memory, so this also bounds what a read can
// take.
constexpr std::uint64_t kMaxFile = 256u << 20;

// Bounds-checked little-endian reads from the file's bytes.
struct Bytes {
    // A reference, not a copy: the vector must outlive each Bytes made from it.
    const std::vector<unsigned char> &b;
    // Compares n with what is left after off instead of adding the two, so huge values from a
    // damaged file cannot wrap round and seem to fit.
    bool fits(std::uint64_t off, std::uint64_t n) const { return off <= b.size() && n <= b.size() - off; }
    // Does no range check of its own: the caller must first know that off to off + n lies in the
    // file. Starts at the highest byte, so 34 12 gives 0x12, then 0x1234.
    std::uint64_t get(std::uint64_t off, unsigned n) const
    {
        std::uint64_t v = 0;
        for (unsigned i = n; i-- > 0;)
            v = v << 8 | b[off + i];
        return v;
    }
    // Stops at a NUL, at limit or at the end of the file, whichever comes first, so an
    // unterminated string gives what there is of it.
    std::string str(std::uint64_t off, std::uint64_t limit) const
    {
        std::string s;
        while (off < limit && off < b.size() && b[off] != 0)
            s += static_cast<char>(b[off++]);
        return s;
    }
};

// One section header, with the 32-bit fields widened so that later code need not care about the
// class. link is an index into the same section list, often of a string table; for the version
// sections info is the number of records.
struct Section {
    std::string name;
    std::uint32_t type = 0;
    std::uint64_t addr = 0, offset = 0, size = 0, entsize = 0;
    std::uint32_t link = 0, info = 0;
};

struct Reader {
    Bytes in;
    bool is64;
    std::string error;

    unsigned word() const { return is64 ? 8 : 4; }
    // Keeps the first reason given, and returns false so that a caller can fail and return in one
    // statement.
    bool fail(const std::string &why)
    {
        if (error.empty())
            error = why;
        return false;
    }
};

// Decodes a ULEB128 number, seven bits a byte with the lowest first, and moves off past it. E5 8E
// 26 gives 0x65 + (0x0E << 7) + (0x26 << 14) = 624485. Bits past the 64th are dropped but their
// bytes still consumed, and at end it returns 0 without reading.
std::uint64_t readUleb(const std::vector<unsigned char> &b, std::uint64_t &off, std::uint64_t end)
{
    std::uint64_t v = 0;
    unsigned shift = 0;
    while (off < end) {
        unsigned char c = b[off++];
        if (shift < 64)
            v |= static_cast<std::uint64_t>(c & 0x7F) << shift;
        shift += 7;
        if ((c & 0x80) == 0)
            break;
    }
    return v;
}

// .ARM.attributes: 'A', then sections of (length, vendor, then sub-sections
// of (tag, length, attributes)); only the aeabi vendor's file attributes.
void readArmAttributes(const Bytes &in, const Section &s, ElfFile &f)
{
    // The order matters: the size must be known to be at least 1 before the format byte is read.
    if (!in.fits(s.offset, s.size) || s.size < 1 || in.b[s.offset] != 'A')
        return;
    f.hasArmAttributes = true;
    std::uint64_t off = s.offset + 1, end = s.offset + s.size;
    while (off + 4 <= end) {
        std::uint64_t len = in.get(off, 4);
        // The length counts its own four bytes, so a smaller one is damage, and one past the end
        // would lead the reads below outside the section.
        if (len < 4 || len > end - off)
            return;
        std::uint64_t secEnd = off + len;
        std::string vendor = in.str(off + 4, secEnd);
        // Steps over the length, the name and its NUL. If the name has no NUL, p lands beyond
        // secEnd and the loop below does not start.
        std::uint64_t p = off + 4 + vendor.size() + 1;
        if (vendor == "aeabi") {
            while (p + 5 <= secEnd) {
                unsigned tag = in.b[p];
                std::uint64_t sublen = in.get(p + 1, 4);
                // A sub-section's length includes its tag byte and four length bytes, so anything
                // under 5 could not move p past its own header.
                if (sublen < 5 || sublen > secEnd - p)
                    break;
                std::uint64_t subEnd = p + sublen;
                std::uint64_t q = p + 5;
                if (tag == 1) { // Tag_File
                    while (q < subEnd) {
                        unsigned attr = static_cast<unsigned>(readUleb(in.b, q, subEnd));
                        // The tag number tells how the value is stored, so an unknown tag can
                        // still be stepped over: above 32, odd tags hold a string and even ones a
                        // number. Tag 44 is thus read as a number and tag 65 as a string. A wrong
                        // choice here would misread every attribute after it.
                        bool isString = attr == 4 || attr == 5 || attr == 67 || (attr > 32 && attr % 2 == 1);
                        if (attr == 32) { // Tag_compatibility: a number, then a string
                            // The number is read only to move q on to the string; it is not kept.
                            readUleb(in.b, q, subEnd);
                            isString = true;
                        }
                        if (isString) {
                            std::string v = in.str(q, subEnd);
                            q += v.size() + 1;
                            f.armStrings[attr] = v;
                        } else {
                            f.armAttributes[attr] = readUleb(in.b, q, subEnd);
                        }
                    }
                }
                p = subEnd;
            }
        }
        off = secEnd;
    }
}

// Fills out with the section headers in file order, so that a link value indexes it directly. A
// file with no section table succeeds with an empty list, and the steps that look for sections
// then find none.
bool readSections(Reader &r, std::uint64_t shoff, unsigned shentsize, unsigned shnum, unsigned shstrndx,
                  std::vector<Section> &out)
{
    unsigned want = r.is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    if (shoff == 0 || shnum == 0)
        return true;
    if (shentsize != want || shnum > 65535 || !r.in.fits(shoff, std::uint64_t{shnum} * want))
        return r.fail("its section table lies outside the file");
    for (unsigned i = 0; i < shnum; ++i) {
        std::uint64_t o = shoff + std::uint64_t{i} * want;
        Section s;
        unsigned w = r.word();
        s.type = static_cast<std::uint32_t>(r.in.get(o + 4, 4));
        if (r.is64) {
            s.addr = r.in.get(o + 16, 8);
            s.offset = r.in.get(o + 24, 8);
            s.size = r.in.get(o + 32, 8);
            s.link = static_cast<std::uint32_t>(r.in.get(o + 40, 4));
            s.info = static_cast<std::uint32_t>(r.in.get(o + 44, 4));
            s.entsize = r.in.get(o + 56, 8);
        } else {
            s.addr = r.in.get(o + 12, w);
            s.offset = r.in.get(o + 16, w);
            s.size = r.in.get(o + 20, w);
            s.link = static_cast<std::uint32_t>(r.in.get(o + 24, 4));
            s.info = static_cast<std::uint32_t>(r.in.get(o + 28, 4));
            s.entsize = r.in.get(o + 36, w);
        }
        // The name table may come later in the list than this section, so its offset into that
        // table is parked here as decimal text until all headers are read.
        s.name = std::to_string(r.in.get(o, 4)); // resolved below
        out.push_back(s);
    }
    // Second pass: each parked offset becomes a name. An index or offset that is out of range
    // gives an empty name, not an error.
    if (shstrndx < out.size()) {
        const Section &names = out[shstrndx];
        for (Section &s : out) {
            std::uint64_t at = std::stoull(s.name);
            s.name = r.in.fits(names.offset, names.size) && at < names.size
                         ? r.in.str(names.offset + at, names.offset + names.size)
                         : "";
        }
    } else {
        for (Section &s : out)
            s.name = "";
    }
    return true;
}

// The first section of that type, or nullptr. The pointer goes into the vector, so the list must
// not grow while it is in use.
const Section *byType(const std::vector<Section> &sections, std::uint32_t type)
{
    for (const Section &s : sections)
        if (s.type == type)
            return &s;
    return nullptr;
}

// A SHT_NOBITS section takes no room in the file, so its offset and size do not describe bytes
// that can be read.
bool inFile(const Bytes &in, const Section &s)
{
    return s.type != SHT_NOBITS && in.fits(s.offset, s.size);
}

} // namespace

std::optional<ElfFile> readElfFile(const std::string &path, std::string &error)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
        error = path + " is a directory, not a plug-in file";
        return std::nullopt;
    }
    // Checked before the file is opened, so that an oversized one is refused without reading it.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFile) {
        error = path + " is larger than any plug-in (" + std::to_string(st.st_size) + " bytes)";
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Bytes in{bytes};
    // The size test comes first because the comparison, and the class and byte-order tests after
    // it, read from the first EI_NIDENT bytes.
    if (!in.fits(0, EI_NIDENT) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
        error = path + " is not a shared object (no ELF header)";
        return std::nullopt;
    }
    if (bytes[EI_DATA] != ELFDATA2LSB || (bytes[EI_CLASS] != ELFCLASS32 && bytes[EI_CLASS] != ELFCLASS64)) {
        error = path + " is not a little-endian ELF file";
        return std::nullopt;
    }

    ElfFile f;
    f.is64 = bytes[EI_CLASS] == ELFCLASS64;
    Reader r{in, f.is64, ""};
    unsigned ehsize = f.is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    // Once the full header of this class is known to fit, the fixed offsets below can be read
    // without further checks.
    if (!in.fits(0, ehsize)) {
        error = path + " is not a shared object (truncated ELF file)";
        return std::nullopt;
    }
    f.fileType = static_cast<std::uint16_t>(in.get(16, 2));
    f.machine = static_cast<std::uint16_t>(in.get(18, 2));
    std::uint64_t phoff, shoff;
    unsigned phentsize, phnum, shentsize, shnum, shstrndx;
    // The two layouts part after the entry address: it and the two table offsets take eight bytes
    // each in the 64-bit header and four in the 32-bit one, which shifts all that follows.
    if (f.is64) {
        phoff = in.get(32, 8);
        shoff = in.get(40, 8);
        f.flags = static_cast<std::uint32_t>(in.get(48, 4));
        phentsize = static_cast<unsigned>(in.get(54, 2));
        phnum = static_cast<unsigned>(in.get(56, 2));
        shentsize = static_cast<unsigned>(in.get(58, 2));
        shnum = static_cast<unsigned>(in.get(60, 2));
        shstrndx = static_cast<unsigned>(in.get(62, 2));
    } else {
        phoff = in.get(28, 4);
        shoff = in.get(32, 4);
        f.flags = static_cast<std::uint32_t>(in.get(36, 4));
        phentsize = static_cast<unsigned>(in.get(42, 2));
        phnum = static_cast<unsigned>(in.get(44, 2));
        shentsize = static_cast<unsigned>(in.get(46, 2));
        shnum = static_cast<unsigned>(in.get(48, 2));
        shstrndx = static_cast<unsigned>(in.get(50, 2));
    }
    // Position-independent executables are ET_DYN as well, so they pass this test too.
    if (f.fileType != ET_DYN) {
        error = path + " is not a shared object (ELF, but not ET_DYN)";
        return std::nullopt;
    }

    unsigned phwant = f.is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    // The entry size must match the structure exactly, because the loop steps by phwant. A file
    // with no program headers is accepted.
    if (phnum > 0 && (phentsize != phwant || !in.fits(phoff, std::uint64_t{phnum} * phwant))) {
        error = path + " is damaged: its program headers lie outside the file";
        return std::nullopt;
    }
    for (unsigned i = 0; i < phnum; ++i) {
        std::uint64_t o = phoff + std::uint64_t{i} * phwant;
        ElfSegment seg;
        seg.type = static_cast<std::uint32_t>(in.get(o, 4));
        // The flags come straight after the type in a 64-bit entry, but near the end, at byte 24,
        // in a 32-bit one.
        seg.flags = static_cast<std::uint32_t>(in.get(o + (f.is64 ? 4 : 24), 4));
        f.segments.push_back(seg);
    }

    std::vector<Section> sections;
    if (!readSections(r, shoff, shentsize, shnum, shstrndx, sections)) {
        error = path + " is damaged: " + r.error;
        return std::nullopt;
    }

    // The dynamic section and its string table.
    const Section *dyn = byType(sections, SHT_DYNAMIC);
    // The section's link names its string table; both must lie in the file, or the whole dynamic
    // section is skipped.
    if (dyn && inFile(in, *dyn) && dyn->link < sections.size() && inFile(in, sections[dyn->link])) {
        const Section &strs = sections[dyn->link];
        auto text = [&](std::uint64_t at) {
            return at < strs.size ? in.str(strs.offset + at, strs.offset + strs.size) : std::string();
        };
        unsigned w = r.word();
        // An entry is a tag and a value, each one word: 8 bytes in a 32-bit file, 16 in a 64-bit
        // one. A partial entry at the end is not read.
        for (std::uint64_t o = dyn->offset; o + 2 * w <= dyn->offset + dyn->size; o += 2 * w) {
            std::int64_t tag = static_cast<std::int64_t>(in.get(o, w));
            // Tags are signed, so a 32-bit one is sign-extended to match what the 64-bit form
            // would hold.
            if (!f.is64)
                tag = static_cast<std::int32_t>(tag);
            std::uint64_t val = in.get(o + w, w);
            if (tag == DT_NULL)
                break;
            switch (tag) {
            case DT_NEEDED: f.needed.push_back(text(val)); break;
            case DT_SONAME: f.soname = text(val); break;
            // Both kinds of search path share one list in file order; the prefix keeps them apart.
            case DT_RPATH: f.rpath.push_back("RPATH " + text(val)); break;
            case DT_RUNPATH: f.rpath.push_back("RUNPATH " + text(val)); break;
            case DT_TEXTREL: f.textrel = true; break;
            case DT_FLAGS:
                // Combined with the earlier value, since a separate DT_TEXTREL or DT_BIND_NOW
                // entry may already have set it and the entries can come in any order.
                f.textrel = f.textrel || (val & DF_TEXTREL);
                f.bindNow = f.bindNow || (val & DF_BIND_NOW);
                break;
            case DT_FLAGS_1: f.bindNow = f.bindNow || (val & DF_1_NOW); break;
            case DT_BIND_NOW: f.bindNow = true; break;
            case DT_INIT_ARRAYSZ: f.initArraySize = val; break;
            case DT_FINI_ARRAYSZ: f.finiArraySize = val; break;
            case DT_PREINIT_ARRAYSZ: f.preinitArraySize = val; break;
            default: break;
            }
        }
    }

    // The dynamic symbols, with the versions that .gnu.version gives them.
    const Section *dynsym = byType(sections, SHT_DYNSYM);
    if (dynsym && inFile(in, *dynsym) && dynsym->link < sections.size() && inFile(in, sections[dynsym->link])) {
        const Section &strs = sections[dynsym->link];
        unsigned entsize = f.is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
        // Whole entries only. A 64-bit table of 72 bytes holds 72 / 24 = 3, of which the first is
        // the null symbol.
        std::uint64_t count = dynsym->size / entsize;

        // Version index to name, from the needed and the defined versions.
        std::map<unsigned, std::string> versions;
        // Each version section links to its own string table, so the lookup goes through s and not
        // through the symbols' strs.
        auto versionText = [&](const Section &s, std::uint64_t at) {
            if (s.link >= sections.size() || !inFile(in, sections[s.link]))
                return std::string();
            const Section &vs = sections[s.link];
            return at < vs.size ? in.str(vs.offset + at, vs.offset + vs.size) : std::string();
        };
        for (const Section &s : sections) {
            if (!inFile(in, s))
                continue;
            std::uint64_t end = s.offset + s.size;
            if (s.type == SHT_GNU_verneed) {
                std::uint64_t o = s.offset;
                for (unsigned n = 0; n < s.info && o + 16 <= end; ++n) {
                    // Offsets in version records count from the start of the record that holds
                    // them, not from the section. The chain ends at a zero offset, at the stated
                    // count or at the section's end, so a damaged chain cannot run on.
                    std::uint64_t aux = o + in.get(o + 8, 4);
                    unsigned cnt = static_cast<unsigned>(in.get(o + 2, 2));
                    for (unsigned k = 0; k < cnt && aux + 16 <= end; ++k) {
                        // The top bit of a version index is a flag and not part of the number, so
                        // it is masked here and again when symbols are matched: 0x8003 and 0x0003
                        // both mean version 3.
                        versions[static_cast<unsigned>(in.get(aux + 6, 2)) & 0x7FFF] = versionText(s, in.get(aux + 8, 4));
                        std::uint64_t next = in.get(aux + 12, 4);
                        if (next == 0)
                            break;
                        aux += next;
                    }
                    std::uint64_t next = in.get(o + 12, 4);
                    if (next == 0)
                        break;
                    o += next;
                }
            } else if (s.type == SHT_GNU_verdef) {
                std::uint64_t o = s.offset;
                for (unsigned n = 0; n < s.info && o + 20 <= end; ++n) {
                    unsigned index = static_cast<unsigned>(in.get(o + 4, 2));
                    // Only the first auxiliary entry is read: it holds the version's own name, and
                    // later ones name the versions it inherits from.
                    std::uint64_t aux = o + in.get(o + 12, 4);
                    if (aux + 8 <= end)
                        versions[index & 0x7FFF] = versionText(s, in.get(aux, 4));
                    std::uint64_t next = in.get(o + 16, 4);
                    if (next == 0)
                        break;
                    o += next;
                }
            }
        }
        const Section *versym = byType(sections, SHT_GNU_versym);
        // The version table runs parallel to the symbol table, two bytes a symbol. If it is too
        // short to cover them all, every symbol is left unversioned.
        bool haveVersym = versym && inFile(in, *versym) && versym->size / 2 >= count;

        // Starts past the null symbol, so symbol i is stored at i - 1; the relocations below
        // depend on that shift.
        for (std::uint64_t i = 1; i < count; ++i) {
            std::uint64_t o = dynsym->offset + i * entsize;
            ElfSymbol sym;
            std::uint64_t name = in.get(o, 4);
            unsigned char info, other;
            std::uint16_t shndx;
            // In a 64-bit entry these fields follow the name; in a 32-bit one the value and size
            // come between.
            if (f.is64) {
                info = bytes[o + 4];
                other = bytes[o + 5];
                shndx = static_cast<std::uint16_t>(in.get(o + 6, 2));
            } else {
                info = bytes[o + 12];
                other = bytes[o + 13];
                shndx = static_cast<std::uint16_t>(in.get(o + 14, 2));
            }
            sym.name = name < strs.size ? in.str(strs.offset + name, strs.offset + strs.size) : "";
            sym.defined = shndx != SHN_UNDEF;
            // One byte holds both: 0x12 is type 2 (a function) with binding 1 (global).
            sym.type = info & 0xF;
            sym.binding = info >> 4;
            sym.visibility = other & 0x3;
            if (haveVersym) {
                unsigned v = static_cast<unsigned>(in.get(versym->offset + 2 * i, 2)) & 0x7FFF;
                // Indexes 0 and 1 mean local and unversioned global, so they give no version, even
                // though a definition record may have put the file's own name under 1.
                if (v > 1 && versions.count(v))
                    sym.version = versions[v];
            }
            f.dynamicSymbols.push_back(sym);
        }

        // Dynamic relocations that name a symbol.
        for (const Section &s : sections) {
            // Relocations linked to another symbol table are passed over, because their indexes
            // would not refer to dynamicSymbols.
            if ((s.type != SHT_REL && s.type != SHT_RELA) || !inFile(in, s) || s.link >= sections.size() ||
                sections[s.link].type != SHT_DYNSYM)
                continue;
            unsigned w = r.word();
            // An entry is an offset and an info word, with an addend as a third word in the
            // SHT_RELA form.
            unsigned ent = (s.type == SHT_RELA ? 3 : 2) * w;
            for (std::uint64_t o = s.offset; o + ent <= s.offset + s.size; o += ent) {
                std::uint64_t info = in.get(o + w, w);
                // The symbol index is the upper 32 bits of a 64-bit info word, or the upper 24 of
                // a 32-bit one: 0x516 is symbol 5, found at dynamicSymbols[4]. Index 0 names no
                // symbol. A symbol with several relocations is listed once for each.
                std::uint64_t symIndex = f.is64 ? info >> 32 : info >> 8;
                if (symIndex > 0 && symIndex < count)
                    f.relocationSymbols.push_back(f.dynamicSymbols[symIndex - 1].name);
            }
        }
    }

    // The section type's number lies in the range whose meaning depends on the processor, so it
    // counts as ARM attributes only when the machine is ARM.
    for (const Section &s : sections)
        if (s.type == SHT_ARM_ATTRIBUTES && f.machine == EM_ARM)
            readArmAttributes(in, s, f);
    return f;
}

// The attribute's value is the index into the table, so the order of the names must not change: 10
// gives "v7". A value past the end, such as 23, gives "architecture 23".
std::string armCpuArchName(std::uint64_t v)
{
    static const char *names[] = {"pre-v4", "v4", "v4T", "v5T", "v5TE", "v5TEJ", "v6", "v6KZ", "v6T2",
                                  "v6K", "v7", "v6-M", "v6S-M", "v7E-M", "v8-A", "v8-R", "v8-M.baseline",
                                  "v8-M.mainline", "v8.1-A", "v8.2-A", "v8.3-A", "v8.1-M.mainline", "v9-A"};
    return v < sizeof names / sizeof *names ? names[v] : "architecture " + std::to_string(v);
}

// Indexed by value in the same way: 4 gives "VFPv3-D16", and 9, past the end, gives "FPU 9".
std::string armFpArchName(std::uint64_t v)
{
    static const char *names[] = {"none", "VFPv1", "VFPv2", "VFPv3", "VFPv3-D16", "VFPv4", "VFPv4-D16",
                                  "FP for ARMv8", "FPv5/FP-D16 for ARMv8"};
    return v < sizeof names / sizeof *names ? names[v] : "FPU " + std::to_string(v);
}

// Values 0 to 4 have names; 5 gives "SIMD 5".
std::string armSimdName(std::uint64_t v)
{
    static const char *names[] = {"none", "NEONv1", "NEONv1 with fused MAC", "NEON for ARMv8",
                                  "NEON for ARMv8.1"};
    return v < sizeof names / sizeof *names ? names[v] : "SIMD " + std::to_string(v);
}

} // namespace macrohost
