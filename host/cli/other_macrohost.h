// Where the macrohost of another target is on this machine, and how to run
// it: for the hints of a plug-in that this macrohost cannot load.
#ifndef MACROHOST_OTHER_MACROHOST_H
#define MACROHOST_OTHER_MACROHOST_H

#include <string>

namespace macrohost {

// The command line that runs the macrohost of `target` here: an installed
// SDK's (beside this program's own SDK, or under MACROHOST_SDK_ROOT, by
// default /usr/lib/macrolib), or a build of this tree's beside this one,
// with qemu-arm and the sandbox's observer where the program needs them; a
// placeholder such as "<the armhf macrohost>" where none is found.
std::string macrohostCommandFor(const std::string &target);

} // namespace macrohost

#endif
