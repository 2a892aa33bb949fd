#include "static_rules.h"

#include "allowed_imports.h"
#include "load_time_code.h"
#include "plugin.h"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

namespace macrohost {

namespace {

// What every judge of the file gets.
struct FileInput {
    const ElfFile &elf;
    const std::string &path; // as the user named it
    bool strict;             // warnings fail
    MacrohostCommandFor commandFor;
};

// A judge's results name no rule: checkStatic puts in the id of the rule
// it judged.
RuleResult ok(const std::string &summary)
{
    return {RuleResult::Ok, "", summary, {}};
}

RuleResult fail(const std::string &summary, std::vector<std::string> details = {})
{
    return {RuleResult::Fail, "", summary, std::move(details)};
}

std::string join(const std::vector<std::string> &v, const char *sep = ", ")
{
    std::string out;
    for (const std::string &s : v)
        out += (out.empty() ? "" : sep) + s;
    return out;
}

std::string baseName(const std::string &path)
{
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isArm(const ElfFile &e)
{
    return e.machine == EM_ARM && !e.is64;
}

// The page size of every target's devices, which a segment's alignment
// must reach.
constexpr std::uint64_t kPageSize = 4096;

// "GLIBC_2.4" as comparable numbers.
std::vector<int> versionNumbers(const std::string &v)
{
    std::vector<int> n;
    std::string::size_type at = v.find('_');
    std::istringstream in(at == std::string::npos ? "" : v.substr(at + 1));
    std::string part;
    while (std::getline(in, part, '.'))
        n.push_back(std::atoi(part.c_str()));
    return n;
}

RuleResult judgeFile(const FileInput &in)
{
    const ElfFile &e = in.elf;
    std::string what;
    if (isArm(e)) {
        if ((e.flags & EF_ARM_EABIMASK) != EF_ARM_EABI_VER5)
            return fail("a 32-bit ARM shared object, but not of the EABI version 5 that the devices run");
        what = (e.flags & EF_ARM_ABI_FLOAT_HARD) ? "32-bit ARM, armhf (hard-float EABI)" : "32-bit ARM, armel (soft-float EABI)";
    } else if (e.machine == EM_X86_64 && e.is64) {
        what = "x86-64 (the PC build)";
    } else {
        return fail("a shared object for " + machineName(e.machine, e.is64) +
                                ": a plug-in is for 32-bit ARM (or x86-64 on the PC)");
    }
    if (e.hasInterpreter)
        return fail("an executable (it names a program interpreter, PT_INTERP), not a shared object",
                    {"a plug-in is linked with -shared, without -pie"});
    return ok("ELF shared object, " + what);
}

RuleResult judgeTarget(const FileInput &in)
{
    const ElfFile &e = in.elf;
    std::string theirs = targetOf(e), ours = hostTarget();
    if (theirs == ours)
        return ok(theirs + ", as this macrohost");
    std::string run = "check it with the " + theirs + " macrohost: " + otherMacrohost(in.commandFor, theirs) + " check ...";
    // The PC's macrohost judges the file of any target; an ARM one only
    // plug-ins of its own ABI, which is what runs on its devices.
    if (ours == "x86-64")
        return {RuleResult::Ok, "", "an " + theirs + " plug-in: this macrohost checks its file; its support "
                                          "functions run only in the " + theirs + " macrohost", {run}};
    return fail("an " + theirs + " plug-in, but this macrohost is " + ours + ": its devices cannot load it", {run});
}

RuleResult judgeLoaderView(const FileInput &in)
{
    const ElfFile &e = in.elf;
    if (e.damage.empty())
        return ok("the program headers, PT_DYNAMIC and every table it names lie inside the file");
    std::vector<std::string> details = e.damage;
    if (details.size() > 8) {
        std::size_t more = details.size() - 8;
        details.resize(8);
        details.push_back("... and " + std::to_string(more) + " more");
    }
    return fail("the dynamic loader cannot read it as a plug-in", details);
}

RuleResult judgeSectionTable(const FileInput &in)
{
    const ElfFile &e = in.elf;
    if (e.sections.empty() && e.disagreements.empty())
        return {RuleResult::Note, "", "none: judged from its segments, as the loader reads it", {}};
    if (e.disagreements.empty())
        return ok("agrees with the segments");
    std::vector<std::string> details = e.disagreements;
    details.push_back("the loader reads the segments; a tool that reads the sections would see another file");
    return fail("tells another story than the segments the loader reads", details);
}

// What the build attributes say the code needs, against what the devices of
// its float ABI have.
RuleResult judgeInstructionSet(const FileInput &in)
{
    const ElfFile &e = in.elf;
    if (!e.hasArmAttributes)
        return {RuleResult::Warn, "", "no build attributes (.ARM.attributes): cannot tell which instructions it needs", {}};
    auto get = [&](unsigned tag) {
        auto it = e.armAttributes.find(tag);
        return it == e.armAttributes.end() ? std::uint64_t{0} : it->second;
    };
    std::uint64_t cpu = get(kTagCpuArch), fp = get(kTagFpArch), simd = get(kTagAdvancedSimdArch),
                  div = get(kTagDivUse);
    std::vector<std::string> problems;
    bool hard = (e.flags & EF_ARM_ABI_FLOAT_HARD) != 0;
    std::string needs = armCpuArchName(cpu) + ", " + (fp ? armFpArchName(fp) : "no FPU") + ", " +
                        (simd ? armSimdName(simd) : "no NEON") + (div == 2 ? ", hardware divide" : "");
    if (hard) {
        if (cpu > 10)
            problems.push_back("Tag_CPU_arch " + armCpuArchName(cpu) + ": armhf devices are ARMv7-A at most");
        if (fp == 3 || fp > 4)
            problems.push_back("Tag_FP_arch " + armFpArchName(fp) + ": armhf devices have VFPv3-D16 at most");
        if (div == 2)
            problems.push_back("Tag_DIV_use allows sdiv/udiv: armhf devices have no hardware divide");
    } else {
        if (cpu > 4)
            problems.push_back("Tag_CPU_arch " + armCpuArchName(cpu) + ": armel devices are ARMv5TE at most");
        if (fp != 0)
            problems.push_back("Tag_FP_arch " + armFpArchName(fp) + ": armel devices have no floating-point unit");
    }
    if (simd != 0)
        problems.push_back("Tag_Advanced_SIMD_arch " + armSimdName(simd) + ": the devices have no NEON");
    if (problems.empty())
        return ok("needs " + needs);
    problems.push_back(std::string("usual cause: compiler flags for a newer core; build with the ") +
                       (hard ? "armhf" : "armel") + " toolchain's defaults (-march, -mfpu, -mcpu unset)");
    return fail("needs " + needs, problems);
}

RuleResult judgeSoname(const FileInput &in)
{
    const ElfFile &e = in.elf;
    const std::string &path = in.path;
    std::string want = baseName(path);
    if (e.hasSoname && e.soname == want)
        return ok(e.soname);
    std::string fix = "fix: link with -Wl,-soname," + want + " (add_macro_plugin does)";
    if (!e.hasSoname)
        return fail("none; the host wants the file's name, " + want, {fix});
    return fail("'" + e.soname + "', but the file is " + want, {fix + ", or name the file " + e.soname});
}

RuleResult judgeNeededLibraries(const FileInput &in)
{
    const ElfFile &e = in.elf;
    std::vector<std::string> extra;
    for (const std::string &n : e.needed)
        if (n != "libc.so.6" && n != "libm.so.6")
            extra.push_back(n);
    if (extra.empty())
        return ok(e.needed.empty() ? "none" : join(e.needed));
    std::vector<std::string> details;
    for (const std::string &n : extra) {
        std::string why = "needs " + n + ": a plug-in may need only libc.so.6 and libm.so.6";
        if (n.rfind("libstdc++", 0) == 0 || n.rfind("libgcc_s", 0) == 0)
            why += "; usual cause: linked by g++ without -nodefaultlibs (add_macro_plugin links libc, libm and the static libgcc only)";
        details.push_back(why);
    }
    return fail(join(e.needed), details);
}

bool exported(const ElfSymbol &s)
{
    return s.defined && (s.binding == STB_GLOBAL || s.binding == STB_WEAK || s.binding == STB_GNU_UNIQUE) &&
           (s.visibility == STV_DEFAULT || s.visibility == STV_PROTECTED);
}

bool documented(const std::string &name)
{
    return std::find_if(kDocumentedNames.begin(), kDocumentedNames.end(),
                        [&](const char *n) { return name == n; }) != kDocumentedNames.end();
}

RuleResult judgeExports(const FileInput &in)
{
    const ElfFile &e = in.elf;
    std::set<std::string> found;
    std::vector<std::string> details;
    for (const ElfSymbol &s : e.dynamicSymbols) {
        if (!exported(s) || s.name.empty())
            continue;
        if (!documented(s.name) || s.nameCut) {
            details.push_back("exports " + s.name + (s.nameCut ? "..." : "") + ", which is no documented name");
            if (s.type == STT_OBJECT || s.type == STT_TLS || s.type == STT_COMMON)
                details.back() += ": a data export";
            continue;
        }
        if (s.type != STT_FUNC && s.type != STT_GNU_IFUNC)
            details.push_back("exports " + s.name + " as data (symbol type " + std::to_string(s.type) +
                              "), not as a function");
        found.insert(s.name);
    }
    std::vector<std::string> missing;
    for (const char *n : kDocumentedNames)
        if (!found.count(n))
            missing.push_back(n);
    if (!missing.empty())
        details.push_back("missing " + join(missing));
    if (found.empty())
        details.push_back("hint: none of the documented names is exported; usual cause: the support library "
                          "and the macro built with -fvisibility=hidden and no export list; link with "
                          "add_macro_plugin or pkg-config's macrolib flags, which export exactly these names");
    else if (!missing.empty() && found.size() == 1 && found.count("macro_main"))
        details.push_back("hint: only macro_main is there: the support library is missing from the link");
    if (details.empty())
        return ok("exactly the " + std::to_string(kDocumentedNames.size()) + " documented names, all functions");
    return fail(std::to_string(found.size()) + " of " + std::to_string(kDocumentedNames.size()) +
                               " documented names", details);
}

RuleResult judgeImports(const FileInput &in)
{
    const ElfFile &e = in.elf;
    std::vector<std::string> imports, details;
    for (const ElfSymbol &s : e.dynamicSymbols) {
        if (s.defined || s.name.empty())
            continue;
        std::string shown = s.name + (s.nameCut ? "..." : "") + (s.version.empty() ? "" : "@" + s.version);
        std::string why = forbiddenImport(s);
        if (!why.empty())
            details.push_back("imports " + shown + ", which " + why);
        else if (s.binding != STB_WEAK)
            imports.push_back(shown);
    }
    if (details.empty())
        return ok(imports.empty() ? "none" : join(imports));
    if (std::any_of(details.begin(), details.end(), [](const std::string &d) { return d.find("C++") != std::string::npos; }))
        details.push_back("usual cause: new, a throwing container, RTTI or a guarded static in C++; build with "
                          "-fno-exceptions -fno-rtti -fno-threadsafe-statics, link with -nodefaultlibs -z defs");
    return fail(std::to_string(details.size()) + " import(s) a plug-in may not use", details);
}

RuleResult judgeSymbolVersions(const FileInput &in)
{
    const ElfFile &e = in.elf;
    const std::vector<int> newest = {2, 4};
    std::vector<std::string> details;
    std::set<std::string> seen;
    for (const ElfSymbol &s : e.dynamicSymbols) {
        if (s.defined || s.version.rfind("GLIBC_", 0) != 0)
            continue;
        seen.insert(s.version);
        if (versionNumbers(s.version) > newest)
            details.push_back(s.name + "@" + s.version + " is newer than GLIBC_2.4: older devices lack it");
    }
    if (details.empty())
        return ok(seen.empty() ? "no glibc version needed" : "at most GLIBC_2.4 (" + join({seen.begin(), seen.end()}) + ")");
    return fail("needs glibc newer than GLIBC_2.4, the first of the ARM EABI port", details);
}

RuleResult judgeSymbolHash(const FileInput &in)
{
    const ElfFile &e = in.elf;
    std::string tables = std::string(e.hasHash ? "DT_HASH" : "") + (e.hasHash && e.hasGnuHash ? " and " : "") +
                         (e.hasGnuHash ? "DT_GNU_HASH" : "");
    if (e.hasHash)
        return ok(tables);
    return fail("only DT_GNU_HASH: glibc before 2.5 reads only DT_HASH, so the oldest ARM loaders find none of its names",
                {"link with -Wl,--hash-style=both (add_macro_plugin and pkg-config's macrolib flags do)"});
}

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

// What the toolchain's start-up code keeps there, by name.
bool startupData(const std::string &name)
{
    static const std::set<std::string> names = {"__dso_handle", "__TMC_END__", "__bss_start", "__bss_start__",
                                                "_edata", "_end", "__end__", "_bss_end__", "__bss_end__",
                                                "data_start", "__data_start", "_GLOBAL_OFFSET_TABLE_", "_DYNAMIC"};
    return names.count(name) || name.rfind("completed.", 0) == 0 || name.rfind("object.", 0) == 0;
}

// The linker's own sections: tables it fills, not the plug-in's data.
bool linkerSection(const std::string &name)
{
    static const std::set<std::string> names = {".got", ".got.plt", ".dynamic", ".init_array", ".fini_array",
                                                ".preinit_array", ".data.rel.ro", ".tm_clone_table", ".jcr"};
    return names.count(name) > 0;
}

constexpr std::uint64_t kTrimBuffer = 4096;

RuleResult judgeStaticState(const FileInput &in)
{
    const ElfFile &e = in.elf;
    std::vector<Range> ranges = stateRanges(e);
    std::uint64_t word = e.is64 ? 8 : 4;
    // trim1's buffer, and the start-up code's handle and flag with their
    // alignment.
    std::uint64_t allowed = kTrimBuffer + word + 1 + 31;
    std::vector<std::string> details;

    for (const ElfSegment &s : e.segments)
        if (s.type == PT_TLS && s.memsz > 0)
            details.push_back(std::to_string(s.memsz) + " bytes of thread-local data (PT_TLS)");

    std::uint64_t bytes = 0;
    std::vector<std::string> where;
    if (!e.sections.empty()) {
        std::vector<Range> data;
        for (const ElfSection &s : e.sections) {
            if (!(s.flags & SHF_ALLOC) || !(s.flags & SHF_WRITE) || s.size == 0 || linkerSection(s.name) ||
                !inRanges(ranges, s.addr))
                continue;
            bytes += s.size;
            where.push_back(s.name + " " + std::to_string(s.size));
            data.push_back({s.addr, s.addr + s.size});
        }
        ranges = data;
    } else {
        for (const Range &r : ranges)
            bytes += r.end - r.start;
        where.push_back("writable segments " + std::to_string(bytes));
    }

    if (!e.staticSymbols.empty()) {
        // The file names its data: everything but the buffer and the
        // start-up code's is state.
        bool buffer = false;
        for (const ElfSymbol &s : e.staticSymbols) {
            if ((s.type != STT_OBJECT && s.type != STT_TLS && s.type != STT_COMMON) || !s.defined ||
                s.size == 0 || !inRanges(ranges, s.value) || startupData(s.name))
                continue;
            if (s.size == kTrimBuffer && !buffer) {
                buffer = true;
                continue;
            }
            details.push_back(s.name + " (" + std::to_string(s.size) + (s.size == 1 ? " byte)" : " bytes)"));
        }
    } else if (bytes > allowed) {
        details.push_back(std::to_string(bytes - kTrimBuffer) + " bytes of writable data beyond trim1's 4096-byte "
                          "buffer (" + join(where) + "); the start-up code needs " + std::to_string(word + 1) +
                          ", with alignment at most " + std::to_string(allowed - kTrimBuffer));
    }
    if (details.empty())
        return ok(e.staticSymbols.empty() ? "no more writable data than trim1's buffer and the start-up code's (" +
                                                      join(where) + ")"
                                                : "only trim1's buffer and the start-up code's");
    details.push_back("a static or global variable of the macro, or a function-local static: keep what a call "
                      "needs in its locals, or in the memory the host hands over");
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
    return {strict ? RuleResult::Fail : RuleResult::Warn, "", join(missing),
            {"link with -z relro -z now, so that the tables the loader fills are read-only afterwards"}};
}

// The judge of each rule of the file, by its name in rules.def.
RuleResult judge(Rule rule, const FileInput &in)
{
    switch (rule) {
#define MACROHOST_JUDGE_File(name) case Rule::name: return judge##name(in);
#define MACROHOST_JUDGE_ArmFile(name) MACROHOST_JUDGE_File(name)
#define MACROHOST_JUDGE_Function(name) case Rule::name:
#define MACROHOST_JUDGE_Summary(name) case Rule::name:
#define MACROHOST_RULE(name, id, title, description, part) MACROHOST_JUDGE_##part(name)
#include "rules.def"
#undef MACROHOST_RULE
#undef MACROHOST_JUDGE_File
#undef MACROHOST_JUDGE_ArmFile
#undef MACROHOST_JUDGE_Function
#undef MACROHOST_JUDGE_Summary
        break;
    }
    return {};
}

} // namespace

std::string otherMacrohost(MacrohostCommandFor commandFor, const std::string &target)
{
    return commandFor ? commandFor(target) : "<the " + target + " macrohost>";
}

std::vector<RuleResult> checkStatic(const ElfFile &elf, const std::string &path, bool strict,
                                    MacrohostCommandFor commandFor)
{
    FileInput in{elf, path, strict, commandFor};
    std::vector<RuleResult> r;
    for (const RuleInfo &rule : allRules()) {
        if (rule.part != RulePart::File && !(rule.part == RulePart::ArmFile && isArm(elf)))
            continue;
        r.push_back(judge(rule.rule, in));
        r.back().rule = rule.id;
        // A file that is no plug-in file is read no further.
        if (rule.rule == Rule::File && r.back().status == RuleResult::Fail)
            break;
    }
    return r;
}

} // namespace macrohost
