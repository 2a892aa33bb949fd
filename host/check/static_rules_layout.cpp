// The judges of how the file is laid out and what runs when: relocations,
// search paths, the stack, writable code, alignment, load-time code,
// static state, system calls of its own, RELRO.
#include "static_judges.h"

#include "format.h"
#include "load_time_code.h"
#include "plugin.h"

#include <algorithm>
#include <set>

namespace macrohost::static_judges {

namespace {

// The page size of every target's devices, which a segment's alignment
// must reach.
constexpr std::uint64_t kPageSize = 4096;

} // namespace

RuleResult judgeRelr(const FileInput &in)
{
    const ElfFile &e = in.elf;
    if (!e.hasRelr)
        return ok("none");
    return fail("DT_RELR relocations: loaders before glibc 2.36 do not apply them",
                {"link without -z pack-relative-relocs"});
}

RuleResult judgeTextRelocations(const FileInput &in)
{
    const ElfFile &e = in.elf;
    if (!e.textrel)
        return ok("none");
    return fail("the code is patched at load (TEXTREL)",
                {"usual cause: an object compiled without -fPIC, or assembly that stores absolute addresses in .text"});
}

RuleResult judgeRpath(const FileInput &in)
{
    const ElfFile &e = in.elf;
    if (e.rpath.empty())
        return ok("none");
    return fail(join(e.rpath), {"a plug-in must not tell the host's loader where to look: link without -rpath"});
}

RuleResult judgeStack(const FileInput &in)
{
    const ElfFile &e = in.elf;
    for (const ElfSegment &s : e.segments)
        if (s.type == PT_GNU_STACK)
            return (s.flags & PF_X) ? fail("executable (PT_GNU_STACK has PF_X)", {"link with -z noexecstack"})
                                    : ok("not executable");
    return fail("no PT_GNU_STACK header: the loader makes the stack executable", {"link with -z noexecstack"});
}

RuleResult judgeWritableCode(const FileInput &in)
{
    const ElfFile &e = in.elf;
    std::vector<std::string> details;
    for (const ElfSegment &s : e.segments)
        if (s.type == PT_LOAD && (s.flags & PF_W) && (s.flags & PF_X))
            details.push_back("the PT_LOAD at " + hex(s.vaddr) + " is writable and executable");
    if (details.empty())
        return ok("no segment both writable and executable");
    details.push_back("usual cause: a linker script or -z execstack-like flags; link with the toolchain's defaults");
    return fail("code that can be written at run time", details);
}

RuleResult judgeSegmentAlignment(const FileInput &in)
{
    const ElfFile &e = in.elf;
    std::vector<std::string> details;
    for (const ElfSegment &s : e.segments) {
        if (s.type != PT_LOAD)
            continue;
        if (s.align < kPageSize)
            details.push_back("the PT_LOAD at " + hex(s.vaddr) + " is aligned to " + std::to_string(s.align) +
                              " bytes, less than a page (" + std::to_string(kPageSize) + ")");
        else if ((s.align & (s.align - 1)) != 0 || s.offset % s.align != s.vaddr % s.align)
            details.push_back("the PT_LOAD at " + hex(s.vaddr) + " has an offset and an address that its alignment "
                              "cannot map together");
    }
    if (details.empty())
        return ok("every PT_LOAD aligned to a page or more");
    return fail("the loader cannot map every segment", details);
}

RuleResult judgeLoadTimeCode(const FileInput &in)
{
    const ElfFile &e = in.elf;
    std::vector<std::string> details = codeRunAtLoad(e);
    if (details.empty())
        return ok("none of its own (only the start-up code's)");
    details.push_back("usual cause: a static object with a constructor or destructor, __attribute__((constructor)), "
                      "-Wl,-init or an ifunc; move the work into the functions");
    return fail("runs code of its own at load, unload or lookup", details);
}

// ---- Static state ---------------------------------------------------------------

struct Range {
    std::uint64_t start, end;
};

// Writable memory that stays writable after relocation: the writable
// PT_LOADs less the RELRO part.
std::vector<Range> stateRanges(const ElfFile &e)
{
    std::vector<Range> relro;
    for (const ElfSegment &s : e.segments)
        if (s.type == PT_GNU_RELRO)
            relro.push_back({s.vaddr, s.vaddr + s.memsz});
    std::vector<Range> out;
    for (const ElfSegment &s : e.segments) {
        if (s.type != PT_LOAD || !(s.flags & PF_W))
            continue;
        Range r{s.vaddr, s.vaddr + s.memsz};
        for (const Range &x : relro)
            if (x.start <= r.start && x.end > r.start)
                r.start = std::min(x.end, r.end);
        if (r.end > r.start)
            out.push_back(r);
    }
    return out;
}

bool inRanges(const std::vector<Range> &ranges, std::uint64_t addr)
{
    for (const Range &r : ranges)
        if (addr >= r.start && addr < r.end)
            return true;
    return false;
}

// What the toolchain's start-up code keeps there, by name: only to name
// what else a file with symbols holds.
bool startupData(const std::string &name)
{
    static const std::set<std::string> names = {"__dso_handle", "__TMC_END__", "__bss_start", "__bss_start__",
                                                "_edata", "_end", "__end__", "_bss_end__", "__bss_end__",
                                                "data_start", "__data_start", "_GLOBAL_OFFSET_TABLE_", "_DYNAMIC"};
    return names.count(name) || name.rfind("completed.", 0) == 0 || name.rfind("object.", 0) == 0;
}

constexpr std::uint64_t kTrimBuffer = 4096;

// The loader's own tables, by the addresses the dynamic section gives:
// PT_DYNAMIC, the constructor and destructor arrays, the GOT's reserved
// words and the slots the loader binds (GLOB_DAT, JUMP_SLOT), one of each
// kind per symbol, as a GOT has them: more slots bound to one symbol are
// memory the plug-in can write, whatever the loader put there first.
// Where no RELRO covers them they stay writable, but hold no state of the
// macro's.
std::vector<Range> loaderTables(const ElfFile &e)
{
    std::uint64_t word = e.is64 ? 8 : 4;
    std::vector<Range> out;
    for (const ElfSegment &s : e.segments)
        if (s.type == PT_DYNAMIC)
            out.push_back({s.vaddr, s.vaddr + s.memsz});
    out.push_back({e.initArray, e.initArray + e.initArraySize});
    out.push_back({e.finiArray, e.finiArray + e.finiArraySize});
    if (e.pltGot)
        out.push_back({*e.pltGot, *e.pltGot + 3 * word});
    std::uint32_t globDat = e.is64 ? R_X86_64_GLOB_DAT : R_ARM_GLOB_DAT;
    std::uint32_t jumpSlot = e.is64 ? R_X86_64_JUMP_SLOT : R_ARM_JUMP_SLOT;
    std::set<std::pair<std::uint32_t, std::uint32_t>> bound;
    for (const ElfRelocation &r : e.relocations)
        if ((r.type == globDat || r.type == jumpSlot) && r.symbol != 0 && bound.insert({r.symbol, r.type}).second)
            out.push_back({r.offset, r.offset + word});
    std::sort(out.begin(), out.end(), [](const Range &a, const Range &b) { return a.start < b.start; });
    return out;
}

// The bytes of ranges that no loader table covers: both sorted, one pass.
std::uint64_t bytesBeyond(const std::vector<Range> &ranges, const std::vector<Range> &tables)
{
    std::uint64_t bytes = 0;
    for (const Range &r : ranges) {
        std::uint64_t at = r.start;
        for (const Range &t : tables) {
            if (t.end <= at || t.start >= r.end)
                continue;
            if (t.start > at)
                bytes += t.start - at;
            at = std::max(at, std::min(t.end, r.end));
        }
        if (r.end > at)
            bytes += r.end - at;
    }
    return bytes;
}

// What compilers add to align a large object: GCC aligns a 4096-byte
// buffer to 32 bytes on x86-64 (to 64 with AVX-512 tuning).
constexpr std::uint64_t kAlignmentPadding = 64;

// The writable memory a plug-in may have, from what the loader maps: trim1's
// buffer, the start-up code's handle and flag with their padding, and the
// buffer's alignment.  What a stripped file could keep in the slack, the
// calls show (the sandbox's watch of the plug-in's memory).
std::uint64_t allowedState(const ElfFile &e)
{
    return kTrimBuffer + 4 * (e.is64 ? 8 : 4) + kAlignmentPadding;
}

// The objects a symbol table names in the state ranges, but trim1's
// buffer and the start-up code's.
std::vector<std::string> namedState(const ElfFile &e, const std::vector<Range> &ranges)
{
    std::vector<std::string> details;
    bool buffer = false;
    for (const ElfSymbol &s : e.staticSymbols) {
        if ((s.type != STT_OBJECT && s.type != STT_TLS && s.type != STT_COMMON) || !s.defined || s.size == 0 ||
            !inRanges(ranges, s.value) || startupData(s.name))
            continue;
        if (s.size == kTrimBuffer && !buffer) {
            buffer = true;
            continue;
        }
        details.push_back(s.name + " (" + std::to_string(s.size) + (s.size == 1 ? " byte)" : " bytes)"));
        if (details.size() == 16) {
            details.push_back("... and maybe more");
            break;
        }
    }
    return details;
}

// Judged from the segments, whatever the sections and symbols say: the
// bytes the loader maps writable and leaves writable after relocation.  A
// symbol table, where there is one, only names what they hold.  What a
// stripped file can still hide is what fits in the start-up code's padding.
RuleResult judgeStaticState(const FileInput &in)
{
    const ElfFile &e = in.elf;
    std::vector<Range> ranges = stateRanges(e);
    std::vector<std::string> details;
    for (const ElfSegment &s : e.segments)
        if (s.type == PT_TLS && s.memsz > 0)
            details.push_back(std::to_string(s.memsz) + " bytes of thread-local data (PT_TLS)");
    std::sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) { return a.start < b.start; });
    std::uint64_t bytes = bytesBeyond(ranges, loaderTables(e));
    std::uint64_t allowed = allowedState(e);
    if (bytes > allowed)
        details.push_back(std::to_string(bytes) + " bytes stay writable after loading (the writable PT_LOADs' "
                          "p_memsz, less RELRO and the loader's tables), more than the " + std::to_string(allowed) +
                          " of trim1's 4096-byte buffer, the start-up code's and 64 bytes of alignment padding");
    std::vector<std::string> named = namedState(e, ranges);
    details.insert(details.end(), named.begin(), named.end());
    if (details.empty())
        return ok(std::to_string(bytes) + " writable bytes: only trim1's buffer and the start-up code's");
    details.push_back(kStateHint);
    return fail("the macro keeps state between calls", details);
}

RuleResult judgeOwnCalls(const FileInput &in)
{
    const ElfFile &e = in.elf;
    std::set<std::string> own, named;
    for (const ElfSymbol &s : e.dynamicSymbols)
        if (exported(s) && documented(s.name))
            own.insert(s.name);
    for (const ElfRelocation &r : e.relocations) {
        std::string n = e.symbolName(r.symbol);
        if (own.count(n))
            named.insert(n);
    }
    if (named.empty())
        return ok("bound at link time");
    std::vector<std::string> details;
    for (const std::string &n : named)
        details.push_back("reaches its own " + n + " through a dynamic relocation: the host or another plug-in could take the call");
    details.push_back("fix: link with -Bsymbolic (add_macro_plugin does)");
    return fail("not bound at link time", details);
}

RuleResult judgeRelroBindNow(const FileInput &in)
{
    const ElfFile &e = in.elf;
    const bool strict = in.strict;
    bool relro = std::any_of(e.segments.begin(), e.segments.end(), [](const ElfSegment &s) { return s.type == PT_GNU_RELRO; });
    std::vector<std::string> missing;
    if (!relro)
        missing.push_back("no RELRO segment (-z relro)");
    if (!e.bindNow)
        missing.push_back("not bound at load (-z now)");
    if (missing.empty())
        return ok("full RELRO, bound at load");
    return {strict ? RuleResult::Fail : RuleResult::Warn, {}, join(missing),
            {"link with -z relro -z now, so that the tables the loader fills are read-only afterwards"}};
}

} // namespace macrohost::static_judges
