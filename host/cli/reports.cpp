/*
 * Turns the Outcome of a sandboxed run into single lines of text. The functions only build
 * strings, and the caller prints them and picks the exit status.
 */
#include "reports.h"

#include "call_table.h"
#include "format.h"

namespace macrohost {

std::string outcomeLine(const Outcome &o, const std::string &subject, const std::string &function, double timeout,
                        const std::vector<Block> &blocks, const std::string &nullHint)
{
    // Here the plug-in replaces the caller's subject, and no lookup is passed, so no address is
    // placed among the blocks.
    if (o.atLoad || o.atUnload)
        return "the plug-in " + describeOutcome(o, function, timeout, nullptr);
    if (o.kind == Outcome::TimedOut)
        return subject + " did not return within " + seconds(timeout) + " (--timeout) and was stopped";
    auto where = [&](std::uintptr_t addr) -> std::string {
        std::string place = whereInBlocks(blocks, addr);
        if (!place.empty())
            return place;
        // With a hint given, address 8 outside every block yields "in no block: " and the hint,
        // while 4096 yields only "in no block".
        if (addr < 4096 && !nullHint.empty())
            return "in no block: " + nullHint;
        return "in no block";
    };
    return subject + " " + describeOutcome(o, function, timeout, where);
}

std::string debugHint(const Outcome &o)
{
    if (o.kind != Outcome::Crashed)
        return "";
    return "to stop at the fault in a debugger, run the same command with --in-process under gdb "
           "(macrohost.md, \"Debugging a plug-in\")";
}

std::string outputLine(const Outcome &o, const std::string &subject)
{
    // A process left behind is reported ahead of output, and only one of the two is returned.
    if (o.leftBehind > 0)
        return subject + " started " + std::to_string(o.leftBehind) +
               (o.leftBehind == 1 ? " process that was" : " processes that were") +
               " still running when it returned, and was killed: a plug-in starts no process";
    if (o.outputBytes == 0)
        return "";
    // Only the quoted text is cut to 60 bytes; the count in the message comes from outputBytes.
    std::string shown = o.output.size() > 60 ? o.output.substr(0, 60) + "..." : o.output;
    return subject + " wrote " + std::to_string(o.outputBytes) + (o.outputBytes == 1 ? " byte" : " bytes") +
           " to its standard output or error, " + cQuoted(shown) + ": a plug-in does no I/O";
}

} // namespace macrohost
