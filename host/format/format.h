// How the tools write bytes for people and for each other: each function
// says in its name which form it writes.
#ifndef MACROHOST_FORMAT_H
#define MACROHOST_FORMAT_H

#include <cstdint>
#include <string>

namespace macrohost {

// "0x1f0": lower-case digits, no padding.
std::string hex(std::uint64_t v);

// The text up to its first NUL as a C string literal, quotes included:
// \" \\ \t \n \r, and \xNN for every other byte below 0x20 or from 0x7f.
std::string cQuoted(const std::string &text);

// The word as a POSIX shell reads it back: as it is when it holds only
// letters, digits and /._-+=:,@%, else in single quotes.
std::string shellQuoted(const std::string &word);

// Each byte that `keeps` refuses as %XX (upper-case digits); and back,
// false for a % not followed by two hexadecimal digits.
std::string percentEncoded(const std::string &s, bool (*keeps)(unsigned char));
bool percentDecoded(const std::string &s, std::string &out);

} // namespace macrohost

#endif
