#include "output.h"

#include "check_report.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace macrohost {

namespace {

bool g_stdoutClosed = false;

void writeAll(int fd, const std::string &text, bool &failed, int &error)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 is treated as EIO, since retrying it could loop forever.
        if (n <= 0) {
            failed = true;
            error = n < 0 ? errno : EIO;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

void setUpStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (fd == 1)
            g_stdoutClosed = true;
        // open() returns the lowest free number, and lower ones are already filled, so this is
        // normally `fd` itself.
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    signal(SIGPIPE, SIG_IGN);
}

void print(const std::string &text)
{
    if (g_stdoutClosed)
        throw OutputError("cannot write the output: standard output is closed");
    bool failed = false;
    int error = 0;
    writeAll(1, text, failed, error);
    // A reader that has gone (`macrohost ... | head -1`) ends macrohost
    // quietly, by the signal, as it ends other Unix tools.
    if (failed && error == EPIPE) {
        // The signal is ignored since startup, so raise() would do nothing without this.
        signal(SIGPIPE, SIG_DFL);
        raise(SIGPIPE);
    }
    if (failed)
        throw OutputError(std::string("cannot write the output: ") + std::strerror(error));
}

void printError(const std::string &line)
{
    bool failed = false;
    int error = 0;
    // Whatever of the line came from a file, a plug-in, the loader or the
    // command line is shown, never sent to the terminal as it is, and a
    // long one (an echoed argument of any size) keeps its ends.
    constexpr std::size_t kEnd = 480;
    std::string shown = printable(line);
    if (shown.size() > 3 * kEnd) {
        // Cut between characters.
        auto start = [&](std::size_t i) {
            while (i > 0 && (static_cast<unsigned char>(shown[i]) & 0xC0) == 0x80)
                --i;
            return i;
        };
        std::size_t head = start(kEnd), tail = start(shown.size() - kEnd);
        shown = shown.substr(0, head) + " ... (" + std::to_string(tail - head) + " bytes left out) ... " +
                shown.substr(tail);
    }
    writeAll(2, "macrohost: " + shown + "\n", failed, error);
}

} // namespace macrohost
