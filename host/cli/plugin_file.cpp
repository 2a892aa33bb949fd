#include "plugin_file.h"

#include "load_time_code.h"
#include "parse.h"

#include <elf.h>

namespace macrohost {

ElfFile readPluginFile(const std::string &path)
{
    std::string error;
    std::optional<ElfFile> file = readElfFile(path, error);
    if (!file)
        throw BadInput(error);
    std::string foreign = foreignReason(*file);
    if (!foreign.empty())
        throw BadInput(path + " " + foreign);
    if (file->hasInterpreter)
        throw BadInput(path + " is an executable (it names a program interpreter), not a plug-in");
    if (!file->damage.empty())
        throw BadInput(path + " is damaged: " + file->damage.front());
    std::string refusal = refusalToLoad(*file);
    if (!refusal.empty())
        throw PluginFault("will not load " + path + ": " + refusal + " (see macrohost check)");
    return *file;
}

void requireExport(const ElfFile &file, const std::string &path, const std::string &name)
{
    for (const ElfSymbol &s : file.dynamicSymbols)
        if (s.defined && s.name == name && (s.type == STT_FUNC) &&
            (s.visibility == STV_DEFAULT || s.visibility == STV_PROTECTED))
            return;
    throw BadInput(path + " does not export " + name);
}

} // namespace macrohost
