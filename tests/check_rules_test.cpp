// The ELF reader and the static rules of check on files that no linker makes.
#include "plugin_fixture.h"

#include "elf_file.h"
#include "static_rules.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

std::string write(const std::string &name, const std::string &bytes)
{
    std::string path = testing_support::privateTempDir() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(CheckRules, AnotherMachineFailsTheFileRule)
{
    std::string path = write("i386.so", testing_support::elfHeaderOnly(EM_386));
    std::string error;
    std::optional<macrohost::ElfFile> elf = macrohost::readElfFile(path, error);
    ASSERT_TRUE(elf) << error;
    std::vector<macrohost::RuleResult> r = macrohost::checkStatic(*elf, path, false);
    ASSERT_EQ(r.size(), 1u) << "nothing else is checked on a file of another machine";
    EXPECT_EQ(r[0].status, macrohost::RuleResult::Fail);
    EXPECT_NE(r[0].summary.find("32-bit x86"), std::string::npos) << r[0].summary;
}

// A plug-in cut short or with bytes damaged gives an error or a report,
// never a crash, whatever the bytes.
TEST(CheckRules, DamagedFilesNeverCrashTheReader)
{
    std::ifstream in(std::string(MACRO_PLUGIN_DIR) + "/rowshift.so", std::ios::binary);
    std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(good.size(), 1000u);
    int errors = 0;
    for (std::size_t cut = 0; cut < good.size(); cut += 97) {
        std::string path = write("cut.so", good.substr(0, cut));
        std::string error;
        std::optional<macrohost::ElfFile> elf = macrohost::readElfFile(path, error);
        if (elf) {
            macrohost::checkStatic(*elf, path, false);
        } else {
            EXPECT_FALSE(error.empty());
            ++errors;
        }
    }
    std::uint32_t x = 12345;
    for (int round = 0; round < 300; ++round) {
        std::string bad = good;
        for (int k = 0; k < 8; ++k) {
            x = x * 1103515245u + 12345u;
            bad[(x >> 8) % bad.size()] = static_cast<char>(x >> 24);
        }
        std::string path = write("bad.so", bad);
        std::string error;
        if (std::optional<macrohost::ElfFile> elf = macrohost::readElfFile(path, error))
            macrohost::checkStatic(*elf, path, false);
    }
    EXPECT_GT(errors, 0) << "a file cut short must be reported as damaged";
}

} // namespace
