#include "elf_doctor.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace doctor {

namespace {

struct Elf64 {
    using Ehdr = Elf64_Ehdr;
    using Phdr = Elf64_Phdr;
    using Shdr = Elf64_Shdr;
    using Sym = Elf64_Sym;
    using Dyn = Elf64_Dyn;
    using Rel = Elf64_Rela;
    static constexpr bool rela = true;
    static unsigned symbolOf(std::uint64_t info) { return static_cast<unsigned>(ELF64_R_SYM(info)); }
    static unsigned typeOf(std::uint64_t info) { return static_cast<unsigned>(ELF64_R_TYPE(info)); }
    static std::uint64_t info(unsigned symbol, unsigned type) { return ELF64_R_INFO(symbol, type); }
};

struct Elf32 {
    using Ehdr = Elf32_Ehdr;
    using Phdr = Elf32_Phdr;
    using Shdr = Elf32_Shdr;
    using Sym = Elf32_Sym;
    using Dyn = Elf32_Dyn;
    using Rel = Elf32_Rel;
    static constexpr bool rela = false;
    static unsigned symbolOf(std::uint32_t info) { return ELF32_R_SYM(info); }
    static unsigned typeOf(std::uint32_t info) { return ELF32_R_TYPE(info); }
    static std::uint32_t info(unsigned symbol, unsigned type) { return ELF32_R_INFO(symbol, type); }
};

[[noreturn]] void refuse(const std::string &why)
{
    throw std::runtime_error("cannot doctor the file: " + why);
}

// A file in memory, read and written through <elf.h>'s records.
template <typename E> class File {
public:
    using Phdr = typename E::Phdr;
    using Sym = typename E::Sym;
    using Dyn = typename E::Dyn;
    using Rel = typename E::Rel;

    explicit File(std::string &bytes) : b_(bytes) {}

    template <typename T> T get(std::size_t at) const
    {
        if (at > b_.size() || sizeof(T) > b_.size() - at)
            refuse("a record lies outside the file");
        T v;
        std::memcpy(&v, b_.data() + at, sizeof v);
        return v;
    }
    template <typename T> void put(std::size_t at, const T &v)
    {
        get<T>(at);
        std::memcpy(&b_[at], &v, sizeof v);
    }

    typename E::Ehdr header() const { return get<typename E::Ehdr>(0); }
    bool arm() const { return header().e_machine == EM_ARM; }
    static constexpr unsigned word() { return sizeof(decltype(typename E::Ehdr{}.e_entry)); }
    static unsigned typeOf(const Rel &r) { return E::typeOf(r.r_info); }
    static unsigned symbolOf(const Rel &r) { return E::symbolOf(r.r_info); }

    std::size_t segmentAt(std::size_t i) const { return header().e_phoff + i * sizeof(Phdr); }
    Phdr segment(std::size_t i) const { return get<Phdr>(segmentAt(i)); }
    std::size_t segments() const { return header().e_phnum; }
    typename E::Shdr section(std::size_t i) const
    {
        return get<typename E::Shdr>(header().e_shoff + i * sizeof(typename E::Shdr));
    }

    // The indices of the PT_LOAD program headers, in the table's order.
    std::vector<std::size_t> loads() const
    {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < segments(); ++i)
            if (segment(i).p_type == PT_LOAD)
                out.push_back(i);
        if (out.size() < 2)
            refuse("fewer than two PT_LOAD segments");
        return out;
    }

    // The file offset of an address, through the segment that maps it.
    std::size_t offsetOf(std::uint64_t vaddr) const
    {
        for (std::size_t i = 0; i < segments(); ++i) {
            Phdr p = segment(i);
            if (p.p_type == PT_LOAD && vaddr >= p.p_vaddr && vaddr - p.p_vaddr < p.p_filesz)
                return static_cast<std::size_t>(p.p_offset + (vaddr - p.p_vaddr));
        }
        refuse("no segment maps " + std::to_string(vaddr));
    }

    Phdr dynamicSegment() const
    {
        for (std::size_t i = 0; i < segments(); ++i)
            if (segment(i).p_type == PT_DYNAMIC)
                return segment(i);
        refuse("no PT_DYNAMIC");
    }

    // The offset of PT_DYNAMIC's entry with this tag.
    std::size_t dynamicEntry(std::int64_t tag) const
    {
        Phdr p = dynamicSegment();
        for (std::size_t at = p.p_offset; at + sizeof(Dyn) <= p.p_offset + p.p_filesz; at += sizeof(Dyn)) {
            Dyn d = get<Dyn>(at);
            if (static_cast<std::int64_t>(d.d_tag) == tag)
                return at;
            if (d.d_tag == DT_NULL)
                break;
        }
        refuse("no dynamic entry of tag " + std::to_string(tag));
    }
    std::uint64_t dynamicValue(std::int64_t tag) const { return get<Dyn>(dynamicEntry(tag)).d_un.d_val; }
    void setDynamic(std::int64_t tag, std::int64_t newTag, std::uint64_t value)
    {
        std::size_t at = dynamicEntry(tag);
        Dyn d = get<Dyn>(at);
        d.d_tag = static_cast<decltype(d.d_tag)>(newTag);
        d.d_un.d_val = static_cast<decltype(d.d_un.d_val)>(value);
        put(at, d);
    }

    std::string text(std::size_t at) const
    {
        if (at >= b_.size())
            refuse("a name lies outside the file");
        return std::string(b_.c_str() + at);
    }

    // The value of `name` in the full symbol table.
    std::uint64_t staticSymbol(const std::string &name) const
    {
        for (std::size_t i = 0; i < header().e_shnum; ++i) {
            typename E::Shdr s = section(i);
            if (s.sh_type != SHT_SYMTAB)
                continue;
            typename E::Shdr names = section(s.sh_link);
            for (std::size_t at = s.sh_offset; at + sizeof(Sym) <= s.sh_offset + s.sh_size; at += sizeof(Sym)) {
                Sym sym = get<Sym>(at);
                if (text(names.sh_offset + sym.st_name) == name && sym.st_shndx != SHN_UNDEF)
                    return sym.st_value;
            }
        }
        refuse("no symbol " + name + " in the symbol table");
    }

    // DT_HASH's second word counts the dynamic symbols.
    unsigned dynamicSymbols() const { return get<std::uint32_t>(offsetOf(dynamicValue(DT_HASH) + 4)); }
    std::size_t dynamicSymbolAt(unsigned i) const { return offsetOf(dynamicValue(DT_SYMTAB) + i * sizeof(Sym)); }
    // The index of the dynamic symbol of that name, defined or not.
    unsigned dynamicSymbol(const std::string &name, bool defined) const
    {
        std::uint64_t names = dynamicValue(DT_STRTAB);
        for (unsigned i = 1; i < dynamicSymbols(); ++i) {
            Sym s = get<Sym>(dynamicSymbolAt(i));
            if ((s.st_shndx != SHN_UNDEF) == defined && text(offsetOf(names + s.st_name)) == name)
                return i;
        }
        refuse("no " + std::string(defined ? "defined" : "undefined") + " dynamic symbol " + name);
    }
    template <typename Change> void changeSymbol(unsigned i, Change change)
    {
        Sym s = get<Sym>(dynamicSymbolAt(i));
        change(s);
        put(dynamicSymbolAt(i), s);
    }

    // The relocations of a table (DT_REL or DT_RELA, or DT_JMPREL): each
    // entry's file offset.
    std::vector<std::size_t> relocations(bool plt) const
    {
        std::int64_t table = plt ? DT_JMPREL : (E::rela ? DT_RELA : DT_REL);
        std::int64_t size = plt ? DT_PLTRELSZ : (E::rela ? DT_RELASZ : DT_RELSZ);
        std::uint64_t at = dynamicValue(table), bytes = dynamicValue(size);
        std::vector<std::size_t> out;
        for (std::uint64_t o = 0; o + sizeof(Rel) <= bytes; o += sizeof(Rel))
            out.push_back(offsetOf(at + o));
        return out;
    }
    Rel relocation(std::size_t at) const { return get<Rel>(at); }
    unsigned relativeType() const { return arm() ? R_ARM_RELATIVE : R_X86_64_RELATIVE; }
    unsigned globDatType() const { return arm() ? R_ARM_GLOB_DAT : R_X86_64_GLOB_DAT; }

    // The relocation entry that writes at `target`.
    std::size_t relocationAt(std::uint64_t target) const
    {
        for (bool plt : {false, true})
            for (std::size_t at : relocations(plt))
                if (relocation(at).r_offset == target)
                    return at;
        refuse("no relocation writes at " + std::to_string(target));
    }

    // A relative relocation that writes neither a constructor's nor a
    // destructor's slot: one to move elsewhere.
    std::size_t spareRelative() const
    {
        std::uint64_t init = dynamicValue(DT_INIT_ARRAY), fini = dynamicValue(DT_FINI_ARRAY);
        std::uint64_t initEnd = init + dynamicValue(DT_INIT_ARRAYSZ), finiEnd = fini + dynamicValue(DT_FINI_ARRAYSZ);
        for (std::size_t at : relocations(false)) {
            Rel r = relocation(at);
            bool slot = (r.r_offset >= init && r.r_offset < initEnd) || (r.r_offset >= fini && r.r_offset < finiEnd);
            if (E::typeOf(r.r_info) == relativeType() && !slot)
                return at;
        }
        refuse("no spare relative relocation");
    }

    // Moves the relocation at `entry` to write `value` at `target` as a
    // relative one: in place for REL, where the loader adds the word there.
    void relativeTo(std::size_t entry, std::uint64_t target, std::uint64_t value)
    {
        Rel r = relocation(entry);
        r.r_offset = static_cast<decltype(r.r_offset)>(target);
        r.r_info = E::info(0, relativeType());
        if constexpr (E::rela)
            r.r_addend = static_cast<std::int64_t>(value);
        else
            put(offsetOf(target), static_cast<std::uint32_t>(value));
        put(entry, r);
    }

private:
    std::string &b_;
};

// Runs `change` on the file as its class reads it.
template <typename Change> std::string doctored(std::string bytes, Change change)
{
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
        refuse("not an ELF file");
    if (bytes[EI_CLASS] == ELFCLASS64) {
        File<Elf64> f(bytes);
        change(f);
    } else {
        File<Elf32> f(bytes);
        change(f);
    }
    return bytes;
}

// Lookups through DT_HASH only, as a loader before glibc 2.5 makes them.
template <typename F> void onlyHash(F &f)
{
    f.setDynamic(DT_GNU_HASH, DT_DEBUG, 0);
}

} // namespace

std::string gmonStartCalls(const std::string &bytes, const std::string &function)
{
    return doctored(bytes, [&](auto &f) {
        std::uint64_t value = f.staticSymbol(function);
        unsigned gmon = f.dynamicSymbol("__gmon_start__", false);
        f.changeSymbol(gmon, [&](auto &s) { s.st_value = static_cast<decltype(s.st_value)>(value); });
        onlyHash(f);
        // ARM's start-up code branches to __gmon_start__ through the PLT,
        // whose slot the loader binds only to definitions: a relative
        // relocation to the function stands in for it.
        for (std::size_t at : f.relocations(true))
            if (f.symbolOf(f.relocation(at)) == gmon)
                f.relativeTo(at, f.relocation(at).r_offset, value);
    });
}

std::string renamed(const std::string &bytes, const std::string &from, const std::string &to)
{
    if (from.size() != to.size())
        refuse("a new name of another length");
    return doctored(bytes, [&](auto &f) {
        std::size_t table = f.offsetOf(f.dynamicValue(DT_STRTAB));
        std::size_t size = static_cast<std::size_t>(f.dynamicValue(DT_STRSZ));
        for (std::size_t at = table; at + from.size() < table + size; ++at)
            if ((at == table || f.template get<char>(at - 1) == '\0') && f.text(at) == from) {
                for (std::size_t i = 0; i < to.size(); ++i)
                    f.put(at + i, to[i]);
                return;
            }
        refuse("no dynamic string " + from);
    });
}

std::string doctor(Kind kind, const std::string &bytes, const std::string &function)
{
    return doctored(bytes, [&](auto &f) {
        using F = std::remove_reference_t<decltype(f)>;
        switch (kind) {
        case Kind::SegmentsOutOfOrder: {
            std::vector<std::size_t> l = f.loads();
            auto a = f.segment(l[0]), b = f.segment(l[1]);
            f.put(f.segmentAt(l[0]), b);
            f.put(f.segmentAt(l[1]), a);
            return;
        }
        case Kind::SegmentsOverlap: {
            std::vector<std::size_t> l = f.loads();
            auto a = f.segment(l[0]), b = f.segment(l[1]);
            a.p_memsz = static_cast<decltype(a.p_memsz)>(b.p_vaddr - a.p_vaddr + 16);
            f.put(f.segmentAt(l[0]), a);
            return;
        }
        case Kind::RelroOverTheBss: {
            std::size_t relro = f.segments();
            for (std::size_t i = 0; i < f.segments(); ++i)
                if (f.segment(i).p_type == PT_GNU_RELRO)
                    relro = i;
            if (relro == f.segments())
                refuse("no PT_GNU_RELRO");
            for (std::size_t i : f.loads()) {
                auto load = f.segment(i);
                auto r = f.segment(relro);
                if ((load.p_flags & PF_W) && load.p_memsz > load.p_filesz && r.p_vaddr >= load.p_vaddr) {
                    r.p_memsz = static_cast<decltype(r.p_memsz)>(load.p_vaddr + load.p_memsz - r.p_vaddr);
                    f.put(f.segmentAt(relro), r);
                    return;
                }
            }
            refuse("no writable PT_LOAD with a .bss after PT_GNU_RELRO");
        }
        case Kind::HiddenWeakImport: {
            std::uint64_t value = f.staticSymbol(function);
            f.changeSymbol(f.dynamicSymbol("__gmon_start__", false), [&](auto &s) {
                s.st_value = static_cast<decltype(s.st_value)>(value);
                s.st_other = STV_HIDDEN;
            });
            return;
        }
        case Kind::SecondConstructor:
        case Kind::SecondDestructor: {
            std::uint64_t slot = f.dynamicValue(kind == Kind::SecondConstructor ? DT_INIT_ARRAY : DT_FINI_ARRAY);
            f.relativeTo(f.spareRelative(), slot, f.staticSymbol(function));
            return;
        }
        case Kind::RelocatedInit: {
            auto dynamic = f.dynamicSegment();
            std::uint64_t at = dynamic.p_vaddr + (f.dynamicEntry(DT_INIT) - dynamic.p_offset);
            f.relativeTo(f.spareRelative(), at + F::word(), f.staticSymbol(function));
            return;
        }
        case Kind::RelativeCountOverBound: {
            std::int64_t count = F::word() == 8 ? DT_RELACOUNT : DT_RELCOUNT;
            f.setDynamic(count, count, f.relocations(false).size());
            return;
        }
        case Kind::SystemCallAfterTheCode: {
            for (std::size_t i = 0; i < f.segments(); ++i) {
                auto p = f.segment(i);
                if (p.p_type != PT_LOAD || !(p.p_flags & PF_X))
                    continue;
                std::uint64_t end = p.p_offset + p.p_filesz;
                if ((end + 4) % 4096 < 4)
                    refuse("the code ends at a page's end");
                f.put(end + 2, static_cast<unsigned char>(0x0f));
                f.put(end + 3, static_cast<unsigned char>(0x05));
                return;
            }
            refuse("no executable segment");
        }
        case Kind::HashChainBeyond:
        case Kind::HashChainLoop: {
            onlyHash(f);
            std::size_t hash = f.offsetOf(f.dynamicValue(DT_HASH));
            std::uint32_t nbucket = f.template get<std::uint32_t>(hash), nchain = f.template get<std::uint32_t>(hash + 4);
            // The chain of the symbol each bucket names first.
            for (std::uint32_t b = 0; b < nbucket; ++b) {
                std::uint32_t first = f.template get<std::uint32_t>(hash + 8 + 4 * b);
                if (first == 0)
                    continue;
                std::size_t chain = hash + 8 + 4 * nbucket + 4 * first;
                f.put(chain, kind == Kind::HashChainLoop ? first : nchain + 1000);
            }
            return;
        }
        case Kind::VersionBeyond: {
            unsigned i = f.dynamicSymbol("macro_main", true);
            f.put(f.offsetOf(f.dynamicValue(DT_VERSYM) + 2 * i), static_cast<std::uint16_t>(0x7ff0));
            return;
        }
        case Kind::RelocationsOverlap: {
            std::vector<std::size_t> got;
            for (bool plt : {false, true})
                for (std::size_t at : f.relocations(plt))
                    if (f.symbolOf(f.relocation(at)) != 0)
                        got.push_back(at);
            if (got.size() < 2)
                refuse("fewer than two relocations against symbols");
            auto a = f.relocation(got[0]), b = f.relocation(got[1]);
            b.r_offset = a.r_offset + 1;
            f.put(got[1], b);
            return;
        }
        case Kind::StateInABoundSlot: {
            std::size_t bound = 0;
            for (std::size_t at : f.relocations(false))
                if (f.typeOf(f.relocation(at)) == f.globDatType())
                    bound = at;
            if (bound == 0)
                refuse("no GLOB_DAT relocation");
            auto r = f.relocation(bound);
            r.r_offset = static_cast<decltype(r.r_offset)>(f.staticSymbol(function));
            f.put(f.spareRelative(), r);
            return;
        }
        case Kind::UniqueExport:
            f.changeSymbol(f.dynamicSymbol("macro_main", true), [](auto &s) {
                s.st_info = static_cast<unsigned char>((STB_GNU_UNIQUE << 4) | (s.st_info & 0xf));
            });
            return;
        case Kind::AbsoluteExport:
            f.changeSymbol(f.dynamicSymbol("macro_main", true), [](auto &s) {
                s.st_shndx = SHN_ABS;
                s.st_value = 0x12345678;
            });
            return;
        case Kind::HiddenVersionExport: {
            unsigned i = f.dynamicSymbol("macro_main", true);
            std::size_t at = f.offsetOf(f.dynamicValue(DT_VERSYM) + 2 * i);
            f.put(at, static_cast<std::uint16_t>(f.template get<std::uint16_t>(at) | 0x8000));
            return;
        }
        case Kind::DataExport: {
            std::uint64_t data = f.staticSymbol(function);
            f.changeSymbol(f.dynamicSymbol("macro_main", true),
                           [&](auto &s) { s.st_value = static_cast<decltype(s.st_value)>(data); });
            return;
        }
        }
        refuse("an unknown kind");
    });
}

} // namespace doctor
