/*
 * Turns a parsed ELF file into a live plug-in through a chain of gate, copy, dlopen and name
 * lookup. Opening by path reads the file and passes the parsed result on; staging applies the gate
 * and, by default, writes the parsed bytes to a sealed memory file; loading hands that file's
 * /proc path to dlopen. A failing step leaves a reason in the caller's error string and returns an
 * empty result. Ownership follows the same path: the staged object holds the descriptor, and the
 * finished plug-in holds the dlopen handle until it is destroyed.
 */
#include "plugin.h"

#include "elf_file.h"
#include "load_time_code.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace macrohost {

// The array's size is a separate constant from the name list: a surplus name fails to compile, but
// a missing one leaves a null entry at the end, which missing() would pass to dlsym. Change both
// together.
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
    // Copies the pointer's bytes because standard C++ does not guarantee a cast from void * to a
    // function pointer. A name that dlsym does not find leaves `out` null.
    std::memcpy(&out, &p, sizeof out);
}

// A sealed in-memory file of the bytes, or -1 and why in error.
int sealedCopy(const std::vector<unsigned char> &bytes, std::string &error)
{
    int fd = memfd_create("macrohost-plugin", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        error = std::string("cannot copy the plug-in into memory: ") + std::strerror(errno);
        return -1;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = std::string("cannot copy the plug-in into memory: ") + std::strerror(errno);
            close(fd);
            return -1;
        }
        // write may take fewer bytes than asked: if 4096 of 10000 go through, the next round
        // starts at offset 4096 with 5904 left.
        done += static_cast<std::size_t>(n);
    }
    // Must follow the last write, since F_SEAL_WRITE makes later writes fail. F_SEAL_SEAL then
    // fixes the set of seals itself.
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        error = std::string("cannot seal the plug-in's copy: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// dlerror()'s text, with the copy's name given as the file's.
std::string loadError(const std::string &loaded, const std::string &path)
{
    const char *why = dlerror();
    std::string text = why ? why : "unknown dlopen error";
    for (std::string::size_type at; (at = text.find(loaded)) != std::string::npos;)
        text.replace(at, loaded.size(), path);
    return text;
}

} // namespace

LoadGate loadGate(const ElfFile &file, const std::string &path)
{
    // The first reason found is the one reported. Only the last test sets pluginsFault; the
    // earlier returns leave it false.
    std::string foreign = foreignReason(file);
    if (!foreign.empty())
        return {path + " " + foreign};
    if (file.hasInterpreter)
        return {path + " is an executable (it names a program interpreter), not a plug-in"};
    if (!file.damage.empty())
        return {path + " is damaged: " + file.damage.front()};
    // Nothing of the plug-in's own may run in this process at load.
    std::string refusal = refusalToLoad(file);
    if (!refusal.empty())
        return {"will not load " + path + ": " + refusal + " (see macrohost check)", true};
    return {};
}

bool exported(const ElfSymbol &s)
{
    // An undefined entry is an import, so its name alone does not count.
    return s.defined && (s.binding == STB_GLOBAL || s.binding == STB_WEAK || s.binding == STB_GNU_UNIQUE) &&
           (s.visibility == STV_DEFAULT || s.visibility == STV_PROTECTED);
}

bool exportsFunction(const ElfFile &file, const std::string &name)
{
    // The search goes on past an entry of the same name that fails the other tests. STT_FUNC
    // leaves out data objects and ifuncs.
    for (const ElfSymbol &s : file.dynamicSymbols)
        if (s.name == name && s.type == STT_FUNC && exported(s))
            return true;
    return false;
}

std::unique_ptr<Plugin> Plugin::open(const std::string &path, std::string &error, LoadFrom from)
{
    std::optional<ElfFile> file = readElfFile(path, error);
    if (!file)
        return nullptr;
    return load(*file, path, error, from);
}

std::unique_ptr<Plugin> Plugin::load(const ElfFile &file, const std::string &path, std::string &error, LoadFrom from)
{
    std::optional<StagedPlugin> staged = stage(file, path, error, from);
    if (!staged)
        return nullptr;
    return load(std::move(*staged), error);
}

std::optional<StagedPlugin> Plugin::stage(const ElfFile &file, const std::string &path, std::string &error,
                                          LoadFrom from)
{
    LoadGate gate = loadGate(file, path);
    if (!gate.why.empty()) {
        error = gate.why;
        return std::nullopt;
    }
    // A relative name without a slash would make dlopen search the library
    // path instead of opening the file the user named.
    std::string where = path.find('/') == std::string::npos ? "./" + path : path;
    int copy = -1;
    if (from == LoadFrom::SealedCopy) {
        // Copies the bytes already parsed and judged instead of reading the path again. With
        // descriptor 7, dlopen is given "/proc/self/fd/7", while `path` stays the name used in
        // messages.
        copy = sealedCopy(file.bytes, error);
        if (copy < 0)
            return std::nullopt;
        where = "/proc/self/fd/" + std::to_string(copy);
    }
    return StagedPlugin(path, file.soname, where, copy);
}

std::unique_ptr<Plugin> Plugin::load(StagedPlugin staged, std::string &error)
{
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call; RTLD_LOCAL keeps
    // the plug-in's names out of the lookups of objects loaded later. `staged` is held by value,
    // so its descriptor stays open throughout dlopen.
    void *handle = dlopen(staged.where_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        error = "cannot load " + staged.path_ + ": " + loadError(staged.where_, staged.path_);
        return nullptr;
    }
    // The mapping keeps what it needs of the copy.
    return std::unique_ptr<Plugin>(new Plugin(handle, std::move(staged.path_), std::move(staged.soname_)));
}

StagedPlugin::StagedPlugin(std::string path, std::string soname, std::string where, int descriptor)
    : path_(std::move(path)), soname_(std::move(soname)), where_(std::move(where)), descriptor_(descriptor)
{
}

StagedPlugin::StagedPlugin(StagedPlugin &&other) noexcept
    : path_(std::move(other.path_)), soname_(std::move(other.soname_)), where_(std::move(other.where_)),
      descriptor_(other.descriptor_)
{
    // Leaves one owner, so that the moved-from object's destructor does not close the descriptor
    // too.
    other.descriptor_ = -1;
}

StagedPlugin::~StagedPlugin()
{
    if (descriptor_ >= 0)
        close(descriptor_);
}

Plugin::Plugin(void *handle, std::string path, std::string soname)
    : handle_(handle), path_(std::move(path)), soname_(std::move(soname))
{
// Expands to one lookup per documented name, filling the member of the same name.
#define MACROHOST_RESOLVE(name, type) resolve(handle_, #name, api_.name);
    MACROLIB_DOCUMENTED_NAMES(MACROHOST_RESOLVE)
#undef MACROHOST_RESOLVE
}

Plugin::~Plugin()
{
    // Pointers obtained from api() or symbol() must not be used after this, as the code may be
    // unmapped.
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
