// The script of `macrohost draw`: one call of a drawing wrapper a line, with
// the arguments of `macrohost call`; '#' starts a comment.
#ifndef MACROHOST_DRAW_SCRIPT_H
#define MACROHOST_DRAW_SCRIPT_H

#include "call_table.h"

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace macrohost {

struct ScriptLine {
    int number;
    const CallableFunction *fn;
    std::unique_ptr<PreparedCall> call;
};

// Whether `count` points (x, y pairs of 32-bit words) at an address can be
// read by the host: they lie in a --mem block.
using PointsCheck = std::function<bool(std::uintptr_t at, std::int32_t count)>;

// The script's calls, or BadInput naming the script (`name`) and the line:
// an unknown function, one that does not draw, a bad argument, or a
// polygon's points outside every block.
std::vector<ScriptLine> parseDrawScript(const std::string &name, std::istream &in, const BlockLookup &blocks,
                                        const PointsCheck &pointsReadable);

} // namespace macrohost

#endif
