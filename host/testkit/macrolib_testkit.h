// The test kit: GoogleTest tests of a macro author's own plug-in, which load
// it as the host runtime does and run every call of it in a sandboxed child,
// with a time limit, as `macrohost run` does.
//
//   #include "macrolib_testkit.h"
//
//   TEST(Double, DoublesTheWord)
//   {
//       macrohost::GuardedBlock v(2, macrohost::Edge::End, "v"); // faults one byte past its end
//       v.data()[0] = 21;
//       EXPECT_EQ(macrotest::runMacro({}, 0, 0, v.address()), 0);
//       EXPECT_EQ(v.data()[0], 42);
//       EXPECT_EQ(v.guardBytesChanged(), 0u);
//   }
//
// Each call loads the plug-in in a child process of its own and calls it
// there, watched from outside (the kernel natively, the emulator's observer
// under qemu-arm).  A crash, a hang, an exit or a system call of the
// plug-in fails the test with one line, such as "macro_main crashed with SIGSEGV (segmentation
// fault), the first byte past the end of block 'v' (offset 2
// of 2 bytes)".  GuardedBlock memory is shared with the child, so what the
// macro writes there is what the test reads.
//
// add_macro_test(<name> SOURCES <file>... PLUGIN <plug-in target or file>)
// builds such tests and registers them with ctest, under qemu-arm on ARM.
// MACRO_TEST_IN_PROCESS=1 loads and runs the plug-in in the test's own
// process instead, for a debugger: nothing then guards the test from it.
// The kit's calls run one at a time, from the thread that makes them.
// What they do to the test's process, and nothing more: the first call
// makes it the reaper of orphaned descendants (PR_SET_CHILD_SUBREAPER,
// natively), so that whatever a plug-in leaves behind is found and ended;
// while a call runs, SIGCHLD, and SIGINT, SIGTERM and SIGHUP where the
// test does not ignore them, have handlers of the kit's (such a signal ends
// the child first, then the test as it would have), put back as they were
// when the call returns; and every stdio stream is flushed before the
// child starts.
// Needs C++17.
#ifndef MACROLIB_TESTKIT_H
#define MACROLIB_TESTKIT_H

#include "guarded_block.h"
#include "plugin.h"
#include "recording_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace macrotest {

// Each call below takes, as its last two arguments, the file and line of
// the test that makes it, which the compiler fills in at the call: a
// failure of the call is reported at that line of the test, not in the kit.
struct CallSite {
    const char *file;
    int line;
};

// The plug-in under test: the file that add_macro_test named, or the
// MACRO_TEST_PLUGIN environment variable when it is set.  It is loaded
// afresh in the child of every call below, never in the test's own
// process; a file whose load would run code of its own, or of a library
// other than libc and libm, fails every test with that rule's line.
const std::string &pluginPath();

// How long a sandboxed call may take (default 10 s), and whether calls run
// in the test's own process (MACRO_TEST_IN_PROCESS=1).
double timeout();
void setTimeout(double seconds);
bool inProcess();

// Another time limit for as long as it lives: ScopedTimeout limit(0.5);
class ScopedTimeout {
public:
    explicit ScopedTimeout(double seconds) : saved_(timeout()) { setTimeout(seconds); }
    ~ScopedTimeout() { setTimeout(saved_); }
    ScopedTimeout(const ScopedTimeout &) = delete;
    ScopedTimeout &operator=(const ScopedTimeout &) = delete;

private:
    double saved_;
};

// Calls the plug-in's macro_main once and returns its result; anything but
// a return fails the test with its line and gives -1.
std::int32_t runMacro(const MacroHead &head, std::uintptr_t word1, std::uintptr_t word2, std::uintptr_t word3, const char *file = __builtin_FILE(), int line = __builtin_LINE());

// The support functions, each called once in the sandbox.  A RecordingHost
// stands where the HostTable goes: the calls the function makes land in it
// as if it had been called here.  trim1's text comes back as a string.  On
// anything but a return the test fails with its line and they give 0 ("").
std::string trim1(const char *name, const char *file = __builtin_FILE(), int line = __builtin_LINE());
std::int32_t xReadLocal(macrohost::RecordingHost &host, const char *name, std::int32_t param1, std::int32_t param2,
                        std::int32_t param3, std::int32_t param4, const char *file = __builtin_FILE(), int line = __builtin_LINE());
std::int32_t xWriteLocal(macrohost::RecordingHost &host, const char *name, std::int32_t param1, std::int32_t param2,
                         std::int32_t param3, std::int32_t param4, const char *file = __builtin_FILE(), int line = __builtin_LINE());
std::int32_t RGBGray(std::int32_t red, std::int32_t green, std::int32_t blue, const char *file = __builtin_FILE(), int line = __builtin_LINE());
void CheckPenParam(std::int32_t depth, PenParam *pen, const char *file = __builtin_FILE(), int line = __builtin_LINE());
void CheckBrushParam(std::int32_t depth, BrushParam *brush, const char *file = __builtin_FILE(), int line = __builtin_LINE());
// The drawing wrappers, one function each from the header's list
// (MACROLIB_DRAWING_WRAPPERS): the host, the wrapper's shape words and its
// pen, or pen and brush.  For example
//   std::int32_t DrawLinex(macrohost::RecordingHost &host, std::int32_t geo1, std::int32_t geo2,
//                          std::int32_t geo3, std::int32_t geo4, PenParam pen);
//   std::int32_t DrawPolygx(macrohost::RecordingHost &host, std::uintptr_t points, std::int32_t count,
//                           PenParam pen, BrushParam brush);
//   std::int32_t DrawPiex(macrohost::RecordingHost &host, std::int32_t geo1, std::int32_t geo2,
//                         std::int32_t geo3, std::int32_t geo4, std::int32_t angle1, std::int32_t angle2,
//                         PenParam pen, BrushParam brush);
#define MACROTEST_SHAPE_Geo4 std::int32_t geo1, std::int32_t geo2, std::int32_t geo3, std::int32_t geo4
#define MACROTEST_SHAPE_Geo5 MACROTEST_SHAPE_Geo4, std::int32_t geo5
#define MACROTEST_SHAPE_Polygon std::uintptr_t points, std::int32_t count
#define MACROTEST_SHAPE_Angles MACROTEST_SHAPE_Geo4, std::int32_t angle1, std::int32_t angle2
#define MACROTEST_PAINT_Pen PenParam pen
#define MACROTEST_PAINT_PenBrush PenParam pen, BrushParam brush
#define MACROTEST_DRAWING_DECLARATION(name, routine, shape, paint)                                   \
    std::int32_t name(macrohost::RecordingHost &host, MACROTEST_SHAPE_##shape, MACROTEST_PAINT_##paint, \
                      const char *file = __builtin_FILE(), int line = __builtin_LINE());
MACROLIB_DRAWING_WRAPPERS(MACROTEST_DRAWING_DECLARATION)
#undef MACROTEST_DRAWING_DECLARATION

} // namespace macrotest

#endif
