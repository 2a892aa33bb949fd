/*
 * Checks that the rowshift plug-in moves 100 16-bit words five places towards the start of a table
 * and leaves the rest alone. The tests fill a table with recognisable values, pass its address as
 * the last argument, mostly through run, and compare the contents with what was there before. The
 * plug-in works in place, so a test that needs the old values copies them first.
 */
#include "plugin_fixture.h"

#include <array>
#include <cstring>
#include <vector>

using testing_support::plugin;

namespace {

std::vector<std::uint16_t> countingTable(std::size_t n)
{
    std::vector<std::uint16_t> t(n);
    for (std::size_t i = 0; i < n; ++i)
        t[i] = static_cast<std::uint16_t>(i + 1);
    return t;
}

// The table needs at least 105 elements: the move writes indexes 0 to 99 and reads 5 to 104.
std::int32_t run(std::vector<std::uint16_t> &table, MacroHead head = {},
                 uintptr_t word1 = 0, uintptr_t word2 = 0)
{
    return plugin("rowshift").runMacro(head, word1, word2,
                                       reinterpret_cast<uintptr_t>(table.data()));
}

TEST(Rowshift, MovesOneHundredWordsFivePlacesTowardsTheStart)
{
    std::vector<std::uint16_t> t = countingTable(105);
    EXPECT_EQ(run(t), 0);
    // The table counts from 1, so index i receives the old element i + 5, whose value is i + 6:
    // t[0] becomes 6 and t[99] becomes 105.
    for (std::size_t i = 0; i < 100; ++i)
        EXPECT_EQ(t[i], i + 6) << "index " << i;
    for (std::size_t i = 100; i < 105; ++i)
        EXPECT_EQ(t[i], i + 1) << "index " << i << " must keep its value";
}

TEST(Rowshift, SecondCallShiftsTheCurrentContentsAgain)
{
    std::vector<std::uint16_t> t = countingTable(105);
    std::vector<std::uint16_t> before = t;
    EXPECT_EQ(run(t), 0);
    EXPECT_EQ(run(t), 0);
    for (std::size_t i = 0; i < 95; ++i)
        EXPECT_EQ(t[i], before[i + 10]) << "index " << i;
    // These five come from indexes 100 to 104, which the first call left unchanged. They therefore
    // show a shift of five, not ten: t[95] is again the old t[100], 101.
    for (std::size_t i = 95; i < 100; ++i)
        EXPECT_EQ(t[i], before[i + 5]) << "index " << i;
    for (std::size_t i = 100; i < 105; ++i)
        EXPECT_EQ(t[i], before[i]) << "index " << i;
}

TEST(Rowshift, TouchesNothingBeyondIndex104)
{
    std::vector<std::uint16_t> t = countingTable(120);
    for (std::size_t i = 105; i < t.size(); ++i)
        t[i] = 0xBEEF;
    run(t);
    for (std::size_t i = 105; i < t.size(); ++i)
        EXPECT_EQ(t[i], 0xBEEF) << "index " << i;
}

TEST(Rowshift, MovesEachElementWholeWhateverItsBytes)
{
    std::vector<std::uint16_t> t(105);
    // The index sits in the middle bits, so the values all differ: index 0 gives 0x800F and index
    // 104 gives 0x868F.
    for (std::size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<std::uint16_t>(0x8000 | (i << 4) | 0xF);
    std::vector<std::uint16_t> before = t;
    run(t);
    EXPECT_EQ(0, std::memcmp(t.data(), before.data() + 5, 200));
}

TEST(Rowshift, IgnoresTheHeadAndTheFirstTwoWords)
{
    std::vector<std::uint16_t> plain = countingTable(105);
    run(plain);
    MacroHead heads[] = {{{0, 0, 0, 0}}, {{~uintptr_t{0}, 1, 2, 3}}};
    for (const MacroHead &head : heads) {
        std::vector<std::uint16_t> t = countingTable(105);
        EXPECT_EQ(run(t, head, ~uintptr_t{0}, 12345), 0);
        EXPECT_EQ(t, plain);
    }
}

TEST(Rowshift, WorksOnAnOddAddress)
{
    // The host may hand over a table at any address; the words are moved
    // as bytes, so alignment plays no part.
    std::array<unsigned char, 212> raw{};
    // The 105 words fill bytes 1 to 210; bytes 0 and 211 stay zero as guards.
    for (std::size_t i = 0; i < 210; ++i)
        raw[i + 1] = static_cast<unsigned char>(i);
    EXPECT_EQ(plugin("rowshift").runMacro({}, 0, 0, reinterpret_cast<uintptr_t>(raw.data() + 1)), 0);
    // Five words are ten bytes, so byte i takes the old byte i + 10.
    for (std::size_t i = 0; i < 200; ++i)
        ASSERT_EQ(raw[i + 1], static_cast<unsigned char>(i + 10)) << "byte " << i;
    for (std::size_t i = 200; i < 210; ++i)
        ASSERT_EQ(raw[i + 1], static_cast<unsigned char>(i)) << "byte " << i;
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(raw[211], 0);
}

} // namespace
