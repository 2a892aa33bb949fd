/* The observer of a sandboxed child under qemu-user: a TCG plug-in, built
 * for the PC, that lives in the emulator's own memory, outside the 4 GiB
 * that the 32-bit guest can address, and sees every system call of the
 * guest before the emulator carries it out, and every svc instruction it
 * translates:
 *   qemu-arm -plugin .../macrohost-observer.so ... macrohost ...
 *
 * Once the child has armed it (observer_protocol.h), while the plug-in is
 * loaded only the loader's calls pass (load_watch.h), and once its calls
 * have begun every system call of the child is stopped: the observer
 * writes what it was on the descriptor the child named and ends the process
 * before the call happens.  The few calls that the child's own end needs
 * pass, as natively: the signal mask, its own ids and a fatal signal to
 * itself (abort and raise), the C++ runtime's locks (futex), and after the
 * plug-in's calls returned, writes to descriptors 1 and 2 and the exit.
 *
 * What the emulator does without a system call of its own is watched too:
 * an svc instruction inside the region the loader reserved for the plug-in
 * is stopped before it runs, whatever it would do; an svc elsewhere that
 * reaches no system call (an ARM private call, which qemu carries out in
 * its own loop) is stopped at the next instruction the child runs.  The
 * signal mask is followed call by call: the plug-in may neither send
 * itself a signal that stops or is ignored, nor leave a signal blocked or
 * pending.  A marker counts only from the one svc instruction that the
 * child named when it armed the observer, and only in its order.
 *
 * Debian's qemu-user ships no qemu-plugin.h: these are the declarations of
 * the interface's version 1 that this file uses. */
#define _GNU_SOURCE
#include "load_watch.h"
#include "observer_protocol.h"
#include "state_watch.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

typedef uint64_t qemu_plugin_id_t;
typedef struct {
    const char *target_name; /* the only member read here */
} qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_vcpu_syscall_cb_t)(qemu_plugin_id_t id, unsigned int vcpu_index, int64_t num,
                                              uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                                              uint64_t a6, uint64_t a7, uint64_t a8);
typedef void (*qemu_plugin_vcpu_syscall_ret_cb_t)(qemu_plugin_id_t id, unsigned int vcpu_idx, int64_t num,
                                                  int64_t ret);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_syscall_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_syscall_cb_t cb);
void qemu_plugin_register_vcpu_syscall_ret_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_syscall_ret_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
const void *qemu_plugin_insn_data(const struct qemu_plugin_insn *insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn *insn);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *insn);
void *qemu_plugin_insn_haddr(const struct qemu_plugin_insn *insn);
char *qemu_plugin_insn_disas(const struct qemu_plugin_insn *insn);
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op, void *ptr,
                                              uint64_t imm);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn *insn, qemu_plugin_vcpu_udata_cb_t cb,
                                            enum qemu_plugin_cb_flags flags, void *userdata);

#define EXPORT __attribute__((visibility("default")))

EXPORT int qemu_plugin_version = 1;

/* The ARM EABI's numbers of the calls that the observer knows. */
enum {
    kExit = 1,
    kRead = 3,
    kWrite = 4,
    kClose = 6,
    kGetpid = 20,
    kBrk = 45,
    kMunmap = 91,
    kMprotect = 125,
    kWritev = 146,
    kMmap2 = 192,
    kFstat64 = 197,
    kRtSigprocmask = 175,
    kPread64 = 180,
    kGettid = 224,
    kFutex = 240,
    kExitGroup = 248,
    kTgkill = 268,
    kOpenat = 322,
    kFstatat64 = 327,
    kStatx = 397,
    kFutexTime64 = 422
};

static const struct MacrohostLoadAbi kArmLoad = {
    kOpenat, kRead, kPread64, -1, -1, kStatx, kFstat64, kFstatat64,
    -1, kMmap2, kMprotect, kMunmap, kClose, kBrk, 0x80000u /* O_CLOEXEC */ | 0x20000u /* O_LARGEFILE */,
};

/* The signals whose default action is to stop or to do nothing, and the
 * two that cannot be blocked, as bits n - 1 (the ARM numbers are Linux's
 * own). */
#define SIGBIT(n) (1ull << ((n) - 1))
static const uint64_t kQuietSignals = SIGBIT(17) | SIGBIT(18) | SIGBIT(19) | SIGBIT(20) | SIGBIT(21) | SIGBIT(22) |
                                      SIGBIT(23) | SIGBIT(28);
static const uint64_t kUnblockable = SIGBIT(9) | SIGBIT(19);

enum State { kIdle, kLoading, kCalling, kUnloading, kFinished, kUnloadable };

static enum State state = kIdle;
static int reportFd = -1;
static uint64_t markerSvc;  /* the address of the child's marker instruction */
static uint64_t lastSvc;    /* the address of the last svc that ran */
static uint64_t pendingSvc; /* an svc that ran and reached no system call yet */
static struct MacrohostLoadWatch load;
static uint64_t blocked, pendingSignals; /* the guest's signal mask, as its calls set it */
static uintptr_t guestBase;              /* where guest address 0 lies in this process */
static int haveGuestBase;
static struct MacrohostStateWatch memory; /* the plug-in's writable memory */
static unsigned char *memoryThen, *memoryNow;
static int memoryCompared;               /* at the calls' return */

/* Once the child asked for it, each translated block of the plug-in's own
 * code counts its runs (an inline add, no call), and at the ends of the
 * load, the lookups and the unload the blocks that ran since are written
 * as "ran" lines. */
struct Block {
    uint64_t runs, written; /* runs, and how many of them were written */
    uint64_t start;         /* the first instruction in the region */
    unsigned n;
    unsigned char sizes[];
};
static int recording;
static struct Block **blocks;
static size_t blockCount, blockRoom;
static unsigned ranLines;

/* What may be an svc: ARM "svc" (any condition), Thumb "svc"; some 32-bit
 * Thumb instructions match too. */
static int maybeSvc(const unsigned char *b, size_t size)
{
    if (size == 2)
        return b[1] == 0xdf;
    if (size == 4)
        return (b[3] & 0x0f) == 0x0f && (b[3] & 0xf0) != 0xf0;
    return 0;
}

/* An svc, as the emulator decodes it in the state it translated it in. */
static int isSvc(const struct qemu_plugin_insn *insn)
{
    char *text;
    int svc;
    if (!maybeSvc(qemu_plugin_insn_data(insn), qemu_plugin_insn_size(insn)))
        return 0;
    text = qemu_plugin_insn_disas(insn);
    svc = text != NULL && (strncmp(text, "svc", 3) == 0 || strncmp(text, "swi", 3) == 0);
    free(text);
    return svc;
}

static void say(int fd, const char *line)
{
    size_t left = strlen(line);
    while (left > 0) {
        ssize_t n = write(fd, line, left);
        if (n <= 0)
            return;
        line += n;
        left -= (size_t)n;
    }
}

/* The line is the verdict: the process ends before anything else happens. */
static __attribute__((noreturn)) void stop(const char *line)
{
    say(reportFd, line);
    _exit(0);
}

static int watching(void)
{
    return state == kLoading || state == kCalling || state == kUnloading;
}

/* `size` bytes of the guest at `at`, or 0 where they are not all mapped. */
static int readGuest(uint64_t at, void *to, size_t size)
{
    struct iovec local = {to, size};
    struct iovec remote = {(void *)(guestBase + (uintptr_t)at), size};
    if (!haveGuestBase || at > 0xffffffffu)
        return 0;
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)size;
}

/* An svc that ran without reaching a system call was a call that the
 * emulator carried out itself. */
static void checkPending(void)
{
    char line[MACROHOST_OBSERVER_LINE_MAX];
    if (pendingSvc == 0 || !watching())
        return;
    snprintf(line, sizeof line, "private %llu\n", (unsigned long long)pendingSvc);
    stop(line);
}

static void ranSvc(unsigned int vcpu, void *address)
{
    (void)vcpu;
    checkPending();
    lastSvc = (uint64_t)(uintptr_t)address;
    pendingSvc = watching() ? lastSvc : 0;
}

static void ranOwnSvc(unsigned int vcpu, void *address)
{
    char line[MACROHOST_OBSERVER_LINE_MAX];
    (void)vcpu;
    if (!watching()) {
        ranSvc(vcpu, address);
        return;
    }
    snprintf(line, sizeof line, "svc %llu\n", (unsigned long long)((uint64_t)(uintptr_t)address - load.start));
    stop(line);
}

static void ranAfterSvc(unsigned int vcpu, void *address)
{
    (void)vcpu;
    (void)address;
    checkPending();
}

static int inPlugin(uint64_t at)
{
    return load.end != 0 && at >= load.start && at < load.end;
}

/* Whether the instruction before `at` may be an svc: then what runs at
 * `at` may be what comes after a call that the emulator carried out. */
static int afterMaybeSvc(const struct qemu_plugin_insn *first, uint64_t at)
{
    const unsigned char *here = qemu_plugin_insn_haddr(first);
    if (here == NULL || (at & (MACROHOST_PAGE - 1)) < 4)
        return 1;
    return maybeSvc(here - 2, 2) || maybeSvc(here - 4, 4);
}

/* The block of `tb`'s instructions inside the plug-in's region, counted;
 * without room for it, nothing is recorded from here on. */
static void countBlock(struct qemu_plugin_tb *tb, size_t n)
{
    size_t first = n, inside = 0;
    struct Block *b;
    for (size_t i = 0; i < n; ++i)
        if (inPlugin(qemu_plugin_insn_vaddr(qemu_plugin_tb_get_insn(tb, i)))) {
            if (first == n)
                first = i;
            ++inside;
        }
    if (inside == 0 || recording < 0)
        return;
    if (blockCount == blockRoom) {
        size_t room = blockRoom ? 2 * blockRoom : 64;
        struct Block **more = realloc(blocks, room * sizeof *more);
        if (more == NULL) {
            recording = -1;
            return;
        }
        blocks = more;
        blockRoom = room;
    }
    b = calloc(1, sizeof *b + inside);
    if (b == NULL) {
        recording = -1;
        return;
    }
    b->start = qemu_plugin_insn_vaddr(qemu_plugin_tb_get_insn(tb, first));
    b->n = (unsigned)inside;
    for (size_t i = 0; i < inside; ++i)
        b->sizes[i] = (unsigned char)qemu_plugin_insn_size(qemu_plugin_tb_get_insn(tb, first + i));
    blocks[blockCount++] = b;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->runs, 1);
}

/* One "ran" line, or "ran more" once there were enough. */
static void ranLine(const char *line)
{
    if (ranLines > MACROHOST_OBSERVER_RAN_MAX)
        return;
    say(reportFd, ++ranLines > MACROHOST_OBSERVER_RAN_MAX ? "ran more\n" : line);
}

/* The blocks that ran since the last time, as lines of `phase`. */
static void writeRan(const char *phase)
{
    char line[MACROHOST_OBSERVER_LINE_MAX];
    if (recording < 0) {
        say(reportFd, "unrecorded\n");
        recording = 0;
    }
    if (recording == 0)
        return;
    for (size_t i = 0; i < blockCount; ++i) {
        struct Block *b = blocks[i];
        uint64_t at = b->start - load.start;
        size_t used = 0;
        if (b->runs == b->written)
            continue;
        b->written = b->runs;
        for (unsigned k = 0; k < b->n; ++k) {
            if (used == 0)
                used = (size_t)snprintf(line, sizeof line, "ran %s %llu", phase, (unsigned long long)at);
            used += (size_t)snprintf(line + used, sizeof line - used, " %u", b->sizes[k]);
            at += b->sizes[k];
            if (k + 1 == b->n || used + 8 > sizeof line) {
                snprintf(line + used, sizeof line - used, "\n");
                ranLine(line);
                used = 0;
            }
        }
    }
}

static void translated(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    size_t n = qemu_plugin_tb_n_insns(tb);
    (void)id;
    for (size_t i = 0; i < n; ++i) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
        uint64_t at = qemu_plugin_insn_vaddr(insn);
        if (!haveGuestBase && qemu_plugin_insn_haddr(insn) != NULL) {
            guestBase = (uintptr_t)qemu_plugin_insn_haddr(insn) - (uintptr_t)at;
            haveGuestBase = 1;
        }
        if (i == 0 && afterMaybeSvc(insn, at))
            qemu_plugin_register_vcpu_insn_exec_cb(insn, ranAfterSvc, QEMU_PLUGIN_CB_NO_REGS, NULL);
        if (isSvc(insn))
            qemu_plugin_register_vcpu_insn_exec_cb(insn, inPlugin(at) ? ranOwnSvc : ranSvc, QEMU_PLUGIN_CB_NO_REGS,
                                                   (void *)(uintptr_t)at);
    }
    if (recording)
        countBlock(tb, n);
}

/* The mask after rt_sigprocmask(how, set): what the kernel would make of it. */
static void setMask(uint64_t how, uint64_t set)
{
    uint64_t bits;
    if (set == 0 || !readGuest(set, &bits, sizeof bits))
        return;
    if (how == 0)
        blocked |= bits;
    else if (how == 1)
        blocked &= ~bits;
    else if (how == 2)
        blocked = bits;
    blocked &= ~kUnblockable;
    pendingSignals &= blocked; /* the rest is delivered now */
}

/* A signal to itself: one that stops or is ignored is the plug-in's
 * verdict; one that is blocked waits; any other ends the child. */
static void signalToItself(uint64_t sig)
{
    char line[MACROHOST_OBSERVER_LINE_MAX];
    if (sig < 1 || sig > 64 || !watching())
        return;
    if (kQuietSignals & SIGBIT(sig)) {
        snprintf(line, sizeof line, "signal %u\n", (unsigned)sig);
        stop(line);
    }
    if (blocked & SIGBIT(sig))
        pendingSignals |= SIGBIT(sig);
}

/* At the load's end and at the return, no signal blocked or pending. */
static void signalsAsFound(void)
{
    char line[MACROHOST_OBSERVER_LINE_MAX];
    if (pendingSignals != 0) {
        snprintf(line, sizeof line, "pending %llx\n", (unsigned long long)pendingSignals);
        stop(line);
    }
    if (blocked != 0) {
        snprintf(line, sizeof line, "blocked %llx\n", (unsigned long long)blocked);
        stop(line);
    }
}

static int passes(int64_t num, uint64_t a1, uint64_t a2, uint64_t a3)
{
    switch (num) {
    case kRtSigprocmask: setMask(a1, a2); return 1;
    case kGetpid:
    case kGettid:
    case kFutex:
    case kFutexTime64: return 1;
    case kTgkill:
        if ((int64_t)(int32_t)a1 != (int64_t)getpid() || (int64_t)(int32_t)a2 != (int64_t)gettid())
            return 0;
        signalToItself(a3);
        return 1;
    case kWrite:
    case kWritev: return (state == kFinished || state == kUnloadable) && (a1 == 1 || a1 == 2);
    default: return 0;
    }
}

static int readForState(void *context, uint64_t at, void *to, size_t size)
{
    (void)context;
    return readGuest(at, to, size);
}

/* The plug-in's writable memory as the calls begin; none watched where it
 * cannot be read. */
static void watchMemory(void)
{
    uint64_t bytes = macrohost_state_size(&load);
    if (bytes > 0) {
        memoryThen = malloc((size_t)bytes);
        memoryNow = malloc((size_t)bytes);
        if (memoryThen == NULL || memoryNow == NULL || !macrohost_state_read(&load, memoryThen, readForState, NULL))
            bytes = 0;
    }
    macrohost_state_begin(&memory, bytes);
}

/* The memory now against the start, at the state point of `point`. */
static void compareMemory(int64_t point)
{
    char line[MACROHOST_OBSERVER_LINE_MAX];
    if (!memory.watching || memory.changed)
        return;
    if (!macrohost_state_read(&load, memoryNow, readForState, NULL))
        return;
    if (!macrohost_state_compare(&memory, &load, memoryThen, memoryNow, point))
        return;
    snprintf(line, sizeof line, "state %llu %llu %lld %lld\n", (unsigned long long)memory.changedAt,
             (unsigned long long)memory.changedBytes, (long long)memory.since, (long long)memory.at);
    say(reportFd, line);
}

static void forged(const char *kind)
{
    char line[MACROHOST_OBSERVER_LINE_MAX];
    snprintf(line, sizeof line, "forged %s\n", kind);
    stop(line);
}

static void marker(uint64_t kind, uint64_t a2, uint64_t a3, uint64_t a4)
{
    char line[MACROHOST_OBSERVER_LINE_MAX];
    switch (kind) {
    case MACROHOST_MARK_START:
        if (state != kLoading)
            forged("start");
        signalsAsFound();
        writeRan("load");
        state = kCalling;
        watchMemory();
        snprintf(line, sizeof line, "start %llu %llu %llu\n", (unsigned long long)load.start,
                 (unsigned long long)memory.bytes, (unsigned long long)load.end);
        say(reportFd, line);
        return;
    case MACROHOST_MARK_BUFFER:
        if (state != kCalling || !macrohost_state_buffer(&memory, a2))
            forged("buffer");
        return;
    case MACROHOST_MARK_POINT:
        if (state != kCalling)
            forged("point");
        compareMemory((int64_t)(int32_t)a2);
        return;
    case MACROHOST_MARK_UNLOAD:
        if (state != kCalling)
            forged("unload");
        signalsAsFound();
        compareMemory(-1);
        memoryCompared = 1;
        writeRan("lookup");
        state = kUnloading;
        say(reportFd, "unload\n");
        return;
    case MACROHOST_MARK_RECORD:
        if (state != kLoading || load.end != 0 || recording)
            forged("record");
        recording = 1;
        say(reportFd, "recording\n");
        return;
    case MACROHOST_MARK_UNLOADABLE:
        if (state != kLoading)
            forged("unloadable");
        state = kUnloadable;
        say(reportFd, "unloadable\n");
        return;
    case MACROHOST_MARK_DONE:
        if (state != kCalling && state != kUnloading)
            forged("done");
        signalsAsFound();
        if (!memoryCompared)
            compareMemory(-1);
        writeRan(state == kUnloading ? "unload" : "lookup");
        recording = 0;
        snprintf(line, sizeof line, "done %u\n", (unsigned)a2);
        say(reportFd, line);
        state = kFinished;
        return;
    case MACROHOST_MARK_EXCEPTION:
        if (!watching())
            forged("exception");
        stop("exception\n");
    case MACROHOST_MARK_CRASH:
        if (!watching())
            forged("crash");
        snprintf(line, sizeof line, "crash %u %d %u\n", (unsigned)a2, (int)(int32_t)a3, (unsigned)a4);
        stop(line);
    default: forged("marker");
    }
}

static void syscalled(qemu_plugin_id_t id, unsigned int vcpu, int64_t num, uint64_t a1, uint64_t a2, uint64_t a3,
                      uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8)
{
    uint64_t from = lastSvc;
    uint64_t args[6] = {a1, a2, a3, a4, a5, a6};
    char line[MACROHOST_OBSERVER_LINE_MAX];
    char path[64];

    (void)id;
    (void)vcpu;
    (void)a7;
    (void)a8;
    lastSvc = 0;
    pendingSvc = 0;
    if (state == kIdle) {
        /* Before the child arms it, only macrohost's own code has run. */
        if (num != MACROHOST_MARKER_NR)
            return;
        if (a1 == MACROHOST_MARK_HELLO) {
            say((int)a2, MACROHOST_OBSERVER_HELLO);
        } else if (a1 == MACROHOST_MARK_LOAD) {
            reportFd = (int)a3;
            markerSvc = a4;
            macrohost_load_begin(&load, (int)a2);
            state = kLoading;
            say(reportFd, "armed\n");
        }
        return;
    }
    if (num == MACROHOST_MARKER_NR && from == markerSvc) {
        marker(a1, a2, a3, a4);
        return;
    }
    if (passes(num, a1, a2, a3))
        return;
    if (num == kExit || num == kExitGroup) {
        if (state == kFinished || state == kUnloadable)
            return;
        snprintf(line, sizeof line, "exit %d\n", (int)(int32_t)a1);
        stop(line);
    }
    if (state == kLoading) {
        memset(path, 0, sizeof path);
        for (size_t i = 0; num == kOpenat && i + 1 < sizeof path; ++i)
            if (!readGuest(a2 + i, &path[i], 1) || path[i] == '\0')
                break;
        switch (macrohost_load_judge(&kArmLoad, &load, (long)num, args, num == kOpenat ? path : NULL)) {
        case MACROHOST_LOAD_PASS:
        case MACROHOST_LOAD_PASS_NOTE_RESULT: return;
        default: break;
        }
    }
    if (state == kUnloading && macrohost_unload_judge(&kArmLoad, &load, (long)num, args) == MACROHOST_LOAD_PASS)
        return;
    snprintf(line, sizeof line, "syscall %lld %u %u %u %u %u %u\n", (long long)num, (unsigned)a1, (unsigned)a2,
             (unsigned)a3, (unsigned)a4, (unsigned)a5, (unsigned)a6);
    stop(line);
}

static void returned(qemu_plugin_id_t id, unsigned int vcpu, int64_t num, int64_t ret)
{
    (void)id;
    (void)vcpu;
    (void)num;
    if (state == kLoading && load.awaiting != MACROHOST_AWAIT_NONE)
        macrohost_load_result(&load, ret, 32);
}

EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv)
{
    (void)argc;
    (void)argv;
    /* The numbers above are the ARM EABI's. */
    if (info == NULL || info->target_name == NULL || strcmp(info->target_name, "arm") != 0) {
        fprintf(stderr, "macrohost-observer: observes ARM guests only\n");
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
    qemu_plugin_register_vcpu_syscall_cb(id, syscalled);
    qemu_plugin_register_vcpu_syscall_ret_cb(id, returned);
    return 0;
}
