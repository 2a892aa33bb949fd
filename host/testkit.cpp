/*
 * Opens the plug-in under test once, inside the test's own process, and hands that one copy to
 * each later macro call, which reports a missing macro_main as a test failure.
 */
#include "macrolib_testkit.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

// Written by add_macro_test for each test program; weak, so that a program
// built otherwise can name its plug-in in MACRO_TEST_PLUGIN instead.
extern "C" __attribute__((weak)) const char *macrotest_plugin_path(void);

namespace macrotest {

const macrohost::Plugin &plugin()
{
    // The initializer runs on the first call only. A failed open ends the whole program, since no
    // test could run without the plug-in.
    static std::unique_ptr<macrohost::Plugin> loaded = [] {
        const char *path = std::getenv("MACRO_TEST_PLUGIN");
        // An empty variable counts as unset; the weak function's address is null when nothing
        // defines it.
        if ((path == nullptr || *path == '\0') && macrotest_plugin_path != nullptr)
            path = macrotest_plugin_path();
        if (path == nullptr || *path == '\0') {
            std::fprintf(stderr, "macrotest: no plug-in to test: build the test with add_macro_test, "
                                 "or set MACRO_TEST_PLUGIN to its file\n");
            std::exit(1);
        }
        std::string error;
        std::unique_ptr<macrohost::Plugin> p = macrohost::Plugin::open(path, error);
        if (!p) {
            std::fprintf(stderr, "macrotest: %s\n", error.c_str());
            std::exit(1);
        }
        return p;
    }();
    return *loaded;
}

std::int32_t runMacro(const MacroHead &head, std::uintptr_t word1, std::uintptr_t word2,
                      std::uintptr_t word3)
{
    const macrohost::Plugin &p = plugin();
    if (p.api().macro_main == nullptr) {
        ADD_FAILURE() << p.path() << " does not export macro_main";
        return -1;
    }
    return p.runMacro(head, word1, word2, word3);
}

} // namespace macrotest
