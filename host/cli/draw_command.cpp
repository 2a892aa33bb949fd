// macrohost draw: a script of drawing calls through the plug-in's wrappers
// in a sandboxed child, whose host table logs each call; the parent then
// draws the logged calls on a canvas in the display's own pixel form and
// writes the PNG: whole, and only once the report is out (PendingPicture).
#include "blocks.h"
#include "commands.h"
#include "output.h"
#include "plugin_file.h"
#include "reports.h"

#if MACROHOST_DRAW
#include "canvas.h"
#include "draw_script.h"
#include "host_log.h"
#include "plugin.h"
#include "shared_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <iostream>
#include <memory>
#endif

namespace macrohost {

#if MACROHOST_DRAW
namespace {

std::string folderOf(const std::string &path)
{
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// What a kind of file is called in a message.
std::string kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// The file that writing `path` would write: a symbolic link is followed to
// its target (which need not exist yet), so that the picture replaces the
// target in the target's folder and the link stays a link.
std::string fileBehind(const std::string &path)
{
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return at;
        char link[4096];
        ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
        if (n < 0)
            return at;
        std::string next(link, static_cast<std::size_t>(n));
        at = next[0] == '/' ? next : folderOf(at) + "/" + next;
    }
    throw BadInput("cannot write " + path + ": too many levels of symbolic links");
}

// Bad input unless `path` names a regular file or nothing, in a folder where
// a file can be made, under a name the folder takes, and is none of
// macrohost's standard streams (/dev/stdout, say, on a file or a pipe).
// Returns the file to write (see fileBehind).  Checked before anything is
// drawn or written.
std::string checkWritable(const std::string &path)
{
    if (path.empty())
        throw BadInput("--png needs the name of the picture file");
    auto refuse = [&](const std::string &what) {
        throw BadInput("--png " + path + " is " + what + ": macrohost writes a picture only as a regular file");
    };
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            refuse(kindOf(st.st_mode));
        for (int fd = 0; fd <= 2; ++fd) {
            struct stat stream;
            if (fstat(fd, &stream) == 0 && stream.st_dev == st.st_dev && stream.st_ino == st.st_ino)
                refuse(std::string("the file of macrohost's standard ") + (fd == 0 ? "input" : fd == 1 ? "output" : "error"));
        }
    }
    std::string target = fileBehind(path);
    if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        refuse(kindOf(st.st_mode));
    std::string folder = folderOf(target);
    std::string name = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
    long most = pathconf(folder.c_str(), _PC_NAME_MAX);
    if (name.empty() || name == "." || name == "..")
        throw BadInput("--png " + path + " names a folder, not a picture file");
    if (most > 0 && name.size() > static_cast<std::size_t>(most))
        throw BadInput("cannot write " + path + ": " + std::strerror(ENAMETOOLONG));
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        throw BadInput("cannot write " + path + ": " + std::strerror(errno));
    return target;
}

// The picture, whole, on disk before anything is printed, and put in place
// of the target only once the report is out (commit): whatever ends
// macrohost before then leaves the target as it was, and the report's last
// line, "wrote", follows.  The file has no name until it is linked in,
// where the file system allows that; elsewhere it is a temporary file
// beside the target, renamed over it.
class PendingPicture {
public:
    PendingPicture(const Canvas &canvas, const std::string &target, const std::string &path)
        : target_(target), path_(path)
    {
        std::string folder = folderOf(target);
        fd_ = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            fail(std::strerror(errno));
        if (fd_ >= 0) {
            // Set up as a file made in the folder would be.
            mode_t mask = umask(0);
            umask(mask);
            fchmod(fd_, 0666 & ~mask);
        }
        if (fd_ < 0) {
            temp_ = folder + "/.macrohost-draw-XXXXXX";
            fd_ = mkstemp(temp_.data());
            if (fd_ < 0) {
                temp_.clear();
                fail(std::strerror(errno));
            }
            mode_t mask = umask(0);
            umask(mask);
            fchmod(fd_, 0666 & ~mask);
        }
        std::string error = canvas.writePng(fd_);
        if (error.empty() && fsync(fd_) != 0)
            error = std::strerror(errno);
        if (!error.empty())
            fail(error);
    }

    ~PendingPicture()
    {
        if (fd_ >= 0)
            close(fd_);
        if (!temp_.empty())
            unlink(temp_.c_str());
    }

    PendingPicture(const PendingPicture &) = delete;
    PendingPicture &operator=(const PendingPicture &) = delete;

    // Puts the picture in place; signals that would end macrohost wait
    // until it is done.
    void commit()
    {
        sigset_t ending, old;
        sigemptyset(&ending);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaddset(&ending, sig);
        sigprocmask(SIG_BLOCK, &ending, &old);
        std::string error = temp_.empty() ? linkIn() : "";
        if (error.empty() && !temp_.empty() && rename(temp_.c_str(), target_.c_str()) != 0)
            error = std::strerror(errno);
        if (error.empty())
            temp_.clear();
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (!error.empty())
            fail(error);
    }

private:
    [[noreturn]] void fail(const std::string &why)
    {
        throw BadInput("cannot write " + path_ + ": " + why);
    }

    // The unnamed file linked in as the target, or beside it under a name
    // of its own (temp_) when the target is there already.  The name is
    // tried by linkat itself: no empty file is made to reserve one.
    std::string linkIn()
    {
        std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return "";
        if (errno != EEXIST)
            return std::strerror(errno);
        std::uint64_t seed = static_cast<std::uint64_t>(getpid()) << 32 ^ reinterpret_cast<std::uintptr_t>(this);
        for (int attempt = 0; attempt < 100; ++attempt) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            char suffix[24];
            std::snprintf(suffix, sizeof suffix, "%012llx", static_cast<unsigned long long>(seed >> 16));
            std::string name = folderOf(target_) + "/.macrohost-draw-" + suffix;
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                temp_ = name;
                return "";
            }
            if (errno != EEXIST)
                return std::strerror(errno);
        }
        return "no free temporary name";
    }

    std::string target_, path_;
    std::string temp_; // a name the picture has that is not the target's
    int fd_ = -1;
};

// The script, read whole and bounded: a path names a regular file ("-" is
// standard input), the whole at most kMaxScript bytes and each line at most
// kMaxLine, so that no input makes macrohost wait or grow without end.
constexpr std::size_t kMaxScript = 16 * 1024 * 1024;
constexpr std::size_t kMaxLine = 64 * 1024;

std::string readScript(const std::string &path)
{
    int fd = 0;
    if (path != "-") {
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            throw BadInput("cannot open " + path + ": " + std::strerror(errno));
        struct stat st = {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            throw BadInput(path + " is " + kindOf(st.st_mode) + ": a script is a regular file, or - for standard input");
        }
        fcntl(fd, F_SETFL, 0);
    }
    std::string text;
    std::string name = path == "-" ? "standard input" : path;
    char buf[65536];
    std::size_t lineStart = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            if (fd != 0)
                close(fd);
            throw BadInput("cannot read " + name + ": " + std::strerror(e));
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        // Every line within the bound, ended or not.
        bool longLine = false;
        std::string::size_type nl;
        while ((nl = text.find('\n', lineStart)) != std::string::npos) {
            longLine = longLine || nl - lineStart > kMaxLine;
            lineStart = nl + 1;
        }
        std::string error;
        if (text.size() > kMaxScript)
            error = name + " is longer than " + std::to_string(kMaxScript / (1024 * 1024)) + " MiB";
        else if (longLine || text.size() - lineStart > kMaxLine)
            error = name + " has a line longer than " + std::to_string(kMaxLine / 1024) + " KiB";
        if (!error.empty()) {
            if (fd != 0)
                close(fd);
            throw BadInput(error);
        }
    }
    if (fd != 0)
        close(fd);
    return text;
}

} // namespace
#endif

#if MACROHOST_DRAW
namespace {

struct DisplaySize {
    int width = 0, height = 0;
};

DisplaySize parseSize(const std::string &size)
{
    auto side = [](const std::string &t) {
        if (t.empty() || t.size() > 4 || t.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        int v = std::stoi(t);
        return v <= 8192 ? v : 0;
    };
    DisplaySize d;
    std::vector<std::string> sides = split(size, 'x');
    if (sides.size() == 2) {
        d.width = side(sides[0]);
        d.height = side(sides[1]);
    }
    if (d.width < 1 || d.height < 1)
        throw BadInput("--size '" + size + "' is not WxH, each 1 to 8192");
    return d;
}

// What the child's calls left that makes the drawing fail, a line, or "".
std::string drawingFault(const Outcome &out, const HostLog &log, const DrawOptions &o, const std::vector<Block> &blocks)
{
    if (!out.returned())
        return outcomeLine(out, "the drawing", "a drawing wrapper", o.timeout, blocks, "");
    if (log.count() > log.capacity())
        return "the drawing made more than " + std::to_string(log.capacity()) + " host calls";
    std::string damage = log.damage();
    if (!damage.empty())
        return "the drawing wrote over its host calls in memory: " + damage;
    return outputLine(out, "the drawing");
}

// Draws every host call of every line on the canvas; returns what is
// printed of them.
std::string render(Canvas &canvas, const std::vector<ScriptLine> &script, const HostLog &log,
                   const SharedArray<std::int32_t> &results, const std::vector<Block> &blocks, const std::string &name)
{
    // The host reads a polygon's points only where a block holds them.
    Canvas::PointsReader points = [&blocks](std::uintptr_t at, std::int32_t count, std::vector<std::int32_t> &pts) {
        if (count < 1 || !pointsInBlock(blocks, at, count))
            return false;
        pts.resize(2 * static_cast<std::size_t>(count));
        std::memcpy(pts.data(), reinterpret_cast<const void *>(at), std::size_t(count) * 8);
        return true;
    };
    std::vector<std::vector<HostCall>> calls = log.callsByTag(static_cast<std::uint32_t>(script.size()));
    std::string text;
    for (std::size_t i = 0; i < script.size(); ++i) {
        for (const HostCall &c : calls[i]) {
            text += "host: " + describe(c) + "\n";
            std::string why = canvas.draw(c, points);
            if (!why.empty())
                throw BadInput(name + " line " + std::to_string(script[i].number) + ": " + slotName(c.slot) +
                               " drew nothing: " + why);
        }
        text += "result: " + std::to_string(results[i]) + "\n";
    }
    return text;
}

} // namespace
#endif

int drawCommand(const DrawOptions &o)
{
#if !MACROHOST_DRAW
    (void)o;
    throw BadInput("draw renders on the PC: run it with the x86-64 build of macrohost, which loads the PC "
                   "build of the plug-in");
#else
    DisplaySize size = parseSize(o.size);
    std::int32_t depth = parseInt32(o.depth, "--depth");
    std::int32_t background = parseInt32(o.background, "--background");
    std::vector<Block> blocks = layBlocks(parseBlocks(o.mem), Edge::End);
    PointsCheck readable = [&blocks](std::uintptr_t at, std::int32_t count) { return pointsInBlock(blocks, at, count); };

    std::istringstream in(readScript(o.script));
    std::vector<ScriptLine> script =
        parseDrawScript(o.script == "-" ? "standard input" : o.script, in, lookupIn(blocks), readable);
    ElfFile file = readPluginFile(o.plugin);
    requireExport(file, o.plugin, "CheckPenParam");
    for (const ScriptLine &line : script)
        requireExport(file, o.plugin, line.fn->name);
    std::string target = checkWritable(o.png);

    HostLog log(script.size() * 4 + 16);
    log.settings().setResult(0);
    log.settings().setDepths({depth});
    SharedArray<std::int32_t> results(script.size());
    Shared<PenParam> bg;
    std::unique_ptr<Plugin> plugin;
    SandboxOptions sandbox{o.timeout, o.inProcess};
    Outcome out = runSandboxed(
        PluginLoad{file, o.plugin, plugin},
        [&] {
            // The background, converted by the plug-in as a pen colour.
            *bg = PenParam{0, 1, background};
            plugin->api().CheckPenParam(depth, bg.get());
            HostTable host = log.table();
            CallResult r;
            for (std::size_t i = 0; i < script.size(); ++i) {
                log.setTag(static_cast<std::uint32_t>(i));
                script[i].call->invoke(plugin->api(), host, r);
                results[i] = r.value;
            }
        },
        sandbox);
    if (out.kind == Outcome::NotStarted)
        throw BadInput(out.error);
    if (!out.note.empty())
        printError("note: " + out.note);
    std::string fault = drawingFault(out, log, o, blocks);
    if (!fault.empty()) {
        printError(fault);
        return kExitMisbehaved;
    }
    // Everything is drawn and written before anything is printed, so that a
    // failure prints nothing and leaves no picture.
    Canvas canvas(size.width, size.height, depth, bg->color);
    std::string text = render(canvas, script, log, results, blocks, o.script);
    PendingPicture picture(canvas, target, o.png);
    print(text);
    picture.commit();
    print("wrote " + o.png + ": " + std::to_string(size.width) + "x" + std::to_string(size.height) + " at depth " +
          std::to_string(depth) + "\n");
    return kExitOk;
#endif
}

} // namespace macrohost
