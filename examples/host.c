/*
 * host.c - a small host of an integrator's own: it loads a macro plug-in as
 * the host runtime does (dlopen, then the documented names), hands the
 * support functions a host table of its own routines, which print what
 * they receive, and runs the macro on memory of its own.
 *
 *   host PLUGIN
 *
 * PLUGIN is a path (with a slash, so that dlopen takes no search path).
 * Exit status 0 when every name is there and every call returned, 1 when
 * the plug-in lacks a name, 2 on bad usage or a file that does not load.
 * Try a plug-in with `macrohost check PLUGIN` first: this host trusts it.
 */
#include "macrolib.h"

#include <dlfcn.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

/* The plug-in's functions, each by its documented name and type. */
#define HOST_FIELD(name, type) type name;
typedef struct Plugin {
    MACROLIB_DOCUMENTED_NAMES(HOST_FIELD)
} Plugin;
#undef HOST_FIELD

static int32_t readLocal(int32_t code, int32_t kind, int32_t p1, int32_t p2, int32_t p3, int32_t p4)
{
    printf("  host ReadLocal(%" PRId32 ", %" PRId32 ", %" PRId32 ", %" PRId32 ", %" PRId32 ", %" PRId32 ")\n", code,
           kind, p1, p2, p3, p4);
    return 42;
}

static int32_t writeLocal(int32_t code, int32_t kind, int32_t p1, int32_t p2, int32_t p3, int32_t p4)
{
    printf("  host WriteLocal(%" PRId32 ", %" PRId32 ", %" PRId32 ", %" PRId32 ", %" PRId32 ", %" PRId32 ")\n", code,
           kind, p1, p2, p3, p4);
    return 1;
}

static int32_t drawLine(int32_t g1, int32_t g2, int32_t g3, int32_t g4, PenParam pen)
{
    printf("  host DrawLine(%" PRId32 ", %" PRId32 ", %" PRId32 ", %" PRId32 ", pen{%d, %d, 0x%08" PRIx32 "})\n", g1, g2,
           g3, g4, pen.style, pen.width, (uint32_t)pen.color);
    return 0;
}

static int32_t drawRect(int32_t g1, int32_t g2, int32_t g3, int32_t g4, PenParam pen, BrushParam brush)
{
    (void)pen;
    (void)brush;
    printf("  host DrawRect(%" PRId32 ", %" PRId32 ", %" PRId32 ", %" PRId32 ")\n", g1, g2, g3, g4);
    return 0;
}

static int32_t colorDepth(int32_t *depth)
{
    *depth = 16;
    return 0;
}

static int lookUp(void *lib, const char *name, void **to)
{
    *to = dlsym(lib, name);
    if (*to != NULL)
        return 1;
    fprintf(stderr, "host: the plug-in does not define %s\n", name);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 2 || strchr(argv[1], '/') == NULL) {
        fprintf(stderr, "usage: host PATH/PLUGIN.so\n");
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "host: %s\n", dlerror());
        return 2;
    }
    Plugin p;
    int found = 1;
    /* A data pointer from dlsym taken as a function pointer, as POSIX allows. */
#define HOST_LOOK_UP(name, type) found &= lookUp(lib, #name, (void **)&p.name);
    MACROLIB_DOCUMENTED_NAMES(HOST_LOOK_UP)
#undef HOST_LOOK_UP
    if (!found)
        return 1;

    HostTable host;
    memset(&host, 0, sizeof host);
    host.ReadLocal = readLocal;
    host.WriteLocal = writeLocal;
    host.DrawLine = drawLine;
    host.DrawRect = drawRect;
    host.GetColorDepth = colorDepth;

    /* trim1's result lives in the plug-in's buffer: copied before the next call. */
    char trimmed[MACRO_TRIM_BUFFER_SIZE];
    snprintf(trimmed, sizeof trimmed, "%s", p.trim1("  LW  "));
    printf("trim1(\"  LW  \") = \"%s\"\n", trimmed);
    printf("xReadLocal(\"LW\", 1, 2, 3, 4):\n");
    printf("  = %" PRId32 "\n", p.xReadLocal(host, "LW", 1, 2, 3, 4));
    printf("xWriteLocal(\"FRBI\", 5, 6, 7, 8):\n");
    printf("  = %" PRId32 "\n", p.xWriteLocal(host, "FRBI", 5, 6, 7, 8));
    printf("RGBGray(255, 128, 0) = 0x%06" PRIx32 "\n", (uint32_t)p.RGBGray(255, 128, 0));
    PenParam pen = {9, 0, 0x00ff8000};
    p.CheckPenParam(16, &pen);
    printf("CheckPenParam(16, pen{9, 0, 0x00ff8000}) = pen{%d, %d, 0x%08" PRIx32 "}\n", pen.style, pen.width,
           (uint32_t)pen.color);
    printf("DrawLinex(10, 20, 30, 40, pen{1, 2, 0x00ffffff}):\n");
    PenParam white = {1, 2, 0x00ffffff};
    printf("  = %" PRId32 "\n", p.DrawLinex(host, 10, 20, 30, 40, white));
    BrushParam brush = {0, 0x000000ff, 0};
    printf("DrawRectx(1, 2, 3, 4):\n");
    printf("  = %" PRId32 "\n", p.DrawRectx(host, 1, 2, 3, 4, white, brush));

    /* The macro's memory: a table of 105 16-bit words for a macro that
     * moves words, and through head word 2 two words a = 3, b = 4 for one
     * that sums them into word3. */
    uint16_t table[105];
    for (int i = 0; i < 105; ++i)
        table[i] = (uint16_t)i;
    uint16_t ab[2] = {3, 4};
    MacroHead head;
    memset(&head, 0, sizeof head);
    head.word[2] = (uintptr_t)ab;
    int32_t result = p.macro_main(head, 0, 0, (uintptr_t)table);
    printf("macro_main = %" PRId32 "; the table begins", result);
    for (int i = 0; i < 8; ++i)
        printf(" %u", (unsigned)table[i]);
    printf("\n");
    dlclose(lib);
    return 0;
}
