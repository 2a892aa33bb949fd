/*
 * Backs the fuzz targets with one shared plug-in, a common way to fail, and the checks on ELF
 * input. The plug-in is opened on the first call of lib() and kept for the whole process, so the
 * targets run against the same loaded copy. checkElf parses the bytes, runs the static rules on
 * what was accepted and passes each rendered report through unprintable. A broken rule ends in
 * fail, which aborts.
 */
#include "fuzz_common.h"

#include "check_report.h"
#include "elf_file.h"
#include "format.h"
#include "load_time_code.h"
#include "rules.h"
#include "static_rules.h"

#include <memory>
#include <vector>

namespace fuzz {

const macrohost::PluginApi &lib()
{
    // The initialiser runs once, on the first call, and exits the process on failure, so the
    // pointer is never null below.
    static std::unique_ptr<macrohost::Plugin> plugin = [] {
        const char *env = std::getenv("MACRO_FUZZ_PLUGIN");
        std::string path = env ? env : std::string(MACRO_PLUGIN_DIR) + "/rowshift.so";
        std::string error;
        std::unique_ptr<macrohost::Plugin> p = macrohost::Plugin::open(path, error);
        // A null p means the open failed and error says why; a plug-in that opened but lacks
        // documented names is refused too.
        if (!p || !p->missing().empty()) {
            std::fprintf(stderr, "fuzz: cannot use %s: %s\n", path.c_str(),
                         p ? "documented names missing" : error.c_str());
            std::exit(2);
        }
        return p;
    }();
    return plugin->api();
}

void fail(const char *rule, const std::string &detail)
{
    std::fprintf(stderr, "fuzz: rule broken: %s\n  %s\n", rule, detail.c_str());
    // abort need not flush stdio, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

bool trimAllows(const std::string &name, const std::string &got)
{
    return macrohost::rules::trimAllows(name, got, macrohost::rules::TrimLevel::ThisLibrary);
}

std::string hex(std::int64_t v)
{
    // A negative 32-bit value arrives sign-extended, so -1 is passed on as 64 one bits.
    return macrohost::hex(static_cast<std::uint64_t>(v));
}

namespace {

// Whether doc is valid UTF-8 (no overlong form, no surrogate) whose only
// control character is '\n'; "" or what is wrong.
std::string unprintable(const std::string &doc)
{
    for (std::size_t i = 0; i < doc.size();) {
        unsigned char c = static_cast<unsigned char>(doc[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n') || c == 0x7F)
                return "control byte " + std::to_string(c);
            ++i;
            continue;
        }
        // Sequence length from the lead byte. Continuation bytes and 0xC0 and 0xC1, which could
        // only start overlong forms, give 0.
        std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (n == 0 || c > 0xF4 || i + n > doc.size())
            return "invalid UTF-8 lead byte " + std::to_string(c);
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for n of 2, 3 or 4. E2 82 AC
        // gives 2, then 0x82, then 0x20AC.
        std::uint32_t cp = c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            unsigned char t = static_cast<unsigned char>(doc[i + k]);
            if ((t & 0xC0) != 0x80)
                return "invalid UTF-8 continuation";
            cp = cp << 6 | (t & 0x3F);
        }
        static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        // The table is indexed by length: E0 80 AF decodes to 0x2F, below 0x800, and is refused.
        // The 0xA0 bound also refuses the control characters 0x80 to 0x9F.
        if (cp < least[n] || cp < 0xA0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return "character " + std::to_string(cp);
        i += n;
    }
    return "";
}

} // namespace

void checkElf(const std::uint8_t *data, std::size_t size)
{
    std::string error;
    std::optional<macrohost::ElfFile> f =
        macrohost::parseElfFile(std::vector<unsigned char>(data, data + size), "fuzz.so", error);
    // Refusing a file is a valid outcome, provided the parser says why.
    if (!f) {
        FUZZ_CHECK(!error.empty(), std::string("a file refused without a reason"));
        return;
    }
    for (const macrohost::ElfSymbol &s : f->dynamicSymbols)
        FUZZ_CHECK(s.name.size() <= macrohost::kMaxElfName, s.name.substr(0, 64));
    (void)macrohost::codeRunAtLoad(*f);
    macrohost::CheckReport r;
    r.path = "fuzz.so";
    r.results = macrohost::checkStatic(*f, "fuzz.so", false);
    macrohost::RunSummary run;
    run.version = "fuzz";
    // All four formats are rendered from the same results, so text taken from the input must come
    // out printable in each.
    for (const std::string &doc : {macrohost::formatText(r), macrohost::formatJson({r}, run),
                                   macrohost::formatJunit({r}, run), macrohost::formatSarif({r}, run)})
        FUZZ_CHECK(unprintable(doc).empty(), unprintable(doc) + " in a report");
}

} // namespace fuzz

// Loads the plug-in before the first input, so that its coverage counters
// are known from the start.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // An unusable plug-in ends the process here, before any input runs.
    fuzz::lib();
    return 0;
}
