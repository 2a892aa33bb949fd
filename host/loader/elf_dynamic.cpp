// The tables that PT_DYNAMIC names: what the loader reads of a plug-in.
#include "elf_reader.h"
#include "format.h"

#include <elf.h>

#include <algorithm>

namespace macrohost::elf_reading {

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
            // A shift of the bloom filter's second bit beyond a word: each
            // processor's loader shifts by what it makes of it.
            if (in_.get(*at + 12, 4) >= 32)
                damaged("DT_GNU_HASH's bloom shift is " + std::to_string(in_.get(*at + 12, 4)) +
                        ", beyond a word: loaders on different processors find different symbols");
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
        std::uint64_t name = 0;
        auto symbolOf = [&name](const auto &s) {
            ElfSymbol sym;
            sym.value = s.st_value;
            sym.size = s.st_size;
            sym.defined = s.st_shndx != SHN_UNDEF;
            sym.absolute = s.st_shndx == SHN_ABS;
            sym.type = ELF64_ST_TYPE(s.st_info);
            sym.binding = ELF64_ST_BIND(s.st_info);
            sym.visibility = ELF64_ST_VISIBILITY(s.st_other);
            name = s.st_name;
            return sym;
        };
        ElfSymbol sym = f_.is64 ? symbolOf(in_.record<Elf64_Sym>(o)) : symbolOf(in_.record<Elf32_Sym>(o));
        nameAt.push_back(name);
        strings.want(name);
        out.push_back(sym);
    }
}

// Version index to the offset of its name, from DT_VERNEED and DT_VERDEF.
// glibc follows each chain to its entry whose next is 0, whatever the
// counts say, and sizes its table of versions by the highest index it met:
// a chain that runs on past its count, or a count the chain does not
// reach, is read differently by other readers.
void Reader::versions(StringTable &strings, std::map<unsigned, std::uint64_t> &versionNameAt)
{
    // Each entry is at least 16 bytes, and the walk of both chains together
    // visits at most that many: linear in the file, loops included.
    std::uint64_t budget = f_.bytes.size() / 16;
    auto spend = [&] {
        if (budget > 0) {
            --budget;
            return true;
        }
        damaged("DT_VERNEED's chains hold more entries than the file has room for");
        return false;
    };
    auto counted = [&](const char *what, std::uint64_t walked, std::uint64_t count) {
        if (walked != count)
            damaged(std::string(what) + " counts " + std::to_string(count) + " entries, but its chain, as the "
                    "loader follows it, holds " + std::to_string(walked));
    };
    auto highest = [&](unsigned index) { highestVersion_ = std::max(highestVersion_, index); };
    if (std::optional<std::uint64_t> addr = dyn(DT_VERNEED)) {
        std::uint64_t vaddr = *addr, walked = 0;
        while (spend()) {
            std::optional<std::uint64_t> o = table("DT_VERNEED", vaddr, 16);
            if (!o)
                return;
            ++walked;
            const Elf32_Verneed need = in_.record<Elf32_Verneed>(*o); // one layout for both classes
            std::uint64_t auxCount = need.vn_cnt, auxWalked = 0;
            std::uint64_t aux = vaddr + need.vn_aux;
            while (spend()) {
                std::optional<std::uint64_t> a = table("a DT_VERNEED entry", aux, 16);
                if (!a)
                    return;
                ++auxWalked;
                const Elf32_Vernaux v = in_.record<Elf32_Vernaux>(*a);
                std::uint64_t name = v.vna_name;
                unsigned index = v.vna_other & 0x7FFFu;
                versionNameAt[index] = name;
                highest(index);
                neededVersionAt_.push_back(name);
                strings.want(name);
                if (v.vna_next == 0)
                    break;
                aux += v.vna_next;
            }
            counted("a DT_VERNEED entry", auxWalked, auxCount);
            std::uint64_t next = need.vn_next;
            if (next == 0)
                break;
            vaddr += next;
        }
        counted("DT_VERNEEDNUM", walked, dyn(DT_VERNEEDNUM).value_or(0));
    }
    if (std::optional<std::uint64_t> addr = dyn(DT_VERDEF)) {
        std::uint64_t vaddr = *addr, walked = 0;
        while (spend()) {
            std::optional<std::uint64_t> o = table("DT_VERDEF", vaddr, 20);
            if (!o)
                return;
            ++walked;
            const Elf32_Verdef def = in_.record<Elf32_Verdef>(*o); // one layout for both classes
            unsigned index = def.vd_ndx & 0x7FFFu;
            highest(index);
            if (std::optional<std::uint64_t> a = table("a DT_VERDEF entry", vaddr + def.vd_aux, 8)) {
                std::uint64_t name = in_.record<Elf32_Verdaux>(*a).vda_name;
                versionNameAt[index] = name;
                strings.want(name);
                // The file's own name (VER_FLG_BASE) aside, a version it
                // defines for its symbols.
                if ((def.vd_flags & VER_FLG_BASE) == 0)
                    definedVersionAt_.push_back(name);
            }
            std::uint64_t next = def.vd_next;
            if (next == 0)
                break;
            vaddr += next;
        }
        counted("DT_VERDEFNUM", walked, dyn(DT_VERDEFNUM).value_or(0));
    }
}

void Reader::relocationTable(const char *what, std::int64_t addrTag, std::int64_t sizeTag, bool rela)
{
    std::optional<std::uint64_t> addr = dyn(addrTag);
    if (!addr)
        return;
    std::uint64_t size = dyn(sizeTag).value_or(0);
    // Where DT_REL(A)'s range runs on to the end of DT_JMPREL's, the loader
    // leaves the PLT's part of it to DT_JMPREL, as some linkers expect.
    std::optional<std::uint64_t> plt = dyn(DT_JMPREL), pltSize = dyn(DT_PLTRELSZ);
    if (addrTag != DT_JMPREL && plt && pltSize && *addr + size == *plt + *pltSize && size >= *pltSize)
        size -= *pltSize;
    std::optional<std::uint64_t> at = table(what, *addr, size);
    if (!at)
        return;
    unsigned w = word();
    unsigned entry = (rela ? 3 : 2) * w;
    // The loader goes on while an entry starts inside the table.
    if (size % entry != 0)
        damaged(std::string(what) + "'s size, " + std::to_string(size) + ", is not a multiple of its entries' " +
                std::to_string(entry) + " bytes: the loader reads one more, past the table");
    for (std::uint64_t o = *at; o + entry <= *at + size; o += entry) {
        // An entry that DT_REL(A) and DT_JMPREL both cover is applied twice:
        // alike for RELA, where each writes its own value, but twice added
        // for REL, where the addend is the word it writes.
        if (!readEntries_.insert(o).second) {
            if (!rela) {
                damaged(std::string(what) + " and another relocation table share entries, which the loader applies "
                        "twice: a REL relocation applied twice adds its value twice");
                return;
            }
            continue;
        }
        // r_offset and r_info lie alike in Rel and Rela: a Rela record
        // is a Rel one and its addend.
        ElfRelocation r;
        if (f_.is64) {
            const Elf64_Rel e = in_.record<Elf64_Rel>(o);
            r.offset = e.r_offset;
            r.type = static_cast<std::uint32_t>(ELF64_R_TYPE(e.r_info));
            r.symbol = static_cast<std::uint32_t>(ELF64_R_SYM(e.r_info));
            if (rela)
                r.addend = in_.record<Elf64_Rela>(o).r_addend;
        } else {
            const Elf32_Rel e = in_.record<Elf32_Rel>(o);
            r.offset = e.r_offset;
            r.type = ELF32_R_TYPE(e.r_info);
            r.symbol = ELF32_R_SYM(e.r_info);
            if (rela)
                r.addend = static_cast<std::uint32_t>(in_.record<Elf32_Rela>(o).r_addend);
        }
        f_.relocations.push_back(r);
    }
}

namespace {

// The dynamic tags a plug-in may carry, each read by glibc as one value
// (the last of a repeated tag wins there) but DT_NEEDED.  Some of them a
// rule of its own refuses (DT_TEXTREL, DT_RPATH, DT_RELR ...); any other tag
// is one whose effect this model does not know, and fails the file.
struct KnownTag {
    std::int64_t tag;
    const char *name;
};

#define MACROHOST_ALLOWED_TAGS(X) \
    X(DT_NEEDED) X(DT_PLTRELSZ) X(DT_PLTGOT) X(DT_HASH) X(DT_STRTAB) X(DT_SYMTAB) X(DT_RELA) X(DT_RELASZ) \
    X(DT_RELAENT) X(DT_STRSZ) X(DT_SYMENT) X(DT_INIT) X(DT_FINI) X(DT_SONAME) X(DT_RPATH) X(DT_SYMBOLIC) \
    X(DT_REL) X(DT_RELSZ) X(DT_RELENT) X(DT_PLTREL) X(DT_DEBUG) X(DT_TEXTREL) X(DT_JMPREL) X(DT_BIND_NOW) \
    X(DT_INIT_ARRAY) X(DT_FINI_ARRAY) X(DT_INIT_ARRAYSZ) X(DT_FINI_ARRAYSZ) X(DT_RUNPATH) X(DT_FLAGS) \
    X(DT_PREINIT_ARRAY) X(DT_PREINIT_ARRAYSZ) X(DT_RELRSZ) X(DT_RELR) X(DT_RELRENT) X(DT_GNU_HASH) \
    X(DT_VERSYM) X(DT_RELACOUNT) X(DT_RELCOUNT) X(DT_FLAGS_1) X(DT_VERDEF) X(DT_VERDEFNUM) X(DT_VERNEED) \
    X(DT_VERNEEDNUM)

const KnownTag kAllowedTags[] = {
#define MACROHOST_TAG(tag) {tag, #tag},
    MACROHOST_ALLOWED_TAGS(MACROHOST_TAG)
#undef MACROHOST_TAG
};

// Tags refused by name, with what the loader would do.
struct RefusedTag {
    std::int64_t tag;
    const char *name;
    const char *why;
};

const RefusedTag kRefusedTags[] = {
#define REFUSED(tag, why) {tag, #tag, why}
    REFUSED(DT_AUXILIARY, "the loader looks the plug-in's symbols up in another library first"),
    REFUSED(DT_FILTER, "the loader takes the plug-in's symbols from another library"),
    REFUSED(DT_AUDIT, "the loader loads an auditing library into the host"),
    REFUSED(DT_DEPAUDIT, "the loader loads an auditing library into the host"),
    REFUSED(DT_CONFIG, "the loader reads a configuration file of the plug-in's choosing"),
    REFUSED(DT_TLSDESC_PLT, "thread-local storage, which a plug-in does not keep"),
    REFUSED(DT_TLSDESC_GOT, "thread-local storage, which a plug-in does not keep"),
#undef REFUSED
};

// The flag bits the loader may be given; any other changes how it loads.
// STATIC_TLS comes with thread-local data, which the static-state rule
// refuses (sanitizer builds have it from their runtime).
constexpr std::uint64_t kAllowedFlags = DF_ORIGIN | DF_SYMBOLIC | DF_TEXTREL | DF_BIND_NOW | DF_STATIC_TLS;
// PIE is left out on purpose: dynamicTagsAllowed tests it first and gives it a message of its own.
constexpr std::uint64_t kAllowedFlags1 = DF_1_NOW | DF_1_ORIGIN;

std::string tagName(std::int64_t tag)
{
    for (const KnownTag &k : kAllowedTags)
        if (k.tag == tag)
            return k.name;
    for (const RefusedTag &r : kRefusedTags)
        if (r.tag == tag)
            return r.name;
    return "tag " + hex(static_cast<std::uint64_t>(tag));
}

bool allowedTag(std::int64_t tag)
{
    for (const KnownTag &k : kAllowedTags)
        if (k.tag == tag)
            return true;
    return false;
}

} // namespace

// The DT_FLAGS_1 bits beyond NOW and ORIGIN, each with what it makes the
// loader do with the plug-in (the linker's -z option of the same name).
void Reader::flags1Refused(std::uint64_t bits)
{
    static const struct {
        std::uint64_t bit;
        const char *name, *effect;
    } known[] = {
        {DF_1_NODELETE, "NODELETE (-z nodelete)", "dlclose leaves the plug-in loaded: the host cannot unload it"},
        {DF_1_GLOBAL, "GLOBAL (-z global)", "its symbols join the host's global scope, in place of later libraries'"},
        {DF_1_INITFIRST, "INITFIRST (-z initfirst)", "its start-up code runs before every other library's"},
        {DF_1_INTERPOSE, "INTERPOSE (-z interpose)", "its symbols take the place of the host's own and its libraries'"},
        {DF_1_NOOPEN, "NOOPEN (-z nodlopen)", "dlopen refuses to load it"},
        {DF_1_NODEFLIB, "NODEFLIB (-z nodefaultlib)", "the loader leaves the default library folders out of its search"},
        {DF_1_GROUP, "GROUP (-z group)", "its symbols are looked up in its own group only"},
    };
    for (const auto &k : known)
        if (bits & k.bit) {
            damaged(std::string("DT_FLAGS_1 sets ") + k.name + ": " + k.effect);
            bits &= ~k.bit;
        }
    if (bits != 0)
        damaged("DT_FLAGS_1 sets " + hex(bits) + ", beyond NOW and ORIGIN: its effect on the loader is not known here");
}

// Every tag allowed and, but DT_NEEDED, once; the flag words within their
// allowed bits.  Linear in the entries: the counts are kept in a map.
void Reader::dynamicTagsAllowed()
{
    std::map<std::int64_t, int> seen;
    for (const auto &[tag, v] : f_.dynamic) {
        int &n = seen[tag];
        if (++n == 2 && tag != DT_NEEDED)
            damaged(tagName(tag) + " appears more than once: glibc takes the last, other readers the first");
        if (n > 1)
            continue;
        if (!allowedTag(tag)) {
            std::string why = "its effect on the loader is not known here";
            for (const RefusedTag &r : kRefusedTags)
                if (r.tag == tag)
                    why = r.why;
            damaged("PT_DYNAMIC holds " + tagName(tag) + ": " + why);
        }
        if (tag == DT_FLAGS && (v & ~kAllowedFlags) != 0)
            damaged("DT_FLAGS sets " + hex(v & ~kAllowedFlags) + ", beyond ORIGIN, SYMBOLIC, TEXTREL, BIND_NOW and "
                    "STATIC_TLS");
        if (tag == DT_FLAGS_1 && (v & DF_1_PIE) != 0)
            damaged("DT_FLAGS_1 sets PIE: the loader refuses to dlopen a position-independent executable");
        else if (tag == DT_FLAGS_1)
            flags1Refused(v & ~kAllowedFlags1);
    }
}

// PT_DYNAMIC's entries, read at its address as the loader does; false when
// there is no table to read.
bool Reader::dynamicEntries()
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
        return false;
    }
    f_.hasDynamic = true;
    // The loader reads the table at its address, not at p_offset.
    std::optional<std::uint64_t> at = f_.offsetOf(pt->vaddr, pt->filesz);
    if (!at) {
        damaged("PT_DYNAMIC at " + hex(pt->vaddr) + " lies in no segment of the file");
        return false;
    }
    if (*at != pt->offset)
        damaged("PT_DYNAMIC's offset " + hex(pt->offset) + " is not where its address " + hex(pt->vaddr) +
                " is loaded from (" + hex(*at) + ")");
    unsigned w = word();
    for (std::uint64_t o = *at; o + 2 * w <= *at + pt->filesz; o += 2 * w) {
        std::int64_t tag;
        std::uint64_t value;
        if (f_.is64) {
            const Elf64_Dyn d = in_.record<Elf64_Dyn>(o);
            tag = d.d_tag;
            value = d.d_un.d_val;
        } else {
            const Elf32_Dyn d = in_.record<Elf32_Dyn>(o);
            tag = d.d_tag;
            value = d.d_un.d_val;
        }
        if (tag == DT_NULL)
            return true;
        f_.dynamic.emplace_back(tag, value);
    }
    damaged("PT_DYNAMIC has no DT_NULL: the loader would read on past its end");
    return true;
}

// The flags and addresses of single entries; the strings entries name are
// asked for.
void Reader::dynamicFlags(StringTable &strings, std::uint64_t strsz)
{
    for (const auto &[tag, v] : f_.dynamic) {
        switch (tag) {
        case DT_NEEDED:
        case DT_SONAME:
        case DT_RPATH:
        case DT_RUNPATH:
            // The string is requested even when it is out of range, because dynamicNames later
            // reads back every entry of these tags.
            if (v >= strsz)
                damaged("a " + std::string(tag == DT_NEEDED ? "DT_NEEDED" : tag == DT_SONAME ? "DT_SONAME" : "DT_RPATH or DT_RUNPATH") +
                        " string lies outside DT_STRTAB");
            strings.want(v);
            break;
        case DT_TEXTREL: f_.textrel = true; break;
        case DT_FLAGS:
            // Text relocations can be announced by DT_TEXTREL or a DT_FLAGS bit, and immediate
            // binding by DT_BIND_NOW or a bit in either flag word. Combining with the earlier
            // value keeps a later entry from clearing what another one set.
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
        case DT_PLTGOT: f_.pltGot = v; break;
        case DT_RELR:
        case DT_RELRSZ:
        case DT_RELRENT: f_.hasRelr = true; break;
        default: break;
        }
    }
}

// DT_SYMTAB's symbols, as many as the hash tables count; returns that count
// with the null symbol.
std::uint64_t Reader::dynamicSymbolTable(StringTable &strings, std::vector<std::uint64_t> &nameAt)
{
    std::uint64_t entsize = f_.is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    std::optional<std::uint64_t> symtab = dyn(DT_SYMTAB);
    if (!symtab) {
        damaged("PT_DYNAMIC names no symbol table (DT_SYMTAB)");
        return 0;
    }
    // A missing DT_SYMENT passes as correct. A wrong one is reported, but reading goes on with the
    // standard size, 24 bytes for 64-bit files and 16 for 32-bit ones.
    if (dyn(DT_SYMENT).value_or(entsize) != entsize)
        damaged("DT_SYMENT is " + std::to_string(*dyn(DT_SYMENT)) + ", not the " + std::to_string(entsize) +
                " bytes of a symbol");
    // Only the first entry can be checked here, as the length is not known until symbolCount has
    // read the hash tables. The whole extent is checked right after.
    std::optional<std::uint64_t> o = table("DT_SYMTAB", *symtab, entsize);
    if (!o)
        return 0;
    std::uint64_t count = symbolCount(*o, entsize);
    if (count > 0 && !f_.offsetOf(*symtab, count * entsize)) {
        damaged("DT_SYMTAB's " + std::to_string(count) + " symbols run past the end of their segment");
        // With the count at zero symbols() reads nothing, and relocations() will report any
        // relocation that names a symbol.
        count = 0;
    }
    symbols(strings, *o, count, entsize, nameAt, f_.dynamicSymbols);
    return count;
}

// The strings of the entries and symbols, once the table is resolved.
void Reader::dynamicNames(const StringTable &strings, std::uint64_t strsz, const std::vector<std::uint64_t> &nameAt)
{
    // Whether a string was cut short is dropped here, because the last loop of this method checks
    // the same entries for a missing NUL.
    auto text = [&](std::uint64_t at) {
        std::string s;
        bool cut = false;
        strings.get(at, s, cut);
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
    // One flag gathers all the unterminated names, so a damaged string table gives a single
    // message and not one for each symbol.
    bool unterminated = false;
    for (std::size_t i = 0; i < f_.dynamicSymbols.size(); ++i) {
        ElfSymbol &sym = f_.dynamicSymbols[i];
        // The number shown is i + 1 because the null symbol was left out of dynamicSymbols.
        if (nameAt[i] >= strsz)
            damaged("symbol " + std::to_string(i + 1) + "'s name lies outside DT_STRTAB");
        else if (!unterminated && !strings.ends(nameAt[i]))
            unterminated = true;
        sym.nameCut = false;
        strings.get(nameAt[i], sym.name, sym.nameCut);
    }
    // Offsets past the table were already reported by dynamicFlags, so they are not tested for a
    // NUL.
    for (const auto &[tag, v] : f_.dynamic)
        if ((tag == DT_NEEDED || tag == DT_SONAME || tag == DT_RPATH || tag == DT_RUNPATH) && v < strsz &&
            !strings.ends(v))
            unterminated = true;
    // The loader reads a name to its NUL, whatever DT_STRSZ says: a name cut
    // at the bound is another name to it.
    if (unterminated)
        damaged("a name runs to the end of DT_STRTAB (DT_STRSZ) without its NUL: the loader reads on past it");
}

void Reader::symbolVersions(const StringTable &strings, const std::map<unsigned, std::uint64_t> &versionNameAt,
                            std::uint64_t count)
{
    std::optional<std::uint64_t> versym = dyn(DT_VERSYM);
    if (!versym)
        return;
    std::optional<std::uint64_t> o = table("DT_VERSYM", *versym, 2 * count);
    if (!o)
        return;
    bool beyond = false;
    for (std::size_t i = 0; i < f_.dynamicSymbols.size(); ++i) {
        ElfSymbol &sym = f_.dynamicSymbols[i];
        sym.versionIndex = static_cast<std::uint16_t>(in_.get(*o + 2 * (i + 1), 2));
        unsigned v = sym.versionIndex & 0x7FFF;
        // The loader indexes its table of versions by this, unchecked.
        if (v > highestVersion_ && !beyond) {
            damaged("symbol " + std::to_string(i + 1) + "'s version index " + std::to_string(v) +
                    " lies beyond the " + std::to_string(highestVersion_) + " versions the file names: the loader "
                    "reads past its table of versions");
            beyond = true;
        }
        auto it = versionNameAt.find(v);
        bool cut = false;
        if (v > 1 && it != versionNameAt.end())
            strings.get(it->second, sym.version, cut);
    }
}

// An undefined symbol is what a linker writes: no value and the default
// visibility.  A loader that looks names up through DT_HASH takes an
// undefined symbol with a value for a definition, and binds a hidden one to
// the file itself: a weak import such as __gmon_start__ would then call
// into the plug-in at load.
void Reader::undefinedSymbolsPlain()
{
    for (const ElfSymbol &s : f_.dynamicSymbols) {
        if (s.defined)
            continue;
        if (s.value != 0)
            damaged("the undefined symbol " + s.name + " has the value " + hex(s.value) +
                    ": a loader that reads DT_HASH takes it for a definition in the plug-in");
        else if (s.visibility != STV_DEFAULT)
            damaged("the undefined symbol " + s.name + " is not of default visibility: the loader binds it to "
                    "the plug-in itself");
        else
            continue;
        return;
    }
}

namespace {

// The relocation types the loader applies to a plug-in of each target; any
// other is one whose effect this model does not know.  Where a relocation
// runs code (IRELATIVE) or reaches thread-local data, a rule of its own
// judges it.
bool allowedRelocation(std::uint16_t machine, std::uint32_t type)
{
    static const std::uint32_t x86_64[] = {R_X86_64_NONE,     R_X86_64_64,       R_X86_64_GLOB_DAT,
                                           R_X86_64_JUMP_SLOT, R_X86_64_RELATIVE, R_X86_64_IRELATIVE,
                                           R_X86_64_DTPMOD64, R_X86_64_DTPOFF64, R_X86_64_TPOFF64};
    static const std::uint32_t arm[] = {R_ARM_NONE,         R_ARM_ABS32,       R_ARM_TLS_DTPMOD32,
                                        R_ARM_TLS_DTPOFF32, R_ARM_TLS_TPOFF32, R_ARM_GLOB_DAT,
                                        R_ARM_JUMP_SLOT,    R_ARM_RELATIVE,    R_ARM_IRELATIVE};
    if (machine == EM_X86_64)
        return std::find(std::begin(x86_64), std::end(x86_64), type) != std::end(x86_64);
    if (machine == EM_ARM)
        return std::find(std::begin(arm), std::end(arm), type) != std::end(arm);
    // Other machines have no list here, so their relocation types are not judged.
    return true;
}

} // namespace

// Where each relocation writes: inside a loaded segment the loader makes
// writable (or, with DT_TEXTREL, which a rule of its own refuses, any
// loaded one).  One pass over the relocations, each looked up among the
// few loaded segments.
void Reader::relocationTargets()
{
    std::vector<const ElfSegment *> loads;
    for (const ElfSegment &s : f_.segments)
        if (s.type == PT_LOAD)
            loads.push_back(&s);
    // Each relocation is compared with every loaded segment, and this cap keeps that product
    // linear in the size of the file.
    if (loads.size() > 64) {
        damaged("it has " + std::to_string(loads.size()) + " PT_LOAD segments, more than any plug-in");
        return;
    }
    for (const ElfRelocation &r : f_.relocations) {
        if (!allowedRelocation(f_.machine, r.type)) {
            damaged("a relocation of type " + std::to_string(r.type) + " at " + hex(r.offset) +
                    ", which the loader applies in ways not known here");
            return;
        }
        const ElfSegment *in = nullptr;
        // The first comparison keeps the subtraction from wrapping, and comparing distances avoids
        // an end address that could overflow. A whole word must fit: with vaddr 0x1000, memsz
        // 0x100 and 8-byte words, offset 0x10F8 passes and 0x10FC does not. memsz is used rather
        // than the file size, so zero-filled data counts as a valid target.
        for (const ElfSegment *s : loads)
            if (r.offset >= s->vaddr && r.offset - s->vaddr < s->memsz && s->memsz - (r.offset - s->vaddr) >= word())
                in = s;
        if (in == nullptr) {
            damaged("a relocation writes at " + hex(r.offset) + ", outside every loaded segment: the loader would "
                    "write into the host's memory");
            return;
        }
        // DT_TEXTREL lifts this test because the loader then makes read-only segments writable
        // while it relocates.
        if (!(in->flags & PF_W) && !f_.textrel) {
            damaged("a relocation writes at " + hex(r.offset) + ", in a segment the loader maps read-only");
            return;
        }
    }
}

// The relocation tables' form as glibc asserts it, where a file that is
// otherwise would end the host's process: each target has one kind of
// table (x86-64 RELA, ARM REL) and ignores the other, whose entry size and
// DT_PLTREL say which; returns whether they are so.
bool Reader::relocationForm()
{
    const bool rela = f_.machine != EM_ARM;
    const std::int64_t table = rela ? DT_RELA : DT_REL, other = rela ? DT_REL : DT_RELA;
    const std::int64_t entry = rela ? DT_RELAENT : DT_RELENT;
    const std::uint64_t size = rela ? (f_.is64 ? sizeof(Elf64_Rela) : sizeof(Elf32_Rela))
                                    : (f_.is64 ? sizeof(Elf64_Rel) : sizeof(Elf32_Rel));
    const char *name = rela ? "DT_RELA" : "DT_REL";
    if (dyn(other)) {
        damaged(std::string(rela ? "DT_REL" : "DT_RELA") + " on " + machineName(f_.machine, f_.is64) +
                ", whose loader applies only " + name + ": its relocations are not made");
        return false;
    }
    if (dyn(table) && dyn(entry).value_or(0) != size) {
        damaged(std::string(rela ? "DT_RELAENT" : "DT_RELENT") + " is not the " + std::to_string(size) +
                " bytes of an entry of " + name + ": the loader stops the host's process");
        return false;
    }
    std::optional<std::uint64_t> pltrel = dyn(DT_PLTREL);
    if ((dyn(DT_JMPREL) || pltrel) && pltrel.value_or(0) != static_cast<std::uint64_t>(table)) {
        damaged(std::string("DT_PLTREL is not ") + name + ": the loader stops the host's process");
        return false;
    }
    return true;
}

void Reader::relocations(std::uint64_t symbolCount)
{
    if (!relocationForm())
        return;
    relativeFirst_ = f_.relocations.size();
    relocationTable("DT_REL", DT_REL, DT_RELSZ, false);
    relocationTable("DT_RELA", DT_RELA, DT_RELASZ, true);
    relativeEnd_ = f_.relocations.size();
    pltFirst_ = f_.relocations.size();
    if (dyn(DT_JMPREL))
        relocationTable("DT_JMPREL", DT_JMPREL, DT_PLTRELSZ, dyn(DT_PLTREL).value_or(DT_REL) == DT_RELA);
    for (const ElfRelocation &r : f_.relocations)
        if (r.symbol >= symbolCount && r.symbol != 0) {
            damaged("a relocation names symbol " + std::to_string(r.symbol) + ", beyond the " +
                    std::to_string(symbolCount) + " of DT_SYMTAB");
            return;
        }
    relocationTargets();
    relocationsApart();
}

namespace {

bool relative(std::uint16_t machine, std::uint32_t type)
{
    return machine == EM_ARM ? type == R_ARM_RELATIVE : type == R_X86_64_RELATIVE;
}

bool writesNothing(std::uint16_t machine, std::uint32_t type)
{
    return machine == EM_ARM ? type == R_ARM_NONE : type == R_X86_64_NONE;
}

} // namespace

// What the loader writes, each word once and as the table says: no two
// relocations at one word (the later would undo or compose with the
// earlier: a second entry at a constructor's slot, or a write into the
// next one's), none into PT_DYNAMIC after the loader read it, and the
// first DT_RELCOUNT entries relative, since the loader applies them so
// without reading their type.
void Reader::relocationsApart()
{
    const unsigned w = word();
    if (std::optional<std::uint64_t> count = dyn(f_.is64 ? DT_RELACOUNT : DT_RELCOUNT)) {
        std::size_t entries = relativeEnd_ - relativeFirst_;
        if (*count > entries) {
            damaged(std::string(f_.is64 ? "DT_RELACOUNT" : "DT_RELCOUNT") + " counts " + std::to_string(*count) +
                    " relative relocations, more than the table's " + std::to_string(entries));
            return;
        }
        for (std::size_t i = 0; i < *count; ++i) {
            const ElfRelocation &r = f_.relocations[relativeFirst_ + i];
            if (!relative(f_.machine, r.type)) {
                damaged("relocation " + std::to_string(i + 1) + ", at " + hex(r.offset) + ", is of type " +
                        std::to_string(r.type) + ", but within the " + std::to_string(*count) + " that " +
                        (f_.is64 ? "DT_RELACOUNT" : "DT_RELCOUNT") +
                        " counts, which the loader applies as relative without reading their type");
                return;
            }
        }
    }
    for (const ElfSegment &s : f_.segments)
        if (s.type == PT_DYNAMIC)
            for (const ElfRelocation &r : f_.relocations)
                if (!writesNothing(f_.machine, r.type) && r.offset + w > s.vaddr && r.offset < s.vaddr + s.memsz) {
                    damaged("a relocation writes at " + hex(r.offset) + ", inside PT_DYNAMIC: the table the loader "
                            "has read is changed after it read it");
                    return;
                }
    // A relative relocation names no symbol, and the PLT's table binds
    // symbols only: what no linker writes, loaders apply as they each see fit.
    for (std::size_t i = 0; i < f_.relocations.size(); ++i) {
        const ElfRelocation &r = f_.relocations[i];
        if (relative(f_.machine, r.type) && r.symbol != 0) {
            damaged("the relative relocation at " + hex(r.offset) + " names a symbol, " + f_.symbolName(r.symbol) +
                    ", as no linker writes one");
            return;
        }
        bool jumpSlot = f_.machine == EM_ARM ? r.type == R_ARM_JUMP_SLOT || r.type == R_ARM_IRELATIVE
                                             : r.type == R_X86_64_JUMP_SLOT || r.type == R_X86_64_IRELATIVE;
        if (i >= pltFirst_ && !jumpSlot) {
            damaged("DT_JMPREL holds a relocation of type " + std::to_string(r.type) + " at " + hex(r.offset) +
                    ": the PLT's table binds functions only");
            return;
        }
    }
    std::vector<std::uint64_t> at;
    for (const ElfRelocation &r : f_.relocations)
        if (!writesNothing(f_.machine, r.type))
            at.push_back(r.offset);
    std::sort(at.begin(), at.end());
    for (std::size_t i = 1; i < at.size(); ++i)
        if (at[i] - at[i - 1] < w) {
            damaged("two relocations write at " + hex(at[i - 1]) + (at[i] == at[i - 1] ? "" : " and " + hex(at[i])) +
                    ": the loader applies both, the later over the earlier");
            return;
        }
}

void Reader::dynamicSection()
{
    if (!dynamicEntries())
        return;
    dynamicTagsAllowed();
    std::optional<std::uint64_t> strtab = dyn(DT_STRTAB), strsz = dyn(DT_STRSZ);
    if (!strtab || !strsz) {
        damaged("PT_DYNAMIC names no string table (DT_STRTAB, DT_STRSZ)");
        return;
    }
    std::optional<std::uint64_t> strOffset = table("DT_STRTAB", *strtab, *strsz);
    if (!strOffset)
        return;
    // Every string is asked for first and all are read in one pass.
    StringTable strings(in_, *strOffset, *strsz);
    dynamicFlags(strings, *strsz);
    std::vector<std::uint64_t> nameAt;
    std::uint64_t count = dynamicSymbolTable(strings, nameAt);
    std::map<unsigned, std::uint64_t> versionNameAt;
    versions(strings, versionNameAt);
    strings.resolve();
    dynamicNames(strings, *strsz, nameAt);
    for (std::uint64_t at : neededVersionAt_) {
        std::string name;
        bool cut = false;
        strings.get(at, name, cut);
        if (!strings.ends(at)) {
            damaged("a DT_VERNEED version name runs to the end of DT_STRTAB without its NUL");
            break;
        }
        f_.neededVersions.push_back(name);
    }
    for (std::uint64_t at : definedVersionAt_) {
        std::string name;
        bool cut = false;
        if (strings.get(at, name, cut))
            f_.definedVersions.push_back(name);
    }
    symbolVersions(strings, versionNameAt, count);
    undefinedSymbolsPlain();
    hashChainsWellFormed();
    hashTablesAgree();
    relocations(count);
}

} // namespace macrohost::elf_reading
