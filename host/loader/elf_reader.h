// The ELF reader's parts, shared by the files that read each table: the
// file's bytes, its string tables and the reader that fills an ElfFile.
#ifndef MACROHOST_ELF_READER_H
#define MACROHOST_ELF_READER_H

#include "elf_file.h"
#include "format.h"

#include <cstring>
#include <map>
#include <set>

namespace macrohost::elf_reading {

// More program headers or sections than any plug-in has: the file fails,
// and the walks that pair them with each other stay small.
constexpr unsigned kMostSegments = 256;
constexpr unsigned kMostSections = 4096;

// The files are little-endian, and so is every machine this runs on: a
// record of <elf.h>'s types is read as it lies.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the ELF reader reads little-endian records as they lie");

// Bounds-checked little-endian reads from the file's bytes.
struct Bytes {
    const std::vector<unsigned char> &b;
    bool fits(std::uint64_t off, std::uint64_t n) const { return off <= b.size() && n <= b.size() - off; }
    // The record of type T (Elf32_Phdr, Elf64_Sym, ...) at `off`, where
    // fits(off, sizeof(T)) holds.
    template <class T> T record(std::uint64_t off) const
    {
        T r;
        std::memcpy(&r, b.data() + off, sizeof r);
        return r;
    }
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

    // Whether the string at `at` ends within the table, as the loader, which
    // does not know the table's size, reads it.
    bool ends(std::uint64_t at) const
    {
        auto it = ends_.find(at);
        return it != ends_.end() && it->second < size_;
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


// The aeabi file attributes of a .ARM.attributes section.
void readArmAttributes(const Bytes &in, const ElfSection &s, ElfFile &f);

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
    // A tag's value as glibc takes it: the last of a repeated tag (which
    // fails the file besides).
    std::optional<std::uint64_t> dyn(std::int64_t tag) const
    {
        for (auto it = f_.dynamic.rbegin(); it != f_.dynamic.rend(); ++it)
            if (it->first == tag)
                return it->second;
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
    void segmentTypesAllowed();
    void loadSegmentsLaidOut();
    void hashChainsWellFormed();
    void undefinedSymbolsPlain();
    void relocationsApart();
    bool relocationForm();
    void flags1Refused(std::uint64_t bits);
    void relroInsideItsSegment();
    std::uint64_t hashLookup(const std::string &name, std::uint64_t &budget) const;
    std::uint64_t gnuHashLookup(const std::string &name, std::uint64_t &budget) const;
    void hashTablesAgree();
    void relocationTargets();
    void sectionsAreLoaded();
    void tablesAreSections();
    void sizesAgree();
    bool dynamicEntries();
    void dynamicTagsAllowed();
    void dynamicFlags(StringTable &strings, std::uint64_t strsz);
    std::uint64_t dynamicSymbolTable(StringTable &strings, std::vector<std::uint64_t> &nameAt);
    void dynamicNames(const StringTable &strings, std::uint64_t strsz, const std::vector<std::uint64_t> &nameAt);
    void symbolVersions(const StringTable &strings, const std::map<unsigned, std::uint64_t> &versionNameAt,
                        std::uint64_t count);
    void relocations(std::uint64_t symbolCount);

    ElfFile &f_;
    Bytes in_;
    std::vector<std::uint64_t> neededVersionAt_; // every DT_VERNEED auxiliary's name
    std::vector<std::uint64_t> definedVersionAt_; // every DT_VERDEF version's name but the file's
    unsigned highestVersion_ = 1;                // the highest version index the loader knows
    std::size_t relativeFirst_ = 0, relativeEnd_ = 0; // DT_REL(A)'s entries among f_.relocations
    std::size_t pltFirst_ = SIZE_MAX;                 // DT_JMPREL's first, the rest after it
    std::set<std::uint64_t> readEntries_;             // the file offsets of the relocations read
    std::uint64_t phoff_ = 0, shoff_ = 0;
    unsigned phentsize_ = 0, phnum_ = 0, shentsize_ = 0, shnum_ = 0, shstrndx_ = 0;
};

} // namespace macrohost::elf_reading

#endif
