/* The observer of a sandboxed child under qemu-user: a TCG plug-in, built
 * for the PC, that lives in the emulator's own memory, outside the 4 GiB
 * that the 32-bit guest can address, and sees every system call of the
 * guest before the emulator carries it out:
 *   qemu-arm -plugin .../macrohost-observer.so ... macrohost ...
 *
 * Once the child has armed it (observer_protocol.h), every system call of
 * the child is stopped: the observer writes what it was on the descriptor
 * the child named and ends the process before the call happens.  The few
 * calls that the child's own end needs pass, as natively: the signal return,
 * the signal mask, its own ids and a signal to itself (abort and raise), the
 * C++ runtime's locks (futex), and after
 * the plug-in's calls returned, writes to descriptors 1 and 2 and the exit.
 * A marker counts only when it comes from the one svc instruction that the
 * child named when it armed the observer.
 *
 * Debian's qemu-user ships no qemu-plugin.h: these are the declarations of
 * the interface's version 1 that this file uses. */
#define _GNU_SOURCE
#include "observer_protocol.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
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

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_syscall_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_syscall_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
const void *qemu_plugin_insn_data(const struct qemu_plugin_insn *insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn *insn);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn *insn, qemu_plugin_vcpu_udata_cb_t cb,
                                            enum qemu_plugin_cb_flags flags, void *userdata);

#define EXPORT __attribute__((visibility("default")))

EXPORT int qemu_plugin_version = 1;

/* The ARM EABI's numbers of the calls that may pass. */
enum {
    kExit = 1,
    kWrite = 4,
    kGetpid = 20,
    kSigreturn = 119,
    kWritev = 146,
    kRtSigreturn = 173,
    kRtSigprocmask = 175,
    kGettid = 224,
    kFutex = 240,
    kFutexTime64 = 422,
    kExitGroup = 248,
    kTgkill = 268
};

enum State { kIdle, kArmed, kFinished };

static enum State state = kIdle;
static int reportFd = -1;
static uint64_t markerSvc;  /* the address of the child's marker instruction */
static uint64_t lastSvc;    /* the address of the last svc that ran */

/* An svc, or what may be one: ARM "svc" (any condition), Thumb "svc".  A
 * 32-bit Thumb instruction that matches too only makes this note its
 * address, which the svc that follows overwrites. */
static int maybeSvc(const unsigned char *b, size_t size)
{
    if (size == 2)
        return b[1] == 0xdf;
    if (size == 4)
        return (b[3] & 0x0f) == 0x0f && (b[3] & 0xf0) != 0xf0;
    return 0;
}

static void ranSvc(unsigned int vcpu, void *address)
{
    (void)vcpu;
    lastSvc = (uint64_t)(uintptr_t)address;
}

static void translated(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    size_t n = qemu_plugin_tb_n_insns(tb);
    (void)id;
    for (size_t i = 0; i < n; ++i) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
        if (maybeSvc(qemu_plugin_insn_data(insn), qemu_plugin_insn_size(insn)))
            qemu_plugin_register_vcpu_insn_exec_cb(insn, ranSvc, QEMU_PLUGIN_CB_NO_REGS,
                                                   (void *)(uintptr_t)qemu_plugin_insn_vaddr(insn));
    }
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

/* The line is the verdict: the process ends before the call happens. */
static __attribute__((noreturn)) void stop(const char *line)
{
    say(reportFd, line);
    _exit(0);
}

static int passes(int64_t num, uint64_t a1, uint64_t a2)
{
    switch (num) {
    case kSigreturn:
    case kRtSigreturn:
    case kRtSigprocmask:
    case kGetpid:
    case kGettid:
    case kFutex:
    case kFutexTime64: return 1;
    case kTgkill: return (int64_t)(int32_t)a1 == (int64_t)getpid() && (int64_t)(int32_t)a2 == (int64_t)gettid();
    case kWrite:
    case kWritev: return state == kFinished && (a1 == 1 || a1 == 2);
    default: return 0;
    }
}

static void marker(uint64_t kind, uint64_t a2, uint64_t a3, uint64_t a4)
{
    char line[MACROHOST_OBSERVER_LINE_MAX];
    switch (kind) {
    case MACROHOST_MARK_START: say(reportFd, "start\n"); return;
    case MACROHOST_MARK_DONE:
        snprintf(line, sizeof line, "done %u\n", (unsigned)a2);
        say(reportFd, line);
        state = kFinished;
        return;
    case MACROHOST_MARK_EXCEPTION: stop("exception\n");
    case MACROHOST_MARK_CRASH:
        snprintf(line, sizeof line, "crash %u %d %u\n", (unsigned)a2, (int)(int32_t)a3, (unsigned)a4);
        stop(line);
    default: stop("syscall -1 0 0 0 0 0 0\n");
    }
}

static void syscalled(qemu_plugin_id_t id, unsigned int vcpu, int64_t num, uint64_t a1, uint64_t a2, uint64_t a3,
                      uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8)
{
    uint64_t from = lastSvc;
    char line[MACROHOST_OBSERVER_LINE_MAX];

    (void)id;
    (void)vcpu;
    (void)a7;
    (void)a8;
    lastSvc = 0;
    if (state == kIdle) {
        /* Before the child arms it, only macrohost's own code has run. */
        if (num != MACROHOST_MARKER_NR)
            return;
        if (a1 == MACROHOST_MARK_HELLO) {
            say((int)a2, MACROHOST_OBSERVER_HELLO);
        } else if (a1 == MACROHOST_MARK_ARM) {
            reportFd = (int)a2;
            markerSvc = a3;
            state = kArmed;
            say(reportFd, "armed\n");
        }
        return;
    }
    if (num == MACROHOST_MARKER_NR && from == markerSvc && state == kArmed) {
        marker(a1, a2, a3, a4);
        return;
    }
    if (passes(num, a1, a2))
        return;
    if (num == kExit || num == kExitGroup) {
        if (state == kFinished)
            return;
        snprintf(line, sizeof line, "exit %d\n", (int)(int32_t)a1);
        stop(line);
    }
    snprintf(line, sizeof line, "syscall %lld %u %u %u %u %u %u\n", (long long)num, (unsigned)a1, (unsigned)a2,
             (unsigned)a3, (unsigned)a4, (unsigned)a5, (unsigned)a6);
    stop(line);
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
    return 0;
}
