// macrohost's parsers, on tables of good and bad texts.
#include "call_table.h"
#include "parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

using namespace macrohost;

namespace {

// The message that parsing text throws, or "" when it parses.
std::string errorOf(const std::function<void()> &parse)
{
    // Only BadInput is turned into text. Another type of exception passes through and fails the
    // calling test, so a parser that throws the wrong type is not mistaken for one that refuses
    // its input.
    try {
        parse();
    } catch (const BadInput &e) {
        return e.what();
    }
    return "";
}

TEST(Parse, Int32)
{
    // Hex is read as a 32-bit pattern, so 0xFFFFFFFF gives -1 and 0x80000000 gives INT32_MIN.
    // Decimal has to fit the signed range: 2147483648 is the same pattern as 0x80000000 but is
    // refused below.
    struct { const char *text; std::int32_t want; } good[] = {
        {"0", 0}, {"-1", -1}, {"+7", 7}, {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
        {"0x10", 16}, {"0XfF", 255}, {"0xFFFFFFFF", -1}, {"0x80000000", INT32_MIN},
    };
    for (const auto &c : good)
        EXPECT_EQ(parseInt32(c.text, "N"), c.want) << "parseInt32(\"" << c.text << "\")";

    struct { const char *text, *want; } bad[] = {
        {"", "N '' is not an integer"},
        {"1x", "N '1x' is not an integer (decimal or 0x hex)"},
        {"0x", "N '0x' is not an integer"},
        {"- 1", "N '- 1' is not an integer"},
        {"2147483648", "N '2147483648' is out of range (-2147483648 to 2147483647)"},
        {"-2147483649", "N '-2147483649' is out of range"},
        {"0x100000000", "N '0x100000000' is out of range"},
        {"99999999999999999999", "N '99999999999999999999' is out of range"},
    };
    for (const auto &c : bad) {
        std::string got = errorOf([&] { parseInt32(c.text, "N"); });
        // The wanted text may be any part of the message, so an entry can leave out the tail. An
        // input that parses gives "", which contains none of the wanted texts and so fails here.
        EXPECT_NE(got.find(c.want), std::string::npos)
            << "parseInt32(\"" << c.text << "\") threw \"" << got << "\", want \"" << c.want << "\"";
    }
}

TEST(Parse, PenBrushAndDepths)
{
    // Fields are split at commas, and each may be decimal or hex on its own. Width accepts 0x7FFF
    // (32767), while 40000 is refused below although it would fit 32 bits.
    PenParam pen = parsePen("-1,0x7FFF,0xFF0000");
    EXPECT_EQ(pen.style, -1);
    EXPECT_EQ(pen.width, 0x7FFF);
    EXPECT_EQ(pen.color, 0xFF0000);
    BrushParam brush = parseBrush("300,-1,0x00FF");
    EXPECT_EQ(brush.pattern, 300);
    EXPECT_EQ(brush.foreColor, -1);
    EXPECT_EQ(brush.backColor, 0xFF);
    // The depths keep the order they were given in, unsorted. The word "none" stands for an empty
    // list and is not an error.
    EXPECT_EQ(parseDepths("16,8,24"), (std::vector<std::int32_t>{16, 8, 24}));
    EXPECT_TRUE(parseDepths("none").empty());

    struct { std::function<void()> parse; const char *want; } bad[] = {
        {[] { parsePen("0,1"); }, "pen '0,1' is not STYLE,WIDTH,COLOR"},
        {[] { parsePen("0,40000,0"); }, "pen width '40000' is out of range"},
        {[] { parseBrush("1,2,3,4"); }, "brush '1,2,3,4' is not PATTERN,FORE,BACK"},
        {[] { parseBrush("0,red,0"); }, "brush foreColor 'red' is not an integer"},
        {[] { parseDepths("16,deep"); }, "--depth 'deep' is not an integer"},
    };
    for (const auto &c : bad) {
        std::string got = errorOf(c.parse);
        EXPECT_NE(got.find(c.want), std::string::npos) << "threw \"" << got << "\", want \"" << c.want << "\"";
    }
}

TEST(Parse, Blocks)
{
    // A range includes both ends, so 1..5 gives five values and 9..9 gives one. In 7*3 the value
    // comes first and the count second, which yields 7, 7, 7. Items of either kind can be mixed
    // with plain values between commas.
    struct { const char *text; std::size_t size; std::vector<std::uint32_t> values; } good[] = {
        {"t=u16:1..5", 2, {1, 2, 3, 4, 5}},
        {"a_1=u8:0xFF,7*3,0", 1, {255, 7, 7, 7, 0}},
        {"w=u32:4294967295", 4, {0xFFFFFFFFu}},
        {"one=u8:9..9", 1, {9}},
    };
    for (const auto &c : good) {
        BlockDef b = parseBlock(c.text);
        EXPECT_EQ(b.elementSize, c.size) << c.text;
        EXPECT_EQ(b.values, c.values) << c.text;
    }
    // The full u16 range has 65536 values, one more than a 16-bit counter can hold.
    EXPECT_EQ(parseBlock("big=u16:0..65535").values.size(), 65536u);

    // The limit of 16777216 values applies to the whole block and not to each item: 1*16777216
    // reaches it exactly, and the single 1 after it goes over. Values are checked against the
    // element type, so 256 fails for u8. A repeat count of 0 is an error, not an empty item.
    struct { const char *text, *want; } bad[] = {
        {"t", "--mem 't' is not NAME=TYPE:VALUES"},
        {"1t=u8:1", "block name '1t' must be letters, digits and _"},
        {"t=i16:1", "block type 'i16' is not u8, u16 or u32"},
        {"t=u8:", "has no values"},
        {"t=u8:256", "'256' is out of range (0 to 255)"},
        {"t=u8:-1", "'-1' is out of range"},
        {"t=u16:9..1", "range '9..1' of block 't' runs backwards"},
        {"t=u8:1*0", "repeat count in block 't' '0' is out of range"},
        {"t=u32:0..4294967295", "has more than 16777216 values"},
        {"t=u8:1*16777216,1", "has more than 16777216 values"},
    };
    for (const auto &c : bad) {
        std::string got = errorOf([&] { parseBlock(c.text); });
        EXPECT_NE(got.find(c.want), std::string::npos)
            << "parseBlock(\"" << c.text << "\") threw \"" << got << "\", want \"" << c.want << "\"";
    }
}

TEST(Parse, Words)
{
    // Stands in for the real blocks: only "t" exists, at address 0x1000 and 8 bytes long. Each
    // other name gives nullopt, which parseWord has to report as an unknown block.
    BlockLookup blocks = [](const std::string &name) -> std::optional<BlockPlace> {
        if (name == "t")
            return BlockPlace{0x1000, 8};
        return std::nullopt;
    };
    // An offset counts bytes from the block's start. One equal to the size is allowed, so @t+8
    // gives 0x1008, the address just past the block, while @t+9 is refused below. -1 becomes the
    // word with all bits set.
    struct { const char *text; std::uintptr_t want; } good[] = {
        {"0", 0}, {"42", 42}, {"-1", UINTPTR_MAX}, {"@t", 0x1000}, {"@t+3", 0x1003}, {"@t+8", 0x1008},
    };
    for (const auto &c : good)
        EXPECT_EQ(parseWord(c.text, "W", blocks), c.want) << "parseWord(\"" << c.text << "\")";

    struct { const char *text, *want; } bad[] = {
        {"@nope", "W '@nope' names no block: give it with --mem nope=TYPE:VALUES"},
        {"@t+9", "W '@t+9' points past the end of block 't' (8 bytes)"},
        {"@t+x", "offset in W 'x' is not an integer"},
        {"ten", "W 'ten' is not an integer"},
    };
    for (const auto &c : bad) {
        std::string got = errorOf([&] { parseWord(c.text, "W", blocks); });
        EXPECT_NE(got.find(c.want), std::string::npos)
            << "parseWord(\"" << c.text << "\") threw \"" << got << "\", want \"" << c.want << "\"";
    }
}

// Each line of the call table names as many parameters as its function's
// pointer type takes, and every documented function but macro_main is there.
TEST(CallTable, EveryLineMatchesItsPointerType)
{
    // params is the list of names shown to the user, and textCount is the number of texts the call
    // takes. If they differed, the usage line would ask for the wrong number of arguments.
    for (const CallableFunction &f : callableFunctions())
        EXPECT_EQ(f.params.size(), f.textCount) << usage(f);
    for (const char *name : kDocumentedNames)
        if (std::string(name) != "macro_main") {
            EXPECT_NE(findCallable(name), nullptr) << name;
        }
    // The loop above finds each documented name but macro_main. With equal counts as well, the
    // table has no room for an undocumented or repeated line, as long as the documented names are
    // distinct.
    EXPECT_EQ(callableFunctions().size(), kDocumentedNames.size() - 1);
    EXPECT_EQ(usage(*findCallable("DrawPolygx")), "DrawPolygx POINTS COUNT PEN BRUSH");
    EXPECT_TRUE(findCallable("DrawLinex")->takesHost);
    EXPECT_FALSE(findCallable("RGBGray")->takesHost);
}

// What a sandboxed child wrote is data: a text length it made up is read
// no further than the buffer that holds the text.
TEST(CallTable, TextResultIsReadWithinItsBuffer)
{
    std::unique_ptr<PreparedCall> call = findCallable("trim1")->prepare({"LW"}, findCallable("trim1")->params, {});
    // Static storage keeps the whole record, text buffer included, off the stack.
    static CallResult r;
    r.text.pointer = 1;
    r.text.ended = 1;
    // The record claims that its text ended properly, at a length of 2147483648 bytes, far beyond
    // the buffer.
    r.text.length = 0x80000000u;
    // With no zero byte in the buffer, a search for a terminator would not stop inside it either.
    // Only a limit taken from the buffer's own size can.
    std::memset(r.text.text, 'x', sizeof r.text.text);
    bool bad = false;
    std::string shown = call->result(r, bad);
    // The result is kMax characters of text and two more that the display adds.
    EXPECT_EQ(shown.size(), TextCopy::kMax + 2) << "result() gave " << shown.size() << " bytes";
}

} // namespace
