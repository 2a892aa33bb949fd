#include "other_macrohost.h"

#include "macrohost_targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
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

std::string emulatorFor(const std::string &target)
{
#define MACROHOST_EMULATOR(name, triple, cpu)                                                                   \
    if (target == name)                                                                                        \
        return std::string("qemu-arm -cpu ") + cpu + " -L /usr/" + triple + " ";
    MACROHOST_ARM_TARGETS(MACROHOST_EMULATOR)
#undef MACROHOST_EMULATOR
    return "";
}

} // namespace

std::string macrohostCommandFor(const std::string &target)
{
    // An installed SDK of that target beside this program's own SDK, or
    // where the packages put it, or a build of this tree beside this one.
    std::vector<std::string> candidates;
    // The PC's SDK and build are named "native", not by the target.
    std::string folder = target == "x86-64" ? "native" : target;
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
    // MACROHOST_SDK_ROOT names another folder of installed SDKs than the
    // packages' (the tree's own tests name one that holds none).
    const char *root = std::getenv("MACROHOST_SDK_ROOT");
    candidates.push_back(std::string(root != nullptr && *root != '\0' ? root : "/usr/lib/macrolib") + "/" + folder +
                         "/bin/macrohost");
    for (const std::string &c : candidates) {
        if (!isExecutableFile(c))
            continue;
        char real[4096];
        std::string path = realpath(c.c_str(), real) ? std::string(real) : c;
        if (isScript(path) || emulatorFor(target).empty())
            return path;
        // A build's macrohost, with the sandbox's observer of that build.
        std::string bin = path.substr(0, path.rfind('/'));
        return emulatorFor(target) + "-plugin " + bin.substr(0, bin.rfind('/')) + "/libexec/macrohost-observer.so " +
               path;
    }
    if (emulatorFor(target).empty())
        return "<the " + target + " macrohost>";
    return emulatorFor(target) + "-plugin <its macrohost-observer.so> <the " + target + " macrohost>";
}

} // namespace macrohost
