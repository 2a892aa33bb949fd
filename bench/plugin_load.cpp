// Size and load time of plug-ins, against the first one named.
//
//   plugin_load [--loads=N] BASELINE.so PLUGIN.so...
//
// For each file: its size in bytes, and the time from dlopen to the first
// return of macro_main over N fresh loads (default 200), as the median and
// the least.  macro_main gets word 2 of its head and word3 pointing into a
// zeroed block of 512 bytes, which is enough for every macro of this tree.
// Each load is undone with dlclose before the next, and the program checks
// that the library really left, so that every load is a first one.
#include "macrolib.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *targetName()
{
#if defined(__arm__) && defined(__ARM_PCS_VFP)
    return "armhf";
#elif defined(__arm__)
    return "armel";
#elif defined(__x86_64__)
    return "x86-64";
#else
    return "this machine";
#endif
}

double nowMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct Result {
    std::string name;
    long long size = 0;
    double median = 0;
    double least = 0;
};

// One fresh load; false with a message in error when it cannot be done.
bool timeOneLoad(const std::string &name, const std::string &path, double &micros,
                 std::string &error)
{
    alignas(8) static unsigned char block[512];
    memset(block, 0, sizeof block);
    MacroHead head{};
    head.word[2] = reinterpret_cast<uintptr_t>(block);

    double start = nowMicros();
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        error = "cannot load " + name + ": " + (why ? why : "unknown dlopen error");
        return false;
    }
    void *symbol = dlsym(handle, MACRO_MAIN_NAME);
    if (symbol == nullptr) {
        dlclose(handle);
        error = name + " does not export " MACRO_MAIN_NAME;
        return false;
    }
    MacroMainFn macroMain;
    memcpy(&macroMain, &symbol, sizeof macroMain);
    macroMain(head, 0, 0, reinterpret_cast<uintptr_t>(block + 256));
    micros = nowMicros() - start;

    dlclose(handle);
    void *still = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (still != nullptr) {
        dlclose(still);
        error = name + " stays loaded after dlclose, so later loads would not be fresh";
        return false;
    }
    return true;
}

bool measure(const std::string &arg, int loads, Result &result, std::string &error)
{
    // dlopen searches the library path for a name without a slash.
    std::string path = arg.find('/') == std::string::npos ? "./" + arg : arg;
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot read " + arg + ": " + strerror(errno);
        return false;
    }
    std::vector<double> times;
    for (int i = 0; i < loads; i++) {
        double micros = 0;
        if (!timeOneLoad(arg, path, micros, error))
            return false;
        times.push_back(micros);
    }
    std::sort(times.begin(), times.end());
    result.name = arg.substr(arg.find_last_of('/') + 1);
    result.size = static_cast<long long>(st.st_size);
    result.median = times[times.size() / 2];
    result.least = times.front();
    return true;
}

bool parseLoads(const char *text, int &loads)
{
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 1000000)
        return false;
    loads = static_cast<int>(value);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int loads = 200;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (strncmp(arg, "--loads=", 8) == 0) {
            if (!parseLoads(arg + 8, loads)) {
                std::fprintf(stderr, "plugin_load: --loads takes a count from 1 to 1000000, not '%s'\n",
                             arg + 8);
                return 2;
            }
        } else if (strcmp(arg, "--help") == 0) {
            std::printf("usage: plugin_load [--loads=N] BASELINE.so PLUGIN.so...\n");
            return 0;
        } else if (arg[0] == '-') {
            std::fprintf(stderr, "plugin_load: unknown option '%s'\n", arg);
            return 2;
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: plugin_load [--loads=N] BASELINE.so PLUGIN.so...\n");
        return 2;
    }

    std::vector<Result> results;
    for (const std::string &file : files) {
        Result result;
        std::string error;
        if (!measure(file, loads, result, error)) {
            std::fprintf(stderr, "plugin_load: %s\n", error.c_str());
            return 1;
        }
        results.push_back(result);
    }

    // A ratio to nothing is shown as 0, not as a division by zero.
    auto ratio = [](double value, double base) { return base > 0 ? value / base : 0.0; };
    const Result &base = results.front();
    std::printf("target %s, %d loads each, ratios against %s\n", targetName(), loads,
                base.name.c_str());
    std::printf("%-16s %10s %6s %14s %12s %6s\n", "plug-in", "bytes", "ratio", "load median us",
                "least us", "ratio");
    for (const Result &r : results) {
        std::printf("%-16s %10lld %6.2f %14.1f %12.1f %6.2f\n", r.name.c_str(), r.size,
                    ratio(static_cast<double>(r.size), static_cast<double>(base.size)), r.median,
                    r.least, ratio(r.median, base.median));
    }
    return 0;
}
