/*
 * Copies the facts that decide whether a plug-in can load out of a parsed ELF file, and words the
 * reason when it cannot. A path goes through readElfFile and then elfInfoOf, and the resulting
 * record goes to foreignReason. That compares its machine with the one this program was compiled
 * for and, in 32-bit ARM builds, its float ABI too.
 */
#include "elf_info.h"

#include "elf_file.h"

#include <elf.h>

namespace macrohost {

ElfInfo elfInfoOf(const ElfFile &file)
{
    ElfInfo info;
    info.is64 = file.is64;
    info.machine = file.machine;
    info.flags = file.flags;
    info.sharedObject = file.fileType == ET_DYN;
    info.soname = file.soname;
    return info;
}

std::optional<ElfInfo> readElfInfo(const std::string &path, std::string &error)
{
    std::optional<ElfFile> file = readElfFile(path, error);
    if (!file)
        return std::nullopt;
    return elfInfoOf(*file);
}

std::string machineName(std::uint16_t machine, bool is64)
{
    switch (machine) {
    case EM_ARM:
        return "32-bit ARM";
    case EM_AARCH64:
        return "64-bit ARM";
    case EM_X86_64:
        return "x86-64";
    case EM_386:
        return "32-bit x86";
    default:
        return std::string(is64 ? "64-bit" : "32-bit") + " machine " + std::to_string(machine);
    }
}

std::uint16_t hostMachine()
{
#if defined(__x86_64__)
    return EM_X86_64;
#elif defined(__i386__)
    return EM_386;
#elif defined(__aarch64__)
    return EM_AARCH64;
#elif defined(__arm__)
    return EM_ARM;
#else
#error "unknown host machine"
#endif
}

std::string foreignReason(const ElfInfo &info)
{
    std::uint16_t ours = hostMachine();
    if (info.machine != ours) {
        std::string theirs = machineName(info.machine, info.is64);
        // Picks the article by the first letter of the name: "is an x86-64 plug-in", but "is a
        // 32-bit ARM plug-in" or "is a 64-bit machine 243 plug-in".
        std::string why = (theirs[0] == 'x' ? "is an " : "is a ") + theirs +
                          " plug-in, but this macrohost runs on " +
                          machineName(ours, sizeof(void *) == 8);
        if (info.machine == EM_ARM)
            why += ": run the ARM build of macrohost under qemu-arm, for example "
                   "qemu-arm -L /usr/arm-linux-gnueabihf build/armhf/bin/macrohost";
        return why;
    }
#if defined(__arm__)
#if defined(__ARM_PCS_VFP)
    const char *ourAbi = "armhf (hard-float)";
    bool oursHard = true;
#else
    const char *ourAbi = "armel (soft-float)";
    bool oursHard = false;
#endif
    // Reached only when both sides are 32-bit ARM. A file that sets neither float flag passes both
    // tests, since only a stated and opposite ABI is a reason to refuse.
    if ((info.flags & EF_ARM_ABI_FLOAT_HARD) && !oursHard)
        return std::string("is an armhf (hard-float) plug-in, but this macrohost is ") + ourAbi;
    if ((info.flags & EF_ARM_ABI_FLOAT_SOFT) && oursHard)
        return std::string("is an armel (soft-float) plug-in, but this macrohost is ") + ourAbi;
#endif
    return "";
}

} // namespace macrohost
