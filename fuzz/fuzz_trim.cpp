// trim1 on arbitrary bytes, against a plain reference trim; some inputs are
// handed back in as pointers into trim1's own buffer.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Bytes in(data, size);
    std::uint16_t mode = in.take<std::uint16_t>();
    const std::string name = in.rest();
    const std::string copy = name;

    char *line = fuzz::lib().trim1(name.c_str());
    std::string want = fuzz::referenceTrim(name);
    FUZZ_CHECK(std::string(line) == want,
               "trim1 of " + std::to_string(name.size()) + " bytes gave " +
                   std::to_string(std::strlen(line)) + " bytes, want " + std::to_string(want.size()));
    FUZZ_CHECK(name == copy, "trim1 changed its input");

    if (mode & 1) {
        // Hand back a tail of the result, from inside the buffer itself.
        std::size_t offset = (mode >> 1) % (want.size() + 1);
        std::string wantAgain = fuzz::referenceTrim(want.substr(offset));
        char *again = fuzz::lib().trim1(line + offset);
        FUZZ_CHECK(again == line, "trim1 returned another buffer");
        FUZZ_CHECK(std::string(again) == wantAgain,
                   "trim1 of its own buffer at offset " + std::to_string(offset) + " gave \"" +
                       std::string(again).substr(0, 40) + "\"");
    }
    return 0;
}
