/*
 * Decides from an imported symbol's version, binding, type and name whether a plug-in may have it,
 * and gives the reason when it may not. forbiddenImport runs a fixed chain of tests and the first
 * that applies answers: the library the version points to, the start-up and stack protector names,
 * the allowed functions, the classes of refused names, and last a general reason. An empty string
 * means allowed, so a refusal must always carry text. The tables are function-local statics, built
 * on first use and constant afterwards.
 */
#include "allowed_imports.h"

#include <elf.h>

#include <cstring>
#include <set>

namespace macrohost {

namespace {

// What a plug-in may import.
const std::set<std::string> &allowed()
{
    // These names are allowed for functions only; forbiddenImport does not look here for a data
    // symbol. A function missing from the set is refused even when no class below lists it, so a
    // newly permitted one has to be added here.
    static const std::set<std::string> names = {
        // libc: strings and memory.
        "memcpy", "memmove", "memset", "memcmp", "memchr", "memrchr", "bcmp", "bzero", "strlen", "strnlen",
        "strcmp", "strncmp", "strchr", "strrchr", "strcpy", "strncpy", "stpcpy", "stpncpy", "strcat", "strncat",
        "strspn", "strcspn", "strpbrk", "strstr",
        // The same with the compiler's object-size checks.
        "__memcpy_chk", "__memmove_chk", "__memset_chk", "__strcpy_chk", "__strncpy_chk", "__stpcpy_chk",
        "__strcat_chk", "__strncat_chk",
        // The ARM EABI's memory helpers, which glibc provides on ARM.
        "__aeabi_memcpy", "__aeabi_memcpy4", "__aeabi_memcpy8", "__aeabi_memmove", "__aeabi_memmove4",
        "__aeabi_memmove8", "__aeabi_memset", "__aeabi_memset4", "__aeabi_memset8", "__aeabi_memclr",
        "__aeabi_memclr4", "__aeabi_memclr8",
        // libm.
        "sqrt", "sqrtf", "fabs", "fabsf", "floor", "floorf", "ceil", "ceilf", "round", "roundf", "trunc",
        "truncf", "rint", "rintf", "nearbyint", "lround", "lrint", "fmod", "fmodf", "remainder", "pow", "powf",
        "exp", "expf", "exp2", "log", "logf", "log2", "log10", "sin", "sinf", "cos", "cosf", "tan", "tanf",
        "asin", "acos", "atan", "atanf", "atan2", "atan2f", "sinh", "cosh", "tanh", "hypot", "hypotf", "cbrt",
        "fmin", "fmax", "fminf", "fmaxf", "copysign", "frexp", "ldexp", "modf",
    };
    return names;
}

// What the toolchain's start-up code refers to, weakly: nothing of it is
// called unless a profiler or a transactional memory library is loaded.
const std::set<std::string> &startup()
{
    static const std::set<std::string> names = {"__cxa_finalize", "__gmon_start__", "_ITM_registerTMCloneTable",
                                                "_ITM_deregisterTMCloneTable", "_Jv_RegisterClasses"};
    return names;
}

// A family of refused names that share one reason. A symbol belongs to it when its whole name is
// in names or when it begins with one of the prefixes; why is then returned as the whole answer.
struct Class {
    const char *why;
    std::set<std::string> names;
    std::vector<const char *> prefixes;
};

const std::vector<Class> &classes()
{
    // The order matters, as the first class that matches gives the reason. __cxa_atexit is named
    // in the destructor class but also begins with __cxa_, a prefix of the C++ runtime class, so
    // the destructor class has to stand first for its more exact reason to be seen.
    static const std::vector<Class> all = {
        {"is I/O (a plug-in does no I/O)",
         {"printf", "fprintf", "vprintf", "vfprintf", "dprintf", "sprintf", "snprintf", "vsprintf", "vsnprintf",
          "puts", "fputs", "putchar", "fputc", "putc", "fopen", "fopen64", "fdopen", "freopen", "fclose", "fread",
          "fwrite", "fflush", "fgets", "fgetc", "getc", "getchar", "scanf", "fscanf", "sscanf", "perror", "open",
          "open64", "openat", "creat", "read", "write", "pread", "pwrite", "readv", "writev", "close", "lseek",
          "ioctl", "fcntl", "stat", "fstat", "lstat", "unlink", "rename", "mkdir", "rmdir", "opendir", "readdir",
          "socket", "connect", "bind", "listen", "accept", "send", "recv", "sendto", "recvfrom", "select", "poll",
          "syslog", "stdin", "stdout", "stderr", "__printf_chk", "__fprintf_chk", "__sprintf_chk",
          "__snprintf_chk", "__vfprintf_chk", "__isoc99_scanf", "__isoc99_sscanf", "__isoc99_fscanf", "__xstat",
          "__fxstat", "__lxstat"},
         {}},
        {"allocates (a plug-in allocates nothing)",
         {"malloc", "calloc", "realloc", "free", "reallocarray", "posix_memalign", "aligned_alloc", "memalign",
          "valloc", "pvalloc", "strdup", "strndup", "mmap", "mmap64", "munmap", "mremap", "brk", "sbrk", "alloca"},
         {}},
        {"starts, ends or signals a process (a plug-in leaves the process alone)",
         {"fork", "vfork", "execv", "execve", "execvp", "execvpe", "execl", "execlp", "execle", "system", "popen",
          "pclose", "exit", "_exit", "_Exit", "quick_exit", "abort", "atexit", "at_quick_exit", "on_exit", "kill",
          "raise", "signal", "sigaction", "sigprocmask", "sigsetjmp", "siglongjmp", "setjmp", "longjmp",
          "_longjmp", "__longjmp_chk", "wait", "waitpid", "getpid", "getppid", "daemon", "ptrace", "prctl",
          "syscall", "__chk_fail"},
         {}},
        {"reads or changes the environment (a plug-in has no configuration)",
         {"getenv", "secure_getenv", "setenv", "unsetenv", "putenv", "clearenv", "environ", "__environ"},
         {}},
        {"reads the clock or waits (a plug-in keeps no time)",
         {"time", "clock", "clock_gettime", "gettimeofday", "sleep", "usleep", "nanosleep", "localtime",
          "localtime_r", "gmtime", "gmtime_r", "mktime", "strftime", "difftime", "alarm", "times"},
         {}},
        {"is about threads (a plug-in starts none and takes no locks)", {}, {"pthread_", "thrd_", "mtx_", "cnd_", "sem_"}},
        {"loads code at run time (a plug-in is one library)",
         {"dlopen", "dlsym", "dlvsym", "dlclose", "dlerror", "dladdr", "dlinfo", "dl_iterate_phdr"},
         {}},
        {"depends on the locale (a plug-in's results depend on its arguments alone)",
         {"setlocale", "localeconv", "newlocale", "uselocale", "freelocale", "nl_langinfo", "strcoll", "strxfrm",
          "__ctype_b_loc", "__ctype_tolower_loc", "__ctype_toupper_loc", "isalpha", "isdigit", "isspace",
          "toupper", "tolower"},
         {}},
        {"registers a destructor to run at unload (a static object with a destructor)",
         {"__cxa_atexit", "__aeabi_atexit"},
         {}},
        {"is part of the C++ runtime", {"__dynamic_cast"}, {"_Z", "__cxa_", "__gxx_"}},
        {"is part of the unwinder (exceptions)", {"__gcc_personality_v0"}, {"_Unwind_", "__aeabi_unwind_cpp_pr"}},
    };
    return all;
}

bool startsWith(const std::string &s, const char *prefix)
{
    // compare stops at the end of the string, so one shorter than the prefix, an empty version
    // included, is simply unequal: "GC" does not start with "GCC_".
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

} // namespace

std::string forbiddenImport(const ElfSymbol &s)
{
    const std::string &v = s.version;
    // The version is tested before the name, so an allowed name does not help a symbol that is
    // bound to one of these libraries. _Unwind_Resume with version GCC_3.0 is answered here;
    // without a version it goes on to the unwinder class.
    if (startsWith(v, "GCC_"))
        return "comes from libgcc_s (link the static libgcc)";
    if (startsWith(v, "GLIBCXX_") || startsWith(v, "CXXABI_"))
        return "comes from libstdc++";
    // Only a weak reference passes, since it may stay unresolved at load. A strong __cxa_finalize
    // goes on down the chain and is refused through the prefix __cxa_.
    if (s.binding == STB_WEAK && startup().count(s.name))
        return "";
    // A compiler's stack protector: it ends the process only when the stack
    // was overwritten, where going on would be worse.  Its guard word, where
    // a target keeps it in a variable (ARM), is the dynamic loader's, which
    // would tie the plug-in to the loader's own library.
    if (s.name == "__stack_chk_fail")
        return "";
    if (s.name == "__stack_chk_guard")
        return "is the dynamic loader's: the stack protector's guard on ARM; build the plug-in without "
               "-fstack-protector (-fno-stack-protector)";
    // The test keeps out the two data types instead of asking for STT_FUNC, because an undefined
    // function symbol may well have type STT_NOTYPE; memcpy in that form passes.
    if (s.type != STT_OBJECT && s.type != STT_TLS && allowed().count(s.name))
        return "";
    // Data symbols come through here as well, so stdout is refused as I/O and environ as the
    // environment before the general reason for data is reached.
    for (const Class &c : classes()) {
        if (c.names.count(s.name))
            return c.why;
        // Prefixes catch what no set spells out: pthread_create is refused through pthread_.
        for (const char *p : c.prefixes)
            if (startsWith(s.name, p))
                return c.why;
    }
    // Reached by data that no class knows, even if it bears the name of an allowed function.
    if (s.type == STT_OBJECT || s.type == STT_TLS)
        return "is data of another library (a plug-in imports no data)";
    return "is not a function a plug-in may use";
}

} // namespace macrohost
