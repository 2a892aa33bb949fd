/*
 * Gives the test suites their shared resources: loaded plug-ins, a bare ELF header and a temporary
 * folder. Plug-ins and folder live in function-local statics, so later callers get references to
 * the same objects. If either cannot be set up, the process prints the cause and aborts, as a
 * reference leaves no way to return an error.
 */
#include "plugin_fixture.h"

#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

namespace testing_support {

const macrohost::Plugin &plugin(const std::string &name)
{
    static std::map<std::string, std::unique_ptr<macrohost::Plugin>> loaded;
    auto it = loaded.find(name);
    if (it != loaded.end())
        return *it->second;

    std::string path = std::string(MACRO_PLUGIN_DIR) + "/" + name + ".so";
    std::string error;
    std::unique_ptr<macrohost::Plugin> p = macrohost::Plugin::open(path, error);
    if (!p) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), error.c_str());
        std::abort();
    }
    // The map owns the plug-in through a pointer, so references handed out earlier stay valid as
    // more are added.
    return *(loaded[name] = std::move(p));
}

std::string elfHeaderOnly(std::uint16_t machine)
{
    Elf32_Ehdr eh = {};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = machine;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof eh;
    return std::string(reinterpret_cast<const char *>(&eh), sizeof eh);
}

const std::string &privateTempDir()
{
    struct Folder {
        std::string path;
        Folder()
        {
            const char *base = std::getenv("TMPDIR");
            std::string pattern = std::string(base && *base ? base : "/tmp") + "/plugin_tests.XXXXXX";
            // mkdtemp replaces the X's in place, so pattern then holds the real path.
            if (mkdtemp(pattern.data()) == nullptr) {
                std::perror("mkdtemp");
                std::abort();
            }
            path = pattern;
        }
        ~Folder()
        {
            std::error_code ignored;
            // The error_code form does not throw for a failed removal, which would end the process
            // from a destructor.
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

} // namespace testing_support
