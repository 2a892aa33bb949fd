/* The macro of the fault plug-ins: each FAULT_* puts one rule's fault in. */
#include "macrolib.h"

#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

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

int32_t macro_main(MacroHead head, uintptr_t word1, uintptr_t word2, uintptr_t word3)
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
#else
    (void)word3;
#endif
    return 0;
}
