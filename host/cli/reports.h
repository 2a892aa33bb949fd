// The one line that says how a plug-in's part of a command went wrong.
#ifndef MACROHOST_REPORTS_H
#define MACROHOST_REPORTS_H

#include "blocks.h"
#include "sandbox.h"

#include <string>
#include <vector>

namespace macrohost {

// "the macro crashed with SIGSEGV (segmentation fault) at address 0x...,
// the first byte past the end of block 'in' (offset 2 of 2 bytes)": the
// subject, then what happened, with a fault's place among the blocks, or
// `nullHint` for an address in no block below 4096.
std::string outcomeLine(const Outcome &o, const std::string &subject, const std::string &function, double timeout,
                        const std::vector<Block> &blocks, const std::string &nullHint);

// For a crash in the sandbox: how to see it in a debugger; "" otherwise.
std::string debugHint(const Outcome &o);

// What a plug-in that returned still did wrong, or "": "the macro wrote 5
// bytes to its standard output or error, "hi\n": a plug-in does no I/O", or
// that it left a process behind.
std::string outputLine(const Outcome &o, const std::string &subject);

} // namespace macrohost

#endif
