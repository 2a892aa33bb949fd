#include "other_macrohost.h"

#include "check_report.h"
#include "format.h"
#include "macrohost_targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace macrohost {

namespace {

bool isExecutableFile(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Whether the file is a script (an installed SDK's bin/macrohost, which runs
// the ARM program under qemu-arm itself) rather than the ARM program.
bool isScript(const std::string &path)
{
    char head[2] = {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, head, 2);
    close(fd);
    return n == 2 && head[0] == '#' && head[1] == '!';
}

// qemu-arm and its options for an ARM target's program; empty for others.
std::vector<std::string> emulatorFor(const std::string &target)
{
#define MACROHOST_EMULATOR(name, triple, cpu)                                                                   \
    if (target == name)                                                                                        \
        return {"qemu-arm", "-cpu", cpu, "-L", std::string("/usr/") + triple};
    MACROHOST_ARM_TARGETS(MACROHOST_EMULATOR)
#undef MACROHOST_EMULATOR
    return {};
}

} // namespace

std::vector<std::string> macrohostArgvFor(const std::string &target)
{
    std::vector<std::string> candidates;
    // The PC's SDK and build are named "native", not by the target.
    std::string folder = target == "x86-64" ? "native" : target;
    // MACROHOST_SDK_ROOT names the one folder of installed SDKs to look in
    // (the tree's own tests name one that holds none, or one of their own).
    const char *root = std::getenv("MACROHOST_SDK_ROOT");
    if (root != nullptr && *root != '\0') {
        candidates.push_back(std::string(root) + "/" + folder + "/bin/macrohost");
    } else {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            std::string exe(self, static_cast<std::size_t>(n));
            std::string dir = exe.substr(0, exe.rfind('/'));
            // <sdks>/<target>/bin/macrohost from <sdks>/<ours>/bin or
            // <sdks>/<ours>/libexec/macrolib, and <build>/<preset>/bin/macrohost.
            for (const char *up : {"/../..", "/../../.."})
                candidates.push_back(dir + up + "/" + folder + "/bin/macrohost");
        }
        candidates.push_back("/usr/lib/macrolib/" + folder + "/bin/macrohost");
    }
    for (const std::string &c : candidates) {
        if (!isExecutableFile(c)) {
            // The one place named for it holds something else: say so.
            struct stat st;
            if (root != nullptr && *root != '\0' && lstat(c.c_str(), &st) == 0)
                throw std::runtime_error("MACROHOST_SDK_ROOT names " + c + " for the " + target +
                                         " macrohost, which is " +
                                         (S_ISDIR(st.st_mode) ? "a folder" : "not an executable file"));
            continue;
        }
        char real[4096];
        std::string path = realpath(c.c_str(), real) ? std::string(real) : c;
        std::vector<std::string> argv = emulatorFor(target);
        if (isScript(path) || argv.empty())
            return {path};
        // A build's macrohost, with the sandbox's observer of that build.
        std::string bin = path.substr(0, path.rfind('/'));
        argv.push_back("-plugin");
        argv.push_back(bin.substr(0, bin.rfind('/')) + "/libexec/macrohost-observer.so");
        argv.push_back(path);
        return argv;
    }
    return {};
}

std::string macrohostCommandFor(const std::string &target)
{
    std::vector<std::string> argv;
    try {
        argv = macrohostArgvFor(target);
    } catch (const std::runtime_error &) {
        // A hint names what there should be; the check says what is wrong.
    }
    std::string line;
    if (argv.empty()) {
        for (const std::string &w : emulatorFor(target))
            line += w + " ";
        if (!line.empty())
            line += "-plugin <its macrohost-observer.so> ";
        return line + "<the " + target + " macrohost>";
    }
    return commandLine(argv);
}

std::string commandLine(const std::vector<std::string> &argv)
{
    std::string line;
    for (const std::string &w : argv)
        line += (line.empty() ? "" : " ") + shellQuoted(w);
    return line;
}

} // namespace macrohost
