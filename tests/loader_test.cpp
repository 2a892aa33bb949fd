// The stand-in host's loader, on good and bad plug-in files.
#include "plugin_fixture.h"

#include "elf_file.h"
#include "guarded_block.h"

#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

using macrohost::Plugin;

namespace {

std::string pluginPath(const char *name)
{
    return std::string(MACRO_PLUGIN_DIR) + "/" + name + ".so";
}

TEST(Loader, FindsEveryDocumentedNameAndTheSoname)
{
    for (const char *name : {"rowshift", "mixsum"}) {
        std::string error;
        std::unique_ptr<Plugin> p = Plugin::open(pluginPath(name), error);
        ASSERT_TRUE(p) << error;
        EXPECT_EQ(p->soname(), std::string(name) + ".so");
        EXPECT_TRUE(p->missing().empty()) << name << " lacks " << p->missing().front();
        EXPECT_EQ(p->symbol("macrolib_line"), nullptr) << name << " exports its buffer";
    }
}

TEST(Loader, RejectsFilesThatAreNoPlugin)
{
    std::string text = testing_support::privateTempDir() + "/not-elf.so";
    std::ofstream(text) << "this is text\n";
    // A small program: the tests' own grows past the largest file read.
    std::string exe = MACRO_LOAD_PROBE;
    struct { std::string path, wantInError; } cases[] = {
        {"/nonexistent/rowshift.so", "cannot open /nonexistent/rowshift.so"},
        {text, "is not a shared object"},
        {testing_support::privateTempDir(), "is a directory"},
        {exe, "is an executable"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_FALSE(Plugin::open(c.path, error)) << c.path;
        EXPECT_NE(error.find(c.wantInError), std::string::npos)
            << "open(" << c.path << "): \"" << error << "\", want \"" << c.wantInError << "\"";
    }
    std::remove(text.c_str());
}

TEST(Loader, NamesThePluginsMachineWhenItIsNotOurs)
{
    // Just the ELF header of a shared object for the other machine.
    bool weAreArm = macrohost::hostTarget() != "x86-64";
    std::string path = testing_support::privateTempDir() + "/foreign.so";
    std::ofstream(path, std::ios::binary) << testing_support::elfHeaderOnly(weAreArm ? EM_386 : EM_ARM);

    std::string error;
    EXPECT_FALSE(Plugin::open(path, error));
    std::string want = weAreArm ? "is a 32-bit x86 plug-in" : "is an armel plug-in, but this macrohost is x86-64";
    EXPECT_NE(error.find(want), std::string::npos) << error;
    std::remove(path.c_str());
}

// What loads is the file as it was read and judged: rewritten in between,
// its path names another file, which is not the one that runs.
TEST(Loader, LoadsTheBytesItJudgedNotThePathAgain)
{
    std::string path = testing_support::privateTempDir() + "/swapped.so";
    auto copy = [&](const std::string &from) {
        std::ifstream in(from, std::ios::binary);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << in.rdbuf();
    };
    copy(pluginPath("rowshift"));
    std::string error;
    std::optional<macrohost::ElfFile> judged = macrohost::readElfFile(path, error);
    ASSERT_TRUE(judged) << error;
    copy(MACRO_NOT_A_MACRO);

    std::unique_ptr<Plugin> p = Plugin::load(*judged, path, error);
    ASSERT_TRUE(p) << error;
    EXPECT_EQ(p->soname(), "rowshift.so");
    EXPECT_NE(p->api().macro_main, nullptr) << "the rewritten file was loaded";
    std::remove(path.c_str());
}

TEST(Loader, ReportsALibraryWithoutTheEntryPoint)
{
    std::string error;
    std::unique_ptr<Plugin> p = Plugin::open(MACRO_NOT_A_MACRO, error);
    ASSERT_TRUE(p) << error;
    EXPECT_EQ(p->api().macro_main, nullptr);
    EXPECT_EQ(p->missing().size(), std::size_t{MACROLIB_DOCUMENTED_NAME_COUNT});
}

// A size whose pages and guard pages do not fit the address space is
// refused, never wrapped round to a small block.
TEST(GuardedBlock, RefusesSizesThatDoNotFit)
{
    for (std::size_t bytes : {SIZE_MAX, SIZE_MAX - 4096, SIZE_MAX - 3 * 4096 + 1})
        EXPECT_THROW(macrohost::GuardedBlock{bytes}, std::bad_alloc) << "GuardedBlock(" << bytes << ")";
}

} // namespace
