// The ELF reader and the static rules of check on any bytes: they read the
// file as the loader does, bounded by its size, and never crash; names stay
// within their bound, and every report format stays printable ASCII.
#include "fuzz_common.h"

#include "check_report.h"
#include "elf_file.h"
#include "load_time_code.h"
#include "static_rules.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string error;
    std::optional<macrohost::ElfFile> f =
        macrohost::parseElfFile(std::vector<unsigned char>(data, data + size), "fuzz.so", error);
    if (!f) {
        FUZZ_CHECK(!error.empty(), std::string("a file refused without a reason"));
        return 0;
    }
    for (const macrohost::ElfSymbol &s : f->dynamicSymbols)
        FUZZ_CHECK(s.name.size() <= macrohost::kMaxElfName, s.name.substr(0, 64));
    (void)macrohost::codeRunAtLoad(*f);
    macrohost::CheckReport r;
    r.path = "fuzz.so";
    r.results = macrohost::checkStatic(*f, "fuzz.so", false);
    macrohost::RunSummary run;
    run.version = "fuzz";
    for (const std::string &doc : {macrohost::formatText(r), macrohost::formatJson({r}, run),
                                   macrohost::formatJunit({r}, run), macrohost::formatSarif({r}, run)})
        for (unsigned char c : doc)
            FUZZ_CHECK(c == '\n' || (c >= 0x20 && c < 0x7F), "byte " + std::to_string(c) + " in a report");
    return 0;
}
