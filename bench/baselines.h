// The contract baselines of the benchmarks: for each exported function,
// the plainest code that meets its contract, with the function's own
// signature, so that a benchmark calls both the same way.  The checks and
// colour forms are rules.h's; what only a benchmark needs stands here.
#ifndef BENCH_BASELINES_H
#define BENCH_BASELINES_H

#include "macrolib.h"
#include "plugin.h"
#include "rules.h"

#include <cstring>

namespace bench {

// The host that does the least a host can: every routine combines its
// arguments and returns, and GetColorDepth stores `hostDepth`.
extern std::int32_t hostDepth;
HostTable leastHost();

// trim1: the leading spaces skipped, the length taken, the trailing spaces
// dropped, one copy into the buffer.
char *contractTrim(const char *name);

// A device lookup at its least: the trim, one comparison with the first
// row's name, and the host call.
std::int32_t contractReadLocal(HostTable host, const char *name, std::int32_t p1, std::int32_t p2, std::int32_t p3,
                               std::int32_t p4);
std::int32_t contractWriteLocal(HostTable host, const char *name, std::int32_t p1, std::int32_t p2, std::int32_t p3,
                                std::int32_t p4);

// Each wrapper: the depth asked, the records checked inline, one drawing
// call with the table in hand.
std::int32_t contractDrawLinex(HostTable h, std::int32_t g1, std::int32_t g2, std::int32_t g3, std::int32_t g4,
                               PenParam pen);
std::int32_t contractDrawRectx(HostTable h, std::int32_t g1, std::int32_t g2, std::int32_t g3, std::int32_t g4,
                               PenParam pen, BrushParam brush);
std::int32_t contractDrawRndRectx(HostTable h, std::int32_t g1, std::int32_t g2, std::int32_t g3, std::int32_t g4,
                                  std::int32_t g5, PenParam pen, BrushParam brush);
std::int32_t contractDrawPolygx(HostTable h, std::uintptr_t points, std::int32_t count, PenParam pen,
                                BrushParam brush);
std::int32_t contractDrawEclipsx(HostTable h, std::int32_t g1, std::int32_t g2, std::int32_t g3, std::int32_t g4,
                                 PenParam pen, BrushParam brush);
std::int32_t contractDrawArcx(HostTable h, std::int32_t g1, std::int32_t g2, std::int32_t g3, std::int32_t g4,
                              std::int32_t a1, std::int32_t a2, PenParam pen);
std::int32_t contractDrawPiex(HostTable h, std::int32_t g1, std::int32_t g2, std::int32_t g3, std::int32_t g4,
                              std::int32_t a1, std::int32_t a2, PenParam pen, BrushParam brush);

// The macros: an overlapping move of 200 bytes; five times one 16-bit word
// plus another, byte by byte.
std::int32_t contractRowshift(MacroHead head, std::uintptr_t w1, std::uintptr_t w2, std::uintptr_t w3);
std::int32_t contractMixsum(MacroHead head, std::uintptr_t w1, std::uintptr_t w2, std::uintptr_t w3);

// The support library's own functions as a table of their pointers, with
// the contract baselines in the same places: RGBGray and the checks are
// rules.h's own plain functions.
macrohost::PluginApi contractApi();

} // namespace bench

#endif
