// check against the real loader: every file of the tree's fixtures that
// check's static rules pass is loaded by glibc in a child, and nothing the
// rules forbid may happen there: no library mapped beyond libc and libm, no
// executable stack, no code of the plug-in's run, no crash.
#include "check_report.h"
#include "elf_file.h"
#include "plugin_fixture.h"
#include "sanitized.h"
#include "static_rules.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace {

std::vector<std::string> sharedObjects(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0)
                out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    return out;
}

// The mapped files of this process, and whether its stack is executable.
struct Mappings {
    std::set<std::string> files;
    bool executableStack = false;
};

Mappings mappings()
{
    Mappings m;
    std::ifstream in("/proc/self/maps");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        fields >> range >> perms >> offset >> dev >> inode >> path;
        if (path == "[stack]")
            m.executableStack = perms.find('x') != std::string::npos;
        else if (!path.empty() && path[0] == '/')
            m.files.insert(path);
    }
    return m;
}

// What the loader did with the file, in a child: "" when it did nothing the
// rules forbid, else what.
std::string loadInChild(const std::string &path, const std::string &marker)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "cannot make a pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        setenv("MACRO_MARKER", marker.c_str(), 1);
        Mappings before = mappings();
        void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        std::string said;
        if (h == nullptr) {
            said = std::string("dlopen failed: ") + dlerror();
        } else {
            Mappings after = mappings();
            char real[4096];
            std::string self = realpath(path.c_str(), real) ? real : path;
            for (const std::string &f : after.files)
                if (!before.files.count(f) && f != self)
                    said += "mapped " + f + "; ";
            if (after.executableStack && !before.executableStack)
                said += "made the stack executable; ";
        }
        ssize_t ignored = write(fds[1], said.data(), said.size());
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        said.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        said += "the loader crashed with signal " + std::to_string(WTERMSIG(status)) + "; ";
    else if (WEXITSTATUS(status) != 0)
        said += "the load ended the process with status " + std::to_string(WEXITSTATUS(status)) + "; ";
    if (access(marker.c_str(), F_OK) == 0)
        said += "code of the plug-in ran at load; ";
    std::remove(marker.c_str());
    return said;
}

TEST(LoaderAgreement, CheckNeverPassesWhatTheLoaderDoesOtherwise)
{
    std::vector<std::string> files = sharedObjects(MACRO_PLUGIN_DIR);
    for (const char *dir : {MACRO_TESTS_DIR, MACRO_VALIDATOR_DIR, MACRO_ELF_CORPUS_DIR})
        for (const std::string &f : sharedObjects(dir))
            files.push_back(f);
    std::string marker = testing_support::privateTempDir() + "/ran";
    int loaded = 0;
    for (const std::string &path : files) {
        std::string error;
        std::optional<macrohost::ElfFile> elf = macrohost::readElfFile(path, error);
        if (!elf || macrohost::targetOf(*elf) != macrohost::hostTarget())
            continue;
        bool passes = true;
        for (const macrohost::RuleResult &r : macrohost::checkStatic(*elf, path, false))
            passes = passes && r.status != macrohost::RuleResult::Fail;
        if (!passes)
            continue;
        ++loaded;
        std::string did = loadInChild(path, marker);
        EXPECT_EQ(did, "") << "check passes " << path << ", but the loader: " << did;
    }
    // A sanitizer build's plug-ins need its runtime, which check refuses.
    if (!macrohost::kSanitizedBuild) {
        EXPECT_GT(loaded, 2) << "the plug-ins themselves pass check";
    }
}

} // namespace
