#include "macrolib.h"

#include <string.h>

namespace {

// Codes 239 to 255 and kinds 0 and 2 fit a byte each; unsigned, they reach
// the host as those positive values.
struct DeviceName {
    char readName[6];
    char writeName[6];
    uint8_t deviceCode;
    uint8_t accessKind;
};

constexpr uint8_t kBit = MACRO_ACCESS_BIT;
constexpr uint8_t kWord = MACRO_ACCESS_WORD;

// Searched in this order; only row 7 is spelt differently for writing.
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

constexpr const char *nameOf(const DeviceName &row, bool forWrite)
{
    return forWrite ? row.writeName : row.readName;
}

// A perfect hash of the table's names, both spellings of row 7 included:
// three of a name's bytes tell it from every other name, so a lookup
// compares the name with one table name at most.  The name is compared whole afterwards, so the hash
// only has to separate the table's own names.
constexpr unsigned kSlots = 64;

constexpr unsigned slotOf(const char *name, size_t length)
{
    auto byte = [name](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(name[i])); };
    return (byte(0) + 3 * byte(length - 2) + byte(length - 1)) % kSlots;
}

constexpr size_t lengthOf(const char *name)
{
    size_t n = 0;
    while (name[n] != '\0')
        n++;
    return n;
}

struct Index {
    int8_t row[kSlots];
    bool perfect;
};

constexpr Index makeIndex()
{
    Index index{};
    index.perfect = true;
    for (unsigned s = 0; s < kSlots; s++)
        index.row[s] = -1;
    for (size_t r = 0; r < kRows; r++) {
        for (int op = 0; op < 2; op++) {
            const char *name = nameOf(kDeviceNameTable[r], op == 1);
            unsigned s = slotOf(name, lengthOf(name));
            if (index.row[s] >= 0 && static_cast<size_t>(index.row[s]) != r)
                index.perfect = false;
            index.row[s] = static_cast<int8_t>(r);
        }
    }
    return index;
}

constexpr Index kIndex = makeIndex();
static_assert(kIndex.perfect, "two device names share a slot: change slotOf");

// The row whose name for the operation equals name, or null.  Each name
// stands once per operation, so the only equal row is the first one.
const DeviceName *find(const char *name, bool forWrite)
{
    size_t length = 0;
    while (length <= kLongest && name[length] != '\0')
        length++;
    if (length < kShortest || length > kLongest)
        return nullptr;
    int8_t r = kIndex.row[slotOf(name, length)];
    if (r < 0)
        return nullptr;
    const DeviceName &row = kDeviceNameTable[r];
    // The one comparison, of at most six bytes with the terminator.
    const char *want = nameOf(row, forWrite);
    for (size_t i = 0; i <= length; i++)
        if (want[i] != name[i])
            return nullptr;
    return &row;
}

} // namespace

extern "C" int32_t xReadLocal(HostTable host, const char *name, int32_t param1,
                              int32_t param2, int32_t param3, int32_t param4)
{
    const DeviceName *row = find(trim1(name), false);
    if (row == nullptr)
        return 0;
    return host.ReadLocal(row->deviceCode, row->accessKind, param1, param2,
                          param3, param4);
}

extern "C" int32_t xWriteLocal(HostTable host, const char *name,
                               int32_t param1, int32_t param2, int32_t param3,
                               int32_t param4)
{
    const DeviceName *row = find(trim1(name), true);
    if (row == nullptr)
        return 0;
    return host.WriteLocal(row->deviceCode, row->accessKind, param1, param2,
                           param3, param4);
}
