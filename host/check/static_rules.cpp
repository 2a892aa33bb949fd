/*
 * Judges a parsed ELF file by the rules that need only the file, and gives one result per rule
 * judged. checkStatic packs its arguments into a FileInput, walks allRules() in order and hands
 * the rules that apply to judge(), whose switch, expanded from rules.def, calls the judge of the
 * same name. The judges share no state: they read the FileInput and return a status, a summary and
 * detail lines, and leave the rule blank. checkStatic then fills in the rule and shortens long
 * output. A failed File rule ends the walk, so rules listed after it meet only 32-bit ARM EABI 5
 * or 64-bit x86-64 files.
 */
#include "static_rules.h"

#include "format.h"
#include "static_judges.h"

#include "code_follow.h"

#include "allowed_imports.h"
#include "load_time_code.h"
#include "plugin.h"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

namespace macrohost {

namespace static_judges {

// "GLIBC_2.4" as comparable numbers.
std::vector<int> versionNumbers(const std::string &v)
{
    // "GLIBC_2.4" gives {2, 4} and "GLIBC_2.17" gives {2, 17}. Vectors compare number by number,
    // so 2.17 is the newer one, where a comparison of the text would put "2.17" before "2.4".
    // "GLIBC_2.3.4" gives {2, 3, 4}, older than {2, 4}: the second number decides before the third
    // is looked at. A name without an underscore gives an empty vector, which is less than any
    // other.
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
    // The machine and the word size must both fit: a 32-bit file for EM_X86_64, or a 64-bit one
    // that claims EM_ARM, ends in the last branch and fails.
    if (isArm(e)) {
        if ((e.flags & EF_ARM_EABIMASK) != EF_ARM_EABI_VER5)
            return fail("a 32-bit ARM shared object, but not of the EABI version 5 that the devices run");
        // The hard-float flag alone tells the two ABIs apart: a file that does not set it counts
        // as armel.
        what = (e.flags & EF_ARM_ABI_FLOAT_HARD) ? "32-bit ARM, armhf (hard-float EABI)" : "32-bit ARM, armel (soft-float EABI)";
    } else if (e.machine == EM_X86_64 && e.is64) {
        what = "x86-64 (the PC build)";
    } else {
        return fail("a shared object for " + machineName(e.machine, e.is64) +
                                ": a plug-in is for 32-bit ARM (or x86-64 on the PC)");
    }
    // A position-independent executable has the same ELF type as a shared object, ET_DYN, so the
    // interpreter is what gives it away.
    if (e.hasInterpreter)
        return fail("an executable (it names a program interpreter, PT_INTERP), not a shared object",
                    {"a plug-in is linked with -shared, without -pie"});
    return ok("ELF shared object, " + what);
}

// An armhf plug-in is Ok on an armhf macrohost, Ok with the command to run as a detail on an
// x86-64 one, and a Fail on an armel one. An x86-64 plug-in on an ARM macrohost fails too.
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
        return {RuleResult::Ok, {}, "an " + theirs + " plug-in: this macrohost checks its file; its support "
                                          "functions run only in the " + theirs + " macrohost", {run}};
    return fail("an " + theirs + " plug-in, but this macrohost is " + ours + ": its devices cannot load it", {run});
}

RuleResult judgeLoaderView(const FileInput &in)
{
    const ElfFile &e = in.elf;
    if (e.damage.empty())
        return ok("the program headers, PT_DYNAMIC and every table it names lie inside the file");
    std::vector<std::string> details = e.damage;
    // This list is cut shorter than bound() would cut it. With 11 entries the report shows 8 and
    // "... and 3 more"; the count has to be taken before resize() drops the rest.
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
    // Both lists must be empty for the Note. A file without sections but with a recorded
    // disagreement goes on to the Fail below.
    if (e.sections.empty() && e.disagreements.empty())
        return {RuleResult::Note, {}, "none: judged from its segments, as the loader reads it", {}};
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
    // A tag the file does not carry reads as 0, so without build attributes none of the
    // comparisons with cpu, fp, simd and div below holds, and the instructions alone decide.
    auto get = [&](unsigned tag) {
        auto it = e.armAttributes.find(tag);
        return it == e.armAttributes.end() ? std::uint64_t{0} : it->second;
    };
    std::uint64_t cpu = get(kTagCpuArch), fp = get(kTagFpArch), simd = get(kTagAdvancedSimdArch),
                  div = get(kTagDivUse);
    bool hard = (e.flags & EF_ARM_ABI_FLOAT_HARD) != 0;
    // What the code's instructions need, as they are decoded from where
    // control reaches them, decides; the build attributes, which a linker
    // may merge wider than the code, are a hint.
    CodeMap code = followCode(e, codeEntries(e));
    // This must come before the features are looked at: after a failed decoding an empty feature
    // list would not mean that the code needs nothing special.
    if (!code.error.empty())
        return fail("its code cannot be decoded: " + code.error);
    std::vector<std::string> problems;
    const char *devices = hard ? "armhf devices are ARMv7-A with VFPv3-D16, without NEON or hardware divide"
                               : "armel devices are ARMv5TE, without a floating-point unit";
    // Each entry becomes a problem without a further test; the float ABI only picks the wording.
    // followCode therefore has to report only features that the devices of this file's ABI lack.
    for (const auto &[feature, insn] : code.features)
        problems.push_back(feature + " at " + hex(insn.address) + " (" + insn.text + "): " + devices);
    // The core the code was built for, which an instruction of an older
    // ARMv6 or a newer ARMv7 does not always show.
    if (hard && cpu > 10)
        problems.push_back("Tag_CPU_arch " + armCpuArchName(cpu) + ": armhf devices are ARMv7-A at most");
    // Both limits are inclusive: 10 passes for armhf, 4 passes for armel and 5 does not. Unlike
    // the floating-point, SIMD and divide tags, which only lead to hints, this tag fails the file
    // by itself.
    if (!hard && cpu > 4)
        problems.push_back("Tag_CPU_arch " + armCpuArchName(cpu) + ": armel devices are ARMv5TE at most");
    std::string needs = armCpuArchName(cpu) + ", " + (fp ? armFpArchName(fp) : "no FPU") + ", " +
                        (simd ? armSimdName(simd) : "no NEON") + (div == 2 ? ", hardware divide" : "");
    // Without attributes the zeros would read as "no FPU, no NEON", a claim the file never made,
    // so the whole text is replaced.
    if (!e.hasArmAttributes)
        needs = "no build attributes (.ARM.attributes): judged from its instructions alone";
    if (problems.empty()) {
        // Hints are details of an Ok result. They are gathered only when no instruction and no
        // core was objected to, so their "no instruction needs it" holds.
        std::vector<std::string> hints;
        if (simd != 0)
            hints.push_back("Tag_Advanced_SIMD_arch " + armSimdName(simd) + " is set, but no instruction of its code "
                            "needs NEON (a linker that merges the attributes of its objects)");
        // On armhf the values 0, 1, 2 and 4 give no hint; on armel only 0 gives none.
        if ((hard && (fp == 3 || fp > 4)) || (!hard && fp != 0))
            hints.push_back("Tag_FP_arch " + armFpArchName(fp) + " is set, but no instruction of its code needs more "
                            "than the devices have");
        if (hard && div == 2)
            hints.push_back("Tag_DIV_use allows sdiv/udiv, but no instruction of its code divides");
        return {RuleResult::Ok, {}, e.hasArmAttributes ? "needs " + needs + " by its attributes; its instructions "
                                                                             "keep to the devices"
                                                       : needs,
                hints};
    }
    // Advice, not a finding: it may be added only after the test for an empty list, or a file
    // without problems would fail.
    problems.push_back(std::string("usual cause: compiler flags for a newer core; build with the ") +
                       (hard ? "armhf" : "armel") + " toolchain's defaults (-march, -mfpu, -mcpu unset)");
    return fail("needs " + needs, problems);
}

// The comparison is with the last part of the path as the user gave it: for "out/foo.so" the
// soname must be "foo.so". Renaming or copying the file to another name is thus enough to fail the
// rule.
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

bool importsName(const ElfFile &e, const char *name)
{
    for (const ElfSymbol &s : e.dynamicSymbols)
        if (!s.defined && s.name == name)
            return true;
    return false;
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
        // rfind with position 0 is a prefix test: "libgcc_s.so.1" matches, and a name with
        // "libgcc_s" further in does not.
        if (n.rfind("libstdc++", 0) == 0 || n.rfind("libgcc_s", 0) == 0)
            why += "; usual cause: linked by g++ without -nodefaultlibs (add_macro_plugin links libc, libm and the static libgcc only)";
        // The stack protector is named as the cause only when the file really imports its guard; a
        // dependency on the loader for another reason gets the plain line.
        if (n.rfind("ld-linux", 0) == 0 && importsName(e, "__stack_chk_guard"))
            why += "; the cause: the stack protector (-fstack-protector...), whose guard on ARM is the loader's "
                   "__stack_chk_guard: build the plug-in with -fno-stack-protector";
        details.push_back(why);
    }
    // The summary lists the permitted libraries too; the details name only the others.
    return fail(join(e.needed), details);
}

bool documented(const std::string &name)
{
    return std::find_if(kDocumentedNames.begin(), kDocumentedNames.end(),
                        [&](const char *n) { return name == n; }) != kDocumentedNames.end();
}

// Why the loader would not hand a host the function of a documented name
// in this file, or "": one copy shared by every plug-in that has the name
// (STB_GNU_UNIQUE), a value that is no address in the file, an address
// outside its code, a version no lookup by name finds.
static std::string notItsCode(const ElfFile &e, const ElfSymbol &s)
{
    // The first test that fits gives the only reason, so the order matters: an absolute symbol of
    // value 0 is reported as absolute, not as a null address.
    if (s.binding == STB_GNU_UNIQUE)
        return "as STB_GNU_UNIQUE: the loader binds every plug-in's name to the first one it loaded";
    if (s.absolute)
        return "as an absolute value, " + hex(s.value) + ", which the loader hands the host as it is";
    if (s.value == 0)
        return "at address 0: the host would find a null pointer";
    // The low 15 bits are the version's index and the top bit marks it hidden. So 2 passes these
    // tests, 0x8002 is a hidden version, 0x8001 is the odd case of index 1 marked hidden, and both
    // 0 and 0x8000 are local.
    if ((s.versionIndex & 0x7FFF) == 0)
        return "at version index 0, local: the loader does not find it by its name";
    if ((s.versionIndex & 0x8000) && (s.versionIndex & 0x7FFF) > 1)
        return "at a hidden version: the loader does not find it by its name alone";
    if (s.versionIndex & 0x8000)
        return "at version index 1 marked hidden, as no linker writes it: loaders differ on whether a name finds it";
    // The test subtracts instead of adding vaddr and memsz, a sum that could wrap around with
    // values from a damaged file. For a segment at 0x1000 of 0x200 bytes, 0x11ff is inside and
    // 0x1200 is not.
    for (const ElfSegment &seg : e.segments)
        if (seg.type == PT_LOAD && (seg.flags & PF_X) && s.value >= seg.vaddr && s.value - seg.vaddr < seg.memsz)
            return "";
    return "at " + hex(s.value) + ", outside every executable segment";
}

RuleResult judgeExports(const FileInput &in)
{
    const ElfFile &e = in.elf;
    // Documented names that are exported at all, rightly or not. A set, so a name that occurs
    // twice counts once.
    std::set<std::string> found;
    std::vector<std::string> details;
    for (const ElfSymbol &s : e.dynamicSymbols) {
        if (!exported(s) || s.name.empty())
            continue;
        // The symbol a linker adds for a version that the export list
        // names (MACRO_1.0 { global: ...; }): absolute, at 0, no export.
        bool versionNode = s.absolute && s.value == 0 &&
                           std::find(e.definedVersions.begin(), e.definedVersions.end(), s.name) != e.definedVersions.end();
        if (versionNode)
            continue;
        // A name that was cut is refused even when the part that is left matches a documented one.
        if (!documented(s.name) || s.nameCut) {
            details.push_back("exports " + s.name + (s.nameCut ? "..." : "") + ", which is no documented name");
            if (s.type == STT_OBJECT || s.type == STT_TLS || s.type == STT_COMMON)
                details.back() += ": a data export";
            continue;
        }
        // No continue here: a symbol of the wrong type still has its address tested, so one export
        // can give two details.
        if (s.type != STT_FUNC && s.type != STT_GNU_IFUNC)
            details.push_back("exports " + s.name + " as data (symbol type " + std::to_string(s.type) +
                              "), not as a function");
        std::string notCode = notItsCode(e, s);
        if (!notCode.empty())
            details.push_back("exports " + s.name + " " + notCode);
        // Added even after a complaint, so that a badly exported name is not also listed as
        // missing. The failure may therefore read "14 of 14 documented names", with the reasons in
        // the details.
        found.insert(s.name);
    }
    std::vector<std::string> missing;
    for (const char *n : kDocumentedNames)
        if (!found.count(n))
            missing.push_back(n);
    if (!missing.empty())
        details.push_back("missing " + join(missing));
    // The hints below need at least one missing name, which has already put a line into details,
    // so they never turn an Ok into a Fail.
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
        // A permitted weak import is left out of both lists, so a file that imports only such
        // names reports "none".
        if (!why.empty())
            details.push_back("imports " + shown + ", which " + why);
        else if (s.binding != STB_WEAK)
            imports.push_back(shown);
    }
    if (details.empty())
        return ok(imports.empty() ? "none" : join(imports));
    // Built before the causes are appended, because the count is the size of details: two refused
    // imports must read as 2, not 3 or 4.
    std::string summary = std::to_string(details.size()) + " import(s) a plug-in may not use";
    // The search runs over the finished detail lines, so this hint depends on forbiddenImport
    // writing "C++" in its reasons; other words there would silently drop it.
    if (std::any_of(details.begin(), details.end(), [](const std::string &d) { return d.find("C++") != std::string::npos; }))
        details.push_back("usual cause: new, a throwing container, RTTI or a guarded static in C++; build with "
                          "-fno-exceptions -fno-rtti -fno-threadsafe-statics, link with -nodefaultlibs -z defs");
    bool raises = std::any_of(e.dynamicSymbols.begin(), e.dynamicSymbols.end(),
                              [](const ElfSymbol &s) { return !s.defined && s.name == "raise"; });
    if (e.machine == EM_ARM && raises)
        details.push_back("usual cause: libgcc's divide-by-zero handler, which a division by a runtime value pulls in "
                          "on ARM; link the SDK's support library whole (add_macro_plugin does), whose handlers "
                          "import nothing, or define __aeabi_idiv0 and __aeabi_ldiv0 in the plug-in");
    return fail(summary, details);
}

RuleResult judgeSymbolVersions(const FileInput &in)
{
    const ElfFile &e = in.elf;
    const std::vector<int> newest = {2, 4};
    std::vector<std::string> details;
    // Versions already dealt with. It keeps the DT_VERNEED pass below from reporting again what a
    // symbol showed, and supplies the list in the Ok summary.
    std::set<std::string> seen;
    for (const ElfSymbol &s : e.dynamicSymbols) {
        if (s.defined || s.version.rfind("GLIBC_", 0) != 0)
            continue;
        seen.insert(s.version);
        // Reported per symbol, so two functions of the same too-new version give two lines, each
        // with the name to get rid of.
        if (versionNumbers(s.version) > newest)
            details.push_back(s.name + "@" + s.version + " is newer than GLIBC_2.4: older devices lack it");
    }
    // The loader checks every version DT_VERNEED names, used by a symbol
    // or not.
    for (const std::string &v : e.neededVersions) {
        // Versions of other families, without the GLIBC_ prefix, are not judged here.
        if (v.rfind("GLIBC_", 0) != 0 || seen.count(v))
            continue;
        seen.insert(v);
        if (versionNumbers(v) > newest)
            details.push_back("DT_VERNEED names " + v + ", which no symbol uses; the loader needs it all the same, "
                              "and older devices lack it");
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
    // DT_HASH alone decides; a DT_GNU_HASH beside it only changes the summary to "DT_HASH and
    // DT_GNU_HASH".
    if (e.hasHash)
        return ok(tables);
    return fail("only DT_GNU_HASH: glibc before 2.5 reads only DT_HASH, so the oldest ARM loaders find none of its names",
                {"link with -Wl,--hash-style=both (add_macro_plugin and pkg-config's macrolib flags do)"});
}

} // namespace static_judges

namespace {

using namespace static_judges;

// The judge of each rule of the file, by its name in rules.def.
RuleResult judge(Rule rule, const FileInput &in)
{
    // There is no default label: rules.def supplies a case for each rule. A new kind of part needs
    // its MACROHOST_JUDGE_ macro here and in static_judges.h, or neither expansion compiles.
    switch (rule) {
#define MACROHOST_JUDGE_File(name) case Rule::name: return judge##name(in);
// Dispatched like a File rule; that it applies to ARM files only is checked in checkStatic, before
// the call.
#define MACROHOST_JUDGE_ArmFile(name) MACROHOST_JUDGE_File(name)
// The parts not judged from the file get bare case labels that share the break below.
#define MACROHOST_JUDGE_Load(name) case Rule::name:
#define MACROHOST_JUDGE_Function(name) case Rule::name:
#define MACROHOST_JUDGE_Summary(name) case Rule::name:
#define MACROHOST_RULE(name, id, title, description, part) MACROHOST_JUDGE_##part(name)
#include "rules.def"
#undef MACROHOST_RULE
#undef MACROHOST_JUDGE_File
#undef MACROHOST_JUDGE_ArmFile
#undef MACROHOST_JUDGE_Load
#undef MACROHOST_JUDGE_Function
#undef MACROHOST_JUDGE_Summary
        break;
    }
    // Reached only for a rule of those other parts, which checkStatic filters out first.
    return {};
}

} // namespace

namespace {

// A report stays readable whatever the file holds: a rule that would list
// millions of items lists the first few and a count.
constexpr std::size_t kShownDetails = 32;
// Counted in bytes, not characters.
constexpr std::size_t kShownSummary = 2000;

void bound(RuleResult &r)
{
    // The right side is worked out before the assignment, so the size shown is that of the full
    // text. The result is a little longer than the limit, by the suffix.
    if (r.summary.size() > kShownSummary)
        r.summary = r.summary.substr(0, kShownSummary) + "... (" + std::to_string(r.summary.size()) + " bytes)";
    if (r.details.size() > kShownDetails) {
        std::size_t more = r.details.size() - kShownDetails;
        // Of 40 details 32 stay, followed by "... and 8 more": 33 lines in the end.
        r.details.resize(kShownDetails);
        r.details.push_back("... and " + std::to_string(more) + " more");
    }
}

} // namespace

std::string otherMacrohost(MacrohostCommandFor commandFor, const std::string &target)
{
    return commandFor ? commandFor(target) : "<the " + target + " macrohost>";
}

std::vector<RuleResult> checkStatic(const ElfFile &elf, const std::string &path, bool strict,
                                    MacrohostCommandFor commandFor)
{
    // Holds references to elf and path, not copies, so it is good only during this call and a
    // judge must not keep it.
    FileInput in{elf, path, strict, commandFor};
    std::vector<RuleResult> r;
    for (const RuleInfo &rule : allRules()) {
        // Rules that do not apply get no result at all, rather than an empty one: an x86-64 file
        // has no entries for the ArmFile rules.
        if (rule.part != RulePart::File && !(rule.part == RulePart::ArmFile && isArm(elf)))
            continue;
        r.push_back(judge(rule.rule, in));
        // Set here in one place, since ok() and fail() leave the rule empty; a judge that filled
        // it in would be overwritten.
        r.back().rule = rule.rule;
        bound(r.back());
        // A file that is no plug-in file is read no further.
        if (rule.rule == Rule::File && r.back().status == RuleResult::Fail)
            break;
    }
    return r;
}

} // namespace macrohost
