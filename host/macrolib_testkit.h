// The test kit: GoogleTest tests of a macro author's own plug-in, which load
// it as the host runtime does.
//
//   #include "macrolib_testkit.h"
//
//   TEST(Double, DoublesTheWord)
//   {
//       macrohost::GuardedBlock v(2);           // faults one byte past its end
//       v.data()[0] = 21;
//       EXPECT_EQ(macrotest::runMacro({}, 0, 0, v.address()), 0);
//       EXPECT_EQ(v.data()[0], 42);
//       EXPECT_EQ(v.guardBytesChanged(), 0u);
//   }
//
// add_macro_test(<name> SOURCES <file>... PLUGIN <plug-in target or file>)
// builds such tests and registers them with ctest, under qemu-arm on ARM.
// A RecordingHost (recording_host.h) lends the support functions a HostTable
// that records every call, should a test call them as the host would.
#ifndef MACROLIB_TESTKIT_H
#define MACROLIB_TESTKIT_H

#include "guarded_block.h"
#include "plugin.h"
#include "recording_host.h"

#include <gtest/gtest.h>

namespace macrotest {

// The plug-in under test, loaded once with dlopen: the file that
// add_macro_test named, or the MACRO_TEST_PLUGIN environment variable when
// it is set.  A plug-in that does not load stops the test program with the
// reason.
const macrohost::Plugin &plugin();

// The plug-in's documented functions; a pointer is null where it lacks one.
inline const macrohost::PluginApi &api()
{
    return plugin().api();
}

// Calls the plug-in's macro_main once and returns its result.
std::int32_t runMacro(const MacroHead &head, std::uintptr_t word1, std::uintptr_t word2,
                      std::uintptr_t word3);

} // namespace macrotest

#endif
