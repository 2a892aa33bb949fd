// The symbol lookups the loader makes through DT_HASH and DT_GNU_HASH: each
// defined name must be found, as itself, through every table the file has,
// so that a loader of either kind binds the same function.
#include "elf_reader.h"

#include <elf.h>

#include <unordered_map>

namespace macrohost::elf_reading {

namespace {

std::uint32_t elfHash(const std::string &name)
{
    std::uint32_t h = 0;
    for (unsigned char c : name) {
        h = (h << 4) + c;
        std::uint32_t g = h & 0xF0000000u;
        if (g != 0)
            h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

std::uint32_t gnuHash(const std::string &name)
{
    std::uint32_t h = 5381;
    for (unsigned char c : name)
        h = h * 33 + c;
    return h;
}

} // namespace

// Symbol index (from 1) that the table finds for name, 0 for none.  Every
// step spends one of `budget`; at 0 the walk stops, and the caller says so.
std::uint64_t Reader::hashLookup(const std::string &name, std::uint64_t &budget) const
{
    std::optional<std::uint64_t> addr = dyn(DT_HASH);
    std::optional<std::uint64_t> at = addr ? f_.offsetOf(*addr, 8) : std::nullopt;
    if (!at)
        return 0;
    std::uint64_t nbucket = in_.get(*at, 4), nchain = in_.get(*at + 4, 4);
    if (nbucket == 0 || !f_.offsetOf(*addr, 8 + 4 * (nbucket + nchain)))
        return 0;
    std::uint64_t buckets = *at + 8, chains = buckets + 4 * nbucket;
    for (std::uint64_t i = in_.get(buckets + 4 * (elfHash(name) % nbucket), 4); i != 0 && i < nchain;
         i = in_.get(chains + 4 * i, 4)) {
        if (budget == 0)
            return 0;
        --budget;
        if (i <= f_.dynamicSymbols.size() && f_.dynamicSymbols[i - 1].name == name)
            return i;
    }
    return 0;
}

std::uint64_t Reader::gnuHashLookup(const std::string &name, std::uint64_t &budget) const
{
    std::optional<std::uint64_t> addr = dyn(DT_GNU_HASH);
    std::optional<std::uint64_t> at = addr ? f_.offsetOf(*addr, 16) : std::nullopt;
    if (!at)
        return 0;
    std::uint64_t nbuckets = in_.get(*at, 4), symoffset = in_.get(*at + 4, 4);
    std::uint64_t bloomSize = in_.get(*at + 8, 4), shift = in_.get(*at + 12, 4);
    unsigned bits = 8 * word();
    std::uint64_t bloom = *at + 16, buckets = bloom + bloomSize * word(), chains = buckets + 4 * nbuckets;
    if (nbuckets == 0 || bloomSize == 0 || !in_.fits(bloom, bloomSize * word() + 4 * nbuckets) || shift >= 32)
        return 0;
    std::uint32_t h = gnuHash(name);
    std::uint64_t w = in_.get(bloom + word() * ((h / bits) % bloomSize), word());
    std::uint64_t mask = (std::uint64_t{1} << (h % bits)) | (std::uint64_t{1} << ((h >> (shift % 32)) % bits));
    if ((w & mask) != mask)
        return 0;
    std::uint64_t i = in_.get(buckets + 4 * (h % nbuckets), 4);
    if (i == 0 || i < symoffset)
        return 0;
    for (;; ++i) {
        if (budget == 0 || !in_.fits(chains + 4 * (i - symoffset), 4))
            return 0;
        --budget;
        std::uint32_t h2 = static_cast<std::uint32_t>(in_.get(chains + 4 * (i - symoffset), 4));
        if ((h | 1) == (h2 | 1) && i <= f_.dynamicSymbols.size() && f_.dynamicSymbols[i - 1].name == name)
            return i;
        if (h2 & 1)
            return 0;
    }
}

// DT_HASH as a loader before glibc 2.5 reads it, for every lookup: every
// bucket and chain entry a symbol of the table, and every chain ending at 0
// without meeting a symbol twice, so that no lookup reads past the table or
// goes round for ever.  Each symbol is met at most once: linear.
void Reader::hashChainsWellFormed()
{
    std::optional<std::uint64_t> addr = dyn(DT_HASH);
    std::optional<std::uint64_t> at = addr ? f_.offsetOf(*addr, 8) : std::nullopt;
    if (!at)
        return;
    std::uint64_t nbucket = in_.get(*at, 4), nchain = in_.get(*at + 4, 4);
    if (!f_.offsetOf(*addr, 8 + 4 * (nbucket + nchain)))
        return; // said where the table is read
    if (nbucket == 0 && nchain > 1) {
        damaged("DT_HASH has no buckets: a loader that reads it finds none of its symbols");
        return;
    }
    std::uint64_t buckets = *at + 8, chains = buckets + 4 * nbucket;
    std::vector<bool> met(nchain, false);
    for (std::uint64_t b = 0; b < nbucket; ++b) {
        for (std::uint64_t i = in_.get(buckets + 4 * b, 4); i != 0; i = in_.get(chains + 4 * i, 4)) {
            if (i >= nchain) {
                damaged("DT_HASH leads to symbol " + std::to_string(i) + ", beyond its " + std::to_string(nchain) +
                        ": a loader that reads it reads past the table");
                return;
            }
            if (met[i]) {
                damaged("DT_HASH's chains meet symbol " + std::to_string(i) + " twice: a loader that reads it may "
                        "go round for ever");
                return;
            }
            met[i] = true;
        }
    }
}

// Every defined name once, and found as itself through each table.  The
// lookups cost at most a few steps per symbol in a table any linker makes;
// the budget, linear in the count, fails the file that needs more.
void Reader::hashTablesAgree()
{
    std::unordered_map<std::string, std::size_t> defined;
    for (std::size_t i = 0; i < f_.dynamicSymbols.size(); ++i) {
        const ElfSymbol &s = f_.dynamicSymbols[i];
        if (!s.defined || s.name.empty())
            continue;
        auto [it, fresh] = defined.emplace(s.name, i + 1);
        if (!fresh) {
            damaged(s.name + " is defined twice (symbols " + std::to_string(it->second) + " and " +
                    std::to_string(i + 1) + "): which one a host gets depends on the table its loader reads");
            return;
        }
    }
    std::uint64_t budget = 16 * f_.dynamicSymbols.size() + 1024;
    for (const auto &[name, index] : defined) {
        std::uint64_t viaHash = f_.hasHash ? hashLookup(name, budget) : index;
        std::uint64_t viaGnu = f_.hasGnuHash ? gnuHashLookup(name, budget) : index;
        if (budget == 0) {
            damaged("its hash chains are longer than any linker makes them: the loader's lookups would cost more "
                    "than " + std::to_string(16 * f_.dynamicSymbols.size() + 1024) + " steps");
            return;
        }
        if (viaHash != index || viaGnu != index) {
            const char *table = viaHash != index ? "DT_HASH" : "DT_GNU_HASH";
            std::uint64_t got = viaHash != index ? viaHash : viaGnu;
            damaged(table + std::string(got == 0 ? " does not find " + name
                                                 : " finds " + name + " as symbol " + std::to_string(got)) +
                    ", defined as symbol " + std::to_string(index) + ": loaders that read the other table differ");
            return;
        }
    }
}

} // namespace macrohost::elf_reading
