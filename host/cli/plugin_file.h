// The plug-in's file as the parent reads it before anything runs.
#ifndef MACROHOST_PLUGIN_FILE_H
#define MACROHOST_PLUGIN_FILE_H

#include "elf_file.h"

#include <stdexcept>
#include <string>

namespace macrohost {

// The plug-in did something it must not: exit status 1.
struct PluginFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The file, or BadInput when it is no plug-in this macrohost can load, or
// PluginFault when loading it would run code of its own.
ElfFile readPluginFile(const std::string &path);

// BadInput unless the file exports `name` as a function.
void requireExport(const ElfFile &file, const std::string &path, const std::string &name);

} // namespace macrohost

#endif
