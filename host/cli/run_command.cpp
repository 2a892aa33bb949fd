// macrohost run: macro_main once, on memory blocks laid against
// inaccessible pages, in a sandboxed child; the parent prints.
#include "blocks.h"
#include "commands.h"
#include "output.h"
#include "plugin.h"
#include "plugin_file.h"
#include "reports.h"
#include "shared_memory.h"

#include <memory>

namespace macrohost {

namespace {

struct Words {
    MacroHead head{};
    std::uintptr_t w1 = 0, w2 = 0, w3 = 0;
};

Words resolveWords(const RunOptions &o, const BlockLookup &blocks)
{
    Words w;
    if (!o.head.empty()) {
        std::vector<std::string> words = split(o.head, ',');
        if (words.size() > 4)
            throw BadInput("--head '" + o.head + "' has more than four words");
        for (std::size_t i = 0; i < words.size(); ++i)
            w.head.word[i] = parseWord(words[i], "head word " + std::to_string(i), blocks);
    }
    w.w1 = parseWord(o.word1, "--word1", blocks);
    w.w2 = parseWord(o.word2, "--word2", blocks);
    w.w3 = parseWord(o.word3, "--word3", blocks);
    return w;
}

// A line for each block whose guard bytes the macro changed.
std::vector<std::string> guardLines(const std::vector<Block> &blocks)
{
    std::vector<std::string> lines;
    for (const Block &b : blocks) {
        std::size_t changed = b.memory.guardBytesChanged();
        if (changed > 0)
            lines.push_back("the macro wrote outside block '" + b.def.name + "' (" + std::to_string(b.memory.size()) +
                            " bytes): " + std::to_string(changed) + " guard byte(s) " +
                            (b.memory.edge() == Edge::End ? "before" : "after") + " it changed");
    }
    return lines;
}

// One run of the macro in a sandboxed child, with the blocks flush against
// their guard at one edge.
struct MacroRun {
    std::vector<Block> blocks;
    Outcome out;
    std::int32_t result = 0;
};

MacroRun runOnce(const RunOptions &o, const ElfFile &file, const std::vector<BlockDef> &defs,
                 const std::set<std::string> &readOnly, Edge edge)
{
    MacroRun run;
    run.blocks = layBlocks(defs, edge, readOnly);
    Words w = resolveWords(o, lookupIn(run.blocks));
    if (edge == Edge::End && o.before)
        for (const Block &b : run.blocks)
            print(blockLine(b, "before ", o.show));
    Shared<std::int32_t> result;
    std::unique_ptr<Plugin> plugin;
    SandboxOptions sandbox{o.timeout, o.inProcess};
    run.out = runSandboxed(PluginLoad{file, o.plugin, plugin},
                           [&] { *result = plugin->runMacro(w.head, w.w1, w.w2, w.w3); }, sandbox);
    run.result = *result;
    return run;
}

// The last run's result and blocks, then what it did wrong though it
// returned.
int printRun(const RunOptions &o, const MacroRun &run, const std::vector<std::string> &faults)
{
    print("result: " + std::to_string(run.result) + "\n");
    for (const Block &b : run.blocks)
        print(blockLine(b, "", o.show));
    for (const std::string &line : faults)
        printError(line);
    return faults.empty() ? kExitOk : kExitMisbehaved;
}

} // namespace

// The macro runs twice, each time in a child of its own on fresh blocks:
// first with every block flush against an inaccessible page at its start,
// then at its end, so that a stray access on either side faults at its
// first byte.  Each run's guard bytes are judged; a fault of the second run
// is reported before what the first one wrote where it should not, being
// the more precise.  The second run's result and blocks are printed.
int runCommand(const RunOptions &o)
{
    std::vector<BlockDef> defs = parseBlocks(o.mem);
    std::set<std::string> readOnly = readOnlyNames(o.readOnly, defs);
    ElfFile file = readPluginFile(o.plugin);
    requireExport(file, o.plugin, "macro_main");
    std::string nullHint =
        o.word3 == "0" ? "did you give --word3?" : "a null pointer: does the macro read a word left 0?";

    std::vector<std::string> firstRun; // what the first run did wrong, though it returned
    for (Edge edge : {Edge::Start, Edge::End}) {
        if (o.inProcess && edge == Edge::Start)
            continue;
        MacroRun run = runOnce(o, file, defs, readOnly, edge);
        if (run.out.kind == Outcome::NotStarted)
            throw BadInput(run.out.error);
        if (edge == Edge::End && !run.out.note.empty())
            printError("note: " + run.out.note);
        if (!run.out.returned()) {
            printError(outcomeLine(run.out, "the macro", "macro_main", o.timeout, run.blocks, nullHint) +
                       "; the blocks are not shown");
            if (!o.inProcess && !debugHint(run.out).empty())
                printError(debugHint(run.out));
            return kExitMisbehaved;
        }
        std::vector<std::string> faults = guardLines(run.blocks);
        std::string wrote = outputLine(run.out, "the macro");
        if (!wrote.empty())
            faults.push_back(wrote);
        if (edge == Edge::Start) {
            firstRun = faults;
            continue;
        }
        if (!firstRun.empty()) {
            for (const std::string &line : firstRun)
                printError(line);
            return kExitMisbehaved;
        }
        return printRun(o, run, faults);
    }
    return kExitOk;
}

} // namespace macrohost
