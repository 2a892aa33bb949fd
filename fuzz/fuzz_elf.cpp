// The ELF reader and the static rules of check on any bytes: they read the
// file as the loader does, bounded by its size, and never crash; names stay
// within their bound, and every report format stays printable: valid UTF-8
// with no control character but the line break.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::checkElf(data, size);
    return 0;
}
