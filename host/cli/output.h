// macrohost's own output.  Standard output is written at once with
// write(2), so that a write that fails (a closed stdout, a pipe with no
// reader, a full disk) is known where it happens: an OutputError, exit
// status 2, never blamed on a plug-in.
#ifndef MACROHOST_OUTPUT_H
#define MACROHOST_OUTPUT_H

#include <stdexcept>
#include <string>

namespace macrohost {

struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// At start: a standard descriptor that is closed is opened on /dev/null, so
// that no file of macrohost's own takes its number (a closed stdout is
// remembered, and printing to it fails); SIGPIPE is ignored, so that a
// write into a pipe with no reader is seen where it happens, and print()
// then ends the process by SIGPIPE, quietly, as other tools end.
void setUpStandardStreams();

// Writes to standard output; throws OutputError.
void print(const std::string &text);

// "macrohost: <line>" on standard error, as well as it can, with every byte
// that is not a character worth showing shown as \xNN (printable).
void printError(const std::string &line);

} // namespace macrohost

#endif
