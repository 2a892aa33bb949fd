#include "elf_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace macrohost {

namespace {

// Bounds-checked little-endian reads from the file's bytes.
struct Bytes {
    const std::vector<unsigned char> &b;
    bool fits(std::uint64_t off, std::uint64_t n) const { return off <= b.size() && n <= b.size() - off; }
    std::uint64_t get(std::uint64_t off, unsigned n) const
    {
        std::uint64_t v = 0;
        for (unsigned i = n; i-- > 0;)
            v = v << 8 | b[off + i];
        return v;
    }
};

// Strings of one table, read in a batch: every offset is asked for first,
// then all are resolved in one pass from the end of the table, so that many
// names pointing into one long unterminated string cost the table's length
// once, not once per name.
class StringTable {
public:
    StringTable(const Bytes &in, std::uint64_t offset, std::uint64_t size) : in_(in), offset_(offset), size_(size) {}

    void want(std::uint64_t at)
    {
        if (at < size_)
            wanted_.insert(at);
    }

    void resolve()
    {
        std::uint64_t end = size_; // the first NUL at or after the offsets seen so far, or size_
        std::uint64_t scannedFrom = size_;
        for (auto it = wanted_.rbegin(); it != wanted_.rend(); ++it) {
            std::uint64_t at = *it;
            // Look for a NUL in [at, scannedFrom) only; beyond it, `end` holds.
            const unsigned char *base = in_.b.data() + offset_;
            const void *nul = std::memchr(base + at, 0, scannedFrom - at);
            if (nul != nullptr)
                end = static_cast<std::uint64_t>(static_cast<const unsigned char *>(nul) - base);
            scannedFrom = at;
            ends_[at] = end;
        }
    }

    // The string at `at`: at most kMaxElfName bytes, cut set when it is
    // longer or has no terminator within the table; false outside it.
    bool get(std::uint64_t at, std::string &out, bool &cut) const
    {
        auto it = ends_.find(at);
        if (it == ends_.end())
            return false;
        std::uint64_t length = it->second - at;
        cut = it->second == size_ || length > kMaxElfName;
        out.assign(reinterpret_cast<const char *>(in_.b.data() + offset_ + at),
                   static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxElfName)));
        return true;
    }

private:
    const Bytes &in_;
    std::uint64_t offset_, size_;
    std::set<std::uint64_t> wanted_;
    std::map<std::uint64_t, std::uint64_t> ends_;
};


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
void readArmAttributes(const Bytes &in, const ElfSection &s, ElfFile &f)
{
    if (!in.fits(s.offset, s.size) || s.size < 1 || in.b[s.offset] != 'A')
        return;
    f.hasArmAttributes = true;
    auto str = [&](std::uint64_t off, std::uint64_t limit) {
        std::string v;
        while (off < limit && v.size() < kMaxElfName && in.b[off] != 0)
            v += static_cast<char>(in.b[off++]);
        return v;
    };
    std::uint64_t off = s.offset + 1, end = s.offset + s.size;
    while (off + 4 <= end) {
        std::uint64_t len = in.get(off, 4);
        if (len < 4 || len > end - off)
            return;
        std::uint64_t secEnd = off + len;
        std::string vendor = str(off + 4, secEnd);
        std::uint64_t p = off + 4 + vendor.size() + 1;
        if (vendor == "aeabi") {
            while (p + 5 <= secEnd) {
                unsigned tag = in.b[p];
                std::uint64_t sublen = in.get(p + 1, 4);
                if (sublen < 5 || sublen > secEnd - p)
                    break;
                std::uint64_t subEnd = p + sublen;
                std::uint64_t q = p + 5;
                if (tag == 1) { // Tag_File
                    while (q < subEnd) {
                        unsigned attr = static_cast<unsigned>(readUleb(in.b, q, subEnd));
                        bool isString = attr == 4 || attr == 5 || attr == 67 || (attr > 32 && attr % 2 == 1);
                        if (attr == 32) { // Tag_compatibility: a number, then a string
                            readUleb(in.b, q, subEnd);
                            isString = true;
                        }
                        if (isString) {
                            std::string v = str(q, subEnd);
                            while (q < subEnd && in.b[q] != 0)
                                ++q;
                            ++q;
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

class Reader {
public:
    Reader(ElfFile &f) : f_(f), in_{f.bytes} {}

    bool header(const std::string &name, std::string &error);
    void programHeaders();
    void dynamicSection();
    void sectionTable();
    void staticSymbolTable();
    void crossCheck();

private:
    unsigned word() const { return f_.is64 ? 8 : 4; }
    void damaged(const std::string &why) { f_.damage.push_back(why); }
    void disagree(const std::string &why) { f_.disagreements.push_back(why); }
    std::optional<std::uint64_t> dyn(std::int64_t tag) const
    {
        for (const auto &[t, v] : f_.dynamic)
            if (t == tag)
                return v;
        return std::nullopt;
    }
    // The file offset of a table that DT_<what> puts at `addr`, or nullopt
    // after noting the damage.
    std::optional<std::uint64_t> table(const char *what, std::uint64_t addr, std::uint64_t size)
    {
        std::optional<std::uint64_t> at = f_.offsetOf(addr, size);
        if (!at)
            damaged(std::string(what) + " at " + hex(addr) + " (" + std::to_string(size) +
                    " bytes) lies in no segment of the file");
        return at;
    }
    std::uint64_t symbolCount(std::uint64_t symtabOffset, std::uint64_t entsize);
    void symbols(StringTable &strings, std::uint64_t offset, std::uint64_t count, std::uint64_t entsize,
                 std::vector<std::uint64_t> &nameAt, std::vector<ElfSymbol> &out);
    void versions(StringTable &strings, std::map<unsigned, std::uint64_t> &versionNameAt);
    void relocationTable(const char *what, std::int64_t addrTag, std::int64_t sizeTag, bool rela);

    ElfFile &f_;
    Bytes in_;
    std::uint64_t phoff_ = 0, shoff_ = 0;
    unsigned phentsize_ = 0, phnum_ = 0, shentsize_ = 0, shnum_ = 0, shstrndx_ = 0;
};

bool Reader::header(const std::string &name, std::string &error)
{
    const std::vector<unsigned char> &bytes = f_.bytes;
    if (!in_.fits(0, EI_NIDENT) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
        error = name + " is not a shared object (no ELF header)";
        return false;
    }
    if (bytes[EI_DATA] != ELFDATA2LSB || (bytes[EI_CLASS] != ELFCLASS32 && bytes[EI_CLASS] != ELFCLASS64)) {
        error = name + " is not a little-endian ELF file";
        return false;
    }
    f_.is64 = bytes[EI_CLASS] == ELFCLASS64;
    unsigned ehsize = f_.is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    if (!in_.fits(0, ehsize)) {
        error = name + " is not a shared object (truncated ELF file)";
        return false;
    }
    f_.fileType = static_cast<std::uint16_t>(in_.get(16, 2));
    f_.machine = static_cast<std::uint16_t>(in_.get(18, 2));
    if (f_.is64) {
        phoff_ = in_.get(32, 8);
        shoff_ = in_.get(40, 8);
        f_.flags = static_cast<std::uint32_t>(in_.get(48, 4));
        phentsize_ = static_cast<unsigned>(in_.get(54, 2));
        phnum_ = static_cast<unsigned>(in_.get(56, 2));
        shentsize_ = static_cast<unsigned>(in_.get(58, 2));
        shnum_ = static_cast<unsigned>(in_.get(60, 2));
        shstrndx_ = static_cast<unsigned>(in_.get(62, 2));
    } else {
        phoff_ = in_.get(28, 4);
        shoff_ = in_.get(32, 4);
        f_.flags = static_cast<std::uint32_t>(in_.get(36, 4));
        phentsize_ = static_cast<unsigned>(in_.get(42, 2));
        phnum_ = static_cast<unsigned>(in_.get(44, 2));
        shentsize_ = static_cast<unsigned>(in_.get(46, 2));
        shnum_ = static_cast<unsigned>(in_.get(48, 2));
        shstrndx_ = static_cast<unsigned>(in_.get(50, 2));
    }
    if (f_.fileType != ET_DYN) {
        error = name + " is not a shared object (ELF, but " +
                (f_.fileType == ET_EXEC ? std::string("an executable") : "of type " + std::to_string(f_.fileType)) + ")";
        return false;
    }
    return true;
}

void Reader::programHeaders()
{
    unsigned want = f_.is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    if (phnum_ == 0) {
        damaged("it has no program headers: the loader cannot map it");
        return;
    }
    if (phentsize_ != want || !in_.fits(phoff_, std::uint64_t{phnum_} * want)) {
        damaged("its program headers lie outside the file");
        return;
    }
    for (unsigned i = 0; i < phnum_; ++i) {
        std::uint64_t o = phoff_ + std::uint64_t{i} * want;
        ElfSegment s;
        s.type = static_cast<std::uint32_t>(in_.get(o, 4));
        if (f_.is64) {
            s.flags = static_cast<std::uint32_t>(in_.get(o + 4, 4));
            s.offset = in_.get(o + 8, 8);
            s.vaddr = in_.get(o + 16, 8);
            s.filesz = in_.get(o + 32, 8);
            s.memsz = in_.get(o + 40, 8);
            s.align = in_.get(o + 48, 8);
        } else {
            s.offset = in_.get(o + 4, 4);
            s.vaddr = in_.get(o + 8, 4);
            s.filesz = in_.get(o + 16, 4);
            s.memsz = in_.get(o + 20, 4);
            s.flags = static_cast<std::uint32_t>(in_.get(o + 24, 4));
            s.align = in_.get(o + 28, 4);
        }
        if (s.type == PT_LOAD && !in_.fits(s.offset, s.filesz))
            damaged("a PT_LOAD segment at offset " + hex(s.offset) + " runs past the end of the file");
        if (s.type == PT_INTERP)
            f_.hasInterpreter = true;
        f_.segments.push_back(s);
    }
}

std::uint64_t Reader::symbolCount(std::uint64_t symtabOffset, std::uint64_t entsize)
{
    // No table can hold more symbols than fit between it and the file's end.
    std::uint64_t most = (f_.bytes.size() - std::min<std::uint64_t>(symtabOffset, f_.bytes.size())) / entsize;
    std::optional<std::uint64_t> fromHash, fromGnu;
    if (std::optional<std::uint64_t> addr = dyn(DT_HASH)) {
        f_.hasHash = true;
        if (std::optional<std::uint64_t> at = table("DT_HASH", *addr, 8)) {
            std::uint64_t nbucket = in_.get(*at, 4), nchain = in_.get(*at + 4, 4);
            if (!f_.offsetOf(*addr, 8 + 4 * (nbucket + nchain)))
                damaged("DT_HASH's buckets and chains run past the end of their segment");
            fromHash = nchain;
        }
    }
    if (std::optional<std::uint64_t> addr = dyn(DT_GNU_HASH)) {
        f_.hasGnuHash = true;
        if (std::optional<std::uint64_t> at = table("DT_GNU_HASH", *addr, 16)) {
            std::uint64_t nbuckets = in_.get(*at, 4), symoffset = in_.get(*at + 4, 4);
            std::uint64_t bloomWords = in_.get(*at + 8, 4);
            std::uint64_t buckets = *at + 16 + bloomWords * word();
            if (!in_.fits(buckets, nbuckets * 4)) {
                damaged("DT_GNU_HASH's buckets run past the end of the file");
            } else {
                std::uint64_t last = 0;
                for (std::uint64_t i = 0; i < nbuckets; ++i)
                    last = std::max(last, in_.get(buckets + 4 * i, 4));
                std::uint64_t count = symoffset;
                if (last >= symoffset) {
                    // Walk the last bucket's chain to its end (bit 0 set).
                    std::uint64_t chains = buckets + 4 * nbuckets;
                    std::uint64_t i = last;
                    while (i - symoffset < most && in_.fits(chains + 4 * (i - symoffset), 4) &&
                           (in_.get(chains + 4 * (i - symoffset), 4) & 1) == 0)
                        ++i;
                    if (!in_.fits(chains + 4 * (i - symoffset), 4))
                        damaged("DT_GNU_HASH's chains run past the end of the file");
                    count = i + 1;
                }
                fromGnu = count;
            }
        }
    }
    if (!fromHash && !fromGnu) {
        damaged("it has neither DT_HASH nor DT_GNU_HASH: the loader finds none of its symbols");
        return 0;
    }
    if (fromHash && fromGnu && *fromHash != *fromGnu)
        damaged("DT_HASH counts " + std::to_string(*fromHash) + " symbols, DT_GNU_HASH " +
                std::to_string(*fromGnu) + ": the loader would see different tables");
    std::uint64_t count = fromHash ? *fromHash : *fromGnu;
    if (count > most) {
        damaged("its hash table counts " + std::to_string(count) + " symbols, more than the file holds");
        count = most;
    }
    return count;
}

void Reader::symbols(StringTable &strings, std::uint64_t offset, std::uint64_t count, std::uint64_t entsize,
                     std::vector<std::uint64_t> &nameAt, std::vector<ElfSymbol> &out)
{
    for (std::uint64_t i = 1; i < count; ++i) {
        std::uint64_t o = offset + i * entsize;
        ElfSymbol sym;
        unsigned char info, other;
        std::uint16_t shndx;
        if (f_.is64) {
            info = f_.bytes[o + 4];
            other = f_.bytes[o + 5];
            shndx = static_cast<std::uint16_t>(in_.get(o + 6, 2));
            sym.value = in_.get(o + 8, 8);
            sym.size = in_.get(o + 16, 8);
        } else {
            sym.value = in_.get(o + 4, 4);
            sym.size = in_.get(o + 8, 4);
            info = f_.bytes[o + 12];
            other = f_.bytes[o + 13];
            shndx = static_cast<std::uint16_t>(in_.get(o + 14, 2));
        }
        sym.defined = shndx != SHN_UNDEF;
        sym.type = info & 0xF;
        sym.binding = info >> 4;
        sym.visibility = other & 0x3;
        std::uint64_t name = in_.get(o, 4);
        nameAt.push_back(name);
        strings.want(name);
        out.push_back(sym);
    }
}

// Version index to the offset of its name, from DT_VERNEED and DT_VERDEF.
void Reader::versions(StringTable &strings, std::map<unsigned, std::uint64_t> &versionNameAt)
{
    // Each entry is at least 16 bytes: no chain is longer than the file allows.
    std::uint64_t most = f_.bytes.size() / 16;
    if (std::optional<std::uint64_t> addr = dyn(DT_VERNEED)) {
        std::uint64_t count = std::min(dyn(DT_VERNEEDNUM).value_or(0), most);
        std::uint64_t vaddr = *addr;
        for (std::uint64_t n = 0; n < count; ++n) {
            std::optional<std::uint64_t> o = table("DT_VERNEED", vaddr, 16);
            if (!o)
                return;
            std::uint64_t auxCount = std::min(in_.get(*o + 2, 2), most);
            std::uint64_t aux = vaddr + in_.get(*o + 8, 4);
            for (std::uint64_t k = 0; k < auxCount; ++k) {
                std::optional<std::uint64_t> a = table("a DT_VERNEED entry", aux, 16);
                if (!a)
                    return;
                std::uint64_t name = in_.get(*a + 8, 4);
                versionNameAt[static_cast<unsigned>(in_.get(*a + 6, 2)) & 0x7FFF] = name;
                strings.want(name);
                std::uint64_t next = in_.get(*a + 12, 4);
                if (next == 0)
                    break;
                aux += next;
            }
            std::uint64_t next = in_.get(*o + 12, 4);
            if (next == 0)
                break;
            vaddr += next;
        }
    }
    if (std::optional<std::uint64_t> addr = dyn(DT_VERDEF)) {
        std::uint64_t count = std::min(dyn(DT_VERDEFNUM).value_or(0), most);
        std::uint64_t vaddr = *addr;
        for (std::uint64_t n = 0; n < count; ++n) {
            std::optional<std::uint64_t> o = table("DT_VERDEF", vaddr, 20);
            if (!o)
                return;
            unsigned index = static_cast<unsigned>(in_.get(*o + 4, 2)) & 0x7FFF;
            if (std::optional<std::uint64_t> a = table("a DT_VERDEF entry", vaddr + in_.get(*o + 12, 4), 8)) {
                std::uint64_t name = in_.get(*a, 4);
                versionNameAt[index] = name;
                strings.want(name);
            }
            std::uint64_t next = in_.get(*o + 16, 4);
            if (next == 0)
                break;
            vaddr += next;
        }
    }
}

void Reader::relocationTable(const char *what, std::int64_t addrTag, std::int64_t sizeTag, bool rela)
{
    std::optional<std::uint64_t> addr = dyn(addrTag);
    if (!addr)
        return;
    std::uint64_t size = dyn(sizeTag).value_or(0);
    std::optional<std::uint64_t> at = table(what, *addr, size);
    if (!at)
        return;
    unsigned w = word();
    unsigned entry = (rela ? 3 : 2) * w;
    for (std::uint64_t o = *at; o + entry <= *at + size; o += entry) {
        ElfRelocation r;
        r.offset = in_.get(o, w);
        std::uint64_t info = in_.get(o + w, w);
        r.type = static_cast<std::uint32_t>(f_.is64 ? info & 0xFFFFFFFF : info & 0xFF);
        r.symbol = static_cast<std::uint32_t>(f_.is64 ? info >> 32 : info >> 8);
        if (rela)
            r.addend = static_cast<std::int64_t>(in_.get(o + 2 * w, w));
        f_.relocations.push_back(r);
    }
}

void Reader::dynamicSection()
{
    const ElfSegment *pt = nullptr;
    for (const ElfSegment &s : f_.segments) {
        if (s.type != PT_DYNAMIC)
            continue;
        if (pt != nullptr) {
            damaged("it has more than one PT_DYNAMIC");
            break;
        }
        pt = &s;
    }
    if (pt == nullptr) {
        damaged("it has no PT_DYNAMIC: the loader finds no symbols, libraries or start-up code in it");
        return;
    }
    f_.hasDynamic = true;
    // The loader reads the table at its address, not at p_offset.
    std::optional<std::uint64_t> at = f_.offsetOf(pt->vaddr, pt->filesz);
    if (!at) {
        damaged("PT_DYNAMIC at " + hex(pt->vaddr) + " lies in no segment of the file");
        return;
    }
    if (*at != pt->offset)
        damaged("PT_DYNAMIC's offset " + hex(pt->offset) + " is not where its address " + hex(pt->vaddr) +
                " is loaded from (" + hex(*at) + ")");
    unsigned w = word();
    bool ended = false;
    for (std::uint64_t o = *at; o + 2 * w <= *at + pt->filesz; o += 2 * w) {
        std::int64_t tag = static_cast<std::int64_t>(in_.get(o, w));
        if (!f_.is64)
            tag = static_cast<std::int32_t>(tag);
        if (tag == DT_NULL) {
            ended = true;
            break;
        }
        f_.dynamic.emplace_back(tag, in_.get(o + w, w));
    }
    if (!ended)
        damaged("PT_DYNAMIC has no DT_NULL: the loader would read on past its end");

    std::optional<std::uint64_t> strtab = dyn(DT_STRTAB), strsz = dyn(DT_STRSZ);
    if (!strtab || !strsz) {
        damaged("PT_DYNAMIC names no string table (DT_STRTAB, DT_STRSZ)");
        return;
    }
    std::optional<std::uint64_t> strOffset = table("DT_STRTAB", *strtab, *strsz);
    if (!strOffset)
        return;
    StringTable strings(in_, *strOffset, *strsz);

    for (const auto &[tag, v] : f_.dynamic) {
        switch (tag) {
        case DT_NEEDED:
        case DT_SONAME:
        case DT_RPATH:
        case DT_RUNPATH:
            if (v >= *strsz)
                damaged("a " + std::string(tag == DT_NEEDED ? "DT_NEEDED" : tag == DT_SONAME ? "DT_SONAME" : "DT_RPATH or DT_RUNPATH") +
                        " string lies outside DT_STRTAB");
            strings.want(v);
            break;
        case DT_TEXTREL: f_.textrel = true; break;
        case DT_FLAGS:
            f_.textrel = f_.textrel || (v & DF_TEXTREL);
            f_.bindNow = f_.bindNow || (v & DF_BIND_NOW);
            break;
        case DT_FLAGS_1: f_.bindNow = f_.bindNow || (v & DF_1_NOW); break;
        case DT_BIND_NOW: f_.bindNow = true; break;
        case DT_INIT: f_.init = v; break;
        case DT_FINI: f_.fini = v; break;
        case DT_INIT_ARRAY: f_.initArray = v; break;
        case DT_INIT_ARRAYSZ: f_.initArraySize = v; break;
        case DT_FINI_ARRAY: f_.finiArray = v; break;
        case DT_FINI_ARRAYSZ: f_.finiArraySize = v; break;
        case DT_PREINIT_ARRAYSZ: f_.preinitArraySize = v; break;
        case DT_RELR:
        case DT_RELRSZ:
        case DT_RELRENT: f_.hasRelr = true; break;
        default: break;
        }
    }

    std::vector<std::uint64_t> nameAt;
    std::uint64_t entsize = f_.is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    std::uint64_t count = 0, symOffset = 0;
    if (std::optional<std::uint64_t> symtab = dyn(DT_SYMTAB)) {
        if (dyn(DT_SYMENT).value_or(entsize) != entsize)
            damaged("DT_SYMENT is " + std::to_string(*dyn(DT_SYMENT)) + ", not the " + std::to_string(entsize) +
                    " bytes of a symbol");
        if (std::optional<std::uint64_t> o = table("DT_SYMTAB", *symtab, entsize)) {
            symOffset = *o;
            count = symbolCount(symOffset, entsize);
            if (count > 0 && !f_.offsetOf(*symtab, count * entsize)) {
                damaged("DT_SYMTAB's " + std::to_string(count) + " symbols run past the end of their segment");
                count = 0;
            }
            symbols(strings, symOffset, count, entsize, nameAt, f_.dynamicSymbols);
        }
    } else {
        damaged("PT_DYNAMIC names no symbol table (DT_SYMTAB)");
    }
    std::map<unsigned, std::uint64_t> versionNameAt;
    versions(strings, versionNameAt);

    strings.resolve();
    auto text = [&](std::uint64_t at, bool *cutOut = nullptr) {
        std::string s;
        bool cut = false;
        strings.get(at, s, cut);
        if (cutOut)
            *cutOut = cut;
        return s;
    };
    for (const auto &[tag, v] : f_.dynamic) {
        if (tag == DT_NEEDED)
            f_.needed.push_back(text(v));
        else if (tag == DT_SONAME) {
            f_.soname = text(v);
            f_.hasSoname = true;
        } else if (tag == DT_RPATH)
            f_.rpath.push_back("RPATH " + text(v));
        else if (tag == DT_RUNPATH)
            f_.rpath.push_back("RUNPATH " + text(v));
    }
    for (std::size_t i = 0; i < f_.dynamicSymbols.size(); ++i) {
        ElfSymbol &sym = f_.dynamicSymbols[i];
        if (nameAt[i] >= *strsz)
            damaged("symbol " + std::to_string(i + 1) + "'s name lies outside DT_STRTAB");
        sym.name = text(nameAt[i], &sym.nameCut);
    }
    if (std::optional<std::uint64_t> versym = dyn(DT_VERSYM)) {
        if (std::optional<std::uint64_t> o = table("DT_VERSYM", *versym, 2 * count)) {
            for (std::size_t i = 0; i < f_.dynamicSymbols.size(); ++i) {
                unsigned v = static_cast<unsigned>(in_.get(*o + 2 * (i + 1), 2)) & 0x7FFF;
                auto it = versionNameAt.find(v);
                if (v > 1 && it != versionNameAt.end())
                    f_.dynamicSymbols[i].version = text(it->second);
            }
        }
    }

    relocationTable("DT_REL", DT_REL, DT_RELSZ, false);
    relocationTable("DT_RELA", DT_RELA, DT_RELASZ, true);
    if (dyn(DT_JMPREL))
        relocationTable("DT_JMPREL", DT_JMPREL, DT_PLTRELSZ, dyn(DT_PLTREL).value_or(DT_REL) == DT_RELA);
    for (const ElfRelocation &r : f_.relocations)
        if (r.symbol >= count && r.symbol != 0) {
            damaged("a relocation names symbol " + std::to_string(r.symbol) + ", beyond the " +
                    std::to_string(count) + " of DT_SYMTAB");
            break;
        }
}

void Reader::sectionTable()
{
    if (shoff_ == 0 || shnum_ == 0)
        return;
    unsigned want = f_.is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    if (shentsize_ != want || !in_.fits(shoff_, std::uint64_t{shnum_} * want)) {
        disagree("its section table lies outside the file");
        return;
    }
    std::vector<std::uint64_t> nameAt;
    for (unsigned i = 0; i < shnum_; ++i) {
        std::uint64_t o = shoff_ + std::uint64_t{i} * want;
        ElfSection s;
        s.type = static_cast<std::uint32_t>(in_.get(o + 4, 4));
        if (f_.is64) {
            s.flags = in_.get(o + 8, 8);
            s.addr = in_.get(o + 16, 8);
            s.offset = in_.get(o + 24, 8);
            s.size = in_.get(o + 32, 8);
            s.link = static_cast<std::uint32_t>(in_.get(o + 40, 4));
            s.info = static_cast<std::uint32_t>(in_.get(o + 44, 4));
            s.entsize = in_.get(o + 56, 8);
        } else {
            s.flags = in_.get(o + 8, 4);
            s.addr = in_.get(o + 12, 4);
            s.offset = in_.get(o + 16, 4);
            s.size = in_.get(o + 20, 4);
            s.link = static_cast<std::uint32_t>(in_.get(o + 24, 4));
            s.info = static_cast<std::uint32_t>(in_.get(o + 28, 4));
            s.entsize = in_.get(o + 36, 4);
        }
        nameAt.push_back(in_.get(o, 4));
        f_.sections.push_back(s);
    }
    if (shstrndx_ < f_.sections.size()) {
        const ElfSection &names = f_.sections[shstrndx_];
        if (in_.fits(names.offset, names.size)) {
            StringTable strings(in_, names.offset, names.size);
            for (std::uint64_t at : nameAt)
                strings.want(at);
            strings.resolve();
            for (std::size_t i = 0; i < f_.sections.size(); ++i) {
                bool cut = false;
                strings.get(nameAt[i], f_.sections[i].name, cut);
            }
        }
    }
    for (const ElfSection &s : f_.sections)
        if (s.type == SHT_ARM_ATTRIBUTES && f_.machine == EM_ARM)
            readArmAttributes(in_, s, f_);
    staticSymbolTable();
}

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
    symbols(strings, table->offset, table->size / entsize, entsize, nameAt, f_.staticSymbols);
    strings.resolve();
    for (std::size_t i = 0; i < f_.staticSymbols.size(); ++i) {
        bool cut = false;
        strings.get(nameAt[i], f_.staticSymbols[i].name, cut);
        f_.staticSymbols[i].nameCut = cut;
    }
}

// Where the section table and the segments describe the same table, they
// must agree: the loader reads only the segments, other tools the sections.
void Reader::crossCheck()
{
    if (f_.sections.empty())
        return;
    for (const ElfSection &s : f_.sections) {
        if (!(s.flags & SHF_ALLOC) || s.type == SHT_NOBITS || s.size == 0)
            continue;
        std::optional<std::uint64_t> at = f_.offsetOf(s.addr, s.size);
        if (!at || *at != s.offset)
            disagree("section " + (s.name.empty() ? std::string("?") : s.name) + " at offset " + hex(s.offset) +
                     " is not what the segments load at its address " + hex(s.addr));
    }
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
        for (const ElfSegment &p : f_.segments)
            if (p.type == PT_DYNAMIC && (p.vaddr != s.addr || p.offset != s.offset))
                disagree("section " + s.name + " at " + hex(s.addr) + " (offset " + hex(s.offset) +
                         ") is not PT_DYNAMIC at " + hex(p.vaddr) + " (offset " + hex(p.offset) + ")");
    }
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
    for (const ElfSection &s : f_.sections) {
        std::uint64_t entsize = f_.is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
        if (s.type == SHT_DYNSYM && s.size / entsize != f_.dynamicSymbols.size() + 1)
            disagree("section " + s.name + " holds " + std::to_string(s.size / entsize) +
                     " symbols, the hash table counts " + std::to_string(f_.dynamicSymbols.size() + 1));
        if (s.type == SHT_DYNSYM && s.link < f_.sections.size()) {
            const ElfSection &str = f_.sections[s.link];
            if (dyn(DT_STRTAB) && (str.addr != *dyn(DT_STRTAB) || str.size != dyn(DT_STRSZ).value_or(0)))
                disagree("section " + str.name + " is not DT_STRTAB and DT_STRSZ");
        }
        if (s.type == SHT_INIT_ARRAY && s.size != f_.initArraySize)
            disagree("section " + s.name + " holds " + std::to_string(s.size) + " bytes, DT_INIT_ARRAYSZ " +
                     std::to_string(f_.initArraySize));
        if (s.type == SHT_FINI_ARRAY && s.size != f_.finiArraySize)
            disagree("section " + s.name + " holds " + std::to_string(s.size) + " bytes, DT_FINI_ARRAYSZ " +
                     std::to_string(f_.finiArraySize));
        if (s.name == ".init" && f_.init && s.addr != *f_.init)
            disagree("section .init is at " + hex(s.addr) + ", DT_INIT at " + hex(*f_.init));
        if (s.name == ".fini" && f_.fini && s.addr != *f_.fini)
            disagree("section .fini is at " + hex(s.addr) + ", DT_FINI at " + hex(*f_.fini));
    }
}

} // namespace

std::optional<std::uint64_t> ElfFile::offsetOf(std::uint64_t vaddr, std::uint64_t size) const
{
    for (const ElfSegment &s : segments) {
        if (s.type != PT_LOAD || vaddr < s.vaddr)
            continue;
        std::uint64_t into = vaddr - s.vaddr;
        if (into > s.filesz || size > s.filesz - into)
            continue;
        std::uint64_t at = s.offset + into;
        if (at < s.offset || at > bytes.size() || size > bytes.size() - at)
            continue;
        return at;
    }
    return std::nullopt;
}

const ElfSection *ElfFile::section(const std::string &name) const
{
    for (const ElfSection &s : sections)
        if (s.name == name)
            return &s;
    return nullptr;
}

std::string ElfFile::symbolName(std::uint32_t index) const
{
    return index > 0 && index <= dynamicSymbols.size() ? dynamicSymbols[index - 1].name : "";
}

std::optional<ElfFile> parseElfFile(std::vector<unsigned char> bytes, const std::string &name, std::string &error)
{
    ElfFile f;
    f.bytes = std::move(bytes);
    Reader r(f);
    if (!r.header(name, error))
        return std::nullopt;
    r.programHeaders();
    r.dynamicSection();
    r.sectionTable();
    r.crossCheck();
    return f;
}

std::optional<ElfFile> readElfFile(const std::string &path, std::string &error)
{
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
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
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kMaxElfFile) + 1);
    bytes.resize(want);
    std::size_t got = 0;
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
    bytes.resize(got);
    return parseElfFile(std::move(bytes), path, error);
}

std::string armCpuArchName(std::uint64_t v)
{
    static const char *names[] = {"pre-v4", "v4", "v4T", "v5T", "v5TE", "v5TEJ", "v6", "v6KZ", "v6T2",
                                  "v6K", "v7", "v6-M", "v6S-M", "v7E-M", "v8-A", "v8-R", "v8-M.baseline",
                                  "v8-M.mainline", "v8.1-A", "v8.2-A", "v8.3-A", "v8.1-M.mainline", "v9-A"};
    return v < sizeof names / sizeof *names ? names[v] : "architecture " + std::to_string(v);
}

std::string armFpArchName(std::uint64_t v)
{
    static const char *names[] = {"none", "VFPv1", "VFPv2", "VFPv3", "VFPv3-D16", "VFPv4", "VFPv4-D16",
                                  "FP for ARMv8", "FPv5/FP-D16 for ARMv8"};
    return v < sizeof names / sizeof *names ? names[v] : "FPU " + std::to_string(v);
}

std::string armSimdName(std::uint64_t v)
{
    static const char *names[] = {"none", "NEONv1", "NEONv1 with fused MAC", "NEON for ARMv8",
                                  "NEON for ARMv8.1"};
    return v < sizeof names / sizeof *names ? names[v] : "SIMD " + std::to_string(v);
}

std::string machineName(std::uint16_t machine, bool is64)
{
    switch (machine) {
    case EM_ARM: return "32-bit ARM";
    case EM_AARCH64: return "64-bit ARM";
    case EM_X86_64: return "x86-64";
    case EM_386: return "32-bit x86";
    default: return std::string(is64 ? "64-bit" : "32-bit") + " machine " + std::to_string(machine);
    }
}

std::string targetOf(const ElfFile &f)
{
    if (f.machine == EM_ARM && !f.is64)
        return (f.flags & EF_ARM_ABI_FLOAT_HARD) ? "armhf" : "armel";
    if (f.machine == EM_X86_64 && f.is64)
        return "x86-64";
    return "";
}

std::string hostTarget()
{
#if defined(__x86_64__)
    return "x86-64";
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
    return "armhf";
#elif defined(__arm__)
    return "armel";
#else
    return "";
#endif
}

std::string foreignReason(const ElfFile &f)
{
    std::string theirs = targetOf(f), ours = hostTarget();
    if (theirs == ours)
        return "";
    // armhf, armel and x86-64 all take "an".
    std::string what = theirs.empty() ? "a " + machineName(f.machine, f.is64) : "an " + theirs;
    return "is " + what + " plug-in, but this macrohost is " + ours;
}

std::string hex(std::uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

} // namespace macrohost
