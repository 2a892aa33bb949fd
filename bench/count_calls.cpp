// Makes N calls of one case, for an instruction counter outside (qemu-arm's
// TCG plug-in, or valgrind): the cost of one call is the count at N calls
// less the count at none, divided by N, so that loading and start-up cancel
// out (bench/count.sh).
//
//   count_calls --list                 the cases, a line each
//   count_calls DIR CASE N             N calls of CASE, with the plug-ins in DIR
//
// The cases are bench/cases.h's.  Give N with the same number of digits in
// both runs ("1000", "0000"): the arguments' length moves the count.
#include "cases.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    std::vector<bench::Case> all = bench::cases();
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const bench::Case &c : all)
            std::printf("%s\n", c.name.c_str());
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: count_calls --list | count_calls DIR CASE N\n");
        return 2;
    }
    const bench::Case *c = bench::findCase(all, argv[2]);
    if (c == nullptr) {
        std::fprintf(stderr, "count_calls: no case '%s' (count_calls --list)\n", argv[2]);
        return 2;
    }
    char *end = nullptr;
    long n = std::strtol(argv[3], &end, 10);
    if (*argv[3] == '\0' || *end != '\0' || n < 0) {
        std::fprintf(stderr, "count_calls: '%s' is not a number of calls\n", argv[3]);
        return 2;
    }

    static bench::Context ctx;
    std::unique_ptr<macrohost::Plugin> plugin;
    std::string error;
    if (!bench::prepare(*c, argv[1], ctx, plugin, error)) {
        std::fprintf(stderr, "count_calls: %s\n", error.c_str());
        return 2;
    }
    for (long i = 0; i < n; ++i)
        c->once(ctx);
    return 0;
}
