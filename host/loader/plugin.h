// Loads a macro plug-in as the host runtime does: dlopen, then the
// documented names by dlsym.  Nothing links a plug-in in.
#ifndef MACROHOST_PLUGIN_H
#define MACROHOST_PLUGIN_H

#include "macrolib.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace macrohost {

// Every name a plug-in exports, in the order the tools report them.
extern const std::array<const char *, MACROLIB_DOCUMENTED_NAME_COUNT> kDocumentedNames;

// The documented entry points; a pointer is null when the plug-in lacks it.
struct PluginApi {
#define MACROHOST_API_MEMBER(name, type) type name = nullptr;
    MACROLIB_DOCUMENTED_NAMES(MACROHOST_API_MEMBER)
#undef MACROHOST_API_MEMBER
};

// Where dlopen takes the plug-in's bytes from.
enum class LoadFrom {
    // A sealed in-memory copy of the bytes that were checked: what is
    // loaded is what was judged, whatever happens to the file meanwhile.
    SealedCopy,
    // The file itself, by its path: what a debugger finds by name.
    Path,
};

struct ElfFile;
struct ElfSymbol;

// Why this program may not load the file at path, and whose fault that
// is: a file that is no plug-in for this machine (another machine's, an
// executable, a damaged one) is the caller's; a plug-in whose load would
// run code of its own, or of a library other than libc and libm, is the
// plug-in's.  An empty `why` when it may.
struct LoadGate {
    std::string why;
    bool pluginsFault = false;
};
LoadGate loadGate(const ElfFile &file, const std::string &path);

// Whether the loader hands the symbol to whoever looks its name up:
// defined, global, weak or unique, of default or protected visibility.
bool exported(const ElfSymbol &s);
// Whether the file exports `name` so, as a function.
bool exportsFunction(const ElfFile &file, const std::string &name);

// A plug-in made ready to load and not yet loaded: judged by loadGate,
// and its bytes in a sealed in-memory copy (or, for a debugger, its path).
// Nothing of the file has run.  Closes the copy when it goes.
class StagedPlugin {
public:
    StagedPlugin(StagedPlugin &&other) noexcept;
    StagedPlugin &operator=(StagedPlugin &&) = delete;
    StagedPlugin(const StagedPlugin &) = delete;
    ~StagedPlugin();

    // The sealed copy's descriptor, or -1 when the file loads by its path.
    int descriptor() const { return descriptor_; }
    // What dlopen is given: "/proc/self/fd/N" for the copy.
    const std::string &where() const { return where_; }

private:
    friend class Plugin;
    StagedPlugin(std::string path, std::string soname, std::string where, int descriptor);

    std::string path_;
    std::string soname_;
    std::string where_;
    int descriptor_;
};

class Plugin {
public:
    // Reads the file once and checks it (ELF, shared object, this machine,
    // no code of its own or of a library other than libc and libm run at
    // load), then dlopens it RTLD_NOW | RTLD_LOCAL.
    // On failure returns null and a one-line reason in error.
    static std::unique_ptr<Plugin> open(const std::string &path, std::string &error,
                                        LoadFrom from = LoadFrom::SealedCopy);
    // The same for a file already read: a sealed copy of exactly those
    // bytes is what loads, so that what was judged is what runs.
    static std::unique_ptr<Plugin> load(const ElfFile &file, const std::string &path, std::string &error,
                                        LoadFrom from = LoadFrom::SealedCopy);
    // The same in two steps, for a caller that watches the load itself:
    // stage runs nothing of the file (the gate, the copy); load(staged)
    // dlopens it and looks the documented names up, which runs the
    // loader and whatever of the file's own code the loader runs.
    static std::optional<StagedPlugin> stage(const ElfFile &file, const std::string &path, std::string &error,
                                             LoadFrom from = LoadFrom::SealedCopy);
    static std::unique_ptr<Plugin> load(StagedPlugin staged, std::string &error);

    ~Plugin();
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    const PluginApi &api() const { return api_; }
    const std::string &soname() const { return soname_; }

    // The exported symbol of that name, or null.
    void *symbol(const char *name) const;
    // The documented names that the plug-in does not export.
    std::vector<std::string> missing() const;

    // Calls macro_main once, with the head by value and the three words.
    // The plug-in must export macro_main.
    int32_t runMacro(const MacroHead &head, uintptr_t word1, uintptr_t word2,
                     uintptr_t word3) const;

private:
    Plugin(void *handle, std::string path, std::string soname);

    void *handle_;
    std::string path_;
    std::string soname_;
    PluginApi api_;
};

} // namespace macrohost

#endif
