// Test access to the built plug-ins, loaded as the host runtime loads them.
#ifndef TESTS_PLUGIN_FIXTURE_H
#define TESTS_PLUGIN_FIXTURE_H

#include "rules.h"
#include "plugin.h"
#include "recording_host.h"
#include "format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace testing_support {

// The plug-in of that name ("rowshift", "mixsum"), loaded once per process.
const macrohost::Plugin &plugin(const std::string &name);

// The bytes of a file that is just the ELF header of a 32-bit shared object
// for that machine (EM_ARM, EM_386, ...).
std::string elfHeaderOnly(std::uint16_t machine);

// A folder of this process's own, made on first use and removed at exit, so
// that suites running side by side never share a file.
const std::string &privateTempDir();

// Tests of the support library run against every plug-in, since each one
// carries its own copy.
class EveryPlugin : public ::testing::TestWithParam<const char *> {
protected:
    const macrohost::PluginApi &lib() const { return plugin(GetParam()).api(); }
};

#define INSTANTIATE_FOR_EVERY_PLUGIN(suite)                                    \
    INSTANTIATE_TEST_SUITE_P(Plugins, suite,                                   \
                             ::testing::Values("rowshift", "mixsum"),          \
                             [](const auto &info) { return std::string(info.param); })

inline std::string hex(std::int32_t v)
{
    return macrohost::hexWord(v);
}

} // namespace testing_support

#endif
