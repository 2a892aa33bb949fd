// macrohost: the host runtime in miniature, on the command line.  This file
// holds only the command line; each command is a function of its options
// (commands.h), and the plug-in's own part always runs in a sandboxed child.
//
// Exit status: 0 on success, 1 when the plug-in did something wrong, 2 on
// bad input or when macrohost could not do its own part (its output).
#include "commands.h"
#include "output.h"
#include "parse.h"
#include "plugin_file.h"
#include "sandbox.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>

namespace {

using namespace macrohost;

// name is both the word typed after macrohost and the key addCommand matches, so a command is
// renamed here and in the call that registers it; summary is the line the help prints beside it.
struct Command {
    const char *name;
    const char *summary;
};

// The commands, once: for their registration and for the message that
// names them.
const Command kCommands[] = {
    {"run", "Call macro_main once and print the memory blocks after it"},
    {"call", "Call one support function and print every host call it makes"},
    {"check", "Hold plug-ins to the rules a host relies on: the file, then each support function"},
    {"draw", "Run a script of drawing calls through the plug-in and write what the display shows as a PNG"},
    {"reference", "Print the device names, the host table's slots and the rules of check, as Markdown"},
};

std::string commandNames()
{
    std::string out;
    std::size_t n = sizeof kCommands / sizeof kCommands[0];
    // The first name gets no separator, the last gets " or " and those between get ", ". With the
    // five entries above, i = 4 is the last, giving "run, call, check, draw or reference".
    for (std::size_t i = 0; i < n; ++i)
        out += std::string(i == 0 ? "" : i + 1 == n ? " or " : ", ") + kCommands[i].name;
    return out;
}

// Registers a command with the name and summary of its kCommands entry. The result is null for a
// name the table does not hold, and the add...Command functions use it without a test, so the
// table entry has to exist before a command is added. The app owns the subcommand returned.
CLI::App *addCommand(CLI::App &app, const char *name)
{
    for (const Command &c : kCommands)
        if (std::strcmp(c.name, name) == 0)
            return app.add_subcommand(c.name, c.summary);
    return nullptr;
}

// Whether text is decimal digits with at most one point among them, and
// nothing else: no sign, space, exponent or hex.
bool plainDecimal(const std::string &text, bool point)
{
    // digit makes sure that at least one digit was seen, so "" and "." are refused, while "5." and
    // ".5" pass when point is true. A second point ends the scan with false, as in "1.2.3".
    bool digit = false, seenPoint = false;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            digit = true;
        else if (c == '.' && point && !seenPoint)
            seenPoint = true;
        else
            return false;
    }
    return digit;
}

// A time limit: a decimal number of seconds in the documented range.
CLI::Validator timeoutRange()
{
    return CLI::Validator(
        [](std::string &text) -> std::string {
            // Text in the wrong form becomes -1, which fails the range test below, so bad syntax
            // and a bad value share one message. "1e3" and "0x10" end here, though strtod alone
            // would accept both.
            double v = plainDecimal(text, true) ? std::strtod(text.c_str(), nullptr) : -1;
            // A digit string too long for a double makes strtod return infinity, which isfinite
            // refuses.
            if (!std::isfinite(v) || v < kMinTimeout || v > kMaxTimeout)
                return "'" + text + "' is not a number of seconds from 0.001 to 86400";
            return "";
        },
        "");
}

// A count, in decimal whatever its leading zeros (never octal), that fits
// the value it goes into.
CLI::Validator decimalCount()
{
    return CLI::Validator(
        [](std::string &text) -> std::string {
            // strtoull reports overflow only through errno and never clears it, so a stale ERANGE
            // from an earlier call would refuse a good count.
            errno = 0;
            unsigned long long v = plainDecimal(text, false) ? std::strtoull(text.c_str(), nullptr, 10) : 0;
            // The form is tested again because malformed text was given the value 0 above, which
            // would otherwise pass as a count. The comparison with SIZE_MAX matters where size_t
            // is narrower than unsigned long long.
            if (!plainDecimal(text, false) || errno == ERANGE || v > SIZE_MAX)
                return "'" + text + "' is not a count (decimal, 0 or more)";
            // Rewrites the argument in place, so that CLI11's own conversion sees no leading
            // zeros: "010" goes on as "10" and is read as ten. This takes effect only when the
            // validator is attached with transform(), since check() validates a copy.
            text = std::to_string(v);
            return "";
        },
        "");
}

// A value that, given at all, is not empty.
CLI::Validator notEmpty()
{
    // The empty description, here and in the validators above, keeps CLI11 from adding text to the
    // option's type name in the help.
    return CLI::Validator([](std::string &text) -> std::string { return text.empty() ? "'' is empty" : ""; }, "");
}

// --mem, with the help that says what a block is for in this command, and
// --read-only where the command takes it (readOnly not null).
void addBlockOptions(CLI::App *cmd, std::vector<std::string> &mem, const char *memHelp,
                     std::vector<std::string> *readOnly, const char *readOnlyHelp)
{
    // Each --mem takes exactly one value and repeated ones add up. Without the limit, a vector
    // option would go on to swallow the words after it, such as the positional arguments of call
    // in "--mem a=u8:1 plugin.so xWriteLocal".
    cmd->add_option("--mem", mem, memHelp)->type_name("NAME=TYPE:VALUES")->allow_extra_args(false)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (readOnly != nullptr)
        cmd->add_option("--read-only", *readOnly, readOnlyHelp)
            ->type_name("NAME")
            ->allow_extra_args(false)
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// CLI11 writes to the bound variables only when the option is given, so the default comes from the
// caller's options structure. The "default 10" in the help is just text and has to be kept in step
// with it.
void addIsolationOptions(CLI::App *cmd, double &timeout, bool &inProcess)
{
    cmd->add_option("--timeout", timeout, "seconds the plug-in may run before it is stopped, 0.001 to 86400 (default 10)")
        ->type_name("SECONDS")
        ->check(timeoutRange());
    cmd->add_flag("--in-process", inProcess,
                  "run the plug-in in macrohost's own process, for a debugger; a crash or a hang is then macrohost's");
}

// The format a check command line asks for, read before the parse, so that
// a bad command line still gives one document in that format.
std::string checkFormat(int argc, char **argv)
{
    // Only the first argument is looked at for the command, so an option placed before check gives
    // "text".
    if (argc < 2 || std::strcmp(argv[1], "check") != 0)
        return "text";
    for (int i = 2; i < argc; ++i) {
        // Both spellings are brought to one form: "--format" followed by "json" is compared as
        // "--format=json". A "--format" with nothing after it matches nothing. The first json,
        // junit or sarif found wins, and an unknown format leaves the answer at "text".
        std::string a = argv[i];
        if (a == "--format" && i + 1 < argc)
            a = std::string("--format=") + argv[i + 1];
        for (const char *f : {"json", "junit", "sarif"})
            if (a == std::string("--format=") + f)
                return f;
    }
    return "text";
}

// Reports a command line that CLI11 refused, and gives the exit status for main to return. The
// message is flattened to one line first, since some CLI11 messages can span several. For check
// with a machine format, a document carrying the error goes to standard output; the plain line
// goes to standard error in either case.
int parseFailed(const CLI::ParseError &e, int argc, char **argv)
{
    std::string what = e.what();
    for (char &c : what)
        if (c == '\n')
            c = ' ';
    std::string format = checkFormat(argc, argv);
    // A failure to write the document is swallowed: the status is already that of bad input, and
    // the error line below still has to be printed.
    try {
        if (format != "text")
            print(checkErrorDocument(format, what));
    } catch (const OutputError &) {
    }
    printError(what + " (see macrohost --help)");
    return kExitBadInput;
}

// Binds the options of run to the caller's RunOptions by reference. CLI11 fills them during parse,
// so the structure has to outlive that call; the same holds for the other add...Command functions.
CLI::App *addRunCommand(CLI::App &app, RunOptions &run)
{
    CLI::App *c = addCommand(app, "run");
    c->add_option("PLUGIN", run.plugin, "the plug-in (.so)")->required()->type_name("FILE");
    addBlockOptions(c, run.mem,
                    "a block NAME=TYPE:VALUES; TYPE u8, u16 or u32 (little-endian); VALUES a comma "
                    "list of V, A..B (a range) or V*N (N copies)",
                    &run.readOnly, "make the --mem block NAME read-only: a write into it is reported");
    // An empty --head is refused here because runCommand takes an empty string to mean that the
    // option was not given, and would leave the words at 0 without a message.
    c->add_option("--head", run.head, "the MacroHead words, W,W,W,W (missing ones are 0)")
        ->type_name("W,W,W,W")
        ->check(notEmpty());
    c->add_option("--word1", run.word1, "first word parameter")->type_name("W");
    c->add_option("--word2", run.word2, "second word parameter")->type_name("W");
    c->add_option("--word3", run.word3, "third word parameter")->type_name("W");
    c->add_flag("--before", run.before, "also print each block before the call");
    // transform rather than check, because decimalCount rewrites the text that is then converted.
    c->add_option("--show", run.show, "values printed per block, the rest counted (default 256; 0: all)")
        ->type_name("N")
        ->transform(decimalCount());
    addIsolationOptions(c, run.timeout, run.inProcess);
    c->footer("A word W is an integer, @NAME (the address of a block) or @NAME+N (N bytes into it).\n"
                   "Each block lies against an inaccessible page, so a stray access faults and is reported.\n"
                   "Example: macrohost run mixsum.so --mem in=u16:1,2 --mem out=u32:0 --head 0,0,@in,0 "
                   "--word3 @out\n");
    return c;
}

CLI::App *addCallCommand(CLI::App &app, CallOptions &call)
{
    CLI::App *c = addCommand(app, "call");
    c->add_option("PLUGIN", call.plugin, "the plug-in (.so)")->required()->type_name("FILE");
    c->add_option("FUNCTION", call.function, "the support function")->required();
    c->add_option("ARG", call.args, "its arguments, in order, after the HostTable");
    addBlockOptions(c, call.mem, "a block, as for run, that an argument names with @NAME", &call.readOnly,
                    "make the --mem block NAME read-only");
    c->add_option("--depth", call.depths,
                        "what GetColorDepth stores on successive calls, the last repeating; "
                        "'none' stores nothing (default 16)")
        ->type_name("D[,D]...");
    c->add_option("--host-result", call.hostResult, "what every host routine returns (default 0)")
        ->type_name("R");
    addIsolationOptions(c, call.timeout, call.inProcess);
    c->footer(functionList() + "\nExample: macrohost call rowshift.so xWriteLocal \" LW.b \" 1 2 3 4\n");
    return c;
}

// PLUGIN is not marked as required, so that "check --list-rules" parses without one. The time
// limit is declared here instead of through addIsolationOptions: it applies to each child, has a
// default of its own, and there is no --in-process to go with it.
CLI::App *addCheckCommand(CLI::App &app, CheckCommandOptions &check)
{
    CLI::App *c = addCommand(app, "check");
    c->add_option("PLUGIN", check.plugins, "the plug-ins (.so)")->type_name("FILE");
    c->add_flag("--strict", check.check.strict, "make the warnings failures");
    // The validator's description is blanked because the help text already lists the formats; the
    // range of --jobs is treated likewise.
    c->add_option("--format", check.format, "text (default), json, junit or sarif")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "json", "junit", "sarif"}).description(""));
    c->add_option("--timeout", check.check.timeout,
                         "seconds each sandboxed child of a support function's cases may take, 0.001 to 86400 "
                         "(default 20)")
        ->type_name("SECONDS")
        ->check(timeoutRange());
    c->add_option("--jobs", check.check.jobs,
                  "how many sandboxed children run side by side, 1 to 1024 (default: one per processor)")
        ->type_name("N")
        ->check(CLI::Range(1u, 1024u).description(""));
    c->add_option("--seed", check.seed, "the seed of the drawn cases, to repeat a run (default: a new one)")
        ->type_name("N")
        ->check(notEmpty());
    c->add_option("--only", check.only, "check only this rule (repeatable; see --list-rules)")
        ->type_name("RULE")
        ->allow_extra_args(false)
        ->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    c->add_option("--skip", check.skip, "leave this rule out (repeatable)")->type_name("RULE")->allow_extra_args(false)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    c->add_flag("--list-rules", check.listRules, "list the rules, a line each, and stop");
    c->add_flag("--this-macrohost", check.thisMacrohost,
                "check every plug-in here, none with the macrohost of its own target");
    // Between macrohosts only: the reports in a form another one reads back.
    c->add_flag("--wire", check.wire)->group("");
    c->footer("The file is only read; each support function then runs against its rules in a sandboxed\n"
                     "child, where this macrohost can load the plug-in.  macro_main is never run.\n"
                     "A plug-in of another target goes to that target's macrohost where one is found\n"
                     "(installed, or a build beside this one); its report is part of this run's.\n"
                     "Exit status: 0 nothing failed, 1 something did, 2 bad input.\n");
    return c;
}

CLI::App *addDrawCommand(CLI::App &app, DrawOptions &draw)
{
    CLI::App *c = addCommand(app, "draw");
    c->add_option("PLUGIN", draw.plugin, "the plug-in (.so)")->required()->type_name("FILE");
    c->add_option("SCRIPT", draw.script, "the drawing calls, one a line, or - for standard input")->required();
    c->add_option("--png", draw.png, "the picture to write")->required()->type_name("OUT.png");
    c->add_option("--size", draw.size, "the display in pixels (default 800x480)")->type_name("WxH");
    c->add_option("--depth", draw.depth, "what GetColorDepth stores: 8, 16 (default) or 24")->type_name("D");
    c->add_option("--background", draw.background,
                        "the display before the first call, 0x00RRGGBB, converted like a pen colour (default 0)")
        ->type_name("COLOUR");
    // draw offers no --read-only: the null pointer makes addBlockOptions skip it, and the help
    // text beside it is then unused.
    addBlockOptions(c, draw.mem, "a block, as for run, that an argument names with @NAME", nullptr, nullptr);
    addIsolationOptions(c, draw.timeout, draw.inProcess);
    c->footer("Each line is a call of a drawing wrapper with the arguments of macrohost call, such as\n"
                    "  DrawRectx 10 10 100 60 0,2,0xFF0000 1,0x00FF00,0x0000FF\n"
                    "and '#' starts a comment.  DrawPolygx takes its points from a --mem block of u32\n"
                    "words, x then y: --mem pts=u32:10,10,50,10,30,40 and DrawPolygx @pts 3 PEN BRUSH.\n");
    return c;
}

// CLI11 would call an unknown command an unexpected argument: false after
// saying so.
bool knownCommand(int argc, char **argv)
{
    // No command, or an option first as in --help, is left to the parser, which has its own answer
    // for both. An empty first argument is not an option and is reported as an unknown command.
    if (argc < 2 || argv[1][0] == '-')
        return true;
    for (const Command &c : kCommands)
        if (std::strcmp(argv[1], c.name) == 0)
            return true;
    printError(std::string("unknown command '") + argv[1] + "': use " + commandNames() + " (see macrohost --help)");
    return false;
}

} // namespace

// Registers every command, parses, then runs the one chosen. Parsing and running have separate try
// blocks, so a usage error is never reported as a command's failure, and each exception type is
// turned into an exit status here.
int main(int argc, char **argv)
{
    // Has to come before anything opens a file or prints, because a descriptor opened earlier
    // could already have taken the number of a closed standard stream.
    setUpStandardStreams();
    CLI::App app{"macrohost: loads a macro plug-in as the host runtime does, runs its macro on\n"
                 "memory you give, and calls its support functions with a host table that\n"
                 "prints every call it receives.  The plug-in runs in a sandboxed child."};
    // Exactly one subcommand is required, which is what lets the dispatch below end in check
    // without testing for it.
    app.require_subcommand(1);
    app.footer("Exit status: 0 ok, 1 the plug-in misbehaved, 2 bad input or macrohost's own failure.\n");

    RunOptions run;
    CLI::App *runCmd = addRunCommand(app, run);
    CallOptions call;
    CLI::App *callCmd = addCallCommand(app, call);
    CheckCommandOptions check;
    addCheckCommand(app, check);
    DrawOptions draw;
    CLI::App *drawCmd = addDrawCommand(app, draw);
    CLI::App *referenceCmd = addCommand(app, "reference");

    if (!knownCommand(argc, argv))
        return kExitBadInput;
    try {
        // CLI11 ends the parse by exception for --help too. That one is a CLI::Success, which
        // derives from ParseError, so its handler has to stand first or help would be reported as
        // an error.
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        // exit() writes to these buffers instead of the real streams, so that the help goes out
        // through print() and a failed write gives status 2 rather than passing unnoticed.
        std::ostringstream out, err;
        int status = app.exit(e, out, err);
        try {
            print(out.str());
        } catch (const OutputError &o) {
            printError(o.what());
            return kExitBadInput;
        }
        return status;
    } catch (const CLI::ParseError &e) {
        return parseFailed(e, argc, argv);
    }

    // The specific handlers stand before std::exception, their base or an ancestor of it.
    // PluginFault is the only one here that gives kExitMisbehaved; if the general handler caught
    // it, a plug-in's fault would be reported as bad input.
    try {
        if (runCmd->parsed())
            return runCommand(run);
        if (callCmd->parsed())
            return callCommand(call);
        if (drawCmd->parsed())
            return drawCommand(draw);
        if (referenceCmd->parsed())
            return referenceCommand();
        // Reached only for check, since every other command returned above. A new command needs
        // its own test before this line, or it would run as check.
        return checkCommand(check);
    } catch (const PluginFault &e) {
        printError(e.what());
        return kExitMisbehaved;
    } catch (const BadInput &e) {
        printError(e.what());
        return kExitBadInput;
    } catch (const OutputError &e) {
        printError(e.what());
        return kExitBadInput;
    } catch (const std::bad_alloc &) {
        printError("out of memory" + limitReached(ENOMEM));
        return kExitBadInput;
    } catch (const std::exception &e) {
        printError(e.what());
        return kExitBadInput;
    }
}
