#include "syscall_filter.h"

#include "sanitized.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace macrohost {

namespace {

// Chooses the sentence syscallRule gives; kOther gets the general one, as does a number not in the
// table.
enum Kind { kIo, kMemory, kProtect, kProcess, kSignal, kTime, kOther };

struct Known {
    long number;
    const char *name;
    int numbers; // how many leading arguments are plain numbers
    Kind kind;
};

// The calls a report names; any other is shown by its number.  The ABIs
// differ in a few: those stand in lists of their own.
#define MACROHOST_SYSCALLS_COMMON(X)                                                                 \
    X(read, 1, kIo) X(write, 1, kIo) X(open, 0, kIo) X(openat, 1, kIo) X(openat2, 1, kIo)            \
    X(close, 1, kIo) X(creat, 0, kIo) X(lseek, 3, kIo) X(pread64, 1, kIo) X(pwrite64, 1, kIo)        \
    X(readv, 1, kIo) X(writev, 1, kIo) X(ioctl, 2, kIo) X(fcntl, 2, kIo) X(dup, 1, kIo)              \
    X(dup2, 2, kIo) X(dup3, 3, kIo) X(pipe, 0, kIo) X(pipe2, 0, kIo) X(stat, 0, kIo)                 \
    X(fstat, 1, kIo) X(lstat, 0, kIo) X(statx, 1, kIo) X(access, 0, kIo) X(faccessat, 1, kIo)        \
    X(faccessat2, 1, kIo) X(unlink, 0, kIo) X(unlinkat, 1, kIo) X(rename, 0, kIo)                    \
    X(renameat, 1, kIo) X(renameat2, 1, kIo) X(mkdir, 0, kIo) X(mkdirat, 1, kIo) X(rmdir, 0, kIo)    \
    X(chdir, 0, kIo) X(fchdir, 1, kIo) X(getcwd, 0, kIo) X(getdents64, 1, kIo) X(readlink, 0, kIo)   \
    X(readlinkat, 1, kIo) X(chmod, 0, kIo) X(fchmod, 2, kIo) X(fchmodat, 1, kIo) X(fchown, 3, kIo)   \
    X(truncate, 0, kIo) X(ftruncate, 2, kIo) X(fsync, 1, kIo) X(fdatasync, 1, kIo)                   \
    X(sendfile, 2, kIo) X(socket, 3, kIo) X(socketpair, 3, kIo) X(connect, 1, kIo) X(accept, 1, kIo) \
    X(accept4, 1, kIo) X(bind, 1, kIo) X(listen, 2, kIo) X(sendto, 1, kIo) X(recvfrom, 1, kIo)       \
    X(sendmsg, 1, kIo) X(recvmsg, 1, kIo) X(shutdown, 2, kIo) X(poll, 0, kIo) X(ppoll, 0, kIo)       \
    X(pselect6, 1, kIo) X(epoll_create1, 1, kIo) X(epoll_ctl, 3, kIo) X(epoll_wait, 1, kIo)          \
    X(epoll_pwait, 1, kIo) X(eventfd2, 2, kIo) X(memfd_create, 0, kIo) X(inotify_init1, 1, kIo)      \
    X(sync, 0, kIo) X(syslog, 1, kIo) X(brk, 1, kMemory) X(munmap, 2, kMemory) X(mremap, 3, kMemory) \
    X(mprotect, 3, kProtect) X(madvise, 3, kProtect) X(mlock, 2, kProtect) X(fork, 0, kProcess)      \
    X(vfork, 0, kProcess) X(clone, 1, kProcess) X(clone3, 0, kProcess) X(execve, 0, kProcess)        \
    X(execveat, 1, kProcess) X(wait4, 1, kProcess) X(waitid, 2, kProcess) X(kill, 2, kProcess)       \
    X(tkill, 2, kProcess) X(tgkill, 3, kProcess) X(setsid, 0, kProcess) X(setpgid, 2, kProcess)      \
    X(getpgid, 1, kProcess) X(getppid, 0, kProcess) X(getuid, 0, kProcess) X(geteuid, 0, kProcess)   \
    X(getgid, 0, kProcess) X(prctl, 2, kProcess) X(ptrace, 2, kProcess) X(setuid, 1, kProcess)       \
    X(setgid, 1, kProcess) X(unshare, 1, kProcess) X(personality, 1, kProcess)                       \
    X(set_tid_address, 0, kProcess) X(rt_sigaction, 1, kSignal) X(sigaltstack, 0, kSignal)           \
    X(rt_sigreturn, 0, kSignal) X(rt_sigprocmask, 1, kSignal)                                        \
    X(rt_sigsuspend, 0, kSignal) X(rt_sigtimedwait, 0, kSignal) X(rt_sigqueueinfo, 2, kSignal)       \
    X(pause, 0, kSignal) X(nanosleep, 0, kTime) X(clock_nanosleep, 2, kTime)                         \
    X(clock_gettime, 1, kTime) X(gettimeofday, 0, kTime) X(times, 0, kTime) X(setitimer, 1, kTime)   \
    X(getitimer, 1, kTime) X(timer_create, 1, kTime) X(getrandom, 0, kOther) X(futex, 0, kOther)     \
    X(sched_yield, 0, kOther) X(uname, 0, kOther) X(sysinfo, 0, kOther) X(setrlimit, 1, kOther)      \
    X(prlimit64, 2, kOther) X(set_robust_list, 0, kOther) X(rseq, 0, kOther)

#define MACROHOST_SYSCALLS_X86_64(X)                                                       \
    X(newfstatat, 1, kIo) X(select, 1, kIo) X(mmap, 6, kMemory) X(arch_prctl, 1, kProcess) \
    X(alarm, 1, kSignal) X(time, 0, kTime) X(getrlimit, 1, kOther)

#define MACROHOST_SYSCALLS_ARM(X)                                                                   \
    X(_llseek, 1, kIo) X(fcntl64, 2, kIo) X(stat64, 0, kIo) X(fstat64, 1, kIo) X(lstat64, 0, kIo)   \
    X(fstatat64, 1, kIo) X(send, 1, kIo) X(recv, 1, kIo) X(_newselect, 1, kIo) X(mmap2, 6, kMemory) \
    X(getuid32, 0, kProcess) X(sigaction, 1, kSignal) X(sigreturn, 0, kSignal) X(sigprocmask, 1, kSignal)  \
    X(clock_gettime64, 1, kTime)

// The ARM private calls, from 0xf0000 on, which have no __NR_ names.
#define MACROHOST_SYSCALLS_ARM_PRIVATE(X) \
    X(0xf0001, breakpoint) X(0xf0002, cacheflush) X(0xf0003, usr26) X(0xf0004, usr32) X(0xf0005, set_tls) X(0xf0006, get_tls)

const Known *find(long number)
{
#define MACROHOST_ROW(name, numbers, kind) {__NR_##name, #name, numbers, kind},
    static const Known table[] = {
#if defined(__x86_64__)
        MACROHOST_SYSCALLS_COMMON(MACROHOST_ROW) MACROHOST_SYSCALLS_X86_64(MACROHOST_ROW)
#elif defined(__arm__)
        MACROHOST_SYSCALLS_COMMON(MACROHOST_ROW) MACROHOST_SYSCALLS_ARM(MACROHOST_ROW)
#define MACROHOST_PRIVATE_ROW(number, name) {number, #name, 0, kOther},
        MACROHOST_SYSCALLS_ARM_PRIVATE(MACROHOST_PRIVATE_ROW)
#undef MACROHOST_PRIVATE_ROW
#endif
        {-1, nullptr, 0, kOther},
    };
#undef MACROHOST_ROW
    for (const Known &k : table)
        if (k.name != nullptr && k.number == number)
            return &k;
    return nullptr;
}

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__arm__)
constexpr std::uint32_t kArch = AUDIT_ARCH_ARM;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kArch = 0;
#endif

} // namespace

bool syscallFilterApplies()
{
    // A sanitizer's runtime makes system calls of its own in the child (the
    // leak check at exit): such builds go without the filter.
    return kArch != 0 && !kSanitizedBuild;
}

bool installSyscallFilter()
{
    if (!syscallFilterApplies())
        return false;
    const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    constexpr std::uint32_t kNr = offsetof(struct seccomp_data, nr);
    constexpr std::uint32_t kArchAt = offsetof(struct seccomp_data, arch);
    constexpr std::uint32_t kArg0 = offsetof(struct seccomp_data, args); // low word, little-endian
    struct sock_filter program[] = {
        // A call of another ABI than ours is refused outright.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArchAt),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
        // What abort() and raise() need to end the process with a signal:
        // the signal mask, its own ids, and a signal to itself and nobody
        // else; the tracer judges the signal and the mask it leaves.  No
        // handler of the child's returns, so a signal return is the
        // plug-in's own.  Every other call stops the child before it
        // happens, for the tracer to see.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigprocmask, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getpid, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_gettid, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // The C++ runtime's locks, which an exception on its way out of the
        // plug-in takes: waiting on one is no effect outside the child.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_futex, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_tgkill, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, pid, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

// Gives, for example, "openat(-100, …)" for a listed call and "system call 999(…)" for one that is
// not.
std::string describeSyscall(long number, const std::uintptr_t args[6])
{
    const Known *k = find(number);
    std::string text = k ? k->name : "system call " + std::to_string(number);
    int shown = k ? k->numbers : 0;
    text += "(";
    for (int i = 0; i < shown; ++i) {
        // An int argument as the int it is, so that AT_FDCWD reads -100.
        long long v = static_cast<long long>(static_cast<std::intptr_t>(args[i]));
        // Widened first, because shifting a 32-bit uintptr_t by 32 is undefined. With the upper
        // half zero, 0xffffff9c reads as -100, while 0x100000000 stays 4294967296; on 32-bit ARM
        // every argument takes the first way.
        std::uint64_t wide = args[i];
        if ((wide >> 32) == 0)
            v = static_cast<std::int32_t>(static_cast<std::uint32_t>(args[i]));
        text += (i ? ", " : "") + std::to_string(v);
    }
    // The dots stand for whatever is not shown, even where the call takes no more arguments: close
    // of 3 reads "close(3, …)". Only six shown numbers, as with mmap, go without them.
    if (!k || shown < 6)
        text += shown ? ", …" : "…";
    return text + ")";
}

// describeOutcome sets this after the described call and a colon, so it is a clause without a full
// stop. An mprotect, for example, is kProtect and gets the sentence on memory layout.
std::string syscallRule(long number)
{
    const Known *k = find(number);
    switch (k ? k->kind : kOther) {
    case kIo: return "a plug-in does no I/O";
    case kMemory: return "a plug-in allocates nothing";
    case kProtect: return "a plug-in leaves memory as the host laid it out";
    case kProcess: return "a plug-in starts no process and leaves the process alone";
    case kSignal: return "a plug-in leaves signals to the host";
    case kTime: return "a plug-in neither waits nor reads the clock";
    case kOther: break;
    }
    return "a plug-in makes no system calls";
}

} // namespace macrohost
