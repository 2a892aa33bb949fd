// Where the macrohost of another target is on this machine, and how to run
// it: for the hints of a plug-in that this macrohost cannot load.
#ifndef MACROHOST_OTHER_MACROHOST_H
#define MACROHOST_OTHER_MACROHOST_H

#include <string>
#include <vector>

namespace macrohost {

// The program and arguments that run the macrohost of `target` here: an
// installed SDK's (under MACROHOST_SDK_ROOT when it is set, else beside
// this program's own SDK or in /usr/lib/macrolib), or a build of this
// tree's beside this one, with qemu-arm and the sandbox's observer where
// the program needs them; empty where none is found.  Throws where
// MACROHOST_SDK_ROOT names for it something that is no program.
std::vector<std::string> macrohostArgvFor(const std::string &target);

// Program and arguments as one command line a shell reads back.
std::string commandLine(const std::vector<std::string> &argv);

// The same as a command line, for hints; a placeholder such as
// "<the armhf macrohost>" where none is found.
std::string macrohostCommandFor(const std::string &target);

} // namespace macrohost

#endif
