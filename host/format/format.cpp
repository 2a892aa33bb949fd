/*
 * Turns numbers and strings into printable text, byte by byte and without shared state; only the
 * percent form is also read back here.
 */
#include "format.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace macrohost {

std::string hex(std::uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string cQuoted(const std::string &text)
{
    std::string out = "\"";
    // Unsigned bytes keep 0x80 and above positive, so 0xC3 takes the escape branch and prints as
    // \xc3, not sign-extended.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text.c_str()); *p; ++p) {
        switch (*p) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (*p < 0x20 || *p >= 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", *p);
                out += buf;
            } else {
                out += static_cast<char>(*p);
            }
        }
    }
    return out + "\"";
}

std::string shellQuoted(const std::string &word)
{
    // An empty word counts as not plain and comes out as '', so the shell still sees an argument.
    bool plain = !word.empty();
    for (char c : word)
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+=:,@%", c) != nullptr);
    if (plain)
        return word;
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so each quote closes the string, adds \' and
    // reopens it: it's becomes 'it'\''s'.
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// For percentDecoded to restore the input, `keeps` must refuse '%' itself.
std::string percentEncoded(const std::string &s, bool (*keeps)(unsigned char))
{
    std::string out;
    for (unsigned char c : s) {
        if (keeps(c)) {
            out += static_cast<char>(c);
            continue;
        }
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
    }
    return out;
}

namespace {

// Lower-case digits give -1, so percentDecoded takes "%2F" but refuses "%2f".
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// `out` must not be the same string as `s`, since it is cleared first; on false it holds what was
// decoded before the bad '%'.
bool percentDecoded(const std::string &s, std::string &out)
{
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size())
            return false;
        int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        // "%41" gives hi 4 and lo 1, so 0x41, 'A'.
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return true;
}

} // namespace macrohost
