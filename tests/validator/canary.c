/* A plug-in whose every function leaves a mark at the end of trim1's
 * buffer, the one state a plug-in may keep: loaded by the loader with no
 * call made, a mark there is code of the plug-in's own run at load.  It
 * keeps every rule of the file, so that its doctored copies, those that
 * check still passes, are loaded and watched for it (the loader agreement
 * test). */
#include "macrolib.h"

/* Aligned as the support library aligns its own, not to the 32 bytes that
 * GCC gives a large array on x86-64 unasked. */
__attribute__((visibility("hidden"), aligned(8))) extern char macrotestCanaryLine[4096];
char macrotestCanaryLine[4096];

#define MARK() (macrotestCanaryLine[4095] = 1)

int32_t macro_main(MacroHead head, uintptr_t word1, uintptr_t word2, uintptr_t word3)
{
    (void)head;
    (void)word1;
    (void)word2;
    (void)word3;
    MARK();
    return 0;
}

char *trim1(const char *name)
{
    (void)name;
    MARK();
    return macrotestCanaryLine;
}

#define LOCAL(fn)                                                                              \
    int32_t fn(HostTable host, const char *name, int32_t p1, int32_t p2, int32_t p3, int32_t p4) \
    {                                                                                          \
        (void)host;                                                                            \
        (void)name;                                                                            \
        (void)p1;                                                                              \
        (void)p2;                                                                              \
        (void)p3;                                                                              \
        (void)p4;                                                                              \
        MARK();                                                                                \
        return 0;                                                                              \
    }
LOCAL(xReadLocal)
LOCAL(xWriteLocal)

int32_t RGBGray(int32_t r, int32_t g, int32_t b)
{
    (void)r;
    (void)g;
    (void)b;
    MARK();
    return 0;
}

void CheckPenParam(int32_t depth, PenParam *pen)
{
    (void)depth;
    (void)pen;
    MARK();
}

void CheckBrushParam(int32_t depth, BrushParam *brush)
{
    (void)depth;
    (void)brush;
    MARK();
}

int32_t DrawLinex(HostTable host, int32_t g1, int32_t g2, int32_t g3, int32_t g4, PenParam pen)
{
    (void)host, (void)g1, (void)g2, (void)g3, (void)g4, (void)pen;
    MARK();
    return 0;
}

#define SHAPE(fn)                                                                                  \
    int32_t fn(HostTable host, int32_t g1, int32_t g2, int32_t g3, int32_t g4, PenParam pen, BrushParam brush) \
    {                                                                                              \
        (void)host, (void)g1, (void)g2, (void)g3, (void)g4, (void)pen, (void)brush;                \
        MARK();                                                                                    \
        return 0;                                                                                  \
    }
SHAPE(DrawRectx)
SHAPE(DrawEclipsx)

int32_t DrawRndRectx(HostTable host, int32_t g1, int32_t g2, int32_t g3, int32_t g4, int32_t g5, PenParam pen,
                     BrushParam brush)
{
    (void)host, (void)g1, (void)g2, (void)g3, (void)g4, (void)g5, (void)pen, (void)brush;
    MARK();
    return 0;
}

int32_t DrawPolygx(HostTable host, uintptr_t points, int32_t count, PenParam pen, BrushParam brush)
{
    (void)host, (void)points, (void)count, (void)pen, (void)brush;
    MARK();
    return 0;
}

int32_t DrawArcx(HostTable host, int32_t g1, int32_t g2, int32_t g3, int32_t g4, int32_t a1, int32_t a2, PenParam pen)
{
    (void)host, (void)g1, (void)g2, (void)g3, (void)g4, (void)a1, (void)a2, (void)pen;
    MARK();
    return 0;
}

int32_t DrawPiex(HostTable host, int32_t g1, int32_t g2, int32_t g3, int32_t g4, int32_t a1, int32_t a2, PenParam pen,
                 BrushParam brush)
{
    (void)host, (void)g1, (void)g2, (void)g3, (void)g4, (void)a1, (void)a2, (void)pen, (void)brush;
    MARK();
    return 0;
}
