// Which target a file is for, and the names that messages give its
// machine and its ARM attributes.
#include "elf_file.h"

#include "elf_reader.h"

#include <elf.h>

#include <cstdio>
#include <cstring>

namespace macrohost {

namespace elf_reading {

// Decodes one unsigned LEB128 number: seven bits a byte, lowest first, the top bit set on each
// byte but the last. `off` is left just after the last byte read, so callers go on from there. The
// bytes 0xAC 0x02 give 0x2C + (2 << 7) = 300. With `off` already at `end` it reads nothing and
// returns 0; a number cut off by `end` gives the bits read so far.
std::uint64_t readUleb(const std::vector<unsigned char> &b, std::uint64_t &off, std::uint64_t end)
{
    std::uint64_t v = 0;
    unsigned shift = 0;
    while (off < end) {
        unsigned char c = b[off++];
        // Shifting a 64-bit value by 64 or more is undefined, so the further bytes of an overlong
        // number are consumed but add nothing.
        if (shift < 64)
            v |= static_cast<std::uint64_t>(c & 0x7F) << shift;
        shift += 7;
        if ((c & 0x80) == 0)
            break;
    }
    return v;
}

// .ARM.attributes: 'A', then sections of (length, vendor, then sub-sections
// of (tag, length, attributes)); only the aeabi vendor's file attributes.
void readArmAttributes(const Bytes &in, const ElfSection &s, ElfFile &f)
{
    // This check bounds the raw reads below too: each inner limit is tested to lie within the one
    // around it, and the outermost is the section's end.
    if (!in.fits(s.offset, s.size) || s.size < 1 || in.b[s.offset] != 'A')
        return;
    f.hasArmAttributes = true;
    auto str = [&](std::uint64_t off, std::uint64_t limit) {
        std::string v;
        while (off < limit && v.size() < kMaxElfName && in.b[off] != 0)
            v += static_cast<char>(in.b[off++]);
        return v;
    };
    std::uint64_t off = s.offset + 1, end = s.offset + s.size;
    while (off + 4 <= end) {
        std::uint64_t len = in.get(off, 4);
        // The length counts its own four bytes, so less than 4 is malformed, and 0 would keep the
        // loop in one place for ever. Comparing with what is left avoids a sum that could pass the
        // end.
        if (len < 4 || len > end - off)
            return;
        std::uint64_t secEnd = off + len;
        std::string vendor = str(off + 4, secEnd);
        // Past the length, the name and its NUL: for "aeabi" that is off + 10.
        std::uint64_t p = off + 4 + vendor.size() + 1;
        if (vendor == "aeabi") {
            while (p + 5 <= secEnd) {
                unsigned tag = in.b[p];
                std::uint64_t sublen = in.get(p + 1, 4);
                // This length counts the tag byte and its own four bytes, hence at least 5, with
                // the attributes starting at p + 5.
                if (sublen < 5 || sublen > secEnd - p)
                    break;
                std::uint64_t subEnd = p + sublen;
                std::uint64_t q = p + 5;
                if (tag == 1) { // Tag_File
                    while (q < subEnd) {
                        unsigned attr = static_cast<unsigned>(readUleb(in.b, q, subEnd));
                        // Nothing but the tag's number says whether a string or a number follows,
                        // and a wrong choice puts every later attribute out of step. Tag 44 is
                        // even, so a number; tag 65 is odd and above 32, so a string.
                        bool isString = attr == 4 || attr == 5 || attr == 67 || (attr > 32 && attr % 2 == 1);
                        if (attr == 32) { // Tag_compatibility: a number, then a string
                            readUleb(in.b, q, subEnd);
                            isString = true;
                        }
                        if (isString) {
                            while (q < subEnd && in.b[q] != 0)
                                ++q;
                            // Steps over the NUL. After an unterminated string q is one past
                            // subEnd, which only ends the loop, since p goes on from subEnd.
                            ++q;
                        } else {
                            // A tag given twice keeps its last value.
                            f.armAttributes[attr] = readUleb(in.b, q, subEnd);
                        }
                    }
                }
                p = subEnd;
            }
        }
        off = secEnd;
    }
}

} // namespace elf_reading

// The value is the index into the list, so the order of the names matters: 10 gives "v7", and 23,
// one past the end, gives "architecture 23".
std::string armCpuArchName(std::uint64_t v)
{
    static const char *names[] = {"pre-v4", "v4", "v4T", "v5T", "v5TE", "v5TEJ", "v6", "v6KZ", "v6T2",
                                  "v6K", "v7", "v6-M", "v6S-M", "v7E-M", "v8-A", "v8-R", "v8-M.baseline",
                                  "v8-M.mainline", "v8.1-A", "v8.2-A", "v8.3-A", "v8.1-M.mainline", "v9-A"};
    return v < sizeof names / sizeof *names ? names[v] : "architecture " + std::to_string(v);
}

std::string armFpArchName(std::uint64_t v)
{
    static const char *names[] = {"none", "VFPv1", "VFPv2", "VFPv3", "VFPv3-D16", "VFPv4", "VFPv4-D16",
                                  "FP for ARMv8", "FPv5/FP-D16 for ARMv8"};
    return v < sizeof names / sizeof *names ? names[v] : "FPU " + std::to_string(v);
}

std::string armSimdName(std::uint64_t v)
{
    static const char *names[] = {"none", "NEONv1", "NEONv1 with fused MAC", "NEON for ARMv8",
                                  "NEON for ARMv8.1"};
    return v < sizeof names / sizeof *names ? names[v] : "SIMD " + std::to_string(v);
}

std::string machineName(std::uint16_t machine, bool is64)
{
    // The machine in the class of file it comes in: a 64-bit file for
    // 32-bit ARM is neither.
    const char *cls = is64 ? " in a 64-bit ELF file" : " in a 32-bit ELF file";
    switch (machine) {
    case EM_ARM: return is64 ? std::string("32-bit ARM") + cls : "32-bit ARM";
    case EM_AARCH64: return is64 ? "64-bit ARM" : std::string("64-bit ARM") + cls;
    case EM_X86_64: return is64 ? "x86-64" : std::string("x86-64") + cls;
    case EM_386: return is64 ? std::string("32-bit x86") + cls : "32-bit x86";
    default: return std::string(is64 ? "64-bit" : "32-bit") + " machine " + std::to_string(machine);
    }
}

std::string targetOf(const ElfFile &f)
{
    // Only the hard-float flag tells the two apart: a 32-bit ARM file without it counts as armel,
    // whatever its other flags.
    if (f.machine == EM_ARM && !f.is64)
        return (f.flags & EF_ARM_ABI_FLOAT_HARD) ? "armhf" : "armel";
    if (f.machine == EM_X86_64 && f.is64)
        return "x86-64";
    return "";
}

std::string targetOfHeader(const unsigned char *bytes, std::size_t n)
{
    // The length comes first, so that the magic and the identification bytes are read only when
    // they are there.
    if (n < EI_NIDENT || std::memcmp(bytes, ELFMAG, SELFMAG) != 0 || bytes[EI_DATA] != ELFDATA2LSB)
        return "";
    // Only the fields that targetOf reads are filled in, so both give the same answer for the same
    // header. The header is copied out because `bytes` need not be aligned for it.
    ElfFile f;
    auto take = [&](const auto &h) {
        f.machine = h.e_machine;
        f.flags = h.e_flags;
    };
    if (bytes[EI_CLASS] == ELFCLASS32 && n >= sizeof(Elf32_Ehdr)) {
        Elf32_Ehdr h;
        std::memcpy(&h, bytes, sizeof h);
        take(h);
    } else if (bytes[EI_CLASS] == ELFCLASS64 && n >= sizeof(Elf64_Ehdr)) {
        Elf64_Ehdr h;
        std::memcpy(&h, bytes, sizeof h);
        take(h);
        f.is64 = true;
    } else {
        return "";
    }
    return targetOf(f);
}

std::string hostTarget()
{
#if defined(__x86_64__)
    return "x86-64";
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
    // Has to be tested before plain __arm__, which a hard-float build defines as well.
    return "armhf";
#elif defined(__arm__)
    return "armel";
#else
    return "";
#endif
}

std::string foreignReason(const ElfFile &f)
{
    std::string theirs = targetOf(f), ours = hostTarget();
    // The text starts at the verb, to follow the file's name: an armel file on an armhf host gives
    // "is an armel plug-in, but this macrohost is armhf".
    if (theirs == ours)
        return "";
    // armhf, armel and x86-64 all take "an".
    std::string what = theirs.empty() ? "a " + machineName(f.machine, f.is64) : "an " + theirs;
    return "is " + what + " plug-in, but this macrohost is " + ours;
}

} // namespace macrohost
