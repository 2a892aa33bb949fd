// check's reader on whole plug-ins whose program headers and dynamic
// section alone are mutated: the tables the loader reads first, in a file
// that is real everywhere else.  The seeds are the ELF corpus's plug-ins;
// the checks are those of the ELF target.
#include "fuzz_common.h"

#include <elf.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::checkElf(data, size);
    return 0;
}

#if defined(MACRO_LIBFUZZER)
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t *data, std::size_t size, std::size_t maxSize);

namespace {

std::uint64_t field(const std::uint8_t *b, std::size_t at, unsigned n)
{
    std::uint64_t v = 0;
    for (unsigned i = n; i-- > 0;)
        v = v << 8 | b[at + i];
    return v;
}

struct Span {
    std::size_t at, size;
};

// The program header table and PT_DYNAMIC's bytes, where the header says
// they are and the file holds them.
std::vector<Span> tables(const std::uint8_t *b, std::size_t size)
{
    std::vector<Span> out;
    if (size < sizeof(Elf64_Ehdr) || b[EI_MAG0] != ELFMAG0 || b[EI_MAG1] != ELFMAG1)
        return out;
    bool is64 = b[EI_CLASS] == ELFCLASS64;
    unsigned w = is64 ? 8 : 4;
    std::uint64_t phoff = field(b, is64 ? 32 : 28, w);
    std::uint64_t phentsize = field(b, is64 ? 54 : 42, 2), phnum = field(b, is64 ? 56 : 44, 2);
    if (phentsize == 0 || phnum == 0 || phoff > size || phnum * phentsize > size - phoff)
        return out;
    out.push_back({static_cast<std::size_t>(phoff), static_cast<std::size_t>(phnum * phentsize)});
    for (std::uint64_t i = 0; i < phnum; ++i) {
        std::size_t ph = static_cast<std::size_t>(phoff + i * phentsize);
        if (field(b, ph, 4) != PT_DYNAMIC)
            continue;
        std::uint64_t offset = field(b, ph + (is64 ? 8 : 4), w), filesz = field(b, ph + (is64 ? 32 : 16), w);
        if (offset <= size && filesz <= size - offset && filesz > 0)
            out.push_back({static_cast<std::size_t>(offset), static_cast<std::size_t>(filesz)});
    }
    return out;
}

} // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t *data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed)
{
    std::vector<Span> spans = tables(data, size);
    if (spans.empty())
        return LLVMFuzzerMutate(data, size, maxSize);
    const Span &s = spans[seed % spans.size()];
    if (s.size == 0)
        return LLVMFuzzerMutate(data, size, maxSize);
    // The table keeps its size: the rest of the file stays where it was.
    std::vector<std::uint8_t> part(data + s.at, data + s.at + s.size);
    std::size_t n = LLVMFuzzerMutate(part.data(), part.size(), part.size());
    for (std::size_t i = 0; i < n && i < s.size; ++i)
        data[s.at + i] = part[i];
    return size;
}
#endif
