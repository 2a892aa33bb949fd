#include "fuzz_common.h"

#include "elf_file.h"
#include "rules.h"

#include <memory>

namespace fuzz {

const macrohost::PluginApi &lib()
{
    static std::unique_ptr<macrohost::Plugin> plugin = [] {
        const char *env = std::getenv("MACRO_FUZZ_PLUGIN");
        std::string path = env ? env : std::string(MACRO_PLUGIN_DIR) + "/rowshift.so";
        std::string error;
        std::unique_ptr<macrohost::Plugin> p = macrohost::Plugin::open(path, error);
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
    std::fflush(stderr);
    std::abort();
}

bool trimAllows(const std::string &name, const std::string &got)
{
    return macrohost::rules::trimAllows(name, got, macrohost::rules::TrimLevel::ThisLibrary);
}

std::string hex(std::int64_t v)
{
    return macrohost::hex(static_cast<std::uint64_t>(v));
}

} // namespace fuzz

// Loads the plug-in before the first input, so that its coverage counters
// are known from the start.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::lib();
    return 0;
}
