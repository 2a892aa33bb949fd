// Tests of the double macro, with the SDK's test kit: the plug-in is loaded
// with dlopen, as the host loads it, and run on guarded memory.
#include "macrolib_testkit.h"

#include <cstring>

namespace {

std::uint16_t runOn(std::uint16_t value)
{
    macrohost::GuardedBlock word(2, macrohost::Edge::End, "word"); // a stray access past it faults
    std::memcpy(word.data(), &value, 2);
    EXPECT_EQ(macrotest::runMacro(MacroHead{}, 0, 0, word.address()), 0);
    EXPECT_EQ(word.guardBytesChanged(), 0u);
    std::memcpy(&value, word.data(), 2);
    return value;
}

TEST(Double, DoublesTheWord)
{
    struct { std::uint16_t in, want; } cases[] = {{0, 0}, {1, 2}, {21, 42}, {0x7FFF, 0xFFFE}, {0x8001, 2}};
    for (const auto &c : cases)
        EXPECT_EQ(runOn(c.in), c.want) << "macro_main on " << c.in;
}

TEST(Double, TouchesNothingBeforeTheWord)
{
    macrohost::GuardedBlock word(2, macrohost::Edge::Start); // faults just before it
    word.data()[0] = 3;
    EXPECT_EQ(macrotest::runMacro(MacroHead{}, 0, 0, word.address()), 0);
    EXPECT_EQ(word.data()[0], 6);
}

TEST(Double, CarriesTheWholeSupportLibrary)
{
    macrohost::RecordingHost host;
    EXPECT_EQ(macrotest::trim1("  LW  "), "LW");
    EXPECT_EQ(macrotest::xWriteLocal(host, "LW.b", 1, 2, 3, 4), 0);
    ASSERT_EQ(host.calls().size(), 1u);
    EXPECT_EQ(host.calls()[0].args[0], 249);
}

} // namespace
