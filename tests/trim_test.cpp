#include "plugin_fixture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using testing_support::EveryPlugin;

namespace {

class Trim : public EveryPlugin {
protected:
    std::string trim(const std::string &in) const { return lib().trim1(in.c_str()); }
};

std::string quotedCut(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c >= 0x7F)
            out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
        else
            out += static_cast<char>(c);
    }
    return out.size() > 60 ? out.substr(0, 40) + "...(" + std::to_string(s.size()) + " bytes)" : out + "\"";
}

TEST_P(Trim, RemovesOnlyLeadingAndTrailingSpaces)
{
    const std::string x4095(4095, 'x');
    struct Case { std::string in, want; };
    std::vector<Case> cases;
    for (const macrohost::rules::TrimCase &c : macrohost::rules::kTrimCases)
        cases.push_back({c.in, c.want});
    cases.insert(cases.end(), {
        {x4095, x4095},
        {std::string(10000, ' ') + x4095, x4095},
        {std::string(4090, 'x') + "     ", std::string(4090, 'x')},
        {"LW" + std::string(5000, ' '), "LW"},
        {x4095 + std::string(3, ' '), x4095},
    });
    for (const auto &c : cases) {
        std::string got = trim(c.in);
        EXPECT_TRUE(got == c.want)
            << "trim1(" << quotedCut(c.in) << ") = " << quotedCut(got) << ", want " << quotedCut(c.want);
    }
}

TEST_P(Trim, TextLongerThanTheBufferGivesTheEmptyString)
{
    // A cut-off copy would turn these into other, shorter names.
    const std::string cases[] = {
        std::string(4096, 'x'),
        "LW" + std::string(4093, ' ') + "X",
        "LW" + std::string(6000, ' ') + "X   ",
        std::string(3, ' ') + std::string(4095, 'y') + " z",
        std::string(20000, 'q'),
    };
    for (const std::string &in : cases) {
        std::string got = trim(in);
        EXPECT_TRUE(got.empty()) << "trim1(" << quotedCut(in) << ") = " << quotedCut(got) << ", want \"\"";
    }
}

TEST_P(Trim, ReturnsTheSameBufferEveryTime)
{
    char *first = lib().trim1("  one  ");
    char *second = lib().trim1(" two");
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "two");
}

TEST_P(Trim, LeavesItsInputAlone)
{
    char in[] = "  L W  ";
    lib().trim1(in);
    EXPECT_EQ(0, std::memcmp(in, "  L W  ", sizeof in));
}

TEST_P(Trim, InputPointingIntoItsOwnBuffer)
{
    char *line = lib().trim1("  AB  C  ");
    ASSERT_STREQ(line, "AB  C");
    // The earlier result handed back in.
    EXPECT_EQ(lib().trim1(line), line);
    EXPECT_STREQ(line, "AB  C");
    // A tail of it that starts with spaces: bytes move towards the front.
    EXPECT_STREQ(lib().trim1(line + 2), "C");
    // Leftovers behind the terminator are not part of the next result.
    lib().trim1(" x  y   z ");
    EXPECT_STREQ(lib().trim1(line + 2), "y   z");
}

// Bytes that show one out of place: no space, no zero, no two neighbours
// alike.
std::string pattern(std::size_t n)
{
    std::string s(n, 'a');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('A' + i * 7 % 26 + (i / 26 % 2) * 32);
    return s;
}

// The lengths at which a copy changes how it goes: bytes, words, 16-byte
// blocks, and the buffer's end.
std::vector<std::size_t> edgeLengths()
{
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 72; ++n)
        lengths.push_back(n);
    for (std::size_t n = 4076; n <= 4100; ++n)
        lengths.push_back(n);
    return lengths;
}

TEST_P(Trim, CopiesEveryLengthFromEveryAlignment)
{
    alignas(64) static char at[4200 + 64];
    for (std::size_t offset = 0; offset < 16; ++offset)
        for (std::size_t length : edgeLengths())
            for (std::size_t lead : {0, 1, 3})
                for (std::size_t trail : {0, 2}) {
                    std::string in = std::string(lead, ' ') + pattern(length) + std::string(trail, ' ');
                    std::memcpy(at + offset, in.c_str(), in.size() + 1);
                    std::string got = lib().trim1(at + offset);
                    std::string want = macrohost::rules::libraryTrim(in);
                    EXPECT_TRUE(got == want) << "trim1(" << quotedCut(in) << ") at offset " << offset << " = "
                                             << quotedCut(got) << ", want " << quotedCut(want);
                }
}

TEST_P(Trim, ReadsNoPageAfterTheTerminator)
{
    // Texts that end on the last byte of a page whose successor cannot be
    // read: a copy that reads on past its terminator's page faults here.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char *pages = static_cast<char *>(map);
    ASSERT_EQ(0, mprotect(pages + 2 * page, page, PROT_NONE));
    char *end = pages + 2 * page;
    for (std::size_t length : edgeLengths()) {
        std::string in = pattern(length);
        char *start = end - in.size() - 1;
        std::memcpy(start, in.c_str(), in.size() + 1);
        std::string got = lib().trim1(start);
        std::string want = macrohost::rules::libraryTrim(in);
        EXPECT_TRUE(got == want) << "trim1(" << quotedCut(in) << ") before an unreadable page = " << quotedCut(got);
    }
    munmap(map, 3 * page);
}

TEST_P(Trim, TakesItsOwnResultFromEveryOffset)
{
    // The copy moves bytes towards the front of the buffer by 1 to 17
    // bytes, over a text long enough for blocks.
    const std::string text = pattern(300);
    for (std::size_t offset = 1; offset <= 17; ++offset) {
        char *line = lib().trim1(text.c_str());
        std::string got = lib().trim1(line + offset);
        EXPECT_TRUE(got == text.substr(offset)) << "trim1 of its own result at offset " << offset << " = " << quotedCut(got);
    }
}

INSTANTIATE_FOR_EVERY_PLUGIN(Trim);

} // namespace
