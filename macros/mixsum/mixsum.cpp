// The mixsum macro: stores 5 * a + b as one little-endian 32-bit word.
// Word 2 of the head points to a and b, two little-endian 16-bit words;
// word3 points to the result.  Either may sit at any address, and the result
// may overlap the inputs, so everything goes byte by byte.
#include "macrolib.h"

namespace {

uint32_t loadU16(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}

void storeU32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

} // namespace

extern "C" int32_t macro_main(MacroHead head, uintptr_t, uintptr_t, uintptr_t word3)
{
    const unsigned char *in = reinterpret_cast<const unsigned char *>(head.word[2]);
    uint32_t a = loadU16(in);
    uint32_t b = loadU16(in + 2);

    storeU32(reinterpret_cast<unsigned char *>(word3), 5 * a + b);
    return 0;
}
