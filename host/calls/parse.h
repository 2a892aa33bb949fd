// The texts a user gives macrohost: integers, pens, brushes, memory blocks
// and words.  Each parser returns the value or throws BadInput with a
// one-line message that quotes the text and says what was wanted.
#ifndef MACROHOST_PARSE_H
#define MACROHOST_PARSE_H

#include "macrolib.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace macrohost {

struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An integer in lo..hi, decimal with an optional sign or 0x hex.  Hex may
// also give the bit pattern of a negative value up to hexMax (0xFFFFFFFF for
// -1 as a 32-bit word).  `what` names the value in messages.
long long parseInteger(const std::string &text, const std::string &what, long long lo,
                       unsigned long long hi, unsigned long long hexMax = 0);
std::int32_t parseInt32(const std::string &text, const std::string &what);
std::int16_t parseInt16(const std::string &text, const std::string &what);

// The pieces of text between the separators; "" gives one empty piece.
std::vector<std::string> split(const std::string &text, char sep);

// STYLE,WIDTH,COLOR and PATTERN,FORE,BACK.
PenParam parsePen(const std::string &text);
BrushParam parseBrush(const std::string &text);

// What GetColorDepth stores on successive calls: D[,D]..., or "none".
std::vector<std::int32_t> parseDepths(const std::string &text);

// The most values a block may hold.
constexpr std::size_t kMaxBlockValues = std::size_t{1} << 24;

// A block as --mem gives it: NAME=TYPE:VALUES, TYPE u8, u16 or u32, VALUES a
// comma list of V, A..B (a range) or V*N (N copies).
struct BlockDef {
    std::string name;
    std::size_t elementSize = 0;
    std::vector<std::uint32_t> values;

    std::size_t bytes() const { return elementSize * values.size(); }
};
BlockDef parseBlock(const std::string &text);

// A word: an integer, @NAME (the address of a block) or @NAME+N (N bytes
// into it).  `address` gives a block's address and size by name, or nullopt
// when there is no such block.
struct BlockPlace {
    std::uintptr_t address;
    std::size_t bytes;
};
using BlockLookup = std::function<std::optional<BlockPlace>(const std::string &name)>;
std::uintptr_t parseWord(const std::string &text, const std::string &what, const BlockLookup &address);

} // namespace macrohost

#endif
