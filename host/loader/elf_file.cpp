/*
 * Reads a plug-in's shared object into an ElfFile and judges whether what the loader would map
 * matches what the file shows. readElfFile chains readFileBytes and parseElfFile, and the latter
 * runs one Reader over the bytes: ELF header, program headers, dynamic section, section table,
 * then a cross-check of sections against segments. The order matters, because the header settles
 * word size and machine for every later step, and the address lookups need the segments. Only a
 * failed header ends parsing with an error. Later problems go to damaged when they concern what
 * the loader uses, or to disagree when the section table is at odds, and parsing goes on.
 */
#include "elf_file.h"

#include "elf_reader.h"
#include "format.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace macrohost {

namespace elf_reading {

// Goes from the cheapest check to the most specific, each one making the next read possible: the
// identification bytes must be there before the magic is compared, and the class must be known
// before the full header's size is. On false, error holds the whole message, and f_ may already be
// partly filled.
bool Reader::header(const std::string &name, std::string &error)
{
    const std::vector<unsigned char> &bytes = f_.bytes;
    if (!in_.fits(0, EI_NIDENT) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
        error = name + " is not a shared object (no ELF header)";
        return false;
    }
    if (bytes[EI_CLASS] != ELFCLASS32 && bytes[EI_CLASS] != ELFCLASS64) {
        error = name + " is not a shared object (ELF, but of class " + std::to_string(bytes[EI_CLASS]) +
                ", neither 32- nor 64-bit)";
        return false;
    }
    if (bytes[EI_DATA] != ELFDATA2LSB) {
        error = name + " is not a shared object for a plug-in (a " + (bytes[EI_DATA] == ELFDATA2MSB ? "big" : "unknown") +
                "-endian ELF file: every plug-in target is little-endian)";
        return false;
    }
    f_.is64 = bytes[EI_CLASS] == ELFCLASS64;
    // The 32-bit header is 52 bytes and the 64-bit one 64, so a 60-byte file can pass as 32-bit
    // but is truncated as 64-bit.
    unsigned ehsize = f_.is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    if (!in_.fits(0, ehsize)) {
        error = name + " is not a shared object (truncated ELF file)";
        return false;
    }
    // Both header layouts use the same field names with different widths, so one generic lambda
    // serves both and the rest of the reader sees only the widened values.
    auto take = [&](const auto &h) {
        f_.fileType = h.e_type;
        f_.machine = h.e_machine;
        phoff_ = h.e_phoff;
        shoff_ = h.e_shoff;
        f_.flags = h.e_flags;
        phentsize_ = h.e_phentsize;
        phnum_ = h.e_phnum;
        shentsize_ = h.e_shentsize;
        shnum_ = h.e_shnum;
        shstrndx_ = h.e_shstrndx;
    };
    if (f_.is64)
        take(in_.record<Elf64_Ehdr>(0));
    else
        take(in_.record<Elf32_Ehdr>(0));
    // Position-independent executables are ET_DYN too and pass here; only fixed-address
    // executables, object files and the like are turned away.
    if (f_.fileType != ET_DYN) {
        error = name + " is not a shared object (ELF, but " +
                (f_.fileType == ET_EXEC ? std::string("an executable") : "of type " + std::to_string(f_.fileType)) + ")";
        return false;
    }
    return true;
}

// Each early return leaves f_.segments empty and skips the three layout checks at the end, so
// later steps must cope with a file that has no segments.
void Reader::programHeaders()
{
    unsigned want = f_.is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    if (phnum_ == 0) {
        damaged("it has no program headers: the loader cannot map it");
        return;
    }
    // The entry size must equal the structure's exactly, since the loop below steps by want. The
    // product is taken in 64 bits so that it cannot wrap before the bounds check.
    if (phentsize_ != want || !in_.fits(phoff_, std::uint64_t{phnum_} * want)) {
        damaged("its program headers lie outside the file");
        return;
    }
    // Every walk that pairs segments with other tables stays linear in the
    // file with the segments so bounded.
    if (phnum_ > kMostSegments) {
        damaged("it has " + std::to_string(phnum_) + " program headers, more than any plug-in (" +
                std::to_string(kMostSegments) + ")");
        return;
    }
    for (unsigned i = 0; i < phnum_; ++i) {
        std::uint64_t o = phoff_ + std::uint64_t{i} * want;
        auto segmentOf = [](const auto &p) {
            ElfSegment s;
            s.type = p.p_type;
            s.flags = p.p_flags;
            s.offset = p.p_offset;
            s.vaddr = p.p_vaddr;
            s.filesz = p.p_filesz;
            s.memsz = p.p_memsz;
            s.align = p.p_align;
            return s;
        };
        // Either layout is widened into the same ElfSegment. The lambda copies by field name
        // because the 32- and 64-bit structures order their fields differently (p_flags sits
        // elsewhere).
        ElfSegment s = f_.is64 ? segmentOf(in_.record<Elf64_Phdr>(o)) : segmentOf(in_.record<Elf32_Phdr>(o));
        if (s.type == PT_LOAD && !in_.fits(s.offset, s.filesz))
            damaged("a PT_LOAD segment at offset " + hex(s.offset) + " runs past the end of the file");
        // The loader maps p_memsz bytes: beyond the address space, or less
        // than the file's part, there is nothing it could map.
        std::uint64_t space = f_.is64 ? (std::uint64_t{1} << 47) : (std::uint64_t{1} << 32);
        // The test of vaddr against space comes before the subtraction, which could otherwise
        // wrap. For a 32-bit file, vaddr 0xfffff000 with memsz 0x2000 leaves only 0x1000 bytes of
        // space and is reported.
        if (s.type == PT_LOAD && (s.memsz < s.filesz || s.vaddr >= space || s.memsz > space - s.vaddr))
            damaged("a PT_LOAD segment at " + hex(s.vaddr) + " of " + hex(s.memsz) +
                    " bytes in memory, which no process of its target can map");
        if (s.type == PT_INTERP)
            f_.hasInterpreter = true;
        // A segment that was just reported is still stored, so code that walks f_.segments must do
        // its own overflow and range checks.
        f_.segments.push_back(s);
    }
    // These checks compare segments with one another, so they run only once the whole list has
    // been filled.
    segmentTypesAllowed();
    loadSegmentsLaidOut();
    relroInsideItsSegment();
}

// After relocation the loader makes PT_GNU_RELRO's whole pages read-only
// (from its start's page to the page its end falls in, that one left out),
// where it says they are: outside the pages of the plug-in's writable
// segment that would make the host's own memory read-only, or the code not
// executable, or fail the load.  lld ends RELRO on a page boundary past its
// segment's end, within the segment's last page.
void Reader::relroInsideItsSegment()
{
    constexpr std::uint64_t page = 4096;
    for (const ElfSegment &r : f_.segments) {
        if (r.type != PT_GNU_RELRO)
            continue;
        // Start and end are both rounded down. With vaddr 0x3e10 and memsz 0x1f0 the protected
        // range is 0x3000 to 0x4000; with memsz 0x100 the end falls back to 0x3000 and no page is
        // protected. A sum that would overflow becomes UINT64_MAX, which no segment below can
        // contain, so it is reported.
        std::uint64_t first = r.vaddr / page * page;
        std::uint64_t end = r.memsz > UINT64_MAX - r.vaddr ? UINT64_MAX : (r.vaddr + r.memsz) / page * page;
        // An empty page range protects nothing and so counts as inside from the start.
        bool inside = first >= end;
        for (const ElfSegment &s : f_.segments) {
            // Segments whose rounded-up end would overflow are passed over, which keeps the
            // arithmetic on the next line from wrapping.
            if (s.type != PT_LOAD || !(s.flags & PF_W) || s.vaddr > UINT64_MAX - page ||
                s.memsz > UINT64_MAX - page - s.vaddr)
                continue;
            // Here the end is rounded up, unlike RELRO's. A segment ending at 0x3fe0 owns its page
            // up to 0x4000, so a RELRO range that ends at 0x4000 still fits.
            std::uint64_t from = s.vaddr / page * page, to = (s.vaddr + s.memsz + page - 1) / page * page;
            if (first >= from && end <= to)
                inside = true;
        }
        if (!inside)
            damaged("PT_GNU_RELRO at " + hex(r.vaddr) + " of " + hex(r.memsz) + " bytes lies outside every writable "
                    "PT_LOAD: the loader would make other memory read-only after relocation");
        // Nor may its pages hold a writable segment's zero-filled part (its
        // .bss), which the plug-in writes: the first write would fault.
        for (const ElfSegment &s : f_.segments) {
            // Without inside, the RELRO range has already been reported, and a second message
            // about the same header is avoided. Segments with memsz equal to filesz have no
            // zero-filled part to protect by mistake.
            if (!inside || s.type != PT_LOAD || !(s.flags & PF_W) || s.memsz <= s.filesz ||
                s.vaddr > UINT64_MAX - s.memsz)
                continue;
            std::uint64_t zeroFrom = s.vaddr + s.filesz, zeroTo = s.vaddr + s.memsz;
            // Overlap of two half-open ranges: zero-filled data that starts exactly where the
            // protected pages end is not touched.
            if (first < zeroTo && zeroFrom < end)
                damaged("PT_GNU_RELRO at " + hex(r.vaddr) + " of " + hex(r.memsz) + " bytes makes the zero-filled "
                        "data of a writable PT_LOAD (its .bss, from " + hex(zeroFrom) + ") read-only after "
                        "relocation: the first write to it faults");
        }
    }
}

// The loader reserves one region, from the first PT_LOAD's page to the
// last one's end, and maps every PT_LOAD into it at its address: it takes
// them to be in ascending order and apart, and a shared object's region to
// start at 0.  Otherwise a segment lands outside the region, over whatever
// the host has there, or one lands over another in memory, so that what
// memory holds is not what the file shows at that address.
void Reader::loadSegmentsLaidOut()
{
    constexpr std::uint64_t page = 4096;
    const ElfSegment *previous = nullptr;
    // Comparing each PT_LOAD with the one before it is enough: if every neighbouring pair is
    // ascending and apart, all of them are.
    for (const ElfSegment &s : f_.segments) {
        if (s.type != PT_LOAD)
            continue;
        std::uint64_t start = s.vaddr / page * page;
        if (!(s.flags & PF_R))
            damaged("the PT_LOAD at " + hex(s.vaddr) + " is not readable: the loader reads the plug-in's tables from "
                    "what it maps");
        // Only the page has to be 0, so a first segment at 0x40 passes while one at 0x1000 is
        // reported.
        if (previous == nullptr && start != 0) {
            damaged("its first PT_LOAD lies at " + hex(s.vaddr) + ", not at 0: the loader would map the plug-in at a "
                    "fixed address, where the host's own memory may lie");
        } else if (previous != nullptr) {
            std::uint64_t end = previous->vaddr + previous->memsz;
            // The end is rounded up to a page because mappings are whole pages. If the previous
            // segment covers 0x1000 to 0x1234, its memory reaches 0x2000: a next segment at 0x1800
            // shares that page and is reported, one at 0x2234 is not. Near the top of the address
            // range the rounding is left out, as it would wrap.
            std::uint64_t endPage = end > UINT64_MAX - page ? end : (end + page - 1) / page * page;
            if (s.vaddr < previous->vaddr)
                damaged("the PT_LOAD at " + hex(s.vaddr) + " comes after the one at " + hex(previous->vaddr) +
                        ": the loader maps segments out of their order outside the region it reserves");
            else if (start < endPage)
                damaged("the PT_LOADs at " + hex(previous->vaddr) + " and " + hex(s.vaddr) +
                        " share memory: the later one is mapped over the earlier, and memory holds another file "
                        "than the one read");
        }
        previous = &s;
    }
}

namespace {

// One permitted program header type, with the name used in messages; repeats tells whether a file
// may have more than one of it.
struct SegmentType {
    std::uint32_t type;
    const char *name;
    bool repeats;
};

// The program headers a plug-in may have; any other type is one whose
// effect this model does not know.  The loader takes the last of a
// repeated PT_GNU_STACK or PT_GNU_RELRO, other readers the first.
const SegmentType kSegmentTypes[] = {
    {PT_NULL, "PT_NULL", true},           {PT_LOAD, "PT_LOAD", true},
    {PT_DYNAMIC, "PT_DYNAMIC", false},    {PT_INTERP, "PT_INTERP", false},
    {PT_NOTE, "PT_NOTE", true},           {PT_PHDR, "PT_PHDR", false},
    {PT_TLS, "PT_TLS", false},            {PT_GNU_EH_FRAME, "PT_GNU_EH_FRAME", false},
    {PT_GNU_STACK, "PT_GNU_STACK", false}, {PT_GNU_RELRO, "PT_GNU_RELRO", false},
    {PT_GNU_PROPERTY, "PT_GNU_PROPERTY", false},
};

} // namespace

// Counts the headers per type so that each complaint is made once: an unknown type at its first
// appearance, a forbidden repeat at its second.
void Reader::segmentTypesAllowed()
{
    std::map<std::uint32_t, int> seen;
    for (const ElfSegment &s : f_.segments) {
        const SegmentType *known = nullptr;
        for (const SegmentType &t : kSegmentTypes)
            if (t.type == s.type)
                known = &t;
        // PT_ARM_EXIDX lies in the number range that each processor defines for itself, so it has
        // this meaning only when the machine is ARM. It is therefore kept out of the table, and
        // known stays null for it; the repeat check below must test armIndex before it looks at
        // known.
        bool armIndex = s.type == PT_ARM_EXIDX && f_.machine == EM_ARM;
        int n = ++seen[s.type];
        if (known == nullptr && !armIndex) {
            if (n == 1)
                damaged("a program header of type " + hex(s.type) + ", whose effect on the loader is not known here");
            continue;
        }
        // PT_DYNAMIC's own count is judged where it is read.
        if (n == 2 && s.type != PT_DYNAMIC && (armIndex || !known->repeats))
            damaged(std::string(armIndex ? "PT_ARM_EXIDX" : known->name) +
                    " appears more than once: the loader takes one, other readers another");
    }
}

void Reader::sectionTable()
{
    // A file without a section table is no fault, since the loader does not need one. Here and at
    // the returns below f_.sections stays empty, and crossCheck then has nothing to compare.
    if (shoff_ == 0 || shnum_ == 0)
        return;
    unsigned want = f_.is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    if (shentsize_ != want || !in_.fits(shoff_, std::uint64_t{shnum_} * want)) {
        disagree("its section table lies outside the file");
        return;
    }
    if (shnum_ > kMostSections) {
        disagree("it has " + std::to_string(shnum_) + " sections, more than any plug-in (" +
                 std::to_string(kMostSections) + "): they are not read");
        return;
    }
    // Runs parallel to f_.sections: entry i is the name offset of section i. Names can be looked
    // up only after the whole table is read, because the section holding them may come last.
    std::vector<std::uint64_t> nameAt;
    for (unsigned i = 0; i < shnum_; ++i) {
        std::uint64_t o = shoff_ + std::uint64_t{i} * want;
        std::uint64_t name = 0;
        // The name offset leaves through the captured variable, as ElfSection holds the name
        // itself and not its offset.
        auto sectionOf = [&name](const auto &h) {
            ElfSection s;
            s.type = h.sh_type;
            s.flags = h.sh_flags;
            s.addr = h.sh_addr;
            s.offset = h.sh_offset;
            s.size = h.sh_size;
            s.link = h.sh_link;
            s.info = h.sh_info;
            s.entsize = h.sh_entsize;
            name = h.sh_name;
            return s;
        };
        ElfSection s = f_.is64 ? sectionOf(in_.record<Elf64_Shdr>(o)) : sectionOf(in_.record<Elf32_Shdr>(o));
        nameAt.push_back(name);
        f_.sections.push_back(s);
    }
    // If the name section's index or range is bad, the sections are kept with empty names; the
    // checks by type still work, those by name find nothing.
    if (shstrndx_ < f_.sections.size()) {
        const ElfSection &names = f_.sections[shstrndx_];
        if (in_.fits(names.offset, names.size)) {
            StringTable strings(in_, names.offset, names.size);
            // All offsets are announced with want before the single resolve, and only then are the
            // names fetched with get.
            for (std::uint64_t at : nameAt)
                strings.want(at);
            strings.resolve();
            for (std::size_t i = 0; i < f_.sections.size(); ++i) {
                bool cut = false;
                strings.get(nameAt[i], f_.sections[i].name, cut);
            }
        }
    }
    // This section type's number is also processor-specific, hence the test of the machine.
    for (const ElfSection &s : f_.sections)
        if (s.type == SHT_ARM_ATTRIBUTES && f_.machine == EM_ARM)
            readArmAttributes(in_, s, f_);
    staticSymbolTable();
}

// Fills f_.staticSymbols from the SHT_SYMTAB section, the last one if there are several. It runs
// after all sections are read, since the symbol table's link is an index to its string section. A
// missing table or a bad range leaves the list empty without a message.
void Reader::staticSymbolTable()
{
    const ElfSection *table = nullptr;
    for (const ElfSection &s : f_.sections)
        if (s.type == SHT_SYMTAB)
            table = &s;
    std::uint64_t entsize = f_.is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    if (table == nullptr || table->link >= f_.sections.size() || !in_.fits(table->offset, table->size))
        return;
    const ElfSection &str = f_.sections[table->link];
    if (!in_.fits(str.offset, str.size))
        return;
    StringTable strings(in_, str.offset, str.size);
    std::vector<std::uint64_t> nameAt;
    // The division drops an incomplete entry at the end. The call collects symbols and name
    // offsets side by side, so index i means the same symbol in both when the names are filled in
    // below.
    symbols(strings, table->offset, table->size / entsize, entsize, nameAt, f_.staticSymbols);
    strings.resolve();
    for (std::size_t i = 0; i < f_.staticSymbols.size(); ++i) {
        bool cut = false;
        strings.get(nameAt[i], f_.staticSymbols[i].name, cut);
        f_.staticSymbols[i].nameCut = cut;
    }
}

// Every loaded section is what the segments load at its address.
void Reader::sectionsAreLoaded()
{
    for (const ElfSection &s : f_.sections) {
        // Sections that are not loaded have no address to check, and SHT_NOBITS ones such as .bss
        // take memory but no bytes in the file.
        if (!(s.flags & SHF_ALLOC) || s.type == SHT_NOBITS || s.size == 0)
            continue;
        // The lookup succeeds only if a single segment's file part holds the whole section, so a
        // section that straddles two segments is reported as well.
        std::optional<std::uint64_t> at = f_.offsetOf(s.addr, s.size);
        if (!at || *at != s.offset)
            disagree("section " + (s.name.empty() ? std::string("?") : s.name) + " at offset " + hex(s.offset) +
                     " is not what the segments load at its address " + hex(s.addr));
    }
}

// The section of each type that PT_DYNAMIC names a table of is at that
// table's address.
void Reader::tablesAreSections()
{
    // Judges the first section of the given type and returns. Section without tag, differing
    // addresses, and tag without section are three separate disagreements; neither of the two
    // being there is fine.
    auto sameAddress = [&](std::uint32_t type, std::int64_t tag, const char *tagName) {
        std::optional<std::uint64_t> v = dyn(tag);
        for (const ElfSection &s : f_.sections) {
            if (s.type != type)
                continue;
            if (!v)
                disagree("section " + s.name + " is there, but PT_DYNAMIC has no " + tagName);
            else if (s.addr != *v)
                disagree("section " + s.name + " is at " + hex(s.addr) + ", " + tagName + " at " + hex(*v));
            return;
        }
        if (v && f_.hasDynamic)
            disagree(std::string(tagName) + " is there, but no section of its type");
    };
    int dynamics = 0;
    for (const ElfSection &s : f_.sections) {
        if (s.type != SHT_DYNAMIC)
            continue;
        ++dynamics;
        // Address and offset are both compared: a section could show the right address yet point
        // tools at other bytes of the file.
        for (const ElfSegment &p : f_.segments)
            if (p.type == PT_DYNAMIC && (p.vaddr != s.addr || p.offset != s.offset))
                disagree("section " + s.name + " at " + hex(s.addr) + " (offset " + hex(s.offset) +
                         ") is not PT_DYNAMIC at " + hex(p.vaddr) + " (offset " + hex(p.offset) + ")");
    }
    // Zero sections is reported as well as two or more, because crossCheck comes here only when
    // the file has a section table.
    if (f_.hasDynamic && dynamics != 1)
        disagree(std::to_string(dynamics) + " sections of type SHT_DYNAMIC, where PT_DYNAMIC is one table");
    sameAddress(SHT_DYNSYM, DT_SYMTAB, "DT_SYMTAB");
    sameAddress(SHT_GNU_HASH, DT_GNU_HASH, "DT_GNU_HASH");
    sameAddress(SHT_HASH, DT_HASH, "DT_HASH");
    sameAddress(SHT_GNU_versym, DT_VERSYM, "DT_VERSYM");
    sameAddress(SHT_GNU_verneed, DT_VERNEED, "DT_VERNEED");
    sameAddress(SHT_INIT_ARRAY, DT_INIT_ARRAY, "DT_INIT_ARRAY");
    sameAddress(SHT_FINI_ARRAY, DT_FINI_ARRAY, "DT_FINI_ARRAY");
    sameAddress(SHT_PREINIT_ARRAY, DT_PREINIT_ARRAY, "DT_PREINIT_ARRAY");
}

// The sections' sizes are the tables' as PT_DYNAMIC gives them.
void Reader::sizesAgree()
{
    std::uint64_t entsize = f_.is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    for (const ElfSection &s : f_.sections) {
        // dynamicSymbols leaves out the null symbol at index 0, hence the added one. A 64-bit
        // section of 240 bytes holds 10 entries of 24 bytes and agrees with 9 stored symbols.
        if (s.type == SHT_DYNSYM && s.size / entsize != f_.dynamicSymbols.size() + 1)
            disagree("section " + s.name + " holds " + std::to_string(s.size / entsize) +
                     " symbols, the hash table counts " + std::to_string(f_.dynamicSymbols.size() + 1));
        if (s.type == SHT_DYNSYM && s.link < f_.sections.size()) {
            const ElfSection &str = f_.sections[s.link];
            // A missing DT_STRSZ counts as 0, so any string section that is not empty then
            // disagrees.
            if (dyn(DT_STRTAB) && (str.addr != *dyn(DT_STRTAB) || str.size != dyn(DT_STRSZ).value_or(0)))
                disagree("section " + str.name + " is not DT_STRTAB and DT_STRSZ");
        }
        if (s.type == SHT_INIT_ARRAY && s.size != f_.initArraySize)
            disagree("section " + s.name + " holds " + std::to_string(s.size) + " bytes, DT_INIT_ARRAYSZ " +
                     std::to_string(f_.initArraySize));
        if (s.type == SHT_FINI_ARRAY && s.size != f_.finiArraySize)
            disagree("section " + s.name + " holds " + std::to_string(s.size) + " bytes, DT_FINI_ARRAYSZ " +
                     std::to_string(f_.finiArraySize));
        // .init and .fini have no section type of their own, so they can be told only by name.
        if (s.name == ".init" && f_.init && s.addr != *f_.init)
            disagree("section .init is at " + hex(s.addr) + ", DT_INIT at " + hex(*f_.init));
        if (s.name == ".fini" && f_.fini && s.addr != *f_.fini)
            disagree("section .fini is at " + hex(s.addr) + ", DT_FINI at " + hex(*f_.fini));
    }
}

// Where the section table and the segments describe the same table, they
// must agree: the loader reads only the segments, other tools the sections.
void Reader::crossCheck()
{
    if (f_.sections.empty())
        return;
    sectionsAreLoaded();
    tablesAreSections();
    sizesAgree();
}

} // namespace elf_reading

// Translates a range of memory addresses into a file offset. For a segment at 0x2000 with offset
// 0x1000 and filesz 0x500, address 0x2100 with size 0x10 gives 0x1100; size 0x450 gives nothing,
// as only 0x400 bytes are left. Zero-filled memory has no offset, because filesz is the limit and
// not memsz.
std::optional<std::uint64_t> ElfFile::offsetOf(std::uint64_t vaddr, std::uint64_t size) const
{
    // Where segments overlap, memory holds the one mapped last.
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        const ElfSegment &s = *it;
        if (s.type != PT_LOAD || vaddr < s.vaddr)
            continue;
        std::uint64_t into = vaddr - s.vaddr;
        // Comparing with what is left, rather than adding into and size, keeps huge values from
        // wrapping. An empty range exactly at the end is accepted.
        if (into > s.filesz || size > s.filesz - into)
            continue;
        std::uint64_t at = s.offset + into;
        // Segments that run past the file are stored too, so the offset is checked for wrapping
        // and against the real number of bytes.
        if (at < s.offset || at > bytes.size() || size > bytes.size() - at)
            continue;
        return at;
    }
    return std::nullopt;
}

std::string ElfFile::symbolName(std::uint32_t index) const
{
    // Symbol indexes count the null symbol and the vector does not, so index 1 is element 0. Index
    // 0 and indexes past the end give an empty name.
    return index > 0 && index <= dynamicSymbols.size() ? dynamicSymbols[index - 1].name : "";
}

// Takes over the bytes and keeps them in the result. An empty result means that the header was
// refused and error is set; a returned ElfFile may still have had damage or disagreements
// reported.
std::optional<ElfFile> parseElfFile(std::vector<unsigned char> bytes, const std::string &name, std::string &error)
{
    ElfFile f;
    // The bytes must be in place before the Reader starts, as it reads them through f.
    f.bytes = std::move(bytes);
    elf_reading::Reader r(f);
    if (!r.header(name, error))
        return std::nullopt;
    r.programHeaders();
    r.dynamicSection();
    r.sectionTable();
    r.crossCheck();
    return f;
}

std::optional<std::vector<unsigned char>> readFileBytes(const std::string &path, std::string &error)
{
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st;
    // Asking the open descriptor, not the path, makes sure that the type and size belong to the
    // very file that is read.
    if (fstat(fd, &st) != 0) {
        // The message is built before close, which may change errno.
        error = "cannot read " + path + ": " + std::strerror(errno);
        close(fd);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + (S_ISDIR(st.st_mode) ? " is a directory, not a plug-in file" : " is not a regular file");
        close(fd);
        return std::nullopt;
    }
    // Read up to the cap and one byte more, whatever the size said.
    std::vector<unsigned char> bytes;
    // A 1000-byte file gets a 1001-byte buffer, so the loop normally ends with read returning 0. A
    // file over the cap gets the cap plus one byte, which is how the check after the loop
    // recognises it.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kMaxElfFile) + 1);
    bytes.resize(want);
    std::size_t got = 0;
    // read may deliver less than asked for, so it is repeated from where it stopped, and a call
    // interrupted by a signal is simply tried again.
    while (got < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (got > kMaxElfFile) {
        error = path + " is larger than any plug-in (more than " + std::to_string(kMaxElfFile >> 20) + " MiB)";
        return std::nullopt;
    }
    // Cuts the buffer to what was really read, dropping at least the spare byte when the end of
    // the file was reached. An empty file gives an empty vector, not an error; the header check
    // refuses it later.
    bytes.resize(got);
    return bytes;
}

std::optional<ElfFile> readElfFile(const std::string &path, std::string &error)
{
    std::optional<std::vector<unsigned char>> bytes = readFileBytes(path, error);
    if (!bytes)
        return std::nullopt;
    // The path doubles as the name that begins the header's error messages.
    return parseElfFile(std::move(*bytes), path, error);
}

} // namespace macrohost
