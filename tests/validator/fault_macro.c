/* The macro of the fault plug-ins: each FAULT_* puts one rule's fault in. */
#include "macrolib.h"

#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#if defined(FAULT_INIT) || defined(FAULT_IFUNC) || defined(FAULT_IMPORTS)
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>
#endif

#if defined(FAULT_INIT) || defined(FAULT_IFUNC)
/* Leaves a mark where MACRO_MARKER says, so that a test sees whether the
 * code ran. */
static void mark(void)
{
    const char *path = getenv("MACRO_MARKER");
    if (path != NULL)
        close(open(path, O_CREAT | O_WRONLY, 0644));
}
#endif

#if defined(FAULT_INIT)
/* Linked with -Wl,-init,atLoadToo: DT_INIT names this instead of _init. */
void atLoadToo(void)
{
    mark();
}
#endif

#if defined(FAULT_EXTRA_EXPORTS)
MACRO_EXPORT int32_t extraFunction(void)
{
    return 1;
}
MACRO_EXPORT int32_t extraData = 1;
#endif

#if defined(FAULT_CONSTRUCTOR)
volatile int loaded;
__attribute__((constructor)) static void atLoad(void)
{
    loaded = 1;
}
#endif
#if defined(FAULT_DESTRUCTOR)
#include <unistd.h>
/* Known as no start-up code's by what it does: it calls an import. */
__attribute__((destructor, used)) static void atUnload(void)
{
    (void)getpid();
}
#endif

#if defined(FAULT_TEXTREL)
/* An absolute address stored in the code: the loader must patch .text. */
__asm__(".text\n.globl faultAddressInText\nfaultAddressInText:\n"
#if defined(__x86_64__)
        ".quad macro_main\n"
#else
        ".long macro_main\n"
#endif
        ".previous\n");
#endif

#if defined(FAULT_STATE)
/* Counts its calls: state that outlives a call. */
static int32_t calls;
#endif

#if defined(FAULT_WRITABLE_CODE)
/* A section both writable and executable, kept though nothing uses it. */
__asm__(".section .wxdata,\"awxR\"\n.byte 0\n.previous\n");
#endif

#if defined(FAULT_IFUNC)
static int32_t realMain(MacroHead head, uintptr_t word1, uintptr_t word2, uintptr_t word3);
/* The resolver runs when macro_main is looked up, or at load. */
static void *pickMain(void)
{
    mark();
    return (void *)realMain;
}
int32_t macro_main(MacroHead head, uintptr_t word1, uintptr_t word2, uintptr_t word3)
    __attribute__((ifunc("pickMain")));
static int32_t realMain(MacroHead head, uintptr_t word1, uintptr_t word2, uintptr_t word3)
#else
int32_t macro_main(MacroHead head, uintptr_t word1, uintptr_t word2, uintptr_t word3)
#endif
{
    (void)head;
    (void)word1;
    (void)word2;
#if defined(FAULT_MALLOC)
    void *volatile p = malloc(word3);
    free(p);
#elif defined(FAULT_NEW_GLIBC)
    char b;
    return (int32_t)getrandom(&b, 1, 0);
#elif defined(FAULT_OWN_CALL)
    return trim1((const char *)word3)[0];
#elif defined(FAULT_SYSCALL) && defined(__x86_64__)
    /* A system call of its own, with no import to show it. */
    long r;
    __asm__ volatile("syscall" : "=a"(r) : "0"(39L) : "rcx", "r11", "memory");
    return (int32_t)r;
#elif defined(FAULT_SYSCALL) && defined(__arm__)
    register long r7 __asm__("r7") = 20;
    register long r0 __asm__("r0");
    __asm__ volatile("svc #0" : "=r"(r0) : "r"(r7) : "memory");
    return (int32_t)r0;
#elif defined(FAULT_STATE)
    return ++calls;
#elif defined(FAULT_NEON) && defined(__arm__)
    /* A NEON instruction, which the armhf devices do not have. */
    if (word3 == 1)
        __asm__ volatile(".fpu neon\n vadd.i32 q0, q0, q0" ::: "q0");
#elif defined(FAULT_DIVIDE)
    /* A division by a value known only at run time: with a core that has
     * it, the compiler's sdiv or udiv. */
    return (int32_t)(word3 / (word2 | 1));
#elif defined(DIVIDES)
    /* Divisions by a value known only at run time, 32- and 64-bit: on a
     * core without a divide instruction, calls of the run-time ABI's
     * helpers, which call its divide-by-zero handler on a zero divisor. */
    int32_t q = (int32_t)word3 / (int32_t)word2;
    int64_t r = (int64_t)word3 % (int64_t)(int32_t)word2;
    return q + (int32_t)r;
#elif defined(FAULT_IMPORTS)
    /* Each a function no plug-in may call, of another class. */
    if (word3 == 1) {
        puts("hello");
        fclose(fopen("/dev/null", "r"));
        (void)getenv("HOME");
        (void)system("true");
        (void)fork();
        (void)signal(SIGINT, SIG_IGN);
        (void)dlopen("libm.so.6", RTLD_NOW);
        pthread_t t;
        (void)pthread_create(&t, NULL, NULL, NULL);
    }
#else
    (void)word3;
#endif
    return 0;
}
