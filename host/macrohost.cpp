// macrohost: the host runtime in miniature.  It loads a plug-in as the
// runtime does, runs its macro on memory given on the command line, and calls
// any support function with a host table that prints every call it receives.
// The plug-in's code runs in child processes, so a crash or a hang is a
// report, not a dead tool.
//
// Exit status: 0 on success, 1 when the plug-in did something wrong (a
// fault, a hang, a write beside a block, a missing name in `check`), 2 on
// bad input.
#include "call_table.h"
#include "elf_info.h"
#include "guarded_block.h"
#include "isolate.h"
#include "parse.h"
#include "plugin.h"
#include "recording_host.h"
#include "validator.h"
#if MACROHOST_DRAW
#include "canvas.h"
#endif

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace macrohost;

// The commands and the plug-in bodies share these numbers: a body returns one as its exit status
// and the parent passes it on. In main, a BadInput thrown by a command becomes kExitBadInput and
// any other std::exception becomes kExitMisbehaved.
constexpr int kExitMisbehaved = 1;
constexpr int kExitBadInput = 2;

// ---- Loading ----------------------------------------------------------------

// The static checks of Plugin::open, in the parent: bad input stops here.
void checkFile(const std::string &path)
{
    std::string error;
    std::optional<ElfInfo> info = readElfInfo(path, error);
    if (!info)
        throw BadInput(error);
    // The reason is a phrase without a subject, so the path goes in front of it to make the
    // sentence.
    std::string foreign = foreignReason(*info);
    if (!foreign.empty())
        throw BadInput(path + " " + foreign);
}

// In a child: the plug-in, or null after printing why it does not load.
std::unique_ptr<Plugin> loadInChild(const std::string &path)
{
    std::string error;
    std::unique_ptr<Plugin> plugin = Plugin::open(path, error);
    // The message is printed here, so a caller that gets null has only to return kExitBadInput.
    if (!plugin)
        std::cerr << "macrohost: " << error << "\n";
    return plugin;
}

// ---- Memory blocks ----------------------------------------------------------

struct Block {
    // def keeps the values as they were given and memory holds what the plug-in leaves behind, so
    // printBlock takes the count from def and the numbers from memory.
    BlockDef def;
    GuardedBlock memory;

    // Reads element i as a little-endian number, whatever the byte order of this machine. Going
    // from the last byte down, the u16 bytes 34 12 (hex) give 0x12 and then 0x1234. The index must
    // be below def.values.size().
    unsigned long long element(std::size_t i) const
    {
        unsigned long long v = 0;
        for (std::size_t b = def.elementSize; b-- > 0;)
            v = v << 8 | memory.data()[i * def.elementSize + b];
        return v;
    }
};

// Gives each definition its own memory, placed against the inaccessible page on the side that edge
// names, and fills it with the starting values. Each call makes new blocks, so addresses from one
// layout mean nothing in another.
std::vector<Block> layBlocks(const std::vector<BlockDef> &defs, Edge edge)
{
    std::vector<Block> blocks;
    for (const BlockDef &def : defs) {
        Block b{def, GuardedBlock(def.bytes(), edge)};
        // The low byte goes first, the order that element() reads back: 0x1234 in a u16 block is
        // stored as 34 12 (hex). Bits of a value above the element size are not stored.
        for (std::size_t i = 0; i < def.values.size(); ++i)
            for (std::size_t k = 0; k < def.elementSize; ++k)
                b.memory.data()[i * def.elementSize + k] = static_cast<unsigned char>(def.values[i] >> (8 * k));
        blocks.push_back(std::move(b));
    }
    return blocks;
}

// The returned function keeps a reference to the vector, so the blocks must outlive it. A name
// that no block has gives nullopt, and the parser that asked decides what to say.
BlockLookup lookupIn(const std::vector<Block> &blocks)
{
    return [&blocks](const std::string &name) -> std::optional<BlockPlace> {
        for (const Block &b : blocks)
            if (b.def.name == name)
                return BlockPlace{b.memory.address(), b.memory.size()};
        return std::nullopt;
    };
}

std::vector<BlockDef> parseBlocks(const std::vector<std::string> &texts)
{
    std::vector<BlockDef> defs;
    for (const std::string &text : texts) {
        BlockDef def = parseBlock(text);
        // Names must be unique because lookupIn stops at the first match, so a second block of the
        // same name could not be reached by @NAME.
        for (const BlockDef &other : defs)
            if (other.name == def.name)
                throw BadInput("--mem gives block '" + def.name + "' twice");
        defs.push_back(std::move(def));
    }
    return defs;
}

// One line of values; at most `show` of them (0: all), then how many more.
void printBlock(const Block &block, const char *prefix, std::size_t show)
{
    // A show of 0, or one above the count, prints the whole block. With 300 values and show at
    // 256, 256 are printed and the line ends with "44 more"; with show at 0 all 300 are.
    std::size_t count = block.def.values.size();
    std::size_t shown = show == 0 || show > count ? count : show;
    std::string line = prefix + block.def.name + ":";
    for (std::size_t i = 0; i < shown; ++i)
        line += " " + std::to_string(block.element(i));
    if (shown < count)
        line += " ... (" + std::to_string(count - shown) + " more; --show 0 prints all)";
    std::cout << line << "\n";
}

std::string hexAddress(std::uintptr_t a)
{
    // Room for "0x", the 16 digits of a 64-bit address and the closing null, 19 characters in all.
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(a));
    return buf;
}

// The plug-in's part of a command: in a child process, or with --in-process
// in macrohost's own, where a debugger that does not follow forks sees it.
Outcome runPart(const std::function<int()> &body, double timeout, bool inProcess)
{
    // The timeout applies to the child alone. In this process nothing stops a body that hangs, and
    // a crash ends macrohost before there is an Outcome to report.
    if (!inProcess)
        return runIsolated(body, timeout);
    Outcome out;
    out.exitStatus = body();
    // Flushed so that the body's output comes before anything the caller then writes to std::cerr.
    std::cout.flush();
    return out;
}

// ---- Reports ----------------------------------------------------------------

// What an outcome that is no clean exit means, in one line; "" for an exit.
std::string report(const Outcome &o, const std::string &what, double timeout,
                   const std::vector<Block> &blocks, const std::string &nullHint)
{
    // Timeouts are dealt with first, then anything that is not a crash returns "", so the rest can
    // rely on a signal being there. Callers take "" to mean that exitStatus is the answer.
    if (o.kind == Outcome::TimedOut) {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%g", timeout);
        return what + " did not return within " + secs + " s (--timeout) and was stopped";
    }
    if (o.kind != Outcome::Crashed)
        return "";
    std::string text = what + " crashed with " + signalName(o.signal);
    // Without a fault address there is nothing to match against the blocks, so the line ends at
    // the signal's name.
    if (!o.haveAddress)
        return text;
    text += " at address " + hexAddress(o.address);
    // The addresses are compared with the parent's own blocks. That works because they were laid
    // before the child started, and the child has them at the same addresses.
    for (const Block &b : blocks) {
        std::string where = b.memory.whereIs(o.address, b.def.name);
        if (!where.empty())
            return text + ", " + where;
    }
    // A fault in the first 4096 bytes usually comes from a null pointer plus a small offset, such
    // as a field at offset 16 read through null, which faults at 0x10. The blocks are tried first,
    // so the hint is given only for an address that none of them claims.
    if (o.address < 4096 && !nullHint.empty())
        return text + ", in no block: " + nullHint;
    return text + ", in no block";
}

// ---- run ----------------------------------------------------------------------

struct RunOptions {
    std::string plugin;
    std::vector<std::string> mem;
    // The head and the words stay text until the blocks are laid, because @NAME stands for an
    // address that does not exist before then.
    std::string head;
    std::string word1 = "0", word2 = "0", word3 = "0";
    bool before = false;
    double timeout = 10;
    std::size_t show = 256;
    bool inProcess = false;
};

// The parameters of macro_main as numbers. The head starts zeroed, so words left out of --head are
// passed as 0.
struct Words {
    MacroHead head{};
    std::uintptr_t w1 = 0, w2 = 0, w3 = 0;
};

// Turns the texts into numbers for one layout of the blocks. It has to be called again for each
// layout, as the address behind @NAME changes with it. A word that cannot be parsed ends the
// command as bad input.
Words resolveWords(const RunOptions &o, const BlockLookup &blocks)
{
    Words w;
    if (!o.head.empty()) {
        std::vector<std::string> words = split(o.head, ',');
        // Tested before the loop, so the index into head.word stays within 0 to 3. For "0,0,@in,0"
        // the split gives four words, and word[2] becomes the address of block in.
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

// The macro runs twice, each time in a child of its own on fresh blocks: first
// with every block flush against an inaccessible page at its start, then at
// its end, so a stray access on either side faults at its first byte.  The
// second run prints the result and the blocks.
int runCommand(const RunOptions &o)
{
    // The definitions are parsed once and laid afresh for each run, so the second run starts from
    // the given values and not from what the first one left.
    std::vector<BlockDef> defs = parseBlocks(o.mem);
    checkFile(o.plugin);
    // Chosen by comparing the text of --word3 with its default. "0" suggests the option was
    // forgotten; anything else, even "0x0", gets the general hint about a null pointer.
    std::string nullHint = o.word3 == "0" ? "did you give --word3?" : "a null pointer: does the macro read a word left 0?";

    for (Edge edge : {Edge::Start, Edge::End}) {
        // In-process, only the run that prints is made, so a debugger sees the macro called once.
        if (o.inProcess && edge == Edge::Start)
            continue;
        std::vector<Block> blocks = layBlocks(defs, edge);
        Words w = resolveWords(o, lookupIn(blocks));
        bool printing = edge == Edge::End;
        // The lambda captures by reference, which is sound because runPart returns before the
        // blocks and words go out of scope. A child changes its own copy of the memory, not the
        // parent's, so the results have to be printed from inside the body.
        Outcome out = runPart(
            [&]() -> int {
                std::unique_ptr<Plugin> plugin = loadInChild(o.plugin);
                if (!plugin)
                    return kExitBadInput;
                // runMacro calls through this pointer without testing it, so a plug-in that lacks
                // the name must be turned away here.
                if (plugin->api().macro_main == nullptr) {
                    std::cerr << "macrohost: " << o.plugin << " does not export macro_main\n";
                    return kExitBadInput;
                }
                if (printing && o.before)
                    for (const Block &b : blocks)
                        printBlock(b, "before ", o.show);
                // Text still in the buffer would be lost if the macro crashed the process, so the
                // "before" lines are sent out first.
                std::cout.flush();
                int32_t result = plugin->runMacro(w.head, w.w1, w.w2, w.w3);
                // The run at the start edge is there to provoke faults. Its result is dropped, so
                // the output is not printed twice.
                if (!printing)
                    return 0;
                std::cout << "result: " << result << "\n";
                for (const Block &b : blocks)
                    printBlock(b, "", o.show);
                // Flushed so that the result and the blocks appear before the messages about guard
                // bytes.
                std::cout.flush();
                int status = 0;
                for (const Block &b : blocks) {
                    // In this run the inaccessible page lies after the block. A write just before
                    // the block lands in ordinary memory and does not fault, so it shows up only
                    // as changed guard bytes.
                    std::size_t changed = b.memory.guardBytesChanged();
                    if (changed > 0) {
                        std::cerr << "macrohost: the macro wrote outside block '" << b.def.name << "' ("
                                  << b.memory.size() << " bytes): " << changed
                                  << " guard byte(s) before it changed\n";
                        // The loop goes on after the first damaged block, so one run reports each
                        // of them.
                        status = kExitMisbehaved;
                    }
                }
                return status;
            },
            o.timeout, o.inProcess);
        // A crash or a timeout in the first run ends the command here, and the second run is not
        // made.
        std::string problem = report(out, "the macro", o.timeout, blocks, nullHint);
        if (!problem.empty()) {
            std::cout.flush();
            std::cerr << "macrohost: " << problem << "; the blocks are not shown\n";
            return kExitMisbehaved;
        }
        // This also stops after the first run, so a plug-in that does not load or lacks macro_main
        // is reported once and not once for each edge.
        if (!out.ok())
            return out.exitStatus;
    }
    return 0;
}

// ---- call ---------------------------------------------------------------------

struct CallOptions {
    std::string plugin;
    std::string function;
    std::vector<std::string> args;
    std::vector<std::string> mem;
    // Kept as text until callCommand parses them, so a bad value is reported in the same way as
    // any other bad input.
    std::string depths = "16";
    std::string hostResult = "0";
    double timeout = 10;
    bool inProcess = false;
};

int callCommand(const CallOptions &o)
{
    // A null result means the function is not in the table. macro_main gets a message of its own,
    // since it exists but belongs to the run command.
    const CallableFunction *fn = findCallable(o.function);
    if (fn == nullptr) {
        if (o.function == "macro_main")
            throw BadInput("macro_main is run with 'macrohost run', not called");
        throw BadInput("unknown function '" + o.function + "' (see macrohost call --help)");
    }
    // The count must match before prepare is called, which takes the arguments and the parameter
    // descriptions side by side.
    if (o.args.size() != fn->params.size())
        throw BadInput(o.function + " takes " + std::to_string(fn->params.size()) + " argument(s), " +
                       std::to_string(o.args.size()) + " given: " + usage(*fn));
    std::vector<Block> blocks = layBlocks(parseBlocks(o.mem), Edge::End);
    // The blocks come first because prepare turns @NAME into their addresses, and they must stay
    // where they are until the call is made. From here to checkFile, anything that throws does so
    // before the plug-in is loaded.
    std::unique_ptr<PreparedCall> call = fn->prepare(o.args, fn->params, lookupIn(blocks));
    std::vector<int32_t> depths = parseDepths(o.depths);
    int32_t hostResult = parseInt32(o.hostResult, "--host-result");
    checkFile(o.plugin);

    Outcome out = runPart(
        [&]() -> int {
            std::unique_ptr<Plugin> plugin = loadInChild(o.plugin);
            if (!plugin)
                return kExitBadInput;
            // The call goes through the table of pointers, where an entry is null when the plug-in
            // lacks the name, so the name is looked up first.
            if (plugin->symbol(fn->name) == nullptr) {
                std::cerr << "macrohost: " << o.plugin << " does not export " << fn->name << "\n";
                return kExitBadInput;
            }
            RecordingHost host;
            host.setDepths(depths);
            host.setResult(hostResult);
            // std::endl flushes each line, so the host calls made before a crash or a hang are
            // still seen.
            host.onCall = [](const HostCall &c) { std::cout << "host: " << describe(c) << std::endl; };
            std::string result = call->call(plugin->api(), host.table());
            std::cout << "result: " << result << "\n";
            return 0;
        },
        o.timeout, o.inProcess);
    // With no hint for null pointers, a fault at a low address is reported as being in no block.
    std::string problem = report(out, fn->name, o.timeout, blocks, "");
    if (!problem.empty()) {
        std::cout.flush();
        std::cerr << "macrohost: " << problem << "\n";
        return kExitMisbehaved;
    }
    return out.exitStatus;
}

// Builds the help text from the same table that findCallable serves, so the list and the accepted
// functions stay in step.
std::string functionList()
{
    std::string text = "Functions and their arguments, after the HostTable:\n";
    for (const CallableFunction &f : callableFunctions())
        text += "  " + usage(f) + "\n";
    text += "PEN is STYLE,WIDTH,COLOR and BRUSH is PATTERN,FORE,BACK; integers are decimal or 0x hex;\n"
            "POINTS is a word: an integer or @NAME of a --mem block.";
    return text;
}

// ---- check --------------------------------------------------------------------

struct CheckCommandOptions {
    std::vector<std::string> plugins;
    std::string format = "text";
    CheckOptions check;
};

int checkCommand(const CheckCommandOptions &o)
{
    // Every file is read first: bad input stops before any check runs.
    std::vector<ElfFile> files;
    // The files are kept in the order of o.plugins, and the loop below pairs the two by index.
    for (const std::string &path : o.plugins) {
        std::string error;
        std::optional<ElfFile> elf = readElfFile(path, error);
        if (!elf)
            throw BadInput(error);
        files.push_back(std::move(*elf));
    }
    std::vector<CheckReport> reports;
    bool failed = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        CheckReport r = checkPlugin(files[i], o.plugins[i], o.check);
        // One failed rule in one plug-in is enough for exit status 1, but the remaining plug-ins
        // are still checked.
        failed = failed || r.failed > 0;
        // Text goes out after each plug-in, with an empty line between reports, so progress is
        // seen while later checks run. JSON is printed once at the end from all the reports
        // together.
        if (o.format == "text")
            std::cout << (i ? "\n" : "") << formatText(r) << std::flush;
        reports.push_back(std::move(r));
    }
    if (o.format == "json")
        std::cout << formatJson(reports);
    return failed ? kExitMisbehaved : 0;
}

// ---- draw ---------------------------------------------------------------------

struct DrawOptions {
    std::string plugin;
    std::string script;
    std::string png;
    std::string size = "800x480";
    std::string depth = "16";
    std::string background = "0";
    std::vector<std::string> mem;
    double timeout = 10;
    bool inProcess = false;
};

#if MACROHOST_DRAW
// One line of the script: a drawing call, its arguments parsed.
struct ScriptLine {
    // The line number is kept for messages while the script runs, fn gives the name to look up in
    // the plug-in, and call holds the arguments already parsed.
    int number;
    const CallableFunction *fn;
    std::unique_ptr<PreparedCall> call;
};

// Whether count pairs of 32-bit words at `at` lie in one block.
bool pointsInBlock(const std::vector<Block> &blocks, std::uintptr_t at, std::int32_t count)
{
    // Each x,y pair takes 8 bytes. A count below 1 is treated as one pair, so the address must
    // still be inside a block. The 64-bit product cannot overflow for a 32-bit count.
    std::uint64_t bytes = std::uint64_t(count < 1 ? 1 : count) * 8;
    for (const Block &b : blocks) {
        std::uintptr_t start = b.memory.address();
        // The distance into the block is tested before it is subtracted from the size, so no
        // unsigned subtraction wraps and at + bytes is never formed. In a 24-byte block, with at 8
        // bytes in, 16 bytes remain: a count of 2 fits and a count of 3 does not.
        if (at >= start && at - start <= b.memory.size() && bytes <= b.memory.size() - (at - start))
            return true;
    }
    return false;
}

// Parses the whole script before anything runs, so a mistake on the last line is found before the
// first call is made. The calls hold addresses inside laid, which must therefore stay alive while
// they are used.
std::vector<ScriptLine> parseScript(const std::string &name, std::istream &in, const std::vector<Block> &laid)
{
    BlockLookup blocks = lookupIn(laid);
    std::vector<ScriptLine> lines;
    std::string text;
    // The number goes up for empty and comment lines too, so it matches what an editor shows.
    for (int number = 1; std::getline(in, text); ++number) {
        std::string::size_type hash = text.find('#');
        if (hash != std::string::npos)
            text.erase(hash);
        // Words are split at white space and quotes have no meaning, so an argument cannot contain
        // a blank.
        std::istringstream words(text);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        if (w.empty())
            continue;
        std::string where = name + " line " + std::to_string(number) + ": ";
        const CallableFunction *fn = findCallable(w[0]);
        if (fn == nullptr)
            throw BadInput(where + "unknown function '" + w[0] + "'");
        // Only the first four letters are compared. Functions that findCallable knows but that do
        // not draw are refused here.
        if (std::strncmp(fn->name, "Draw", 4) != 0)
            throw BadInput(where + w[0] + " does not draw: a script holds the Draw...x functions");
        std::vector<std::string> args(w.begin() + 1, w.end());
        if (args.size() != fn->params.size())
            throw BadInput(where + w[0] + " takes " + std::to_string(fn->params.size()) + " argument(s), " +
                           std::to_string(args.size()) + " given: " + usage(*fn));
        try {
            // The prepared call is stored before the polygon test, which does no harm: when the
            // test throws, the whole vector goes with it.
            lines.push_back({number, fn, fn->prepare(args, fn->params, blocks)});
            // The host reads the polygon's points (at least one) from a block.
            if (std::strcmp(fn->name, "DrawPolygx") == 0 &&
                !pointsInBlock(laid, parseWord(args[0], "POINTS", blocks), parseInt32(args[1], "COUNT")))
                throw BadInput("DrawPolygx's points " + args[0] + " are not " + args[1] +
                               " x,y pairs in a --mem block: give them with --mem NAME=u32:X,Y,...");
        } catch (const BadInput &e) {
            // Messages from the parsers do not know the script line, so it is added here. The
            // checks above stand outside the try because they already add it, and inside it would
            // appear twice.
            throw BadInput(where + e.what());
        }
    }
    return lines;
}

#endif

int drawCommand(const DrawOptions &o)
{
#if !MACROHOST_DRAW
    (void)o;
    // Thrown as bad input, so a build without drawing still accepts the command line, explains
    // itself and exits with 2.
    throw BadInput("draw renders on the PC: run it with the x86-64 build of macrohost, which loads the PC "
                   "build of the plug-in");
#else
    int width = 0, height = 0;
    char extra = 0;
    // Exactly two conversions must succeed. The %c catches anything after the height: "800x480"
    // gives 2, "800x480px" gives 3 and "800x" gives 1, and the last two are refused.
    if (std::sscanf(o.size.c_str(), "%dx%d%c", &width, &height, &extra) != 2 || width < 1 || height < 1 ||
        width > 8192 || height > 8192)
        throw BadInput("--size '" + o.size + "' is not WxH, each 1 to 8192");
    std::int32_t depth = parseInt32(o.depth, "--depth");
    std::int32_t background = parseInt32(o.background, "--background");
    // The blocks are laid before the script is parsed, since its arguments may name them with
    // @NAME.
    std::vector<Block> blocks = layBlocks(parseBlocks(o.mem), Edge::End);

    std::vector<ScriptLine> script;
    if (o.script == "-") {
        script = parseScript("standard input", std::cin, blocks);
    } else {
        std::ifstream in(o.script);
        if (!in)
            throw BadInput("cannot open " + o.script + ": " + std::strerror(errno));
        script = parseScript(o.script, in, blocks);
    }
    checkFile(o.plugin);
    // Opening for append shows whether the file can be written without emptying it, so an earlier
    // picture survives if the drawing then fails. A file that did not exist is created empty.
    if (!std::ofstream(o.png, std::ios::binary | std::ios::app))
        throw BadInput("cannot write " + o.png + ": " + std::strerror(errno));

    // The host reads a polygon's points only where a block holds them.
    Canvas::PointsReader points = [&blocks](std::uintptr_t at, std::int32_t count, std::vector<std::int32_t> &out) {
        // The count is tested here as well because pointsInBlock would treat 0 or a negative one
        // as a single pair. After it, the conversion to an unsigned size below cannot wrap.
        if (count < 1 || !pointsInBlock(blocks, at, count))
            return false;
        // Two numbers a point: a count of 3 makes room for 6 values and copies 24 bytes.
        out.resize(2 * static_cast<std::size_t>(count));
        std::memcpy(out.data(), reinterpret_cast<const void *>(at), std::size_t(count) * 8);
        return true;
    };

    Outcome out = runPart(
        [&]() -> int {
            std::unique_ptr<Plugin> plugin = loadInChild(o.plugin);
            if (!plugin)
                return kExitBadInput;
            // Each function the script uses is looked up before the first is called, so a missing
            // one is reported before anything is drawn.
            for (const ScriptLine &line : script)
                if (plugin->symbol(line.fn->name) == nullptr) {
                    std::cerr << "macrohost: " << o.plugin << " does not export " << line.fn->name << "\n";
                    return kExitBadInput;
                }
            // The background, converted by the plug-in as a pen colour.
            PenParam bg{0, 1, background};
            // The result is read back from bg.color, so the canvas starts in the form that the
            // plug-in gives colours at this depth. The canvas and the recording host get the same
            // depth, which keeps the colours of later calls consistent with it.
            plugin->api().CheckPenParam(depth, &bg);
            Canvas canvas(width, height, depth, bg.color);
            RecordingHost host;
            host.setDepths({depth});
            std::string problem;
            // Runs for each call the plug-in makes to the host, while the wrapper is still active.
            // It cannot stop the wrapper, so it notes the reason in problem for the loop below to
            // find.
            host.onCall = [&](const HostCall &c) {
                std::cout << "host: " << describe(c) << "\n";
                std::string why = canvas.draw(c, points);
                // One wrapper may make several host calls, and the first reason is kept because
                // later ones may follow from it.
                if (!why.empty() && problem.empty())
                    problem = std::string(slotName(c.slot)) + " drew nothing: " + why;
            };
            for (const ScriptLine &line : script) {
                std::string result = line.call->call(plugin->api(), host.table());
                std::cout << "result: " << result << "\n";
                // Looked at after each script line, so the message can name the line and no
                // further line runs.
                if (!problem.empty()) {
                    std::cout.flush();
                    std::cerr << "macrohost: " << o.script << " line " << line.number << ": " << problem << "\n";
                    return kExitBadInput;
                }
            }
            // The picture is written once the whole script has drawn, so a run that stops early
            // does not write a partial one.
            std::string error = canvas.writePng(o.png);
            if (!error.empty()) {
                std::cerr << "macrohost: " << error << "\n";
                return kExitMisbehaved;
            }
            std::cout << "wrote " << o.png << ": " << width << "x" << height << " at depth " << depth << "\n";
            return 0;
        },
        o.timeout, o.inProcess);
    std::string problem = report(out, "the drawing", o.timeout, blocks, "");
    if (!problem.empty()) {
        std::cout.flush();
        std::cerr << "macrohost: " << problem << "\n";
        return kExitMisbehaved;
    }
    return out.exitStatus;
#endif
}

// The options that run, call and draw share. Both variables are bound by reference and filled when
// the command line is parsed, so they must outlive app.parse. Zero and negative timeouts are
// refused by the check.
void addIsolationOptions(CLI::App *cmd, double &timeout, bool &inProcess)
{
    cmd->add_option("--timeout", timeout, "seconds the plug-in may run before it is stopped (default 10)")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber);
    cmd->add_flag("--in-process", inProcess,
                  "run the plug-in in macrohost's own process, for a debugger; a crash or a hang is then macrohost's");
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"macrohost: loads a macro plug-in as the host runtime does, runs its macro on\n"
                 "memory you give, and calls its support functions with a host table that\n"
                 "prints every call it receives."};
    // Exactly one command must be given, which the choice at the end of main relies on.
    app.require_subcommand(1);
    app.footer("Exit status: 0 ok, 1 the plug-in misbehaved, 2 bad input.\n");

    // The option structs hold the defaults, and CLI11 overwrites a member only when its option is
    // given. They are declared here in main so that they live through parsing and the command
    // itself.
    RunOptions run;
    CLI::App *runCmd = app.add_subcommand("run", "Call macro_main once and print the memory blocks after it");
    runCmd->add_option("PLUGIN", run.plugin, "the plug-in (.so)")->required();
    runCmd->add_option("--mem", run.mem,
                       "a block NAME=TYPE:VALUES; TYPE u8, u16 or u32 (little-endian); VALUES a comma "
                       "list of V, A..B (a range) or V*N (N copies)")
        ->type_name("NAME=TYPE:VALUES");
    runCmd->add_option("--head", run.head, "the MacroHead words, W,W,W,W (missing ones are 0)")
        ->type_name("W,W,W,W");
    runCmd->add_option("--word1", run.word1, "first word parameter")->type_name("W");
    runCmd->add_option("--word2", run.word2, "second word parameter")->type_name("W");
    runCmd->add_option("--word3", run.word3, "third word parameter")->type_name("W");
    runCmd->add_flag("--before", run.before, "also print each block before the call");
    runCmd->add_option("--show", run.show, "values printed per block, the rest counted (default 256; 0: all)")
        ->type_name("N");
    addIsolationOptions(runCmd, run.timeout, run.inProcess);
    runCmd->footer("A word W is an integer, @NAME (the address of a block) or @NAME+N (N bytes into it).\n"
                   "Each block lies against an inaccessible page, so a stray access faults and is reported.\n"
                   "Example: macrohost run mixsum.so --mem in=u16:1,2 --mem out=u32:0 --head 0,0,@in,0 "
                   "--word3 @out\n");

    CallOptions call;
    CLI::App *callCmd = app.add_subcommand("call", "Call one support function and print every host call it makes");
    callCmd->add_option("PLUGIN", call.plugin, "the plug-in (.so)")->required();
    callCmd->add_option("FUNCTION", call.function, "the support function")->required();
    callCmd->add_option("ARG", call.args, "its arguments, in order, after the HostTable");
    callCmd->add_option("--mem", call.mem, "a block, as for run, that an argument names with @NAME")
        ->type_name("NAME=TYPE:VALUES");
    callCmd->add_option("--depth", call.depths,
                        "what GetColorDepth stores on successive calls, the last repeating; "
                        "'none' stores nothing (default 16)")
        ->type_name("D[,D]...");
    callCmd->add_option("--host-result", call.hostResult, "what every host routine returns (default 0)")
        ->type_name("R");
    addIsolationOptions(callCmd, call.timeout, call.inProcess);
    // The list is made each time the program starts, whichever command is given, because the
    // footer is set before parsing.
    callCmd->footer(functionList() + "\nExample: macrohost call rowshift.so xWriteLocal \" LW.b \" 1 2 3 4\n");

    CheckCommandOptions check;
    CLI::App *checkCmd = app.add_subcommand(
        "check", "Hold plug-ins to the rules a host relies on: the file, then each support function");
    checkCmd->add_option("PLUGIN", check.plugins, "the plug-ins (.so)")->required();
    checkCmd->add_flag("--strict", check.check.strict, "make the warnings (RELRO, bind-now) failures");
    checkCmd->add_option("--format", check.format, "text (default) or json")
        ->check(CLI::IsMember({"text", "json"}));
    checkCmd->add_option("--timeout", check.check.timeout,
                         "seconds each support function's cases may take (default 20)")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber);
    checkCmd->footer("The file is only read; each support function then runs against its rules in a child\n"
                     "process of its own, where this macrohost can load the plug-in.  macro_main is never run.\n"
                     "Exit status: 0 nothing failed, 1 something did, 2 bad input.\n");

    DrawOptions draw;
    CLI::App *drawCmd = app.add_subcommand(
        "draw", "Run a script of drawing calls through the plug-in and write what the display shows as a PNG");
    drawCmd->add_option("PLUGIN", draw.plugin, "the plug-in (.so)")->required();
    drawCmd->add_option("SCRIPT", draw.script, "the drawing calls, one a line, or - for standard input")->required();
    drawCmd->add_option("--png", draw.png, "the picture to write")->required()->type_name("OUT.png");
    drawCmd->add_option("--size", draw.size, "the display in pixels (default 800x480)")->type_name("WxH");
    drawCmd->add_option("--depth", draw.depth, "what GetColorDepth stores: 8, 16 (default) or 24")->type_name("D");
    drawCmd->add_option("--background", draw.background,
                        "the display before the first call, 0x00RRGGBB, converted like a pen colour (default 0)")
        ->type_name("COLOUR");
    drawCmd->add_option("--mem", draw.mem, "a block, as for run, that an argument names with @NAME")
        ->type_name("NAME=TYPE:VALUES");
    addIsolationOptions(drawCmd, draw.timeout, draw.inProcess);
    drawCmd->footer("Each line is a call of a drawing wrapper with the arguments of macrohost call, such as\n"
                    "  DrawRectx 10 10 100 60 0,2,0xFF0000 1,0x00FF00,0x0000FF\n"
                    "and '#' starts a comment.  DrawPolygx takes its points from a --mem block of u32\n"
                    "words, x then y: --mem pts=u32:10,10,50,10,30,40 and DrawPolygx @pts 3 PEN BRUSH.\n");

    // CLI11 would call an unknown command an unexpected argument.
    if (argc > 1 && argv[1][0] != '-') {
        // A first argument that begins with '-' is left to CLI11, so macrohost --help works as
        // usual.
        std::string command = argv[1];
        if (command != "run" && command != "call" && command != "check" && command != "draw") {
            std::cerr << "macrohost: unknown command '" << command
                      << "': use run, call, check or draw (see macrohost --help)\n";
            return kExitBadInput;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        // CLI11 reports a request for help by throwing Success. That class derives from
        // ParseError, so it has to be caught first or help would be treated as an error.
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Line breaks in CLI11's text become blanks, so the error stays on one line like the other
        // messages.
        std::string what = e.what();
        for (char &c : what)
            if (c == '\n')
                c = ' ';
        std::cerr << "macrohost: " << what << " (see macrohost --help)\n";
        return kExitBadInput;
    }

    try {
        if (runCmd->parsed())
            return runCommand(run);
        if (callCmd->parsed())
            return callCommand(call);
        if (drawCmd->parsed())
            return drawCommand(draw);
        // The parser let exactly one command through, so when it is none of the three above it is
        // check.
        return checkCommand(check);
    } catch (const BadInput &e) {
        // Standard output is flushed first, so whatever the command had already printed comes
        // before the error.
        std::cout.flush();
        std::cerr << "macrohost: " << e.what() << "\n";
        return kExitBadInput;
    } catch (const std::exception &e) {
        std::cout.flush();
        std::cerr << "macrohost: " << e.what() << "\n";
        return kExitMisbehaved;
    }
}
