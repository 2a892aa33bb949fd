#include "macrolib.h"

#include <string.h>

namespace {

struct DeviceName {
    char readName[6];
    char writeName[6];
    int32_t deviceCode;
    int32_t accessKind;
};

constexpr int32_t kBit = MACRO_ACCESS_BIT;
constexpr int32_t kWord = MACRO_ACCESS_WORD;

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

// The first row whose name for the operation equals name.
const DeviceName *find(const char *name, bool forWrite)
{
    for (const DeviceName &row : kDeviceNameTable)
        if (strcmp(forWrite ? row.writeName : row.readName, name) == 0)
            return &row;
    return nullptr;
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
