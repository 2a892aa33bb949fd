// The ARM run-time ABI's divide-by-zero handlers.
//
// Without a divide instruction, a division by a runtime value on ARM calls
// libgcc's __aeabi_idiv and kin, which call these on a zero divisor.
// libgcc's own handlers call raise(SIGFPE): an import of glibc that no
// plug-in may have.  These, taken first from the support archive, stop
// the plug-in on the spot with an undefined instruction (SIGILL), as the
// division itself stops it with SIGFPE on x86-64, and make no call.
#if defined(__arm__)

extern "C" {

__attribute__((visibility("hidden"), noreturn)) int __aeabi_idiv0(int)
{
    __builtin_trap();
}

__attribute__((visibility("hidden"), noreturn)) long long __aeabi_ldiv0(long long)
{
    __builtin_trap();
}

} // extern "C"

#endif
