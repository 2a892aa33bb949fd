/*
 * Turns command-line text into integers, pens, brushes, depth lists, memory blocks and
 * pointer-sized words, throwing BadInput with a message that names the offending text. Numbers all
 * pass through parseInteger, which gets sign, base and magnitude from readNumber and then applies
 * the caller's limits. Lists are cut by split(), which keeps empty pieces, so a missing value
 * fails later as a number. parseWord also accepts a reference to a block, resolved through the
 * lookup it is given.
 */
#include "parse.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace macrohost {

namespace {

enum class Number { Ok, NotANumber, TooLarge };

// Decimal with an optional sign, or 0x hex; the whole text must be a number.
Number readNumber(const std::string &text, bool &negative, bool &hex, unsigned long long &magnitude)
{
    std::string digits = text;
    negative = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.erase(0, 1);
    }
    // A bare "0x" does not count as hex; it falls through to the decimal check, where the x makes
    // it NotANumber.
    hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    if (hex)
        digits.erase(0, 2);
    // strtoull itself would skip leading spaces, accept a second sign and stop at the first bad
    // character, so the digits are checked beforehand.
    if (digits.empty() ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return Number::NotANumber;
    // strtoull sets errno only on failure, so an old value would look like an overflow.
    errno = 0;
    magnitude = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    return errno == 0 ? Number::Ok : Number::TooLarge;
}

std::string rangeError(const std::string &what, const std::string &text, long long lo,
                       unsigned long long hi)
{
    return what + " '" + text + "' is out of range (" + std::to_string(lo) + " to " +
           std::to_string(hi) + ")";
}

bool validName(const std::string &name)
{
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
        return false;
    return name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
           std::string::npos;
}

std::size_t elementSize(const std::string &type)
{
    if (type == "u8")
        return 1;
    if (type == "u16")
        return 2;
    if (type == "u32")
        return 4;
    throw BadInput("block type '" + type + "' is not u8, u16 or u32");
}

} // namespace

// Accepts lo to hi. A hex text may also lie above hi, up to hexMax, and is then read as the two's
// complement pattern of a negative number. A value above the long long range comes back as its bit
// pattern, which the caller casts back to unsigned.
long long parseInteger(const std::string &text, const std::string &what, long long lo,
                       unsigned long long hi, unsigned long long hexMax)
{
    bool negative, hex;
    unsigned long long magnitude;
    switch (readNumber(text, negative, hex, magnitude)) {
    case Number::NotANumber:
        throw BadInput(what + " '" + text + "' is not an integer (decimal or 0x hex)");
    case Number::TooLarge:
        throw BadInput(rangeError(what, text, lo, hi));
    case Number::Ok:
        break;
    }
    if (negative) {
        // Negating lo + 1 rather than lo avoids overflow at the smallest long long. For lo =
        // -32768 this gives 32767 + 1 = 32768, the largest magnitude allowed.
        if (lo >= 0 || magnitude > static_cast<unsigned long long>(-(lo + 1)) + 1)
            throw BadInput(rangeError(what, text, lo, hi));
        // Subtracting 1 first lets the smallest long long be formed without overflow. "-0" also
        // works: the magnitude wraps to all ones, which casts to -1, and the result is 0.
        return -static_cast<long long>(magnitude - 1) - 1;
    }
    if (lo > 0 && magnitude < static_cast<unsigned long long>(lo))
        throw BadInput(rangeError(what, text, lo, hi));
    if (magnitude <= hi)
        return static_cast<long long>(magnitude);
    // For 16 bits, 0xFFFF gives 65535 - 65535 - 1 = -1 and 0x8000 gives -32768, while decimal
    // 65535 is refused.
    if (hex && magnitude <= hexMax)
        return static_cast<long long>(magnitude - hexMax - 1); // two's complement
    throw BadInput(rangeError(what, text, lo, hi));
}

std::int32_t parseInt32(const std::string &text, const std::string &what)
{
    return static_cast<std::int32_t>(parseInteger(text, what, INT32_MIN, INT32_MAX, UINT32_MAX));
}

std::int16_t parseInt16(const std::string &text, const std::string &what)
{
    return static_cast<std::int16_t>(parseInteger(text, what, INT16_MIN, INT16_MAX, UINT16_MAX));
}

// Gives one part more than there are separators: "1,,2" makes three parts, the middle one empty,
// and an empty text makes one empty part.
std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type at = text.find(sep, start);
        // On the last part `at` is npos, and substr cuts the oversized length at the end of the
        // text.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

PenParam parsePen(const std::string &text)
{
    std::vector<std::string> f = split(text, ',');
    if (f.size() != 3)
        throw BadInput("pen '" + text + "' is not STYLE,WIDTH,COLOR");
    return {parseInt16(f[0], "pen style"), parseInt16(f[1], "pen width"), parseInt32(f[2], "pen color")};
}

BrushParam parseBrush(const std::string &text)
{
    std::vector<std::string> f = split(text, ',');
    if (f.size() != 3)
        throw BadInput("brush '" + text + "' is not PATTERN,FORE,BACK");
    return {parseInt32(f[0], "brush pattern"), parseInt32(f[1], "brush foreColor"),
            parseInt32(f[2], "brush backColor")};
}

std::vector<std::int32_t> parseDepths(const std::string &text)
{
    // An empty list makes the depth routine store nothing; an empty text is not the same and fails
    // as a number.
    if (text == "none")
        return {};
    std::vector<std::int32_t> depths;
    for (const std::string &d : split(text, ','))
        depths.push_back(parseInt32(d, "--depth"));
    return depths;
}

BlockDef parseBlock(const std::string &text)
{
    std::string::size_type eq = text.find('=');
    // The search starts at the '=', so a colon before it is not taken for the end of the type.
    std::string::size_type colon = text.find(':', eq == std::string::npos ? 0 : eq);
    if (eq == std::string::npos || colon == std::string::npos)
        throw BadInput("--mem '" + text + "' is not NAME=TYPE:VALUES");
    BlockDef block;
    block.name = text.substr(0, eq);
    if (!validName(block.name))
        throw BadInput("--mem '" + text + "': block name '" + block.name + "' must be letters, digits and _");
    std::string type = text.substr(eq + 1, colon - eq - 1);
    block.elementSize = elementSize(type);
    // The largest value an element holds: 255 for u8 and 65535 for u16.
    unsigned long long max = block.elementSize == 4 ? UINT32_MAX : (1ull << (8 * block.elementSize)) - 1;
    std::string what = "value of " + type + " block '" + block.name + "'";

    std::vector<std::uint32_t> &values = block.values;
    auto add = [&](unsigned long long v, unsigned long long times) {
        // `times` is tested alone first, so that the sum after it cannot wrap round.
        if (times > kMaxBlockValues || values.size() + times > kMaxBlockValues)
            throw BadInput("--mem '" + block.name + "' has more than " + std::to_string(kMaxBlockValues) +
                           " values");
        values.insert(values.end(), static_cast<std::size_t>(times), static_cast<std::uint32_t>(v));
    };
    std::string list = text.substr(colon + 1);
    if (list.empty())
        throw BadInput("--mem '" + text + "' has no values");
    for (const std::string &item : split(list, ',')) {
        std::string::size_type dots = item.find("..");
        std::string::size_type star = item.find('*');
        // The range form is tried first, so "1..2*3" is refused: its upper end "2*3" is not an
        // integer.
        if (dots != std::string::npos) {
            auto a = static_cast<unsigned long long>(parseInteger(item.substr(0, dots), what, 0, max));
            auto b = static_cast<unsigned long long>(parseInteger(item.substr(dots + 2), what, 0, max));
            if (b < a)
                throw BadInput("range '" + item + "' of block '" + block.name + "' runs backwards");
            // A range holds b - a + 1 values, so this catches one that is too long before the loop
            // inserts any of it.
            if (b - a >= kMaxBlockValues)
                add(0, kMaxBlockValues + 1); // reports the limit
            // Both ends are included, so "3..5" adds 3, 4 and 5, and "3..3" adds a single 3.
            for (unsigned long long v = a;; ++v) {
                add(v, 1);
                if (v == b)
                    break;
            }
        } else if (star != std::string::npos) {
            auto v = static_cast<unsigned long long>(parseInteger(item.substr(0, star), what, 0, max));
            auto n = static_cast<unsigned long long>(parseInteger(
                item.substr(star + 1), "repeat count in block '" + block.name + "'", 1, kMaxBlockValues));
            // "7*3" adds 7 three times; a count of 0 has been refused by the lower limit of 1.
            add(v, n);
        } else {
            add(static_cast<unsigned long long>(parseInteger(item, what, 0, max)), 1);
        }
    }
    return block;
}

// Takes a plain integer, or "@NAME" with an optional "+OFFSET". The offset counts bytes, not
// elements: "@pts+8" is the address of pts plus 8, whatever its type.
std::uintptr_t parseWord(const std::string &text, const std::string &what, const BlockLookup &address)
{
    if (text.empty() || text[0] != '@')
        return static_cast<std::uintptr_t>(
            parseInteger(text, what, sizeof(std::uintptr_t) == 8 ? INT64_MIN : INT32_MIN, UINTPTR_MAX,
                         UINTPTR_MAX));
    std::string name = text.substr(1);
    std::size_t offset = 0;
    std::string::size_type plus = name.find('+');
    // Block names cannot contain '+', so the first one marks the offset.
    if (plus != std::string::npos) {
        offset = static_cast<std::size_t>(
            parseInteger(name.substr(plus + 1), "offset in " + what, 0, kMaxBlockValues * 4));
        name.erase(plus);
    }
    std::optional<BlockPlace> block = address(name);
    if (!block)
        throw BadInput(what + " '" + text + "' names no block: give it with --mem " + name + "=TYPE:VALUES");
    // An offset equal to the block's size is accepted and gives the address just past its last
    // byte.
    if (offset > block->bytes)
        throw BadInput(what + " '" + text + "' points past the end of block '" + name + "' (" +
                       std::to_string(block->bytes) + " bytes)");
    return block->address + offset;
}

} // namespace macrohost
