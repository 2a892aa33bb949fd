/*
 * Runs the mixsum plug-in on pairs of 16-bit values and checks the 32-bit result, five times the
 * first plus the second. The tests lay out inputs with putU16, run hands both addresses over, and
 * getU32 reads the result back. Both helpers work byte by byte, low byte first, so the addresses
 * may be odd or overlap.
 */
#include "plugin_fixture.h"

#include <array>
#include <cstring>

using testing_support::plugin;

namespace {

void putU16(unsigned char *p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

std::uint32_t getU32(const unsigned char *p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::int32_t run(const unsigned char *in, unsigned char *out)
{
    // The input address travels in the head's third word and the output address as the last
    // argument. The expected results do not depend on the other values.
    MacroHead head = {{0xAAAA, 0x5555, reinterpret_cast<uintptr_t>(in), 0x1234}};
    return plugin("mixsum").runMacro(head, 7, 9, reinterpret_cast<uintptr_t>(out));
}

TEST(Mixsum, StoresFiveTimesTheFirstPlusTheSecond)
{
    // Several sums need more than 16 bits: 5 * 65535 + 65535 = 393210.
    struct { std::uint16_t a, b; std::uint32_t want; } cases[] = {
        {1, 2, 7},           {0, 0, 0},      {65535, 65535, 393210},
        {32768, 0, 163840},  {0, 32768, 32768}, {0x8001, 0xFFFF, 5 * 0x8001 + 0xFFFF},
        {256, 1, 1281},
    };
    for (auto c : cases) {
        // Inputs and output at odd addresses, with guard bytes around the output.
        alignas(8) unsigned char in[8] = {};
        alignas(8) unsigned char buf[12];
        std::memset(buf, 0xEE, sizeof buf);
        putU16(in + 1, c.a);
        putU16(in + 3, c.b);
        EXPECT_EQ(run(in + 1, buf + 3), 0);
        EXPECT_EQ(getU32(buf + 3), c.want) << "mixsum(" << c.a << ", " << c.b << ")";
        // The result fills bytes 3 to 6; the other eight must still hold 0xEE.
        for (std::size_t i : {0, 1, 2, 7, 8, 9, 10, 11})
            EXPECT_EQ(buf[i], 0xEE) << "mixsum(" << c.a << ", " << c.b << ") wrote byte " << i;
    }
}

TEST(Mixsum, OutputOverTheInputsGetsTheSumOfTheirOldValues)
{
    // Offsets -2 and 3 overlap the four input bytes only in part.
    struct { std::ptrdiff_t outAt; } cases[] = {{0}, {1}, {2}, {-1}, {-2}, {3}};
    for (auto c : cases) {
        alignas(8) unsigned char buf[16];
        std::memset(buf, 0xEE, sizeof buf);
        unsigned char *in = buf + 6;
        putU16(in, 1000);
        putU16(in + 2, 65535);
        EXPECT_EQ(run(in, in + c.outAt), 0);
        EXPECT_EQ(getU32(in + c.outAt), 5000u + 65535u) << "output at input + " << c.outAt;
    }
}

TEST(Mixsum, ReadsTheInputsAfresh)
{
    alignas(4) unsigned char in[4];
    alignas(4) unsigned char out[4];
    putU16(in, 3);
    putU16(in + 2, 4);
    run(in, out);
    // 5 * 3 + 4 = 19; after the first input becomes 10, 5 * 10 + 4 = 54.
    EXPECT_EQ(getU32(out), 19u);
    putU16(in, 10);
    EXPECT_EQ(run(in, out), 0);
    EXPECT_EQ(getU32(out), 54u);
}

} // namespace
