#include "plugin.h"

#include "elf_file.h"
#include "load_time_code.h"

#include <dlfcn.h>

#include <cstring>
#include <utility>

namespace macrohost {

const std::array<const char *, MACROLIB_DOCUMENTED_NAME_COUNT> kDocumentedNames = {
#define MACROHOST_NAME(name, type) #name,
    MACROLIB_DOCUMENTED_NAMES(MACROHOST_NAME)
#undef MACROHOST_NAME
};

namespace {

template <typename Fn>
void resolve(void *handle, const char *name, Fn &out)
{
    void *p = dlsym(handle, name);
    static_assert(sizeof(Fn) == sizeof(p), "function and data pointers differ");
    std::memcpy(&out, &p, sizeof out);
}

} // namespace

std::unique_ptr<Plugin> Plugin::open(const std::string &path, std::string &error)
{
    std::optional<ElfFile> file = readElfFile(path, error);
    if (!file)
        return nullptr;
    std::string foreign = foreignReason(*file);
    if (!foreign.empty()) {
        error = path + " " + foreign;
        return nullptr;
    }
    if (file->hasInterpreter) {
        error = path + " is an executable (it names a program interpreter), not a plug-in";
        return nullptr;
    }
    // Nothing of the plug-in's own may run in this process at load.
    std::vector<std::string> code = codeRunAtLoad(*file);
    if (!code.empty() && refusesLoadTimeCode()) {
        error = "will not load " + path + ": " + code.front() + " (see macrohost check)";
        return nullptr;
    }

    // A relative name without a slash would make dlopen search the library
    // path instead of opening the file the user named.
    std::string where = path.find('/') == std::string::npos ? "./" + path : path;
    void *handle = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        error = "cannot load " + path + ": " + (why ? why : "unknown dlopen error");
        return nullptr;
    }
    return std::unique_ptr<Plugin>(new Plugin(handle, path, file->soname));
}

Plugin::Plugin(void *handle, std::string path, std::string soname)
    : handle_(handle), path_(std::move(path)), soname_(std::move(soname))
{
#define MACROHOST_RESOLVE(name, type) resolve(handle_, #name, api_.name);
    MACROLIB_DOCUMENTED_NAMES(MACROHOST_RESOLVE)
#undef MACROHOST_RESOLVE
}

Plugin::~Plugin()
{
    dlclose(handle_);
}

void *Plugin::symbol(const char *name) const
{
    return dlsym(handle_, name);
}

std::vector<std::string> Plugin::missing() const
{
    std::vector<std::string> names;
    for (const char *name : kDocumentedNames)
        if (symbol(name) == nullptr)
            names.emplace_back(name);
    return names;
}

int32_t Plugin::runMacro(const MacroHead &head, uintptr_t word1, uintptr_t word2,
                         uintptr_t word3) const
{
    return api_.macro_main(head, word1, word2, word3);
}

} // namespace macrohost
