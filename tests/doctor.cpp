// Makes a doctored copy of a plug-in for the tests (elf_doctor.h):
//   doctor gmon-start IN OUT FUNCTION
//   doctor escape IN OUT NAME      NAME's "_____" becomes ESC "[31m"
#include "elf_doctor.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>

int main(int argc, char **argv)
{
    bool gmon = argc == 5 && std::strcmp(argv[1], "gmon-start") == 0;
    bool escape = argc == 5 && std::strcmp(argv[1], "escape") == 0;
    std::string name = argc == 5 ? argv[4] : "";
    std::string::size_type blank = name.find("_____");
    if ((!gmon && !escape) || (escape && blank == std::string::npos)) {
        std::fprintf(stderr, "usage: doctor gmon-start IN OUT FUNCTION | escape IN OUT NAME_____\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && !in) {
        std::fprintf(stderr, "doctor: cannot read %s\n", argv[2]);
        return 1;
    }
    try {
        std::string out = gmon ? doctor::gmonStartCalls(bytes, name)
                               : doctor::renamed(bytes, name, std::string(name).replace(blank, 5, "\033[31m"));
        std::ofstream file(argv[3], std::ios::binary | std::ios::trunc);
        file << out;
        file.close();
        if (!file) {
            std::fprintf(stderr, "doctor: cannot write %s\n", argv[3]);
            return 1;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "doctor: %s: %s\n", argv[2], e.what());
        return 1;
    }
    return 0;
}
