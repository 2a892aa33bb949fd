/* What a sandboxed child says to whoever watches it, from outside the
 * plug-in's reach: the kernel's tracer (natively) or the emulator's
 * observer plug-in (under qemu-user).  Valid C and C++: the emulator's
 * observer is a C file built for the PC.
 *
 * The child says each thing with a marker: natively a breakpoint
 * instruction of macrohost's own, which stops the child for its tracer
 * (arguments in the call's registers); under the emulator a system call of
 * a number that no ABI uses, made by one instruction of macrohost's own
 * whose immediate holds that number, so that no caller chooses what a jump
 * to it does.  A watcher believes a marker only from that instruction, and
 * only in its order:
 *
 *   marker(HELLO, fd)            the observer of this emulator, if there is
 *                                one, writes MACROHOST_OBSERVER_HELLO to fd
 *   marker(LOAD, copy, fd, svc)  the plug-in is loaded from now on, from the
 *                                sealed copy on descriptor `copy`: only the
 *                                loader's calls pass (load_watch.h); the
 *                                emulator's observer reports on fd and
 *                                counts markers only from address svc
 *   marker(RECORD)               (at once after LOAD, when asked) the
 *                                plug-in's own code that runs from now on
 *                                is recorded, instruction by instruction,
 *                                until DONE
 *   marker(UNLOADABLE)           the loader refused the copy: the child ends
 *                                with its setup error
 *   marker(START, filtered)      it is loaded; the plug-in's calls begin
 *   marker(BUFFER, at)           (at most once, during the calls) trim1's
 *                                buffer is at `at`: the state comparisons
 *                                leave it out (state_watch.h)
 *   marker(POINT, case)          a state point after case `case`: the
 *                                plug-in's writable memory is compared with
 *                                itself when the calls began
 *   marker(UNLOAD)               they returned, and the plug-in is unloaded
 *                                now: only the loader's unmapping of it
 *                                passes (load_watch.h)
 *   marker(DONE, pending)        they returned (and it is unloaded, if it
 *                                was); pending bytes were still in the
 *                                child's stdio buffers
 *   marker(EXCEPTION)            a C++ exception came out of them
 *   marker(CRASH, sig, code, addr)  (emulator only) the child's handler
 *                                caught a fatal signal
 *
 * The emulator's observer writes one line per event on the descriptor of
 * LOAD, each at most once:
 *   "armed", "start REGION BYTES END" (where the loader put the plug-in,
 *   how many bytes of its writable memory are watched, 0 for none, and
 *   where the region ends),
 *   "state OFFSET COUNT SINCE AT" (the first comparison that found COUNT
 *   bytes changed, the first at OFFSET of the region, between the state
 *   points of cases SINCE and AT, -1 for the calls' start and return; not a
 *   verdict: the calls go on), "unload",
 *   "done P", "unloadable", "recording" (RECORD was taken),
 *   "ran PHASE OFFSET SIZE..." (once recording: the instructions of a block
 *   of the plug-in's own code that ran while it was loaded, looked up or
 *   unloaded, PHASE "load", "lookup" or "unload": the first at OFFSET of
 *   the region, each of the SIZEs in bytes, in order; at most
 *   MACROHOST_OBSERVER_RAN_MAX such lines, then "ran more"), and the verdicts "exception",
 *   "crash SIG CODE ADDR", "exit STATUS", "syscall NR A0 A1 A2 A3 A4 A5",
 *   "svc OFFSET" (an svc instruction of the plug-in's own, at that offset
 *   of its region), "private ADDR" (a call that the emulator carried out
 *   itself, an ARM private call, from the svc at ADDR), "signal SIG" (sent
 *   to itself), "blocked SET" and "pending SET" (signals left so, bit n - 1
 *   for signal n, in hexadecimal), "forged KIND" (a marker out of its
 *   order), numbers in decimal but where said; it ends the process itself
 *   after each verdict. */
#ifndef MACROHOST_OBSERVER_PROTOCOL_H
#define MACROHOST_OBSERVER_PROTOCOL_H

#define MACROHOST_MARKER_NR 0x7a3c

enum {
    MACROHOST_MARK_HELLO = 1,
    MACROHOST_MARK_LOAD = 2,
    MACROHOST_MARK_START = 3,
    MACROHOST_MARK_DONE = 4,
    MACROHOST_MARK_EXCEPTION = 5,
    MACROHOST_MARK_CRASH = 6,
    MACROHOST_MARK_UNLOADABLE = 7,
    MACROHOST_MARK_UNLOAD = 8,
    MACROHOST_MARK_BUFFER = 9,
    MACROHOST_MARK_POINT = 10,
    MACROHOST_MARK_RECORD = 11
};

#define MACROHOST_OBSERVER_HELLO "macrohost-observer 1\n"

/* The longest line the emulator's observer writes, its newline included. */
#define MACROHOST_OBSERVER_LINE_MAX 256

/* The most "ran" lines it writes: the toolchains' start-up code runs in
 * fewer than a quarter as many blocks. */
#define MACROHOST_OBSERVER_RAN_MAX 48

#endif
