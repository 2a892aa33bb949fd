/* What a sandboxed child says to whoever observes it, from outside the
 * plug-in's reach: the kernel's tracer (natively) or the emulator's
 * observer plug-in (under qemu-user).  Valid C and C++: the emulator's
 * observer is a C file built for the PC.
 *
 * The child says each thing with one system call of a number that no ABI
 * uses, made by one instruction of macrohost's own (the marker): the
 * observer believes a marker only when it comes from that instruction.
 * The kernel answers such a call with ENOSYS when nobody observes it.
 *
 *   marker(HELLO, fd)            the observer of this emulator, if there is
 *                                one, writes MACROHOST_OBSERVER_HELLO to fd
 *   marker(ARM, fd, svc)         from now on, every system call of this
 *                                process is stopped and reported on fd,
 *                                and markers count only from address svc
 *   marker(START, filtered)      the plug-in's calls begin
 *   marker(DONE, pending)        they returned; pending bytes were still in
 *                                the child's stdio buffers
 *   marker(EXCEPTION)            a C++ exception came out of them
 *   marker(CRASH, sig, code, addr)  (emulator only) the child's handler
 *                                caught a fatal signal
 *
 * The emulator's observer writes one line per event on the ARM descriptor:
 *   "armed", "start", "done P", "exception", "crash SIG CODE ADDR",
 *   "exit STATUS", "syscall NR A0 A1 A2 A3 A4 A5" (numbers in decimal),
 * and ends the process itself after each line but "armed" and "start". */
#ifndef MACROHOST_OBSERVER_PROTOCOL_H
#define MACROHOST_OBSERVER_PROTOCOL_H

#define MACROHOST_MARKER_NR 0x7a3c

enum {
    MACROHOST_MARK_HELLO = 1,
    MACROHOST_MARK_ARM = 2,
    MACROHOST_MARK_START = 3,
    MACROHOST_MARK_DONE = 4,
    MACROHOST_MARK_EXCEPTION = 5,
    MACROHOST_MARK_CRASH = 6
};

#define MACROHOST_OBSERVER_HELLO "macrohost-observer 1\n"

/* The longest line the emulator's observer writes, its newline included. */
#define MACROHOST_OBSERVER_LINE_MAX 256

#endif
