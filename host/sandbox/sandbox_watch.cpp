// What the sandbox's parent makes of what it sees of the child: the
// kernel's stops natively, the emulator observer's lines under qemu-user.
#include "sandbox_internal.h"

#include "elf_file.h"
#include "format.h"
#include "observer_protocol.h"
#include "syscall_filter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/user.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace macrohost::detail {

namespace {

// These stop a process by default. While the plug-in is watched, onSignalStop resumes the child
// without delivering one that came from outside, so such a signal does not leave it standing still
// until the deadline.
bool isStopSignal(int sig)
{
    return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

bool isIgnoredByDefault(int sig)
{
    return sig == SIGCHLD || sig == SIGURG || sig == SIGWINCH || sig == SIGCONT;
}

// A signal whose siginfo the kernel filled for a fault carries its address.
bool isFault(int sig, int code)
{
    // A code above 0 means the kernel raised the signal itself. With kill() the code is 0 and with
    // tgkill() negative, and siginfo then holds the sender's pid where a fault has its address, so
    // si_addr must not be read.
    return code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP);
}

// Every verdict reached at a stop goes through here. The two flags are worked out from the stage
// in `st`, so a caller must decide before it moves the stage on. The child is killed, not resumed:
// a caller returns at once afterwards. `decided` makes judgeEnd keep this verdict instead of
// taking the SIGKILL for a crash.
void decide(Outcome &out, Watched &st, Outcome::Kind kind, pid_t pid)
{
    out.kind = kind;
    out.atLoad = !st.started && st.loading;
    out.atUnload = st.unloading && !st.finished;
    st.decided = true;
    kill(pid, SIGKILL);
}

// Resumes the child; one instruction at a time while its code is recorded.
void resume(pid_t pid, const Watched &st, int request = PTRACE_CONT, int deliver = 0)
{
    // Only a plain continue turns into a step. A PTRACE_SYSCALL request stays as it is, because
    // the caller needs the stop at that call's exit; the resume after that stop goes back to
    // stepping.
    if (request == PTRACE_CONT && st.stepping)
        request = PTRACE_SINGLESTEP;
    // The last argument is the signal the child receives as it goes on. With the default of 0 the
    // signal that stopped it is swallowed, which is what the markers' and steps' SIGTRAP need.
    ptrace(static_cast<__ptrace_request>(request), pid, nullptr, reinterpret_cast<void *>(static_cast<long>(deliver)));
}

// This ABI's numbers for the load watch.
#if defined(__NR_mmap2)
#define MACROHOST_NR_MMAP2 __NR_mmap2
#else
// A call this ABI lacks gets -1, which is no real system call's number, so the table below keeps
// the same shape on both ABIs.
#define MACROHOST_NR_MMAP2 -1
#endif
#if defined(__NR_mmap)
#define MACROHOST_NR_MMAP __NR_mmap
#else
#define MACROHOST_NR_MMAP -1
#endif
#if defined(__NR_newfstatat)
#define MACROHOST_NR_NEWFSTATAT __NR_newfstatat
#else
#define MACROHOST_NR_NEWFSTATAT -1
#endif
#if defined(__NR_fstat64)
#define MACROHOST_NR_FSTAT64 __NR_fstat64
#define MACROHOST_NR_FSTATAT64 __NR_fstatat64
#else
#define MACROHOST_NR_FSTAT64 -1
#define MACROHOST_NR_FSTATAT64 -1
#endif
#if defined(__NR_fstat)
#define MACROHOST_NR_FSTAT __NR_fstat
#else
#define MACROHOST_NR_FSTAT -1
#endif
// The entries are matched to the fields of MacrohostLoadAbi by position alone, and the compiler
// would not notice two numbers swapped. The last entry is no call number but a set of open flags.
const MacrohostLoadAbi kLoadAbi = {
    __NR_openat, __NR_read, __NR_pread64, MACROHOST_NR_FSTAT, MACROHOST_NR_NEWFSTATAT, __NR_statx,
    MACROHOST_NR_FSTAT64, MACROHOST_NR_FSTATAT64, MACROHOST_NR_MMAP, MACROHOST_NR_MMAP2, __NR_mprotect,
    __NR_munmap, __NR_close, __NR_brk, static_cast<std::uint64_t>(O_CLOEXEC | O_LARGEFILE),
};

// The NUL-terminated text at `at` in the stopped child, at most 63 bytes,
// or "" with false where it cannot be read whole.
bool readText(pid_t pid, std::uint64_t at, char (&text)[64])
{
    std::memset(text, 0, sizeof text);
    // Memory is read a word at a time, and a word is taken only if it leaves the last byte of
    // `text` zero. With 8-byte words that is seven reads, 56 bytes, so the longest path that fits
    // has 55 characters; with 4-byte words it is fifteen reads and 59 characters.
    for (std::size_t got = 0; got + sizeof(long) <= sizeof text - 1; got += sizeof(long)) {
        // PTRACE_PEEKDATA returns the word itself, so -1 may be data as well as failure. Only
        // errno tells them apart, and it must be cleared before each read.
        errno = 0;
        long word = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void *>(at + got), nullptr);
        if (errno != 0)
            return false;
        std::memcpy(text + got, &word, sizeof word);
        if (std::memchr(&word, 0, sizeof word) != nullptr)
            return true;
    }
    // No NUL within the reach of the loop: a text too long counts as unreadable, so that a
    // shortened path is never judged as if it were the whole one.
    return false;
}

// What the kernel holds of the child's signals: blocked, and pending.
struct SignalState {
    std::uint64_t blocked = 0, pending = 0;
    // True only when all three lines were found; until then the zeros above mean nothing.
    bool read = false;
};

// Asked while the child stands at a marker, so the child cannot change its mask during the
// reading. A file that cannot be opened gives a state with `read` false, which signalsAsFound
// turns into a NotStarted verdict.
SignalState signalState(pid_t pid)
{
    SignalState s;
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return s;
    char line[256];
    int found = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long v = 0;
        if (std::sscanf(line, "SigBlk: %llx", &v) == 1) {
            s.blocked = v;
            ++found;
        } else if (std::sscanf(line, "SigPnd: %llx", &v) == 1 || std::sscanf(line, "ShdPnd: %llx", &v) == 1) {
            // Linux lists signals pending for the thread and for the whole process separately.
            // Either kind would reach the host, so the two sets are joined.
            s.pending |= v;
            ++found;
        }
    }
    std::fclose(f);
    // One SigBlk, one SigPnd and one ShdPnd line; fewer means that part of the state is unknown,
    // and zeros must not pass for an empty set.
    s.read = found == 3;
    return s;
}

// At the load's end and the calls' return the child has no signal blocked
// and none pending, as the host would find it; false with the verdict
// decided otherwise.
bool signalsAsFound(pid_t pid, Outcome &out, Watched &st)
{
    SignalState s = signalState(pid);
    if (!s.read) {
        out.error = "cannot read the signals of the child that calls the plug-in from /proc";
        decide(out, st, Outcome::NotStarted, pid);
        return false;
    }
    // In these masks signal n is bit n - 1. SIGKILL (9) and SIGSTOP (19) can never really be
    // blocked, so their bits, 0x40100 together, are no finding.
    std::uint64_t unblockable = (1ull << (SIGKILL - 1)) | (1ull << (SIGSTOP - 1));
    std::uint64_t blocked = s.blocked & ~unblockable;
    // With nothing blocked the pending set need not be looked at: a signal stays pending only
    // while it is blocked, and otherwise shows as a signal stop of its own.
    if (blocked == 0)
        return true;
    out.signalHow = (s.pending & blocked) != 0 ? Outcome::LeftPending : Outcome::LeftBlocked;
    // A blocked signal that is already waiting is reported before one that is merely blocked. With
    // SIGUSR1 (10) and SIGUSR2 (12) blocked, 0xa00, and SIGUSR1 pending, the verdict is
    // LeftPending with the set 0x200; with neither pending it is LeftBlocked with 0xa00.
    out.signalSet = out.signalHow == Outcome::LeftPending ? s.pending & blocked : blocked;
    decide(out, st, Outcome::Signalled, pid);
    return false;
}

// The registers of a child stopped at the trap marker: its pc and the
// marker's four words.
struct TrapRegisters {
    std::uintptr_t pc = 0;
    long words[4] = {};
};

#if defined(__x86_64__)
// The trap is entered as an ordinary function, so its four arguments are still in the registers of
// the x86-64 calling convention: rdi, rsi, rdx and rcx. The rip read here is the one after the
// int3, which is the address trapStop() gives on this machine.
bool trapRegisters(pid_t pid, TrapRegisters &t)
{
    user_regs_struct r = {};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &r) != 0)
        return false;
    t.pc = r.rip;
    long w[4] = {static_cast<long>(r.rdi), static_cast<long>(r.rsi), static_cast<long>(r.rdx),
                 static_cast<long>(r.rcx)};
    std::memcpy(t.words, w, sizeof w);
    return true;
}
// int3 has moved past itself already.
bool pastTrap(pid_t)
{
    return true;
}
#elif defined(__arm__)
// Here r0 to r3 hold the marker's four words and r15 is the pc, which still points at the
// breakpoint; trapStop() gives that address on ARM.
bool trapRegisters(pid_t pid, TrapRegisters &t)
{
    user_regs r = {};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &r) != 0)
        return false;
    t.pc = r.uregs[15];
    for (int i = 0; i < 4; ++i)
        t.words[i] = static_cast<long>(r.uregs[i]);
    return true;
}
// The kernel's breakpoint leaves pc on itself.
bool pastTrap(pid_t pid)
{
    user_regs r = {};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &r) != 0)
        return false;
    // Without this the child would run into the same breakpoint again on every resume. The
    // parent's own address serves for the child because a fork keeps the code where it was. The
    // other registers are written back as they were read.
    r.uregs[15] = trapResume();
    return ptrace(PTRACE_SETREGS, pid, nullptr, &r) == 0;
}
#endif

// The tracer can step the child one instruction at a time; ARM's ptrace
// has no single step.
#if defined(__x86_64__)
constexpr bool kCanStep = true;
#else
// On ARM a RECORD marker is still accepted in its place, but `stepping` and `codeRecorded` stay
// false, so no instruction is noted.
constexpr bool kCanStep = false;
#endif

// The most instructions of the plug-in's own that one record keeps.
constexpr std::size_t kCodeRanKept = 4096;

Outcome::CodeRan::Phase phaseNow(const Watched &st)
{
    // Unloading is tested first because `started` remains true during the unload.
    if (st.unloading)
        return Outcome::CodeRan::Unload;
    return st.started ? Outcome::CodeRan::Lookup : Outcome::CodeRan::Load;
}

// One instruction of the plug-in's own that ran, kept once per phase.
void noteRan(Outcome &out, Watched &st, Outcome::CodeRan::Phase phase, std::uintptr_t offset, unsigned size)
{
    // An instruction in a loop is kept once and does not use up the limit again. The key includes
    // the phase, so the same offset run at load and again at lookup gives two entries.
    if (!st.ran.insert({phase, offset}).second)
        return;
    // The first 4096 distinct entries are kept; the next new one only sets codeCut, which says
    // that the record is incomplete.
    if (out.codeRan.size() >= kCodeRanKept) {
        out.codeCut = true;
        return;
    }
    // The size is 0 when it comes from a step, which knows only the address, and 1 to 4 bytes when
    // it comes from the observer's lines.
    out.codeRan.push_back({phase, offset, size});
}

// A single step of the child: the instruction it stopped before, where
// it is the plug-in's own, is recorded.
void onStep(pid_t pid, Outcome &out, Watched &st)
{
    TrapRegisters t;
    if (!trapRegisters(pid, t)) {
        out.error = std::string("cannot read where the child stopped: ptrace: ") + std::strerror(errno);
        decide(out, st, Outcome::NotStarted, pid);
        return;
    }
    // The end is 0 until the load watch knows where the plug-in lies, so nothing is recorded
    // before then. The start belongs to the range and the end does not: with the plug-in at 0x7000
    // to 0x9000, a pc of 0x7120 is noted as offset 0x120, and 0x9000 is left out.
    if (st.load.end != 0 && t.pc >= st.load.start && t.pc < st.load.end)
        noteRan(out, st, phaseNow(st), t.pc - static_cast<std::uintptr_t>(st.load.start), 0);
    resume(pid, st);
}

// The reader handed to the macrohost_state functions, with `context` pointing to the child's pid.
// It answers 1 for success and 0 for failure, and a read that came back short is a failure, since
// half a copy would look like changed memory.
int readChild(void *context, std::uint64_t at, void *to, std::size_t size)
{
    pid_t pid = *static_cast<pid_t *>(context);
    iovec local = {to, size};
    iovec remote = {reinterpret_cast<void *>(static_cast<std::uintptr_t>(at)), size};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size) ? 1 : 0;
}

// The plug-in's writable memory as its calls begin; none is watched where
// it cannot be read.
void watchMemory(pid_t pid, Watched &st)
{
    // Both buffers get the same size here, once, and compareMemory fills the second one without
    // checking it. This must therefore run when the load is over and before the first call into
    // the plug-in.
    std::uint64_t bytes = macrohost_state_size(&st.load);
    st.memoryThen.assign(bytes, 0);
    st.memoryNow.assign(bytes, 0);
    if (bytes > 0 && !macrohost_state_read(&st.load, st.memoryThen.data(), readChild, &pid))
        bytes = 0;
    macrohost_state_begin(&st.memory, bytes);
}

// `point` is the child's latest case, or -1 for the comparison at the calls' return. Only the
// first change is reported: once `changed` is set, later points return at once. Memory that cannot
// be read gives no finding.
void compareMemory(pid_t pid, Outcome &out, Watched &st, long point)
{
    if (!st.memory.watching || st.memory.changed)
        return;
    if (!macrohost_state_read(&st.load, st.memoryNow.data(), readChild, &pid))
        return;
    if (!macrohost_state_compare(&st.memory, &st.load, st.memoryThen.data(), st.memoryNow.data(), point))
        return;
    // A change is noted beside the verdict and does not decide it; the child goes on with its
    // calls.
    out.memory.changed = true;
    out.memory.offset = static_cast<std::uintptr_t>(st.memory.changedAt);
    out.memory.bytes = static_cast<std::size_t>(st.memory.changedBytes);
    out.memory.since = static_cast<long>(st.memory.since);
    out.memory.at = static_cast<long>(st.memory.at);
}

// One of the child's markers, in its order; out of it, a marker is the
// plug-in's jump into the sandbox's own code.
void onMarker(pid_t pid, const TrapRegisters &t, Outcome &out, Watched &st)
{
    // The accepted order is LOAD, perhaps RECORD, then UNLOADABLE or START; after START come
    // BUFFER and POINT, perhaps UNLOAD, and then DONE. EXCEPTION may come anywhere between LOAD
    // and DONE. Each accepted marker falls through to the end, where the child is moved past the
    // trap and resumed; branches that reach a verdict return before that.
    long kind = t.words[0];
    if (kind == MACROHOST_MARK_LOAD && st.attached && !st.loading && !st.started) {
        // `loading` is never cleared again; "being loaded" is tested as loading and not started.
        st.loading = true;
        macrohost_load_begin(&st.load, static_cast<int>(t.words[1]));
    } else if (kind == MACROHOST_MARK_RECORD && st.loading && !st.started && !st.recording && st.load.end == 0) {
        // Set even where the child cannot be stepped, so that a second RECORD marker is out of
        // order on both machines.
        st.recording = true;
        st.stepping = kCanStep;
        out.codeRecorded = kCanStep;
    } else if (kind == MACROHOST_MARK_UNLOADABLE && st.loading && !st.started && !st.unloadable) {
        st.unloadable = true;
    } else if (kind == MACROHOST_MARK_START && st.loading && !st.started && !st.unloadable) {
        // Checked before `started` is set, so that a signal blocked by the plug-in's constructors
        // is reported as happening at load.
        if (!signalsAsFound(pid, out, st))
            return;
        st.started = true;
        st.filtered = t.words[1] != 0;
        watchMemory(pid, st);
        out.memory.watched = static_cast<std::size_t>(st.memory.bytes);
    } else if (kind == MACROHOST_MARK_BUFFER && st.started && !st.unloading && !st.finished &&
               !st.memory.bufferMarked) {
        macrohost_state_buffer(&st.memory, static_cast<std::uintptr_t>(t.words[1]));
    } else if (kind == MACROHOST_MARK_POINT && st.started && !st.unloading && !st.finished) {
        // The word is cut to its low 32 bits and read as signed: 0xffffffff in a 64-bit register
        // becomes -1.
        compareMemory(pid, out, st, static_cast<long>(static_cast<std::int32_t>(t.words[1])));
    } else if (kind == MACROHOST_MARK_UNLOAD && st.started && !st.unloading && !st.finished) {
        if (!signalsAsFound(pid, out, st))
            return;
        // The last comparison has to happen before the unload, since the plug-in's memory may be
        // unmapped by the time DONE arrives. `memoryCompared` keeps the DONE branch from reading
        // it again.
        compareMemory(pid, out, st, -1);
        st.memoryCompared = true;
        st.unloading = true;
    } else if (kind == MACROHOST_MARK_DONE && st.started && !st.finished) {
        if (!signalsAsFound(pid, out, st))
            return;
        if (!st.memoryCompared)
            compareMemory(pid, out, st, -1);
        // From here on the child may write to its output and exit, and judgeEnd gives Returned
        // however it ends. Stepping stops because what still runs is the sandbox's own ending.
        st.finished = true;
        st.stepping = false;
    } else if (kind == MACROHOST_MARK_EXCEPTION && st.loading && !st.finished) {
        decide(out, st, Outcome::Exception, pid);
        return;
    } else {
        // For example a second START, a DONE before any START, or a kind that is not known at all.
        decide(out, st, Outcome::Forged, pid);
        return;
    }
    if (!pastTrap(pid)) {
        out.error = std::string("cannot move the child past its marker: ptrace: ") + std::strerror(errno);
        decide(out, st, Outcome::NotStarted, pid);
        return;
    }
    resume(pid, st);
}

// A call while the plug-in is loaded: the loader's, or the plug-in's own.
void onLoadCall(pid_t pid, long nr, const std::uint64_t *args, Outcome &out, Watched &st)
{
    char path[64];
    // Only openat has a path to read, in its second argument. A path that could not be read whole
    // goes to the judge as a null pointer, not as the partial text.
    bool readable = nr == __NR_openat && readText(pid, args[1], path);
    switch (macrohost_load_judge(&kLoadAbi, &st.load, nr, args, readable ? path : nullptr)) {
    case MACROHOST_LOAD_PASS: resume(pid, st); return;
    // PTRACE_SYSCALL lets the call run and stops the child once more at its exit, where
    // onSyscallStop hands the return value to the load watch.
    case MACROHOST_LOAD_PASS_NOTE_RESULT: resume(pid, st, PTRACE_SYSCALL); return;
    default: break;
    }
    // An exit during the load gets its own verdict, Ended, with the status a waiting parent would
    // see: the low eight bits, so exit(-1) gives 255.
    if (nr == __NR_exit_group || nr == __NR_exit) {
        out.exitStatus = static_cast<int>(args[0] & 0xff);
        decide(out, st, Outcome::Ended, pid);
        return;
    }
    out.syscall = nr;
    for (int i = 0; i < 6; ++i)
        out.syscallArgs[i] = static_cast<std::uintptr_t>(args[i]);
    decide(out, st, Outcome::SystemCall, pid);
}

} // namespace

void onSyscallStop(pid_t pid, Outcome &out, Watched &st)
{
    __ptrace_syscall_info si = {};
    // On success this request returns the number of bytes available, so 0 is a failure as well as
    // -1.
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof si), &si) <= 0) {
        out.error = std::string("cannot read the child's system call: ptrace: ") + std::strerror(errno);
        decide(out, st, Outcome::NotStarted, pid);
        return;
    }
    if (si.op == PTRACE_SYSCALL_INFO_EXIT) {
        // A call of the loader's whose result the load watch notes.
        if (st.loading && !st.started)
            macrohost_load_result(&st.load, si.exit.rval, static_cast<int>(sizeof(long) * 8));
        resume(pid, st);
        return;
    }
    // An entry stop is passed over: a call is judged only at the filter's stop, which carries the
    // number and the arguments.
    if (si.op != PTRACE_SYSCALL_INFO_SECCOMP) {
        resume(pid, st);
        return;
    }
    const long nr = static_cast<long>(si.seccomp.nr);
    const std::uint64_t *args = si.seccomp.args;
    const bool toOutput = args[0] == 1 || args[0] == 2;
    // After DONE or UNLOADABLE the child only flushes its stdio buffers into the capture pipe, on
    // 1 and 2, and exits. Any other call after that still falls through to the checks below.
    if ((st.finished || st.unloadable) &&
        (nr == __NR_exit_group || nr == __NR_exit || ((nr == __NR_write || nr == __NR_writev) && toOutput))) {
        resume(pid, st);
        return;
    }
    if (!st.loading) {
        std::uintptr_t words[6];
        for (int i = 0; i < 6; ++i)
            words[i] = static_cast<std::uintptr_t>(args[i]);
        // The filter goes on just before the LOAD marker, so a call stopped here is the child's
        // own setup and the plug-in is not blamed: the verdict is NotStarted.
        out.error = "the child made a system call of its own before it loaded the plug-in: " + describeSyscall(nr, words);
        decide(out, st, Outcome::NotStarted, pid);
        return;
    }
    if (!st.started) {
        onLoadCall(pid, nr, args, out, st);
        return;
    }
    // Calls the unload judge does not pass are treated like those of a running plug-in, but
    // decide() marks them as made at unload.
    if (st.unloading && macrohost_unload_judge(&kLoadAbi, &st.load, nr, args) == MACROHOST_LOAD_PASS) {
        resume(pid, st);
        return;
    }
    if (nr == __NR_exit_group || nr == __NR_exit) {
        out.exitStatus = static_cast<int>(args[0] & 0xff);
        decide(out, st, Outcome::Ended, pid);
        return;
    }
    out.syscall = nr;
    for (int i = 0; i < 6; ++i)
        out.syscallArgs[i] = static_cast<std::uintptr_t>(args[i]);
    decide(out, st, Outcome::SystemCall, pid);
}

void onSignalStop(pid_t pid, int sig, Outcome &out, Watched &st)
{
    if (!st.attached && sig == SIGSTOP) {
        // This is the SIGSTOP the child raises in becomeTraced. It is taken once, and resuming
        // without it sets the child going again; a later SIGSTOP is handled below like other stop
        // signals.
        st.attached = true;
        // EXITKILL ends the child if this process dies, TRACESECCOMP makes the filter's stops
        // reach the tracer, and TRACESYSGOOD marks system-call stops so that they cannot be
        // mistaken for a real SIGTRAP.
        long options = PTRACE_O_EXITKILL | PTRACE_O_TRACESECCOMP | PTRACE_O_TRACESYSGOOD;
        if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(options)) != 0) {
            out.error = std::string("cannot trace the child that calls the plug-in: ptrace: ") + std::strerror(errno);
            decide(out, st, Outcome::NotStarted, pid);
            return;
        }
        resume(pid, st);
        return;
    }
    siginfo_t info = {};
    ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info);
    // The kernel's own SIGTRAP at the trap marker: a marker.  A SIGTRAP
    // that a process sent has a code of 0 or below.
    // A step's trap: after an instruction, or after a system call.
    if (sig == SIGTRAP && st.stepping && (info.si_code == TRAP_TRACE || info.si_code == TRAP_BRKPT)) {
        // An int3 on x86 arrives with the code SI_KERNEL, so a marker met while stepping does not
        // come here but reaches onMarker below.
        onStep(pid, out, st);
        return;
    }
    TrapRegisters t;
    // The pc must be exactly the trap's. A breakpoint instruction anywhere else in the child goes
    // on to the end of this function and counts as a crash.
    if (sig == SIGTRAP && info.si_code > 0 && trapRegisters(pid, t) && t.pc == trapStop()) {
        onMarker(pid, t, out, st);
        return;
    }
    if (st.finished || st.unloadable) {
        // The plug-in's calls are over or never began, so the signal is delivered and takes its
        // ordinary effect; judgeEnd settles the outcome from the stage reached.
        resume(pid, st, PTRACE_CONT, sig);
        return;
    }
    // raise() gives SI_TKILL and kill() gives SI_USER, and for both si_pid names the sender.
    const bool fromItself = (info.si_code == SI_TKILL || info.si_code == SI_USER) && info.si_pid == pid;
    if (isIgnoredByDefault(sig) || isStopSignal(sig)) {
        // One that another process sent is not the plug-in's doing.
        if (!fromItself || !st.loading) {
            resume(pid, st);
            return;
        }
        out.signal = sig;
        out.signalHow = Outcome::Sent;
        out.signalSet = 1ull << (sig - 1);
        decide(out, st, Outcome::Signalled, pid);
        return;
    }
    // The processor time limit, which only a child whose parent was
    // stopped reaches: it ran past its deadline.
    if (sig == SIGXCPU && info.si_code == SI_KERNEL) {
        // cleanProcess sets the limit to the deadline rounded up plus one second: a timeout of 2.5
        // gives SIGXCPU after 4 seconds of processor time. A SIGXCPU without the code SI_KERNEL
        // was sent by a process and is not taken for the limit.
        decide(out, st, Outcome::TimedOut, pid);
        return;
    }
    out.signal = sig;
    out.haveAddress = isFault(sig, info.si_code);
    out.address = out.haveAddress ? reinterpret_cast<std::uintptr_t>(info.si_addr) : 0;
    if (!st.loading) {
        out.error = "the child died of " + signalName(sig) + " before it loaded the plug-in";
        decide(out, st, Outcome::NotStarted, pid);
        return;
    }
    decide(out, st, Outcome::Crashed, pid);
}

namespace {

// "ran PHASE OFFSET SIZE...": a block of the plug-in's own code that ran;
// "ran more": more ran than the observer writes.
void readRan(const std::string &line, Outcome &out, Watched &st)
{
    // Seven characters and the NUL, matching the %7s below; a longer word is cut there and the
    // line then fails to match.
    char phase[8] = {};
    unsigned long long offset = 0;
    int used = 0;
    if (line == "ran more") {
        out.codeCut = true;
        return;
    }
    // %n stores how far the text was read, and sscanf does not count it, so a full match returns
    // 2. The sizes start at that position.
    if (std::sscanf(line.c_str(), "ran %7s %llu%n", phase, &offset, &used) != 2)
        return;
    Outcome::CodeRan::Phase p = Outcome::CodeRan::Load;
    if (std::strcmp(phase, "lookup") == 0)
        p = Outcome::CodeRan::Lookup;
    else if (std::strcmp(phase, "unload") == 0)
        p = Outcome::CodeRan::Unload;
    else if (std::strcmp(phase, "load") != 0)
        return;
    const char *at = line.c_str() + used;
    // Each size moves the offset on to the next instruction: "ran load 256 4 4 2" notes offsets
    // 256, 260 and 264. The bound on the offset keeps it within a 32-bit address.
    while (*at == ' ' && offset <= UINT32_MAX) {
        char *end = nullptr;
        unsigned long size = std::strtoul(at + 1, &end, 10);
        // ARM instructions are 2 or 4 bytes long, so a missing number, 0 or more than 4 ends the
        // line; the instructions noted before it are kept.
        if (end == at + 1 || size == 0 || size > 4)
            return;
        noteRan(out, st, p, static_cast<std::uintptr_t>(offset), static_cast<unsigned>(size));
        offset += size;
        at = end;
    }
}

} // namespace

void readReport(const std::string &report, Outcome &out, Watched &st)
{
    std::string::size_type at = 0;
    // Reading ends at the first line that gives a verdict. The other lines only move the stage on,
    // and most of them count only if the stage before them was reached.
    while (at < report.size() && !st.decided) {
        std::string::size_type nl = report.find('\n', at);
        if (nl == std::string::npos)
            break; // a line cut short is no line
        std::string line = report.substr(at, nl - at);
        at = nl + 1;
        unsigned long long a[7] = {};
        long long nr = 0, s1 = 0, s2 = 0;
        int code = 0;
        // The counterpart of decide() for the observer's lines: it sets the same flags from the
        // stage reached so far but sends no signal.
        auto verdict = [&](Outcome::Kind kind) {
            out.kind = kind;
            out.atLoad = !st.started;
            out.atUnload = st.unloading;
            st.decided = true;
        };
        if (line == "armed") {
            st.attached = st.loading = true;
        } else if (std::sscanf(line.c_str(), "start %llu %llu %llu", &a[0], &a[1], &a[2]) == 3) {
            // A start line before "armed" leaves this false, and the lines that need a started
            // plug-in are then passed over.
            st.started = st.loading;
            st.filtered = true;
            out.loadedAt = static_cast<std::uintptr_t>(a[0]);
            out.loadedEnd = static_cast<std::uintptr_t>(a[2]);
            // The three numbers are the load address, the size of the watched memory and the end
            // address. The size is capped so that the figure reported keeps to the limit of the
            // state watch.
            out.memory.watched = static_cast<std::size_t>(std::min<unsigned long long>(a[1], MACROHOST_STATE_MAX));
        } else if (std::sscanf(line.c_str(), "state %llu %llu %lld %lld", &a[0], &a[1], &s1, &s2) == 4 &&
                   st.started && !out.memory.changed) {
            out.memory.changed = true;
            out.memory.offset = static_cast<std::uintptr_t>(a[0]);
            out.memory.bytes = static_cast<std::size_t>(std::min<unsigned long long>(a[1], MACROHOST_STATE_MAX));
            // The range keeps -1, which stands for no case, and stops a larger number from
            // wrapping where long has 32 bits, as on ARM.
            out.memory.since = static_cast<long>(std::clamp<long long>(s1, -1, LONG_MAX));
            out.memory.at = static_cast<long>(std::clamp<long long>(s2, -1, LONG_MAX));
        } else if (line == "recording") {
            out.codeRecorded = st.loading && !st.started;
        } else if (line == "unrecorded") {
            out.codeRecorded = false;
        } else if (line.rfind("ran ", 0) == 0 && out.codeRecorded) {
            readRan(line, out, st);
        } else if (line == "unload") {
            st.unloading = st.started;
        } else if (line == "unloadable") {
            st.unloadable = st.loading && !st.started;
        } else if (std::sscanf(line.c_str(), "done %llu", &a[0]) == 1 && st.started) {
            // This gives no verdict, so later lines are still read; if none of them decides,
            // judgeEnd makes it Returned.
            st.finished = true;
        } else if (line == "exception") {
            verdict(Outcome::Exception);
        } else if (std::sscanf(line.c_str(), "crash %llu %d %llu", &a[0], &code, &a[1]) == 3) {
            // Capped before the cast, so that a huge number cannot turn into a negative or an
            // ordinary signal.
            out.signal = static_cast<int>(std::min<unsigned long long>(a[0], 1000));
            out.haveAddress = isFault(out.signal, code);
            out.address = out.haveAddress ? static_cast<std::uintptr_t>(a[1]) : 0;
            verdict(Outcome::Crashed);
        } else if (std::sscanf(line.c_str(), "exit %d", &code) == 1) {
            out.exitStatus = code & 0xff;
            verdict(Outcome::Ended);
        } else if (std::sscanf(line.c_str(), "syscall %lld %llu %llu %llu %llu %llu %llu", &nr, &a[0], &a[1], &a[2],
                               &a[3], &a[4], &a[5]) == 7) {
            out.syscall = static_cast<long>(nr);
            for (int i = 0; i < 6; ++i)
                out.syscallArgs[i] = static_cast<std::uintptr_t>(a[i]);
            verdict(Outcome::SystemCall);
        } else if (std::sscanf(line.c_str(), "svc %llu", &a[0]) == 1) {
            out.syscallSeen = "with an svc instruction of its own, at offset " + hex(a[0]) + " of the plug-in";
            verdict(Outcome::SystemCall);
        } else if (std::sscanf(line.c_str(), "private %llu", &a[0]) == 1) {
            out.syscallSeen = "that the emulator carried out itself (an ARM private call, 0xf0000 on), with the svc "
                              "instruction at " +
                              hex(a[0]);
            verdict(Outcome::SystemCall);
        } else if (std::sscanf(line.c_str(), "signal %llu", &a[0]) == 1 && a[0] >= 1 && a[0] <= 64) {
            // The check for 1 to 64 keeps the shift below within 0 to 63; a number outside it
            // matches no branch and the line is ignored.
            out.signal = static_cast<int>(a[0]);
            out.signalHow = Outcome::Sent;
            out.signalSet = 1ull << (a[0] - 1);
            verdict(Outcome::Signalled);
        } else if (std::sscanf(line.c_str(), "blocked %llx", &a[0]) == 1 ||
                   std::sscanf(line.c_str(), "pending %llx", &a[0]) == 1) {
            // Both patterns fill the same variable, so the line's first letter tells which one
            // matched.
            out.signalHow = line[0] == 'b' ? Outcome::LeftBlocked : Outcome::LeftPending;
            out.signalSet = a[0];
            verdict(Outcome::Signalled);
        } else if (line.rfind("forged ", 0) == 0) {
            verdict(Outcome::Forged);
        }
    }
}

namespace {

std::string setupError(const ChildSetup &setup)
{
    // The length is bounded by the array, so a text without a NUL is not read past its end.
    return std::string(setup.error, strnlen(setup.error, sizeof setup.error));
}

} // namespace

// This settles only what is still open when the child is gone. The order of the tests matters: a
// verdict already reached comes first, then finished calls, then the processor time limit, then an
// end during load or calls, and what remains never got as far as the plug-in.
void judgeEnd(Outcome &out, const Watched &st, int waitStatus, const ChildSetup &setup)
{
    if (st.decided)
        return;
    int code = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    int sig = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
    if (st.finished) {
        out.kind = Outcome::Returned;
        return;
    }
    // The processor time limit: the child ran on past its deadline while
    // the parent could not stop it.
    if (sig == SIGXCPU) {
        out.kind = Outcome::TimedOut;
        out.atLoad = !st.started && st.loading;
        return;
    }
    // A child that ended while loading, without saying that the loader refused the file, was ended
    // by the plug-in's own code. One marked unloadable goes on below, where its setup error is the
    // message.
    if (st.started || (st.loading && !st.unloadable)) {
        out.kind = sig ? Outcome::Crashed : Outcome::Ended;
        out.signal = sig;
        out.exitStatus = code;
        out.atLoad = !st.started;
        out.atUnload = st.unloading;
        return;
    }
    out.kind = Outcome::NotStarted;
    std::string error = setupError(setup);
    // The text counts only together with the exit status setupFailed uses, 121; otherwise the
    // message is made from the way the child ended.
    if (code == kSetupFailed && !error.empty())
        out.error = error;
    else if (sig)
        out.error = "the child died of " + signalName(sig) + " before it ran the plug-in";
    else
        out.error = "the child ended before it ran the plug-in (exit status " + std::to_string(code) + ")";
}

void judgeUnobserved(Outcome &out, Watched &st, int waitStatus, const ChildSetup &setup)
{
    // The stages are compared by the order of Phase. kThrew comes last, so a child that threw also
    // counts as loaded and started.
    st.loading = setup.phase >= kLoading;
    st.started = setup.phase >= kRunning;
    // The phase alone is not enough: runChild sets kDone before it flushes the buffers, and only
    // the _exit(0) after that shows that it got through.
    st.finished = setup.phase == kDone && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
    st.unloadable = setup.phase == kLoading && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == kSetupFailed;
    if (setup.phase == kThrew) {
        out.kind = Outcome::Exception;
        // Makes the judgeEnd call below return at once; without it the exit status 121 of a child
        // that threw would be judged as Ended.
        st.decided = true;
    }
    judgeEnd(out, st, waitStatus, setup);
}

} // namespace macrohost::detail
