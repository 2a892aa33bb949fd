// The five commands of macrohost (run, call, draw, reference, check), each one function from its options to
// the exit status: 0 ok, 1 the plug-in misbehaved, 2 bad input or
// macrohost could not do its own part (BadInput, OutputError).
#ifndef MACROHOST_COMMANDS_H
#define MACROHOST_COMMANDS_H

#include "check.h"

#include <cstddef>
#include <string>
#include <vector>

namespace macrohost {

constexpr int kExitOk = 0;
constexpr int kExitMisbehaved = 1;
constexpr int kExitBadInput = 2;

struct RunOptions {
    std::string plugin;
    std::vector<std::string> mem, readOnly;
    std::string head;
    std::string word1 = "0", word2 = "0", word3 = "0";
    bool before = false;
    double timeout = 10;
    std::size_t show = 256;
    bool inProcess = false;
};
int runCommand(const RunOptions &o);

struct CallOptions {
    std::string plugin;
    std::string function;
    std::vector<std::string> args;
    std::vector<std::string> mem, readOnly;
    std::string depths = "16";
    std::string hostResult = "0";
    double timeout = 10;
    bool inProcess = false;
};
int callCommand(const CallOptions &o);
// The functions and their arguments, for call --help.
std::string functionList();

struct CheckCommandOptions {
    std::vector<std::string> plugins;
    std::string format = "text";
    std::string seed;          // "" draws one
    bool listRules = false;
    std::vector<std::string> only, skip;
    bool thisMacrohost = false; // no plug-in handed to another target's macrohost
    bool wire = false;          // the reports for another macrohost, which hands none on
    CheckOptions check;
};
int checkCommand(const CheckCommandOptions &o);
// The whole run's document for an error before any plug-in was looked at.
std::string checkErrorDocument(const std::string &format, const std::string &error);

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
int drawCommand(const DrawOptions &o);

// Prints the reference: the device names, the host table's slots, the rules.
int referenceCommand();

} // namespace macrohost

#endif
