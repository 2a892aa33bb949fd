#include "plugin_fixture.h"

#include <cstring>
#include <string>

using testing_support::EveryPlugin;

namespace {

class Trim : public EveryPlugin {
protected:
    std::string trim(const std::string &in) const { return lib().trim1(in.c_str()); }
};

std::string quoted(const std::string &s)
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
            << "trim1(" << quoted(c.in) << ") = " << quoted(got) << ", want " << quoted(c.want);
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
        EXPECT_TRUE(got.empty()) << "trim1(" << quoted(in) << ") = " << quoted(got) << ", want \"\"";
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

INSTANTIATE_FOR_EVERY_PLUGIN(Trim);

} // namespace
