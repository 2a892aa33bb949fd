// macrohost: the host runtime in miniature.  It loads a plug-in as the
// runtime does, runs its macro on memory given on the command line, and calls
// any support function with a host table that prints every call it receives.
//
// Exit status: 0 on success, 1 when the plug-in did something wrong (a
// missing name in `check`, a write past a block in `run`), 2 on bad input.
#include "elf_info.h"
#include "plugin.h"
#include "recording_host.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using macrohost::Plugin;
using macrohost::RecordingHost;

constexpr int kExitMisbehaved = 1;
constexpr int kExitBadInput = 2;

struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- Numbers --------------------------------------------------------------

// Decimal with an optional sign, or 0x hex; the whole text must be a number.
bool parseNumber(const std::string &text, bool &negative, unsigned long long &magnitude)
{
    std::string digits = text;
    negative = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.erase(0, 1);
    }
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.erase(0, 2);
    }
    if (digits.empty() || digits.find_first_not_of(base == 16 ? "0123456789abcdefABCDEF"
                                                                : "0123456789") != std::string::npos)
        return false;
    errno = 0;
    magnitude = std::strtoull(digits.c_str(), nullptr, base);
    return errno == 0;
}

std::string rangeError(const std::string &what, const std::string &text, long long lo,
                       unsigned long long hi)
{
    return what + " '" + text + "' is out of range (" + std::to_string(lo) + " to " +
           std::to_string(hi) + ")";
}

// A value in lo..hi; hex may also give the bit pattern of a negative value
// (0xFFFFFFFF for -1 as a 32-bit word).
long long parseInteger(const std::string &text, const std::string &what, long long lo,
                       unsigned long long hi, unsigned long long hexMax = 0)
{
    bool negative;
    unsigned long long magnitude;
    if (!parseNumber(text, negative, magnitude))
        throw BadInput(what + " '" + text + "' is not an integer (decimal or 0x hex)");
    bool isHex = text.find_first_of("xX") != std::string::npos;
    if (negative) {
        if (lo >= 0 || magnitude > static_cast<unsigned long long>(-(lo + 1)) + 1)
            throw BadInput(rangeError(what, text, lo, hi));
        return -static_cast<long long>(magnitude - 1) - 1;
    }
    if (magnitude <= hi)
        return static_cast<long long>(magnitude);
    if (isHex && magnitude <= hexMax)
        return static_cast<long long>(magnitude - hexMax - 1); // two's complement
    throw BadInput(rangeError(what, text, lo, hi));
}

int32_t parseInt32(const std::string &text, const std::string &what)
{
    return static_cast<int32_t>(parseInteger(text, what, INT32_MIN, INT32_MAX, UINT32_MAX));
}

int16_t parseInt16(const std::string &text, const std::string &what)
{
    return static_cast<int16_t>(parseInteger(text, what, INT16_MIN, INT16_MAX, UINT16_MAX));
}

std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type at = text.find(sep, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

PenParam parsePen(const std::string &text)
{
    std::vector<std::string> f = split(text, ',');
    if (f.size() != 3)
        throw BadInput("pen '" + text + "' is not STYLE,WIDTH,COLOR");
    return {parseInt16(f[0], "pen style"), parseInt16(f[1], "pen width"),
            parseInt32(f[2], "pen color")};
}

BrushParam parseBrush(const std::string &text)
{
    std::vector<std::string> f = split(text, ',');
    if (f.size() != 3)
        throw BadInput("brush '" + text + "' is not PATTERN,FORE,BACK");
    return {parseInt32(f[0], "brush pattern"), parseInt32(f[1], "brush foreColor"),
            parseInt32(f[2], "brush backColor")};
}

// ---- Memory blocks --------------------------------------------------------

constexpr std::size_t kGuardBefore = 64;
constexpr std::size_t kGuardAfter = 4096;

// The guard bytes follow no short period, so that a macro that moves them
// about (a shift running past the end) still changes some of them.
unsigned char guardByte(std::size_t i)
{
    std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u + 0x9E3779B9u;
    return static_cast<unsigned char>(x >> 24 ^ x >> 11);
}
constexpr std::size_t kMaxElements = std::size_t{1} << 24;

struct Block {
    std::string name;
    std::size_t elementSize = 0;
    std::size_t count = 0;
    // Guard bytes around the data catch a macro that writes outside it.
    std::unique_ptr<unsigned char[]> storage;

    unsigned char *data() const { return storage.get() + kGuardBefore; }
    std::size_t bytes() const { return elementSize * count; }

    unsigned long long element(std::size_t i) const
    {
        unsigned long long v = 0;
        for (std::size_t b = elementSize; b-- > 0;)
            v = v << 8 | data()[i * elementSize + b];
        return v;
    }
};

std::size_t elementSize(const std::string &type)
{
    if (type == "u8")
        return 1;
    if (type == "u16")
        return 2;
    if (type == "u32")
        return 4;
    throw BadInput("block type '" + type + "' is not u8, u16 or u32");
}

bool validName(const std::string &name)
{
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
        return false;
    return name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
           std::string::npos;
}

// NAME=TYPE:VALUES, where VALUES is a comma list of V, A..B or V*N.
Block parseBlock(const std::string &text)
{
    std::string::size_type eq = text.find('=');
    std::string::size_type colon = text.find(':', eq == std::string::npos ? 0 : eq);
    if (eq == std::string::npos || colon == std::string::npos)
        throw BadInput("--mem '" + text + "' is not NAME=TYPE:VALUES");
    Block block;
    block.name = text.substr(0, eq);
    if (!validName(block.name))
        throw BadInput("--mem '" + text + "': block name '" + block.name +
                       "' must be letters, digits and _");
    std::string type = text.substr(eq + 1, colon - eq - 1);
    block.elementSize = elementSize(type);
    unsigned long long max = block.elementSize == 4 ? UINT32_MAX : (1ull << (8 * block.elementSize)) - 1;
    std::string what = "value of " + type + " block '" + block.name + "'";

    std::vector<unsigned long long> values;
    auto add = [&](unsigned long long v, unsigned long long times) {
        if (values.size() + times > kMaxElements)
            throw BadInput("--mem '" + block.name + "' has more than " +
                           std::to_string(kMaxElements) + " values");
        values.insert(values.end(), times, v);
    };
    std::string list = text.substr(colon + 1);
    if (list.empty())
        throw BadInput("--mem '" + text + "' has no values");
    for (const std::string &item : split(list, ',')) {
        std::string::size_type dots = item.find("..");
        std::string::size_type star = item.find('*');
        if (dots != std::string::npos) {
            auto a = static_cast<unsigned long long>(parseInteger(item.substr(0, dots), what, 0, max));
            auto b = static_cast<unsigned long long>(parseInteger(item.substr(dots + 2), what, 0, max));
            if (b < a)
                throw BadInput("range '" + item + "' of block '" + block.name + "' runs backwards");
            if (b - a >= kMaxElements)
                add(0, kMaxElements + 1); // reports the limit
            for (unsigned long long v = a;; ++v) {
                add(v, 1);
                if (v == b)
                    break;
            }
        } else if (star != std::string::npos) {
            auto v = static_cast<unsigned long long>(parseInteger(item.substr(0, star), what, 0, max));
            auto n = static_cast<unsigned long long>(
                parseInteger(item.substr(star + 1), "repeat count in block '" + block.name + "'", 1,
                             kMaxElements));
            add(v, n);
        } else {
            add(static_cast<unsigned long long>(parseInteger(item, what, 0, max)), 1);
        }
    }

    block.count = values.size();
    std::size_t total = kGuardBefore + block.bytes() + kGuardAfter;
    block.storage.reset(new unsigned char[total]);
    for (std::size_t i = 0; i < total; ++i)
        block.storage[i] = guardByte(i);
    for (std::size_t i = 0; i < values.size(); ++i)
        for (std::size_t b = 0; b < block.elementSize; ++b)
            block.data()[i * block.elementSize + b] = static_cast<unsigned char>(values[i] >> (8 * b));
    return block;
}

const Block *findBlock(const std::vector<Block> &blocks, const std::string &name)
{
    for (const Block &b : blocks)
        if (b.name == name)
            return &b;
    return nullptr;
}

// An integer, @NAME (the address of a block) or @NAME+N (N bytes into it).
uintptr_t parseWord(const std::string &text, const std::string &what, const std::vector<Block> &blocks)
{
    if (text.empty() || text[0] != '@')
        return static_cast<uintptr_t>(
            parseInteger(text, what, sizeof(uintptr_t) == 8 ? INT64_MIN : INT32_MIN, UINTPTR_MAX));
    std::string name = text.substr(1);
    std::size_t offset = 0;
    std::string::size_type plus = name.find('+');
    if (plus != std::string::npos) {
        offset = static_cast<std::size_t>(parseInteger(name.substr(plus + 1), "offset in " + what, 0, kMaxElements * 4));
        name.erase(plus);
    }
    const Block *block = findBlock(blocks, name);
    if (block == nullptr)
        throw BadInput(what + " '" + text + "' names no block: give it with --mem " + name + "=TYPE:VALUES");
    if (offset > block->bytes())
        throw BadInput(what + " '" + text + "' points past the end of block '" + name + "' (" +
                       std::to_string(block->bytes()) + " bytes)");
    return reinterpret_cast<uintptr_t>(block->data() + offset);
}

void printBlock(const Block &block, const char *prefix)
{
    std::string line = prefix + block.name + ":";
    for (std::size_t i = 0; i < block.count; ++i)
        line += " " + std::to_string(block.element(i));
    std::cout << line << "\n";
}

// Bytes around the block that the macro changed, as a message, or "".
std::string guardDamage(const Block &block)
{
    const unsigned char *base = block.storage.get();
    std::size_t before = 0, after = 0;
    std::size_t end = kGuardBefore + block.bytes();
    for (std::size_t i = 0; i < kGuardBefore; ++i)
        before += base[i] != guardByte(i);
    for (std::size_t i = end; i < end + kGuardAfter; ++i)
        after += base[i] != guardByte(i);
    if (before == 0 && after == 0)
        return "";
    return "the macro wrote outside block '" + block.name + "' (" + std::to_string(block.bytes()) +
           " bytes): " + std::to_string(before) + " byte(s) changed before it, " +
           std::to_string(after) + " after it";
}

// ---- Loading --------------------------------------------------------------

std::unique_ptr<Plugin> load(const std::string &path)
{
    std::string error;
    std::unique_ptr<Plugin> plugin = Plugin::open(path, error);
    if (!plugin)
        throw BadInput(error);
    return plugin;
}

// ---- run ------------------------------------------------------------------

struct RunOptions {
    std::string plugin;
    std::vector<std::string> mem;
    std::string head;
    std::string word1 = "0", word2 = "0", word3 = "0";
    bool before = false;
};

int runCommand(const RunOptions &o)
{
    std::vector<Block> blocks;
    for (const std::string &text : o.mem) {
        Block block = parseBlock(text);
        if (findBlock(blocks, block.name) != nullptr)
            throw BadInput("--mem gives block '" + block.name + "' twice");
        blocks.push_back(std::move(block));
    }
    MacroHead head = {};
    if (!o.head.empty()) {
        std::vector<std::string> words = split(o.head, ',');
        if (words.size() > 4)
            throw BadInput("--head '" + o.head + "' has more than four words");
        for (std::size_t i = 0; i < words.size(); ++i)
            head.word[i] = parseWord(words[i], "head word " + std::to_string(i), blocks);
    }
    uintptr_t w1 = parseWord(o.word1, "--word1", blocks);
    uintptr_t w2 = parseWord(o.word2, "--word2", blocks);
    uintptr_t w3 = parseWord(o.word3, "--word3", blocks);

    std::unique_ptr<Plugin> plugin = load(o.plugin);
    if (plugin->api().macro_main == nullptr)
        throw BadInput(o.plugin + " does not export macro_main");

    if (o.before)
        for (const Block &b : blocks)
            printBlock(b, "before ");
    int32_t result = plugin->runMacro(head, w1, w2, w3);
    std::cout << "result: " << result << "\n";
    for (const Block &b : blocks)
        printBlock(b, "");
    std::cout.flush();

    int status = 0;
    for (const Block &b : blocks) {
        std::string damage = guardDamage(b);
        if (!damage.empty()) {
            std::cerr << "macrohost: " << damage << "\n";
            status = kExitMisbehaved;
        }
    }
    return status;
}

// ---- call -----------------------------------------------------------------

// The parsed arguments of one call.
struct Args {
    std::vector<std::string> names;
    std::vector<int32_t> ints;
    std::vector<PenParam> pens;
    std::vector<BrushParam> brushes;
    uintptr_t points = 0;
};

std::string quoted(const char *text)
{
    std::string out = "\"";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        switch (*p) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (*p < 0x20 || *p >= 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", *p);
                out += buf;
            } else {
                out += static_cast<char>(*p);
            }
        }
    }
    return out + "\"";
}

enum class Kind { Name, Int, Pen, Brush, Points };

struct Param {
    Kind kind;
    const char *name;
};

using macrohost::PluginApi;

// One support function: its arguments, and how to call it with them.  The
// result is what the tool prints after "result: ".
struct Function {
    const char *name;
    std::vector<Param> params;
    std::string (*invoke)(const PluginApi &lib, HostTable t, const Args &a);
};


const std::vector<Function> &functions()
{
    static const Param g1{Kind::Int, "GEO1"}, g2{Kind::Int, "GEO2"}, g3{Kind::Int, "GEO3"},
        g4{Kind::Int, "GEO4"}, g5{Kind::Int, "GEO5"}, a1{Kind::Int, "ANGLE1"},
        a2{Kind::Int, "ANGLE2"}, pen{Kind::Pen, "PEN"}, brush{Kind::Brush, "BRUSH"},
        name{Kind::Name, "NAME"}, p1{Kind::Int, "P1"}, p2{Kind::Int, "P2"}, p3{Kind::Int, "P3"},
        p4{Kind::Int, "P4"}, depth{Kind::Int, "DEPTH"};
    static const std::vector<Function> all = {
        {"trim1", {name},
         [](const PluginApi &l, HostTable, const Args &a) {
             return quoted(l.trim1(a.names[0].c_str()));
         }},
        {"xReadLocal", {name, p1, p2, p3, p4},
         [](const PluginApi &l, HostTable t, const Args &a) {
             const std::vector<int32_t> &n = a.ints;
             return std::to_string(l.xReadLocal(t, a.names[0].c_str(), n[0], n[1], n[2], n[3]));
         }},
        {"xWriteLocal", {name, p1, p2, p3, p4},
         [](const PluginApi &l, HostTable t, const Args &a) {
             const std::vector<int32_t> &n = a.ints;
             return std::to_string(l.xWriteLocal(t, a.names[0].c_str(), n[0], n[1], n[2], n[3]));
         }},
        {"RGBGray", {{Kind::Int, "RED"}, {Kind::Int, "GREEN"}, {Kind::Int, "BLUE"}},
         [](const PluginApi &l, HostTable, const Args &a) {
             return macrohost::hexWord(l.RGBGray(a.ints[0], a.ints[1], a.ints[2]));
         }},
        {"CheckPenParam", {depth, pen},
         [](const PluginApi &l, HostTable, const Args &a) {
             PenParam p = a.pens[0];
             l.CheckPenParam(a.ints[0], &p);
             return macrohost::describe(p);
         }},
        {"CheckBrushParam", {depth, brush},
         [](const PluginApi &l, HostTable, const Args &a) {
             BrushParam b = a.brushes[0];
             l.CheckBrushParam(a.ints[0], &b);
             return macrohost::describe(b);
         }},
        {"DrawLinex", {g1, g2, g3, g4, pen},
         [](const PluginApi &l, HostTable t, const Args &a) {
             const std::vector<int32_t> &n = a.ints;
             return std::to_string(l.DrawLinex(t, n[0], n[1], n[2], n[3], a.pens[0]));
         }},
        {"DrawRectx", {g1, g2, g3, g4, pen, brush},
         [](const PluginApi &l, HostTable t, const Args &a) {
             const std::vector<int32_t> &n = a.ints;
             return std::to_string(l.DrawRectx(t, n[0], n[1], n[2], n[3], a.pens[0], a.brushes[0]));
         }},
        {"DrawRndRectx", {g1, g2, g3, g4, g5, pen, brush},
         [](const PluginApi &l, HostTable t, const Args &a) {
             const std::vector<int32_t> &n = a.ints;
             return std::to_string(
                 l.DrawRndRectx(t, n[0], n[1], n[2], n[3], n[4], a.pens[0], a.brushes[0]));
         }},
        {"DrawPolygx", {{Kind::Points, "POINTS"}, {Kind::Int, "COUNT"}, pen, brush},
         [](const PluginApi &l, HostTable t, const Args &a) {
             return std::to_string(l.DrawPolygx(t, a.points, a.ints[0], a.pens[0], a.brushes[0]));
         }},
        {"DrawEclipsx", {g1, g2, g3, g4, pen, brush},
         [](const PluginApi &l, HostTable t, const Args &a) {
             const std::vector<int32_t> &n = a.ints;
             return std::to_string(l.DrawEclipsx(t, n[0], n[1], n[2], n[3], a.pens[0], a.brushes[0]));
         }},
        {"DrawArcx", {g1, g2, g3, g4, a1, a2, pen},
         [](const PluginApi &l, HostTable t, const Args &a) {
             const std::vector<int32_t> &n = a.ints;
             return std::to_string(l.DrawArcx(t, n[0], n[1], n[2], n[3], n[4], n[5], a.pens[0]));
         }},
        {"DrawPiex", {g1, g2, g3, g4, a1, a2, pen, brush},
         [](const PluginApi &l, HostTable t, const Args &a) {
             const std::vector<int32_t> &n = a.ints;
             return std::to_string(
                 l.DrawPiex(t, n[0], n[1], n[2], n[3], n[4], n[5], a.pens[0], a.brushes[0]));
         }},
    };
    return all;
}

std::string usage(const Function &f)
{
    std::string text = f.name;
    for (const Param &p : f.params)
        text += std::string(" ") + p.name;
    return text;
}

std::string functionList()
{
    std::string text = "Functions and their arguments, after the HostTable:\n";
    for (const Function &f : functions())
        text += "  " + usage(f) + "\n";
    text += "PEN is STYLE,WIDTH,COLOR and BRUSH is PATTERN,FORE,BACK; integers are decimal or 0x hex.";
    return text;
}

struct CallOptions {
    std::string plugin;
    std::string function;
    std::vector<std::string> args;
    std::string depths = "16";
    std::string hostResult = "0";
};

std::vector<int32_t> parseDepths(const std::string &text)
{
    if (text == "none")
        return {};
    std::vector<int32_t> depths;
    for (const std::string &d : split(text, ','))
        depths.push_back(parseInt32(d, "--depth"));
    return depths;
}

int callCommand(const CallOptions &o)
{
    const Function *fn = nullptr;
    for (const Function &f : functions())
        if (o.function == f.name)
            fn = &f;
    if (fn == nullptr) {
        if (o.function == "macro_main")
            throw BadInput("macro_main is run with 'macrohost run', not called");
        throw BadInput("unknown function '" + o.function + "' (see macrohost call --help)");
    }
    if (o.args.size() != fn->params.size())
        throw BadInput(o.function + " takes " + std::to_string(fn->params.size()) + " argument(s), " +
                       std::to_string(o.args.size()) + " given: " + usage(*fn));

    Args a;
    for (std::size_t i = 0; i < fn->params.size(); ++i) {
        const Param &p = fn->params[i];
        const std::string &text = o.args[i];
        switch (p.kind) {
        case Kind::Name: a.names.push_back(text); break;
        case Kind::Int: a.ints.push_back(parseInt32(text, p.name)); break;
        case Kind::Pen: a.pens.push_back(parsePen(text)); break;
        case Kind::Brush: a.brushes.push_back(parseBrush(text)); break;
        case Kind::Points:
            a.points = static_cast<uintptr_t>(parseInteger(text, p.name, 0, UINTPTR_MAX));
            break;
        }
    }
    std::vector<int32_t> depths = parseDepths(o.depths);
    int32_t hostResult = parseInt32(o.hostResult, "--host-result");

    std::unique_ptr<Plugin> plugin = load(o.plugin);
    void *symbol = plugin->symbol(fn->name);
    if (symbol == nullptr)
        throw BadInput(o.plugin + " does not export " + fn->name);

    RecordingHost host;
    host.setDepths(depths);
    host.setResult(hostResult);
    host.onCall = [](const macrohost::HostCall &call) {
        std::cout << "host: " << macrohost::describe(call) << "\n";
    };
    std::string result = fn->invoke(plugin->api(), host.table(), a);
    std::cout << "result: " << result << "\n";
    return 0;
}

// ---- check ----------------------------------------------------------------

int checkCommand(const std::string &path)
{
    std::unique_ptr<Plugin> plugin = load(path);
    std::size_t found = 0;
    for (const char *name : macrohost::kDocumentedNames) {
        bool here = plugin->symbol(name) != nullptr;
        found += here;
        std::cout << (here ? "found   " : "missing ") << name << "\n";
    }
    std::cout << "soname: " << (plugin->soname().empty() ? "(none)" : plugin->soname()) << "\n";
    std::cout << found << " of " << macrohost::kDocumentedNames.size() << " documented names found\n";
    return found == macrohost::kDocumentedNames.size() ? 0 : kExitMisbehaved;
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"macrohost: loads a macro plug-in as the host runtime does, runs its macro on\n"
                 "memory you give, and calls its support functions with a host table that\n"
                 "prints every call it receives."};
    app.require_subcommand(1);
    app.footer("Exit status: 0 ok, 1 the plug-in misbehaved, 2 bad input.\n");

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
    runCmd->footer("A word W is an integer, @NAME (the address of a block) or @NAME+N (N bytes into it).\n"
                   "Example: macrohost run mixsum.so --mem in=u16:1,2 --mem out=u32:0 --head 0,0,@in,0 "
                   "--word3 @out\n");

    CallOptions call;
    CLI::App *callCmd = app.add_subcommand("call", "Call one support function and print every host call it makes");
    callCmd->add_option("PLUGIN", call.plugin, "the plug-in (.so)")->required();
    callCmd->add_option("FUNCTION", call.function, "the support function")->required();
    callCmd->add_option("ARG", call.args, "its arguments, in order, after the HostTable");
    callCmd->add_option("--depth", call.depths,
                        "what GetColorDepth stores on successive calls, the last repeating; "
                        "'none' stores nothing (default 16)")
        ->type_name("D[,D]...");
    callCmd->add_option("--host-result", call.hostResult, "what every host routine returns (default 0)")
        ->type_name("R");
    callCmd->footer(functionList() + "\nExample: macrohost call rowshift.so xWriteLocal \" LW.b \" 1 2 3 4\n");

    std::string checkPath;
    CLI::App *checkCmd = app.add_subcommand("check", "Report each documented name as found or missing, and the soname");
    checkCmd->add_option("PLUGIN", checkPath, "the plug-in (.so)")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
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
        return checkCommand(checkPath);
    } catch (const BadInput &e) {
        std::cout.flush();
        std::cerr << "macrohost: " << e.what() << "\n";
        return kExitBadInput;
    }
}
