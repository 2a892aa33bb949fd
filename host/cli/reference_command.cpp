// `macrohost reference`: what an author and an integrator look up, printed
// from the tables that the tools themselves use: the device names that
// check holds every plug-in's lookups to, the host table's slots as the
// header lists them, and the rules of check.
#include "commands.h"
#include "output.h"
#include "rule_list.h"
#include "rules.h"

#include <string>

namespace macrohost {

namespace {

// Anything but MACRO_ACCESS_WORD is shown as a bit, with its number beside it, so a further kind
// would need a branch of its own here.
std::string kindOf(std::int32_t kind)
{
    return kind == MACRO_ACCESS_WORD ? "word (" + std::to_string(kind) + ")" : "bit (" + std::to_string(kind) + ")";
}

std::string deviceTable()
{
    std::string out = "## Device names\n\n"
                      "`xReadLocal` and `xWriteLocal` trim the name (`trim1`), look it up here, in this\n"
                      "order, and call the host's `ReadLocal` or `WriteLocal` with the row's code\n"
                      "and access kind first. A name that the operation does not know gives 0 and\n"
                      "calls nothing; names are compared exactly, case included.\n\n"
                      "| Name | Code | Access kind | xReadLocal | xWriteLocal |\n"
                      "|---|---:|---|---|---|\n";
    // Rows keep the order of kDeviceRows, because the text above promises the order of the lookup.
    for (const rules::DeviceRow &r : rules::kDeviceRows) {
        std::string read = r.readName, write = r.writeName;
        if (read == write) {
            out += "| `" + read + "` | " + std::to_string(r.code) + " | " + kindOf(r.kind) + " | yes | yes |\n";
            continue;
        }
        // A row whose two names differ becomes two lines with the same code and kind. With A for
        // reading and B for writing, A's line says yes and then no with B, and B's line says no
        // with A and then yes.
        out += "| `" + read + "` | " + std::to_string(r.code) + " | " + kindOf(r.kind) + " | yes | no: `" + write +
               "` |\n";
        out += "| `" + write + "` | " + std::to_string(r.code) + " | " + kindOf(r.kind) + " | no: `" + read +
               "` | yes |\n";
    }
    return out;
}

std::string slotTable()
{
    std::string out = "## The host table's slots\n\n"
                      "`HostTable`, passed by value, holds these pointer-sized slots in this order\n"
                      "(`macrolib.h` names each routine's type).\n\n"
                      "| Slot | Name | Routine type |\n|---:|---|---|\n";
// The # operator turns each entry's index, name and type into text at compile time, so a slot
// added to MACROLIB_HOST_SLOTS appears here without a change.
#define MACROHOST_SLOT_ROW(index, name, type) out += "| " #index " | `" #name "` | `" #type "` |\n";
    MACROLIB_HOST_SLOTS(MACROHOST_SLOT_ROW)
#undef MACROHOST_SLOT_ROW
    return out;
}

std::string ruleTable()
{
    std::string out = "## The rules of `macrohost check`\n\n"
                      "`--only` and `--skip` take the ids; `conformance` stands for every support\n"
                      "function.\n\n"
                      "| Id | Title | What it holds |\n|---|---|---|\n";
    // Titles and descriptions go into the cells as they are, so a `|` in one would split the row.
    for (const RuleInfo &r : allRules())
        out += "| `" + std::string(r.id) + "` | " + r.title + " | " + r.description + " |\n";
    return out;
}

} // namespace

int referenceCommand()
{
    // The whole document is built before the single print(), and no plug-in is read. A failed
    // write leaves as OutputError, which main() turns into status 2.
    print("# The macrolib reference\n\nPrinted by `macrohost reference` from the tables the tools use.\n\n" +
          deviceTable() + "\n" + slotTable() + "\n" + ruleTable());
    return kExitOk;
}

} // namespace macrohost
