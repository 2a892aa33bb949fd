/*
 * Judges a plug-in's ELF file against the rules for plug-ins and prints the verdicts as text or
 * JSON. checkStatic runs one function per rule over the parsed file; each returns one result with
 * a summary and, where there is more to tell, details. checkPlugin adds the conformance results,
 * but only when the file is of a supported kind and the load-time rule found no code of the
 * plug-in's own that loading would run. It then counts the results, and formatText and formatJson
 * print from that report without judging anything again.
 */
#include "validator.h"

#include "elf_info.h"
#include "plugin.h"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

namespace macrohost {

namespace {

RuleResult ok(const std::string &rule, const std::string &summary)
{
    return {RuleResult::Ok, rule, summary, {}};
}

RuleResult fail(const std::string &rule, const std::string &summary, std::vector<std::string> details = {})
{
    return {RuleResult::Fail, rule, summary, std::move(details)};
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

bool hardFloat(const ElfFile &e)
{
    return (e.flags & EF_ARM_ABI_FLOAT_HARD) != 0;
}

// "GLIBC_2.4" as comparable numbers.
std::vector<int> versionNumbers(const std::string &v)
{
    // "GLIBC_2.17" gives {2, 17} and "GLIBC_2.4" gives {2, 4}. Vectors compare number by number,
    // so 2.17 counts as the newer one, while as text it would sort before 2.4. Text without an
    // underscore gives an empty list, which sorts before any other.
    std::vector<int> n;
    std::string::size_type at = v.find('_');
    std::istringstream in(at == std::string::npos ? "" : v.substr(at + 1));
    std::string part;
    while (std::getline(in, part, '.'))
        n.push_back(std::atoi(part.c_str()));
    return n;
}

RuleResult fileRule(const ElfFile &e)
{
    // The EABI version is checked first, because the flag read next marks hard float only in
    // version 5 files. Both float ABIs pass here; instructionRule then holds each to its own
    // limits.
    if (isArm(e)) {
        if ((e.flags & EF_ARM_EABIMASK) != EF_ARM_EABI_VER5)
            return fail("file", "a 32-bit ARM shared object, but not of the EABI version 5 that the devices run");
        if (e.flags & EF_ARM_ABI_FLOAT_HARD)
            return ok("file", "ELF shared object, 32-bit ARM, armhf (hard-float EABI)");
        return ok("file", "ELF shared object, 32-bit ARM, armel (soft-float EABI)");
    }
    if (e.machine == EM_X86_64 && e.is64)
        return ok("file", "ELF shared object, x86-64 (the PC build)");
    return fail("file", "a shared object for " + machineName(e.machine, e.is64) +
                            ": a plug-in is for 32-bit ARM (or x86-64 on the PC)");
}

// What the build attributes say the code needs, against what the devices of
// its float ABI have.
RuleResult instructionRule(const ElfFile &e)
{
    const char *rule = "instruction set";
    // Without attributes nothing can be shown either way, so this is a warning and not a failure.
    if (!e.hasArmAttributes)
        return {RuleResult::Warn, rule, "no build attributes (.ARM.attributes): cannot tell which instructions it needs", {}};
    // A tag that is not in the file counts as 0, the default of the ARM build attributes; for the
    // FPU and NEON tags that reads below as having none.
    auto get = [&](unsigned tag) {
        auto it = e.armAttributes.find(tag);
        return it == e.armAttributes.end() ? std::uint64_t{0} : it->second;
    };
    std::uint64_t cpu = get(kTagCpuArch), fp = get(kTagFpArch), simd = get(kTagAdvancedSimdArch),
                  div = get(kTagDivUse);
    std::vector<std::string> problems;
    bool hard = hardFloat(e);
    std::string needs = armCpuArchName(cpu) + ", " + (fp ? armFpArchName(fp) : "no FPU") + ", " +
                        (simd ? armSimdName(simd) : "no NEON") + (div == 2 ? ", hardware divide" : "");
    if (hard) {
        if (cpu > 10)
            problems.push_back("Tag_CPU_arch " + armCpuArchName(cpu) + ": armhf devices are ARMv7-A at most");
        // The codes do not simply rise with what the unit can do: 3 is VFPv3 with 32 double
        // registers, 4 is VFPv3-D16 with 16. So 4 passes and 3 fails, although 3 is the smaller
        // number.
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
    // This stands outside the two branches because it holds for both float ABIs.
    if (simd != 0)
        problems.push_back("Tag_Advanced_SIMD_arch " + armSimdName(simd) + ": the devices have no NEON");
    if (problems.empty())
        return ok(rule, "needs " + needs);
    problems.push_back(std::string("usual cause: compiler flags for a newer core; build with the ") +
                       (hard ? "armhf" : "armel") + " toolchain's defaults (-march, -mfpu, -mcpu unset)");
    return fail(rule, "needs " + needs, problems);
}

RuleResult sonameRule(const ElfFile &e, const std::string &path)
{
    // The names must match exactly, without the directories: lib/libfoo.so must carry the soname
    // libfoo.so. When they differ, either side can be changed, so the advice offers both; with no
    // soname at all only the link can be put right.
    std::string want = baseName(path);
    if (e.soname == want)
        return ok("soname", e.soname);
    std::string fix = "fix: link with -Wl,-soname," + want + " (add_macro_plugin does)";
    if (e.soname.empty())
        return fail("soname", "none; the host wants the file's name, " + want, {fix});
    return fail("soname", "'" + e.soname + "', but the file is " + want, {fix + ", or name the file " + e.soname});
}

RuleResult neededRule(const ElfFile &e)
{
    std::vector<std::string> extra;
    for (const std::string &n : e.needed)
        if (n != "libc.so.6" && n != "libm.so.6")
            extra.push_back(n);
    if (extra.empty())
        return ok("needed libraries", e.needed.empty() ? "none" : join(e.needed));
    std::vector<std::string> details;
    for (const std::string &n : extra) {
        std::string why = "needs " + n + ": a plug-in may need only libc.so.6 and libm.so.6";
        // rfind with position 0 is a prefix test, so libstdc++.so.6 matches whatever its version
        // suffix.
        if (n.rfind("libstdc++", 0) == 0 || n.rfind("libgcc_s", 0) == 0)
            why += "; usual cause: linked by g++ without -nodefaultlibs (add_macro_plugin links libc, libm and the static libgcc only)";
        details.push_back(why);
    }
    return fail("needed libraries", join(e.needed), details);
}

// Picks the symbols that other objects can bind to. Local symbols and those with hidden or
// internal visibility are left out, so they may have any name without breaking the export rule.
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

RuleResult exportsRule(const ElfFile &e)
{
    // found takes documented names whatever their type, so a name exported as data gets one line
    // about its type and is not listed as missing as well.
    std::set<std::string> found;
    std::vector<std::string> details;
    for (const ElfSymbol &s : e.dynamicSymbols) {
        if (!exported(s) || s.name.empty())
            continue;
        if (!documented(s.name)) {
            details.push_back("exports " + s.name + ", which is no documented name");
        } else if (s.type != STT_FUNC) {
            details.push_back("exports " + s.name + " as data (symbol type " + std::to_string(s.type) +
                              "), not as a function");
        }
        // In the second branch the name is undocumented, so the lines above have just added an
        // entry for it, and details.back() is that entry. If that push became conditional, the
        // suffix would land on another symbol's line.
        if (documented(s.name))
            found.insert(s.name);
        else if (s.type == STT_OBJECT || s.type == STT_TLS || s.type == STT_COMMON)
            details.back() += ": a data export";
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
        return ok("exports", "exactly the " + std::to_string(kDocumentedNames.size()) + " documented names, all functions");
    return fail("exports", std::to_string(found.size()) + " of " + std::to_string(kDocumentedNames.size()) +
                               " documented names", details);
}

// Why a plug-in must not import this, or "".
std::string forbiddenImport(const ElfSymbol &s)
{
    // The order of the tests matters. __cxa_finalize has to be let through before the __cxa_
    // prefix test, which would refuse it, and __cxa_atexit is caught earlier to get its more exact
    // reason. Names are tried before versions, so the version tests at the end catch only what no
    // name gave away.
    static const std::set<std::string> allocation = {
        "malloc", "calloc", "realloc", "free", "reallocarray", "posix_memalign", "aligned_alloc",
        "memalign", "valloc", "pvalloc", "strdup", "strndup", "mmap", "mmap64", "brk", "sbrk"};
    static const std::set<std::string> leaving = {"exit", "_exit", "_Exit", "quick_exit", "abort",
                                                  "atexit", "at_quick_exit", "on_exit"};
    const std::string &n = s.name;
    if (allocation.count(n))
        return "allocates (a plug-in allocates nothing)";
    if (leaving.count(n))
        return "ends the process or registers code to run at its end";
    if (n == "__cxa_atexit" || n == "__aeabi_atexit")
        return "registers a destructor to run at unload: a static object with a destructor";
    if (n == "__cxa_finalize")
        return ""; // the toolchain's own start-up code, weak
    if (n.rfind("_Z", 0) == 0 || n.rfind("__cxa_", 0) == 0 || n.rfind("__gxx_", 0) == 0 ||
        n.rfind("__dynamic_cast", 0) == 0)
        return "is part of the C++ runtime";
    if (n.rfind("_Unwind_", 0) == 0 || n.rfind("__aeabi_unwind_cpp_pr", 0) == 0 || n == "__gcc_personality_v0")
        return "is part of the unwinder (exceptions)";
    const std::string &v = s.version;
    if (v.rfind("GCC_", 0) == 0)
        return "comes from libgcc_s (link the static libgcc)";
    if (v.rfind("GLIBCXX_", 0) == 0 || v.rfind("CXXABI_", 0) == 0)
        return "comes from libstdc++";
    return "";
}

RuleResult importsRule(const ElfFile &e)
{
    std::vector<std::string> imports, details;
    for (const ElfSymbol &s : e.dynamicSymbols) {
        // An import is a symbol that the file names but does not define. Permitted weak imports
        // are left out of the list, as the loader can leave them unresolved; a forbidden one is
        // reported whether weak or not.
        if (s.defined || s.name.empty())
            continue;
        std::string shown = s.name + (s.version.empty() ? "" : "@" + s.version);
        std::string why = forbiddenImport(s);
        if (!why.empty())
            details.push_back("imports " + shown + ", which " + why);
        else if (s.binding != STB_WEAK)
            imports.push_back(shown);
    }
    if (details.empty())
        return ok("imports", imports.empty() ? "none" : join(imports));
    // Of the reasons forbiddenImport gives, only "is part of the C++ runtime" has a capital C++ in
    // it; "comes from libstdc++" does not match. Rewording that reason would silence this advice.
    if (std::any_of(details.begin(), details.end(), [](const std::string &d) { return d.find("C++") != std::string::npos; }))
        details.push_back("usual cause: new, a throwing container, RTTI or a guarded static in C++; build with "
                          "-fno-exceptions -fno-rtti -fno-threadsafe-statics, link with -nodefaultlibs -z defs");
    return fail("imports", std::to_string(details.size()) + " import(s) a plug-in may not use", details);
}

RuleResult versionsRule(const ElfFile &e)
{
    const std::vector<int> newest = {2, 4};
    std::vector<std::string> details;
    std::set<std::string> seen;
    for (const ElfSymbol &s : e.dynamicSymbols) {
        // The underscore in the prefix keeps out GLIBCXX_ versions, which belong to libstdc++ and
        // are numbered on their own.
        if (s.defined || s.version.rfind("GLIBC_", 0) != 0)
            continue;
        seen.insert(s.version);
        if (versionNumbers(s.version) > newest)
            details.push_back(s.name + "@" + s.version + " is newer than GLIBC_2.4: older devices lack it");
    }
    if (details.empty())
        return ok("symbol versions", seen.empty() ? "no glibc version needed" : "at most GLIBC_2.4 (" + join({seen.begin(), seen.end()}) + ")");
    return fail("symbol versions", "needs glibc newer than GLIBC_2.4, the first of the ARM EABI port", details);
}

RuleResult textrelRule(const ElfFile &e)
{
    if (!e.textrel)
        return ok("text relocations", "none");
    return fail("text relocations", "the code is patched at load (TEXTREL)",
                {"usual cause: an object compiled without -fPIC, or assembly that stores absolute addresses in .text"});
}

RuleResult rpathRule(const ElfFile &e)
{
    if (e.rpath.empty())
        return ok("RPATH and RUNPATH", "none");
    return fail("RPATH and RUNPATH", join(e.rpath),
                {"a plug-in must not tell the host's loader where to look: link without -rpath"});
}

RuleResult stackRule(const ElfFile &e)
{
    // The first PT_GNU_STACK header decides. It describes no memory here; only its PF_X flag is
    // looked at. Falling out of the loop means there was no such header, which fails too.
    for (const ElfSegment &s : e.segments)
        if (s.type == PT_GNU_STACK)
            return (s.flags & PF_X) ? fail("stack", "executable (PT_GNU_STACK has PF_X)", {"link with -z noexecstack"})
                                    : ok("stack", "not executable");
    return fail("stack", "no PT_GNU_STACK header: the loader makes the stack executable",
                {"link with -z noexecstack"});
}

// The toolchain's own start-up code gives an empty library one entry in each
// of .init_array and .fini_array (frame_dummy, __do_global_dtors_aux).
RuleResult loadCodeRule(const ElfFile &e)
{
    // Each entry is one address, so the sizes are divided by the word size. On 32-bit ARM an
    // .init_array of 4 bytes is the start-up code's one entry and passes, while 8 bytes means 2
    // entries and fails. .preinit_array has no such allowance: any content fails.
    std::uint64_t word = e.is64 ? 8 : 4;
    std::vector<std::string> details;
    if (e.preinitArraySize > 0)
        details.push_back(".preinit_array holds " + std::to_string(e.preinitArraySize / word) + " entries");
    if (e.initArraySize > word)
        details.push_back(".init_array holds " + std::to_string(e.initArraySize / word) +
                          " entries, the start-up code 1: a constructor of the plug-in's own runs at load");
    if (e.finiArraySize > word)
        details.push_back(".fini_array holds " + std::to_string(e.finiArraySize / word) +
                          " entries, the start-up code 1: a destructor of the plug-in's own runs at unload");
    // A static object's destructor need not show in .fini_array, because it can be registered at
    // run time through these functions. importsRule reports the same import; it is repeated here
    // because only a failure of this rule makes checkPlugin skip the conformance run.
    for (const ElfSymbol &s : e.dynamicSymbols)
        if (!s.defined && (s.name == "__cxa_atexit" || s.name == "__aeabi_atexit"))
            details.push_back("imports " + s.name + ": a static object registers its destructor at load");
    if (details.empty())
        return ok("load-time code", "none of its own (only the start-up code's)");
    details.push_back("usual cause: a static object with a constructor or destructor, or "
                      "__attribute__((constructor)); move the work into the functions");
    return fail("load-time code", "runs code of its own at load or unload", details);
}

RuleResult ownCallsRule(const ElfFile &e)
{
    // A relocation that names one of the plug-in's own exports makes the loader look that name up,
    // and it may find another object's definition first. With -Bsymbolic the linker binds such
    // references inside the file, so no name is left to look up. The sets keep one line per name,
    // however many relocations use it.
    std::set<std::string> own, named;
    for (const ElfSymbol &s : e.dynamicSymbols)
        if (exported(s) && documented(s.name))
            own.insert(s.name);
    for (const std::string &n : e.relocationSymbols)
        if (own.count(n))
            named.insert(n);
    if (named.empty())
        return ok("own calls", "bound at link time");
    std::vector<std::string> details;
    for (const std::string &n : named)
        details.push_back("reaches its own " + n + " through a dynamic relocation: the host or another plug-in could take the call");
    details.push_back("fix: link with -Bsymbolic (add_macro_plugin does)");
    return fail("own calls", "not bound at link time", details);
}

RuleResult relroRule(const ElfFile &e, bool strict)
{
    // Both parts are needed for full protection: without bind-now the table entries for functions
    // are filled at their first call, so they have to stay writable. This is the only static rule
    // that strict changes: the same finding is a warning without it and a failure with it.
    bool relro = std::any_of(e.segments.begin(), e.segments.end(), [](const ElfSegment &s) { return s.type == PT_GNU_RELRO; });
    std::vector<std::string> missing;
    if (!relro)
        missing.push_back("no RELRO segment (-z relro)");
    if (!e.bindNow)
        missing.push_back("not bound at load (-z now)");
    if (missing.empty())
        return ok("RELRO and bind-now", "full RELRO, bound at load");
    return {strict ? RuleResult::Fail : RuleResult::Warn, "RELRO and bind-now", join(missing),
            {"link with -z relro -z now, so that the tables the loader fills are read-only afterwards"}};
}

} // namespace

std::vector<RuleResult> checkStatic(const ElfFile &elf, const std::string &path, bool strict)
{
    // fileRule must stay first, since checkPlugin reads the front result as the verdict on the
    // file. When it fails the list ends there, because the other rules would be judging a file for
    // a platform they were not written for.
    std::vector<RuleResult> r;
    r.push_back(fileRule(elf));
    if (r.back().status == RuleResult::Fail)
        return r;
    // An ARM file that passes the first rule gets 13 results, an x86-64 file 11: the limits on
    // instructions and on GLIBC_2.4 are those of the ARM devices.
    if (isArm(elf))
        r.push_back(instructionRule(elf));
    r.push_back(sonameRule(elf, path));
    r.push_back(neededRule(elf));
    r.push_back(exportsRule(elf));
    r.push_back(importsRule(elf));
    if (isArm(elf))
        r.push_back(versionsRule(elf));
    r.push_back(textrelRule(elf));
    r.push_back(rpathRule(elf));
    r.push_back(stackRule(elf));
    r.push_back(loadCodeRule(elf));
    r.push_back(ownCallsRule(elf));
    r.push_back(relroRule(elf, strict));
    return r;
}

CheckReport checkPlugin(const ElfFile &elf, const std::string &path, const CheckOptions &o)
{
    CheckReport report;
    report.path = path;
    report.results = checkStatic(elf, path, o.strict);
    bool fileOk = report.results.front().status != RuleResult::Fail;
    if (o.conformance && fileOk) {
        // The rule is found by its text, so "load-time code" must stay the same here and in
        // loadCodeRule. If they drifted apart, the conformance run would go ahead in spite of that
        // failure.
        bool loadsCode = std::any_of(report.results.begin(), report.results.end(), [](const RuleResult &r) {
            return r.rule == "load-time code" && r.status == RuleResult::Fail;
        });
        if (loadsCode) {
            report.results.push_back({RuleResult::Note, "conformance",
                                      "not run: loading the plug-in would run code of its own", {}});
        } else {
            for (RuleResult &r : checkConformance(elf, path, o))
                report.results.push_back(std::move(r));
        }
    }
    for (const RuleResult &r : report.results) {
        // Each comparison adds 1 or 0. Notes are counted nowhere, so a skipped conformance run
        // changes no total, and the three counts can add up to less than the number of results.
        report.passed += r.status == RuleResult::Ok;
        report.failed += r.status == RuleResult::Fail;
        report.warnings += r.status == RuleResult::Warn;
    }
    return report;
}

std::string formatText(const CheckReport &r)
{
    std::string out = r.path + ":\n";
    for (const RuleResult &x : r.results) {
        const char *tag = x.status == RuleResult::Ok ? "ok  " : x.status == RuleResult::Fail ? "FAIL" : x.status == RuleResult::Warn ? "warn" : "note";
        out += std::string(tag) + " " + x.rule + ": " + x.summary + "\n";
        for (const std::string &d : x.details)
            out += "       " + d + "\n";
    }
    out += std::to_string(r.passed) + " passed, " + std::to_string(r.failed) + " failed";
    if (r.warnings > 0)
        out += ", " + std::to_string(r.warnings) + (r.warnings == 1 ? " warning" : " warnings");
    return out + "\n";
}

namespace {

std::string jsonString(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

} // namespace

std::string formatJson(const std::vector<CheckReport> &reports)
{
    std::string out = "[";
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const CheckReport &r = reports[i];
        // The separator goes before each item but the first, because JSON allows no comma after
        // the last one. With no reports the loop is skipped and the result is still a valid empty
        // array.
        out += i ? ",\n " : "\n ";
        out += "{\"plugin\": " + jsonString(r.path) + ", \"passed\": " + std::to_string(r.passed) +
               ", \"failed\": " + std::to_string(r.failed) + ", \"warnings\": " + std::to_string(r.warnings) +
               ", \"results\": [";
        for (std::size_t k = 0; k < r.results.size(); ++k) {
            const RuleResult &x = r.results[k];
            const char *status = x.status == RuleResult::Ok ? "ok" : x.status == RuleResult::Fail ? "fail" : x.status == RuleResult::Warn ? "warn" : "note";
            out += k ? ",\n   " : "\n   ";
            out += "{\"rule\": " + jsonString(x.rule) + ", \"status\": \"" + status + "\", \"summary\": " +
                   jsonString(x.summary) + ", \"details\": [";
            for (std::size_t d = 0; d < x.details.size(); ++d)
                out += (d ? ", " : "") + jsonString(x.details[d]);
            out += "]}";
        }
        out += "]}";
    }
    return out + "\n]\n";
}

} // namespace macrohost
