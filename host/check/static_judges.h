// What the judges of the file's rules share.  Not installed.
#ifndef MACROHOST_STATIC_JUDGES_H
#define MACROHOST_STATIC_JUDGES_H

#include "static_rules.h"

#include "rule_list.h"

#include <elf.h>

#include <string>
#include <vector>

namespace macrohost::static_judges {

// What every judge of the file gets.
struct FileInput {
    const ElfFile &elf;
    const std::string &path; // as the user named it
    bool strict;             // warnings fail
    MacrohostCommandFor commandFor;
};

// A judge's results name no rule: checkStatic puts in the rule it judged.
inline RuleResult ok(const std::string &summary)
{
    return {RuleResult::Ok, {}, summary, {}};
}

inline RuleResult fail(const std::string &summary, std::vector<std::string> details = {})
{
    return {RuleResult::Fail, {}, summary, std::move(details)};
}

inline std::string join(const std::vector<std::string> &v, const char *sep = ", ")
{
    std::string out;
    for (const std::string &s : v)
        out += (out.empty() ? "" : sep) + s;
    return out;
}

inline std::string baseName(const std::string &path)
{
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline bool isArm(const ElfFile &e)
{
    return e.machine == EM_ARM && !e.is64;
}

// Whether the name is one of the 14 documented names (exported(), of the
// loader, says whether the loader offers a symbol to a host).
bool documented(const std::string &name);

// The judge of each rule of the file, judge<Name> for its entry in
// rules.def.
#define MACROHOST_JUDGE_File(name) RuleResult judge##name(const FileInput &in);
#define MACROHOST_JUDGE_ArmFile(name) MACROHOST_JUDGE_File(name)
#define MACROHOST_JUDGE_Load(name)
#define MACROHOST_JUDGE_Function(name)
#define MACROHOST_JUDGE_Summary(name)
#define MACROHOST_RULE(name, id, title, description, part) MACROHOST_JUDGE_##part(name)
#include "rules.def"
#undef MACROHOST_RULE
#undef MACROHOST_JUDGE_File
#undef MACROHOST_JUDGE_ArmFile
#undef MACROHOST_JUDGE_Load
#undef MACROHOST_JUDGE_Function
#undef MACROHOST_JUDGE_Summary

} // namespace macrohost::static_judges

#endif
