#include "macrolib.h"

#include "line.h"

#include <string.h>

namespace {

constexpr uint8_t kBit = MACRO_ACCESS_BIT;
constexpr uint8_t kWord = MACRO_ACCESS_WORD;

struct DeviceName {
    const char *readName;
    const char *writeName;
    uint8_t deviceCode;
    uint8_t accessKind;
};

// Searched in this order; only row 7 is spelt differently for writing.
// Used only while compiling: the lookup reads kEntries, built from it.
constexpr DeviceName kDeviceNameTable[] = {
    {"LW", "LW", 255, kWord},       {"LB", "LB", 254, kBit},
    {"RW", "RW", 253, kWord},       {"RB", "RB", 252, kBit},
    {"RWI", "RWI", 251, kWord},     {"RBI", "RBI", 250, kBit},
    {"LW.B", "LW.b", 249, kBit},    {"ERW0", "ERW0", 248, kWord},
    {"ERW1", "ERW1", 247, kWord},   {"ERW2", "ERW2", 246, kWord},
    {"ERWI0", "ERWI0", 245, kWord}, {"ERWI1", "ERWI1", 244, kWord},
    {"ERWI2", "ERWI2", 243, kWord}, {"FRW", "FRW", 242, kWord},
    {"FRB", "FRB", 241, kBit},      {"FRWI", "FRWI", 240, kWord},
    {"FRBI", "FRBI", 239, kBit},
};

constexpr size_t kRows = sizeof kDeviceNameTable / sizeof kDeviceNameTable[0];
constexpr size_t kShortest = 2, kLongest = 5;

constexpr size_t lengthOf(const char *name)
{
    size_t n = 0;
    while (name[n] != '\0')
        n++;
    return n;
}

constexpr bool same(const char *a, const char *b)
{
    size_t i = 0;
    while (a[i] != '\0' && a[i] == b[i])
        i++;
    return a[i] == b[i];
}

// A name is compared, and hashed, as two little-endian words of its first
// eight bytes, the bytes after its terminator zero.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the names' words are built for a little-endian target");

constexpr uint32_t wordOf(const char *name, size_t from)
{
    uint32_t w = 0;
    size_t length = lengthOf(name);
    for (size_t i = 0; i < 4; i++)
        if (from + i < length)
            w |= static_cast<uint32_t>(static_cast<unsigned char>(name[from + i])) << (8 * i);
    return w;
}

// Each distinct name once, with the operations that accept it: every row's
// name for both, row 7's two spellings for one each.
constexpr uint8_t kRead = 1, kWrite = 2;

struct Entry {
    uint32_t word[2];
    uint8_t deviceCode;
    uint8_t accessKind;
    uint8_t operations;
};

constexpr size_t kEntryCount = kRows + 1;

struct Entries {
    Entry entry[kEntryCount];
    size_t count;
};

constexpr void addEntry(Entries &e, const char *name, const DeviceName &row, uint8_t operations)
{
    e.entry[e.count++] = {{wordOf(name, 0), wordOf(name, 4)}, row.deviceCode, row.accessKind, operations};
}

constexpr Entries makeEntries()
{
    Entries e{};
    for (const DeviceName &row : kDeviceNameTable) {
        if (same(row.readName, row.writeName)) {
            addEntry(e, row.readName, row, kRead | kWrite);
        } else {
            addEntry(e, row.readName, row, kRead);
            addEntry(e, row.writeName, row, kWrite);
        }
    }
    return e;
}

constexpr Entries kEntries = makeEntries();
static_assert(kEntries.count == kEntryCount, "one name more than the rows: row 7's second spelling");

// A perfect hash of the entries' names, a multiplication of their two words
// whose top five bits differ for every name, so that a lookup compares the
// name with one entry at most.  The name is compared whole afterwards, so
// the hash only has to separate the table's own names.
constexpr unsigned kSlotBits = 5;
constexpr unsigned kSlots = 1u << kSlotBits;

constexpr unsigned slotOf(uint32_t w0, uint32_t w1, uint32_t multiplier)
{
    return static_cast<unsigned>(((w0 ^ w1) * multiplier) >> (32 - kSlotBits));
}

struct Index {
    int8_t entry[kSlots];
};

constexpr bool fill(Index &index, uint32_t multiplier)
{
    for (unsigned s = 0; s < kSlots; s++)
        index.entry[s] = -1;
    for (size_t e = 0; e < kEntryCount; e++) {
        const Entry &entry = kEntries.entry[e];
        unsigned s = slotOf(entry.word[0], entry.word[1], multiplier);
        if (index.entry[s] >= 0)
            return false;
        index.entry[s] = static_cast<int8_t>(e);
    }
    return true;
}

// The first odd multiplier from the golden ratio's that separates them all,
// or 0.
constexpr uint32_t findMultiplier()
{
    for (uint32_t m = 0x9E3779B1u; m < 0x9E3779B1u + 20000; m += 2) {
        Index index{};
        if (fill(index, m))
            return m;
    }
    return 0;
}

constexpr uint32_t kMultiplier = findMultiplier();
static_assert(kMultiplier != 0, "no multiplier separates the device names: widen the search or the slots");

constexpr Index makeIndex()
{
    Index index{};
    fill(index, kMultiplier);
    return index;
}

constexpr Index kIndex = makeIndex();

// For each length, the bytes of a name that count, the name and its
// terminator, as two word masks: what stands behind the terminator in line
// is left over from earlier names.
struct Keep {
    uint32_t word[kLongest - kShortest + 1][2];
};

constexpr uint32_t lowBytes(size_t n)
{
    return n >= 4 ? 0xFFFFFFFFu : (1u << (8 * n)) - 1;
}

constexpr Keep makeKeep()
{
    Keep keep{};
    for (size_t length = kShortest; length <= kLongest; length++) {
        keep.word[length - kShortest][0] = lowBytes(length + 1);
        keep.word[length - kShortest][1] = length + 1 > 4 ? lowBytes(length + 1 - 4) : 0;
    }
    return keep;
}

constexpr Keep kKeep = makeKeep();

uint32_t lineWord(size_t at)
{
    uint32_t w;
    memcpy(&w, macrolib_line + at, sizeof w);
    return w;
}

// The entry of the trimmed name in line, of that length, if the operation
// accepts it, or null.  Each name stands once per operation, so this is the
// row that a search in table order finds first.
__attribute__((always_inline)) inline const Entry *find(size_t length, uint8_t operation)
{
    if (length < kShortest || length > kLongest)
        return nullptr;
    const uint32_t *keep = kKeep.word[length - kShortest];
    uint32_t w0 = lineWord(0) & keep[0];
    uint32_t w1 = lineWord(4) & keep[1];
    int8_t e = kIndex.entry[slotOf(w0, w1, kMultiplier)];
    if (e < 0)
        return nullptr;
    const Entry &entry = kEntries.entry[e];
    if (entry.word[0] != w0 || entry.word[1] != w1 || (entry.operations & operation) == 0)
        return nullptr;
    return &entry;
}

// The name trimmed into line and looked up: one function for both
// operations, with the search inlined, which costs one call.
const Entry *lookup(const char *name, uint8_t operation)
{
    return find(macrolib_trim_line(name), operation);
}

} // namespace

extern "C" int32_t xReadLocal(HostTable host, const char *name, int32_t param1,
                              int32_t param2, int32_t param3, int32_t param4)
{
    const Entry *entry = lookup(name, kRead);
    if (entry == nullptr)
        return 0;
    return host.ReadLocal(entry->deviceCode, entry->accessKind, param1, param2,
                          param3, param4);
}

extern "C" int32_t xWriteLocal(HostTable host, const char *name,
                               int32_t param1, int32_t param2, int32_t param3,
                               int32_t param4)
{
    const Entry *entry = lookup(name, kWrite);
    if (entry == nullptr)
        return 0;
    return host.WriteLocal(entry->deviceCode, entry->accessKind, param1, param2,
                           param3, param4);
}
