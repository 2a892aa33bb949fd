// trim1 on arbitrary bytes, against the rules' plain trim; some inputs are
// handed back in as pointers into trim1's own buffer.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Bytes in(data, size);
    std::uint16_t mode = in.take<std::uint16_t>();
    const std::string name = in.rest();
    const std::string copy = name;

    char *line = fuzz::lib().trim1(name.c_str());
    const std::string got = line;
    FUZZ_CHECK(fuzz::trimAllows(name, got),
               "trim1 of " + std::to_string(name.size()) + " bytes gave " + std::to_string(got.size()) +
                   " bytes, want " + std::to_string(macrohost::rules::plainTrim(name).size()));
    FUZZ_CHECK(name == copy, "trim1 changed its input");

    if (mode & 1) {
        // Hand back a tail of the result, from inside the buffer itself.
        std::size_t offset = (mode >> 1) % (got.size() + 1);
        std::string wantAgain = macrohost::rules::plainTrim(got.substr(offset));
        char *again = fuzz::lib().trim1(line + offset);
        FUZZ_CHECK(again == line, "trim1 returned another buffer");
        FUZZ_CHECK(std::string(again) == wantAgain,
                   "trim1 of its own buffer at offset " + std::to_string(offset) + " gave \"" +
                       std::string(again).substr(0, 40) + "\"");
    }
    return 0;
}
