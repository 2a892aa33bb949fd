#include "elf_info.h"

#include <elf.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace macrohost {
namespace {

// The subset of both ELF classes that the loader reads, widened to 64 bits.
struct Section {
    std::uint32_t type;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint32_t link;
};

bool readAt(std::ifstream &in, std::uint64_t offset, void *out, std::size_t n)
{
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char *>(out), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in.gcount()) == n;
}

template <typename Ehdr, typename Shdr, typename Dyn>
bool readSoname(std::ifstream &in, const Ehdr &eh, std::string &soname)
{
    if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Shdr) || eh.e_shnum > 4096)
        return true; // no section table: nothing more to learn
    std::vector<Section> sections;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Shdr sh;
        if (!readAt(in, eh.e_shoff + std::uint64_t{i} * sizeof(Shdr), &sh, sizeof sh))
            return false;
        sections.push_back({sh.sh_type, sh.sh_offset, sh.sh_size, sh.sh_link});
    }
    for (const Section &dyn : sections) {
        if (dyn.type != SHT_DYNAMIC || dyn.link >= sections.size())
            continue;
        const Section &strtab = sections[dyn.link];
        for (std::uint64_t off = 0; off + sizeof(Dyn) <= dyn.size; off += sizeof(Dyn)) {
            Dyn d;
            if (!readAt(in, dyn.offset + off, &d, sizeof d))
                return false;
            if (d.d_tag == DT_NULL)
                break;
            if (d.d_tag != DT_SONAME || d.d_un.d_val >= strtab.size)
                continue;
            std::uint64_t at = strtab.offset + d.d_un.d_val;
            std::uint64_t left = strtab.size - d.d_un.d_val;
            std::string name;
            char c;
            while (left-- > 0 && readAt(in, at++, &c, 1) && c != '\0')
                name += c;
            soname = name;
            return true;
        }
    }
    return true;
}

} // namespace

std::optional<ElfInfo> readElfInfo(const std::string &path, std::string &error)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = path + " is a directory, not a plug-in file";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    unsigned char ident[EI_NIDENT] = {};
    if (!readAt(in, 0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
        error = path + " is not a shared object (no ELF header)";
        return std::nullopt;
    }
    if (ident[EI_DATA] != ELFDATA2LSB ||
        (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64)) {
        error = path + " is not a little-endian ELF file";
        return std::nullopt;
    }

    ElfInfo info;
    info.is64 = ident[EI_CLASS] == ELFCLASS64;
    bool ok = false;
    if (info.is64) {
        Elf64_Ehdr eh;
        ok = readAt(in, 0, &eh, sizeof eh);
        if (ok) {
            info.machine = eh.e_machine;
            info.sharedObject = eh.e_type == ET_DYN;
            ok = readSoname<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(in, eh, info.soname);
        }
    } else {
        Elf32_Ehdr eh;
        ok = readAt(in, 0, &eh, sizeof eh);
        if (ok) {
            info.machine = eh.e_machine;
            info.flags = eh.e_flags;
            info.sharedObject = eh.e_type == ET_DYN;
            ok = readSoname<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(in, eh, info.soname);
        }
    }
    if (!ok) {
        error = path + " is not a shared object (truncated ELF file)";
        return std::nullopt;
    }
    if (!info.sharedObject) {
        error = path + " is not a shared object (ELF, but not ET_DYN)";
        return std::nullopt;
    }
    return info;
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
    if ((info.flags & EF_ARM_ABI_FLOAT_HARD) && !oursHard)
        return std::string("is an armhf (hard-float) plug-in, but this macrohost is ") + ourAbi;
    if ((info.flags & EF_ARM_ABI_FLOAT_SOFT) && oursHard)
        return std::string("is an armel (soft-float) plug-in, but this macrohost is ") + ourAbi;
#endif
    return "";
}

} // namespace macrohost
