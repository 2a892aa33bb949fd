// The system-call filter under which a sandboxed child loads and calls the
// plug-in: a plug-in does no I/O, allocates nothing and starts no process,
// so it needs no system call at all.  The filter lets through only what the
// child needs to end with a signal (the signal mask, its own ids, a signal
// to itself) and the C++ runtime's locks; every other call stops the child
// before it happens, for the sandbox's tracer to see and judge (with no
// tracer it fails): the loader's own calls while the plug-in loads, and
// none of the plug-in's.
#ifndef MACROHOST_SYSCALL_FILTER_H
#define MACROHOST_SYSCALL_FILTER_H

#include <cstdint>
#include <string>

namespace macrohost {

// Installs the filter for this thread for good (it cannot be lifted); the
// thread must be traced (PTRACE_O_TRACESECCOMP).
// Returns false, with nothing changed, where the kernel or an emulator
// (qemu-user) does not offer it, and in a build with AddressSanitizer,
// whose runtime makes calls of its own.
bool installSyscallFilter();

// Whether this build puts the filter on at all: not with AddressSanitizer.
bool syscallFilterApplies();

// "write(2, …)": the call's name and those of its first arguments that are
// plain numbers, the rest as "…"; args are the call's six argument words.
std::string describeSyscall(long number, const std::uintptr_t args[6]);

// Why a plug-in must not make that call: "a plug-in does no I/O", ...
std::string syscallRule(long number);

} // namespace macrohost

#endif
