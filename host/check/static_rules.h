// The rules of `macrohost check` that read the file and run none of it.
#ifndef MACROHOST_STATIC_RULES_H
#define MACROHOST_STATIC_RULES_H

#include "check_report.h"
#include "elf_file.h"

#include <string>
#include <vector>

namespace macrohost {

// How to run the macrohost of another target here, for hints: the command
// line knows where SDKs are installed.
using MacrohostCommandFor = std::string (*)(const std::string &target);

// commandFor(target), or "<the armhf macrohost>" without one.
std::string otherMacrohost(MacrohostCommandFor commandFor, const std::string &target);

// The static-state rule's last line, whether the file or the calls show
// the state: what to do instead.
inline constexpr const char *kStateHint =
    "a static or global variable of the macro, or a function-local static: keep what a call needs in its "
    "locals, or in the memory the host hands over";

// Every static rule, in report order, for the file at path (read into
// elf).  After a failed `file` rule nothing else is judged.  `strict` makes
// RELRO and bind-now fail instead of warn.
std::vector<RuleResult> checkStatic(const ElfFile &elf, const std::string &path, bool strict,
                                    MacrohostCommandFor commandFor = nullptr);

} // namespace macrohost

#endif
