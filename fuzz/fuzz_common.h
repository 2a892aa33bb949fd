// Shared pieces of the fuzz targets: the plug-in under test, loaded as the
// host loads it, and a reader that turns fuzz bytes into arguments.  The
// targets hold the results against rules.h, the independent statement of
// the rules.
#ifndef FUZZ_COMMON_H
#define FUZZ_COMMON_H

#include "plugin.h"
#include "recording_host.h"
#include "rules.h"
#include "format.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

// The support library of the plug-in named by MACRO_FUZZ_PLUGIN (or
// rowshift.so in the build's plug-in folder).
const macrohost::PluginApi &lib();

// Reports a broken rule and stops, so that the fuzzer keeps the input.
[[noreturn]] void fail(const char *rule, const std::string &detail);

#define FUZZ_CHECK(cond, detail)                                               \
    do {                                                                       \
        if (!(cond))                                                           \
            ::fuzz::fail(#cond, (detail));                                     \
    } while (0)

// Takes fixed-size values from the front of the input; zeros once it ends.
class Bytes {
public:
    Bytes(const std::uint8_t *data, std::size_t size) : p_(data), n_(size) {}

    template <typename T> T take()
    {
        unsigned char raw[sizeof(T)] = {};
        std::size_t k = n_ < sizeof(T) ? n_ : sizeof(T);
        std::memcpy(raw, p_, k);
        p_ += k;
        n_ -= k;
        T v;
        std::memcpy(&v, raw, sizeof v);
        return v;
    }

    // The rest of the input as a C string.  NUL bytes become spaces, so
    // that long random inputs stay long instead of ending at the first NUL.
    std::string rest()
    {
        std::string s(reinterpret_cast<const char *>(p_), n_);
        p_ += n_;
        n_ = 0;
        for (char &c : s)
            if (c == '\0')
                c = ' ';
        return s;
    }

private:
    const std::uint8_t *p_;
    std::size_t n_;
};

// Whether this SDK's trim1 may give got for name: the trimmed text when it
// fits the buffer, else "" (rules::libraryTrim).
bool trimAllows(const std::string &name, const std::string &got);

std::string hex(std::int64_t v);

// The ELF reader and check's static rules over the bytes: no crash, names
// within their bound, every report printable.
void checkElf(const std::uint8_t *data, std::size_t size);

} // namespace fuzz

#endif
