// macrohost call: one support function, with a host table that logs every
// call it receives, in a sandboxed child; the parent prints the calls and
// the result.
#include "blocks.h"
#include "call_table.h"
#include "commands.h"
#include "elf_file.h"
#include "host_log.h"
#include "output.h"
#include "plugin.h"
#include "plugin_file.h"
#include "reports.h"
#include "shared_memory.h"
#include "format.h"

#include <memory>

namespace macrohost {

namespace {

// Phase set in the child only around the copy of a returned text, so a crash there can be told
// from a crash inside the function.
constexpr int kReadingResult = 1;
// Calls past this are counted but not kept: after 5000 calls, printCall prints the first 4096 and
// returns kExitMisbehaved.
constexpr std::size_t kLoggedCalls = 4096;

} // namespace

namespace {

// Checks the name and the number of arguments, so that prepare() gets as many texts as the
// function has parameters. Either mismatch throws BadInput before any block is laid or the plug-in
// is read.
const CallableFunction &callableNamed(const CallOptions &o)
{
    const CallableFunction *fn = findCallable(o.function);
    if (fn == nullptr) {
        if (o.function == "macro_main")
            throw BadInput("macro_main is run with 'macrohost run', not called");
        throw BadInput("unknown function '" + o.function + "' (see macrohost call --help)");
    }
    if (o.args.size() != fn->params.size())
        throw BadInput(o.function + " takes " + std::to_string(fn->params.size()) + " argument(s), " +
                       std::to_string(o.args.size()) + " given: " + usage(*fn));
    return *fn;
}

// The host calls and the result of a call that returned, and what it did
// wrong though it returned.
int printCall(const CallableFunction &fn, const PreparedCall &call, const CallResult &result, const HostLog &log,
              const Outcome &out)
{
    for (const HostCall &c : log.calls())
        print("host: " + describe(c) + "\n");
    bool bad = false;
    std::string text = call.result(result, bad);
    print("result: " + text + "\n");
    // The checks below don't exclude one another: each prints its own complaint, and any one of
    // them turns the status into kExitMisbehaved.
    int status = kExitOk;
    if (log.count() > log.capacity()) {
        printError(std::string(fn.name) + " made " + std::to_string(log.count()) + " host calls; the first " +
                   std::to_string(log.capacity()) + " are shown");
        status = kExitMisbehaved;
    }
    if (bad) {
        printError(std::string(fn.name) + " returned " + text);
        status = kExitMisbehaved;
    }
    std::string wrote = outputLine(out, fn.name);
    if (!wrote.empty()) {
        printError(wrote);
        status = kExitMisbehaved;
    }
    return status;
}

} // namespace

int callCommand(const CallOptions &o)
{
    const CallableFunction *fn = &callableNamed(o);
    std::vector<BlockDef> defs = parseBlocks(o.mem);
    // Laid before prepare(), which resolves @NAME arguments through these blocks. With Edge::End a
    // block ends at the inaccessible page, so an access just past its last element faults.
    std::vector<Block> blocks = layBlocks(defs, Edge::End, readOnlyNames(o.readOnly, defs));
    std::unique_ptr<PreparedCall> call = fn->prepare(o.args, fn->params, lookupIn(blocks));
    std::vector<std::int32_t> depths = parseDepths(o.depths);
    if (depths.size() > HostLogSettings::kMaxDepths)
        throw BadInput("--depth gives more than " + std::to_string(HostLogSettings::kMaxDepths) + " depths");
    std::int32_t hostResult = parseInt32(o.hostResult, "--host-result");
    ElfFile file = readPluginFile(o.plugin);
    requireExport(file, o.plugin, fn->name);

    // The log and the result are made before the sandbox starts, so that what the child writes
    // into them can be read here afterwards.
    HostLog log(kLoggedCalls);
    log.settings().setResult(hostResult);
    log.settings().setDepths(depths);
    Shared<CallResult> result;
    // Still empty here: the PluginLoad step has to fill it before the call below dereferences it.
    std::unique_ptr<Plugin> plugin;
    SandboxOptions sandbox{o.timeout, o.inProcess};
    Outcome out = runSandboxed(
        PluginLoad{file, o.plugin, plugin},
        [&] {
            call->invoke(plugin->api(), log.table(), *result);
            // The text is copied where the plug-in is loaded, as its pointer means nothing in the
            // parent. A null pointer is not followed.
            if (call->returnsText() && result->text.pointer != 0) {
                markPhase(kReadingResult);
                result->text.copyFrom(reinterpret_cast<const char *>(result->text.pointer));
                markPhase(0);
            }
        },
        sandbox);
    // A run that never started is reported as bad input, not as misbehaviour of the plug-in.
    if (out.kind == Outcome::NotStarted)
        throw BadInput(out.error);
    if (!out.note.empty())
        printError("note: " + out.note);
    // Tested before the general case below, which would also take this crash and blame it on the
    // function itself.
    if (out.kind == Outcome::Crashed && out.marker == kReadingResult) {
        printError(std::string(fn->name) + " returned " + hex(result->text.pointer) +
                   ", which points to memory that cannot be read");
        return kExitMisbehaved;
    }
    // No result is printed on this path, nor the host calls logged before the failure.
    if (!out.returned()) {
        printError(outcomeLine(out, fn->name, fn->name, o.timeout, blocks, ""));
        if (!o.inProcess && !debugHint(out).empty())
            printError(debugHint(out));
        return kExitMisbehaved;
    }
    return printCall(*fn, *call, *result, log, out);
}

// Built from the callable functions with the same usage() that callableNamed puts in its error, so
// the two agree.
std::string functionList()
{
    std::string text = "Functions and their arguments, after the HostTable:\n";
    for (const CallableFunction &f : callableFunctions())
        text += "  " + usage(f) + "\n";
    text += "PEN is STYLE,WIDTH,COLOR and BRUSH is PATTERN,FORE,BACK; integers are decimal or 0x hex;\n"
            "POINTS is a word: an integer or @NAME of a --mem block.";
    return text;
}

} // namespace macrohost
