// The system-call instructions in a plug-in's code, found from the file.
//
// x86-64: the code is followed from its entry points (code_follow.h), into
// the heads and tails of its pages too; and every byte of the executable
// segments is searched for the encodings of syscall (0f 05), sysenter
// (0f 34) and int 0x80 (cd 80), wherever they start: a false alarm is
// possible where an immediate holds those bytes, a miss is not.  The bytes
// of other segments that share an executable page (lld lays the writable
// segment's file bytes there) are judged as control reaches them: they are
// data, mapped executable.
//
// ARM: the code is followed from its entry points and decoded in the state
// it runs in (code_follow.h), stripped or not; where the assembler's
// mapping symbols ($a, $t, $d) are still there, every byte they mark code
// is searched as well.  ARM code is read a word at a time (svc is
// any condition but 0xf with bits 24 to 27 set), Thumb code an instruction
// at a time from the start of its region (svc is 0xdfNN; a first halfword
// of 0xe800 or more starts a 32-bit instruction).
#include "static_judges.h"

#include "code_follow.h"
#include "format.h"

#include <algorithm>

namespace macrohost::static_judges {

namespace {

struct Found {
    std::uint64_t address = 0;
    const char *what = nullptr;
};

bool executable(const ElfSegment &s)
{
    return s.type == PT_LOAD && (s.flags & PF_X);
}

// Every byte of the executable segments, wherever an instruction starts.
Found scanX86(const ElfFile &e)
{
    for (const ElfSegment &s : e.segments) {
        if (!executable(s) || s.offset > e.bytes.size() || s.filesz > e.bytes.size() - s.offset)
            continue;
        std::uint64_t from = s.offset, to = s.offset + s.filesz;
        const unsigned char *b = e.bytes.data();
        for (std::uint64_t i = from; i + 1 < to; ++i) {
            const char *what = b[i] == 0x0F && b[i + 1] == 0x05   ? "syscall"
                               : b[i] == 0x0F && b[i + 1] == 0x34 ? "sysenter"
                               : b[i] == 0xCD && b[i + 1] == 0x80 ? "int 0x80"
                                                                   : nullptr;
            if (what != nullptr)
                return {s.vaddr - s.offset + i, what};
        }
    }
    return {};
}

struct Region {
    std::uint64_t start;
    char kind; // 'a', 't' or 'd'
};

// The mapping symbols, in address order.
std::vector<Region> mappingSymbols(const ElfFile &e)
{
    std::vector<Region> out;
    for (const ElfSymbol &s : e.staticSymbols) {
        const std::string &n = s.name;
        if (n.size() >= 2 && n[0] == '$' && (n[1] == 'a' || n[1] == 't' || n[1] == 'd') &&
            (n.size() == 2 || n[2] == '.'))
            out.push_back({s.value & ~std::uint64_t{1}, n[1]});
    }
    std::sort(out.begin(), out.end(), [](const Region &a, const Region &b) { return a.start < b.start; });
    return out;
}

std::uint32_t word32(const std::vector<unsigned char> &b, std::uint64_t at)
{
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The code of one region, [start, end) in the segment s.
Found scanArmRegion(const ElfFile &e, const ElfSegment &s, const Region &r, std::uint64_t end)
{
    std::uint64_t from = std::max(r.start, s.vaddr), to = std::min(end, s.vaddr + s.filesz);
    if (r.kind == 'a') {
        for (std::uint64_t a = (from + 3) & ~std::uint64_t{3}; a + 4 <= to; a += 4) {
            std::uint32_t w = word32(e.bytes, s.offset + (a - s.vaddr));
            if ((w >> 28) != 0xF && (w & 0x0F000000u) == 0x0F000000u)
                return {a, "svc"};
        }
    }
    if (r.kind == 't') {
        for (std::uint64_t a = (from + 1) & ~std::uint64_t{1}; a + 2 <= to;) {
            std::uint64_t at = s.offset + (a - s.vaddr);
            unsigned hw = e.bytes[at] | e.bytes[at + 1] << 8;
            if ((hw >> 11) >= 0x1D) {
                a += 4;
                continue;
            }
            if ((hw & 0xFF00) == 0xDF00)
                return {a, "svc"};
            a += 2;
        }
    }
    return {};
}

Found scanArm(const ElfFile &e, const std::vector<Region> &regions)
{
    for (const ElfSegment &s : e.segments) {
        if (!executable(s) || s.offset > e.bytes.size() || s.filesz > e.bytes.size() - s.offset)
            continue;
        for (std::size_t i = 0; i < regions.size(); ++i) {
            std::uint64_t end = i + 1 < regions.size() ? regions[i + 1].start : ~std::uint64_t{0};
            if (end <= s.vaddr || regions[i].start >= s.vaddr + s.filesz)
                continue;
            Found f = scanArmRegion(e, s, regions[i], end);
            if (f.what != nullptr)
                return f;
        }
    }
    return {};
}

} // namespace

RuleResult judgeSystemCalls(const FileInput &in)
{
    const ElfFile &e = in.elf;
    const bool arm = isArm(e);
    // The code as control reaches it, decoded in the state it runs in.
    CodeMap code = followCode(e, codeEntries(e));
    if (!code.error.empty())
        return fail("its code cannot be decoded: " + code.error);
    if (!code.systemCalls.empty()) {
        std::vector<std::string> details;
        for (const CodeMap::Instruction &c : code.systemCalls)
            details.push_back("at " + hex(c.address) + ": " + c.text + (!arm ? "" : c.thumb ? " (Thumb)" : " (ARM)"));
        details.push_back("a plug-in makes no system call: every effect goes through the host's table");
        const CodeMap::Instruction &first = code.systemCalls.front();
        std::string name = first.text.substr(0, first.text.find(' '));
        return fail((name == "svc" ? "an " : "a ") + name + " instruction at " + hex(first.address), details);
    }
    // And every byte the toolchain marked code (ARM, where the mapping
    // symbols are still there), or that the code segments hold (x86-64).
    Found f;
    if (arm) {
        std::vector<Region> regions = mappingSymbols(e);
        if (!regions.empty())
            f = scanArm(e, regions);
    } else {
        f = scanX86(e);
    }
    if (f.what == nullptr)
        return ok("none in its code");
    return fail(std::string("a ") + f.what + " instruction at " + hex(f.address),
                {"a plug-in makes no system call: every effect goes through the host's table"});
}

} // namespace macrohost::static_judges
