#include "elf_doctor.h"

#include <elf.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace doctor {

namespace {

struct Elf64 {
    using Ehdr = Elf64_Ehdr;
    using Phdr = Elf64_Phdr;
    using Shdr = Elf64_Shdr;
    using Sym = Elf64_Sym;
    using Dyn = Elf64_Dyn;
    using Rela = Elf64_Rela;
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
    typename E::Phdr segment(std::size_t i) const { return get<typename E::Phdr>(header().e_phoff + i * sizeof(typename E::Phdr)); }
    typename E::Shdr section(std::size_t i) const { return get<typename E::Shdr>(header().e_shoff + i * sizeof(typename E::Shdr)); }

    // The file offset of an address, through the segment that maps it.
    std::size_t offsetOf(std::uint64_t vaddr) const
    {
        for (std::size_t i = 0; i < header().e_phnum; ++i) {
            typename E::Phdr p = segment(i);
            if (p.p_type == PT_LOAD && vaddr >= p.p_vaddr && vaddr - p.p_vaddr < p.p_filesz)
                return static_cast<std::size_t>(p.p_offset + (vaddr - p.p_vaddr));
        }
        refuse("no segment maps " + std::to_string(vaddr));
    }

    // The offset of PT_DYNAMIC's entry with this tag.
    std::size_t dynamicEntry(std::int64_t tag) const
    {
        for (std::size_t i = 0; i < header().e_phnum; ++i) {
            typename E::Phdr p = segment(i);
            if (p.p_type != PT_DYNAMIC)
                continue;
            for (std::size_t at = p.p_offset; at + sizeof(typename E::Dyn) <= p.p_offset + p.p_filesz;
                 at += sizeof(typename E::Dyn)) {
                typename E::Dyn d = get<typename E::Dyn>(at);
                if (static_cast<std::int64_t>(d.d_tag) == tag)
                    return at;
                if (d.d_tag == DT_NULL)
                    break;
            }
        }
        refuse("no dynamic entry of tag " + std::to_string(tag));
    }
    std::uint64_t dynamicValue(std::int64_t tag) const { return get<typename E::Dyn>(dynamicEntry(tag)).d_un.d_val; }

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
            for (std::size_t at = s.sh_offset; at + sizeof(typename E::Sym) <= s.sh_offset + s.sh_size;
                 at += sizeof(typename E::Sym)) {
                typename E::Sym sym = get<typename E::Sym>(at);
                if (text(names.sh_offset + sym.st_name) == name && sym.st_shndx != SHN_UNDEF)
                    return sym.st_value;
            }
        }
        refuse("no symbol " + name + " in the symbol table");
    }

private:
    std::string &b_;
};

template <typename E, typename Rel> void relativeSlots(File<E> &f, unsigned symbol, std::uint64_t value)
{
    std::uint64_t table = f.dynamicValue(DT_JMPREL), size = f.dynamicValue(DT_PLTRELSZ);
    for (std::uint64_t at = 0; at + sizeof(Rel) <= size; at += sizeof(Rel)) {
        std::size_t where = f.offsetOf(table + at);
        Rel r = f.template get<Rel>(where);
        if (E::symbolOf(r.r_info) != symbol)
            continue;
        unsigned relative = f.header().e_machine == EM_ARM ? R_ARM_RELATIVE : R_X86_64_RELATIVE;
        r.r_info = E::info(0, relative);
        if constexpr (std::is_same_v<Rel, Elf64_Rela>)
            r.r_addend = static_cast<std::int64_t>(value);
        else
            f.put(f.offsetOf(r.r_offset), static_cast<std::uint32_t>(value));
        f.put(where, r);
    }
}

template <typename E> std::string gmonStart(std::string bytes, const std::string &function)
{
    File<E> f(bytes);
    std::uint64_t value = f.staticSymbol(function);
    // DT_HASH's second word counts the dynamic symbols.
    std::uint64_t count = f.template get<std::uint32_t>(f.offsetOf(f.dynamicValue(DT_HASH) + 4));
    std::uint64_t symbols = f.dynamicValue(DT_SYMTAB), names = f.dynamicValue(DT_STRTAB);
    unsigned gmon = 0;
    for (unsigned i = 1; i < count && gmon == 0; ++i) {
        typename E::Sym s = f.template get<typename E::Sym>(f.offsetOf(symbols + i * sizeof(typename E::Sym)));
        if (s.st_shndx == SHN_UNDEF && f.text(f.offsetOf(names + s.st_name)) == "__gmon_start__")
            gmon = i;
    }
    if (gmon == 0)
        refuse("no undefined __gmon_start__");
    std::size_t at = f.offsetOf(symbols + gmon * sizeof(typename E::Sym));
    typename E::Sym s = f.template get<typename E::Sym>(at);
    s.st_value = static_cast<decltype(s.st_value)>(value);
    f.put(at, s);
    std::size_t gnu = f.dynamicEntry(DT_GNU_HASH);
    typename E::Dyn d = f.template get<typename E::Dyn>(gnu);
    d.d_tag = DT_DEBUG;
    d.d_un.d_val = 0;
    f.put(gnu, d);
    if constexpr (std::is_same_v<E, Elf64>)
        relativeSlots<E, typename E::Rela>(f, gmon, value);
    else
        relativeSlots<E, typename E::Rel>(f, gmon, value);
    return bytes;
}

template <typename E> std::string rename(std::string bytes, const std::string &from, const std::string &to)
{
    File<E> f(bytes);
    std::size_t table = f.offsetOf(f.dynamicValue(DT_STRTAB));
    std::size_t size = static_cast<std::size_t>(f.dynamicValue(DT_STRSZ));
    std::string strings = bytes.substr(table, size);
    std::size_t at = strings.find(std::string(1, '\0') + from + std::string(1, '\0'));
    if (at == std::string::npos)
        refuse("no dynamic string " + from);
    bytes.replace(table + at + 1, to.size(), to);
    return bytes;
}

} // namespace

std::string renamed(const std::string &bytes, const std::string &from, const std::string &to)
{
    if (from.size() != to.size())
        refuse("a new name of another length");
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
        refuse("not an ELF file");
    return bytes[EI_CLASS] == ELFCLASS64 ? rename<Elf64>(bytes, from, to) : rename<Elf32>(bytes, from, to);
}

std::string gmonStartCalls(const std::string &bytes, const std::string &function)
{
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
        refuse("not an ELF file");
    return bytes[EI_CLASS] == ELFCLASS64 ? gmonStart<Elf64>(bytes, function) : gmonStart<Elf32>(bytes, function);
}

} // namespace doctor
