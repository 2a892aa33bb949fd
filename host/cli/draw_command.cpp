// macrohost draw: a script of drawing calls through the plug-in's wrappers
// in a sandboxed child, whose host table logs each call; the parent then
// draws the logged calls on a canvas in the display's own pixel form and
// writes the PNG, to a temporary file beside it first, renamed only once
// the picture is whole.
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
#include <cstdio>
#include <cstring>
#include <fstream>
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

// Bad input unless a file can be made beside `path`, which is not a folder.
void checkWritable(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw BadInput("--png " + path + " is a directory");
    std::string folder = folderOf(path);
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        throw BadInput("cannot write " + path + ": " + std::strerror(errno));
}

// The picture written to a temporary file in the same folder and renamed
// over `path`: a failure leaves whatever was there and no new file.
// Signals that would end macrohost wait until the rename is done.
void writeAtomically(const Canvas &canvas, const std::string &path)
{
    sigset_t ending, old;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&ending, sig);
    sigprocmask(SIG_BLOCK, &ending, &old);
    std::string temp = folderOf(path) + "/.macrohost-draw-XXXXXX";
    int fd = mkstemp(temp.data());
    std::string error;
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
    } else {
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        close(fd);
        error = canvas.writePng(temp);
        if (error.empty() && rename(temp.c_str(), path.c_str()) != 0)
            error = "cannot write " + path + ": " + std::strerror(errno);
        if (!error.empty())
            unlink(temp.c_str());
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (!error.empty())
        throw BadInput(error);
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
    int width = 0, height = 0;
    char extra = 0;
    if (std::sscanf(o.size.c_str(), "%dx%d%c", &width, &height, &extra) != 2 || width < 1 || height < 1 ||
        width > 8192 || height > 8192)
        throw BadInput("--size '" + o.size + "' is not WxH, each 1 to 8192");
    std::int32_t depth = parseInt32(o.depth, "--depth");
    std::int32_t background = parseInt32(o.background, "--background");
    std::vector<Block> blocks = layBlocks(parseBlocks(o.mem), Edge::End);
    PointsCheck readable = [&blocks](std::uintptr_t at, std::int32_t count) { return pointsInBlock(blocks, at, count); };

    std::vector<ScriptLine> script;
    if (o.script == "-") {
        script = parseDrawScript("standard input", std::cin, lookupIn(blocks), readable);
    } else {
        std::ifstream in(o.script);
        if (!in)
            throw BadInput("cannot open " + o.script + ": " + std::strerror(errno));
        script = parseDrawScript(o.script, in, lookupIn(blocks), readable);
    }
    ElfFile file = readPluginFile(o.plugin);
    requireExport(file, o.plugin, "CheckPenParam");
    for (const ScriptLine &line : script)
        requireExport(file, o.plugin, line.fn->name);
    checkWritable(o.png);

    HostLog log(script.size() * 4 + 16);
    log.settings().setResult(0);
    log.settings().setDepths({depth});
    SharedArray<std::int32_t> results(script.size());
    Shared<PenParam> bg;
    std::unique_ptr<Plugin> plugin;
    SandboxOptions sandbox{o.timeout, o.inProcess};
    Outcome out = runSandboxed(
        loadInChild(o.plugin, plugin, sandbox),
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
    if (!out.returned()) {
        printError(outcomeLine(out, "the drawing", "a drawing wrapper", o.timeout, blocks, ""));
        return kExitMisbehaved;
    }
    if (log.count() > log.capacity()) {
        printError("the drawing made more than " + std::to_string(log.capacity()) + " host calls");
        return kExitMisbehaved;
    }
    std::string wrote = outputLine(out, "the drawing");
    if (!wrote.empty()) {
        printError(wrote);
        return kExitMisbehaved;
    }

    // The host reads a polygon's points only where a block holds them.
    Canvas::PointsReader points = [&blocks](std::uintptr_t at, std::int32_t count, std::vector<std::int32_t> &pts) {
        if (count < 1 || !pointsInBlock(blocks, at, count))
            return false;
        pts.resize(2 * static_cast<std::size_t>(count));
        std::memcpy(pts.data(), reinterpret_cast<const void *>(at), std::size_t(count) * 8);
        return true;
    };
    // Everything is drawn and written before anything is printed, so that a
    // failure prints nothing and leaves no picture.
    Canvas canvas(width, height, depth, bg->color);
    std::vector<std::vector<HostCall>> calls = log.callsByTag(static_cast<std::uint32_t>(script.size()));
    std::string text;
    for (std::size_t i = 0; i < script.size(); ++i) {
        for (const HostCall &c : calls[i]) {
            text += "host: " + describe(c) + "\n";
            std::string why = canvas.draw(c, points);
            if (!why.empty())
                throw BadInput(o.script + " line " + std::to_string(script[i].number) + ": " + slotName(c.slot) +
                               " drew nothing: " + why);
        }
        text += "result: " + std::to_string(results[i]) + "\n";
    }
    writeAtomically(canvas, o.png);
    print(text + "wrote " + o.png + ": " + std::to_string(width) + "x" + std::to_string(height) + " at depth " +
          std::to_string(depth) + "\n");
    return kExitOk;
#endif
}

} // namespace macrohost
