/*
 * Reads a plug-in's file and refuses it before it is loaded, turning each refusal into the
 * exception type that main maps to an exit status: PluginFault to 1, BadInput to 2.
 */
#include "plugin_file.h"

#include "other_macrohost.h"
#include "parse.h"
#include "plugin.h"


namespace macrohost {

ElfFile readPluginFile(const std::string &path)
{
    std::string error;
    std::optional<ElfFile> file = readElfFile(path, error);
    if (!file)
        throw BadInput(error);
    LoadGate gate = loadGate(*file, path);
    // Tested before the target, so that where both apply the fault is reported rather than a hint
    // to use another macrohost.
    if (gate.pluginsFault)
        throw PluginFault(gate.why);
    std::string theirs = targetOf(*file);
    // The hint needs a target to name; without one the plain reason below is given.
    if (!foreignReason(*file).empty() && !theirs.empty())
        throw BadInput(gate.why + ": run " + macrohostCommandFor(theirs));
    if (!gate.why.empty())
        throw BadInput(gate.why);
    return *file;
}

void requireExport(const ElfFile &file, const std::string &path, const std::string &name)
{
    if (!exportsFunction(file, name))
        throw BadInput(path + " does not export " + name);
}

} // namespace macrohost
