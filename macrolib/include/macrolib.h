/*
 * macrolib.h - the one public header of the macro plug-ins.
 *
 * A plug-in is a shared library that the host runtime loads, looks up
 * `macro_main` in by name and calls.  Every plug-in also exports the support
 * library declared here.  The support functions do no I/O and allocate
 * nothing: every effect goes through the host's table of routines, the
 * HostTable, which the caller passes by value.
 *
 * C99 or later, and C++11 or later.  Only <stdint.h> types cross the interface.
 *
 * For host integrators, who implement the routines of the HostTable:
 * - trim1, xReadLocal and xWriteLocal share one static buffer per plug-in:
 *   make one such call at a time into a plug-in, and copy a result of trim1
 *   before the next.  The other functions keep no state and are reentrant.
 * - Plug-ins are built without exceptions.  A host routine MUST NOT throw or
 *   otherwise unwind through a plug-in's frames; it returns to its caller.
 * - What the shape words, angles, pen styles and widths, brush patterns and
 *   the device words param1 to param4 mean is the host's; the library only
 *   clamps, converts and passes them on, bit for bit where it says so.
 */
#ifndef MACROLIB_H
#define MACROLIB_H

/* An installed SDK checks here that the compiler builds for its target. */
#if defined(__has_include)
#if __has_include("macrolib_sdk_target.h")
#include "macrolib_sdk_target.h"
#endif
#endif

#include <stdint.h>

/* The SDK's version, the HostTable's slots and the documented names, which
 * the build reads as well. */
#include "macrolib_lists.def"

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the documented names, which a plug-in exports.  In a host that only
 * declares them it changes nothing. */
#if defined(__GNUC__)
#define MACRO_EXPORT __attribute__((visibility("default")))
#else
#define MACRO_EXPORT
#endif

/* ---- Device codes and access kinds ------------------------------------- */

/* The access kinds that ReadLocal and WriteLocal receive. */
#define MACRO_ACCESS_BIT 0
#define MACRO_ACCESS_WORD 2
/* Device codes run from 255 (the first row, "LW") down to 239 ("FRBI"), and
 * reach the host as these positive values. */
#define MACRO_DEVICE_CODE_FIRST 255
#define MACRO_DEVICE_CODE_LAST 239

/* The size of trim1's buffer: a trimmed text of up to one byte less, and its
 * terminator. */
#define MACRO_TRIM_BUFFER_SIZE 4096

/* ---- Records ----------------------------------------------------------- */

/*
 * A colour word holds 0x00RRGGBB as the caller supplies it; bits 24-31 are
 * not part of the colour.  After adaptation it holds a grey 0x00VVVVVV
 * (depth 8) or an RGB 5-6-5 value in bits 0-15 (depth 16).
 */

/* A pen: two 32-bit words, style in the low half of the first. */
typedef struct PenParam {
    int16_t style; /* line style code, 0 to 5 after CheckPenParam */
    int16_t width; /* line width, 1 to 8 after CheckPenParam */
    int32_t color; /* colour word */
} PenParam;

/* A brush: three 32-bit words. */
typedef struct BrushParam {
    int32_t pattern;   /* 0 to 27, or 256 to 276 when bit 8 is set */
    int32_t foreColor; /* colour word */
    int32_t backColor; /* colour word */
} BrushParam;

/* The first parameter of macro_main: four pointer-sized words, word 0 first. */
typedef struct MacroHead {
    uintptr_t word[4];
} MacroHead;

/* ---- The host's routines ----------------------------------------------- */

/*
 * Each slot of the HostTable holds one host routine.  Every slot that a
 * support function uses MUST hold a routine; the library never tests one.
 */
typedef void (*HostReservedFn)(void);
typedef int32_t (*HostReadLocalFn)(int32_t deviceCode, int32_t accessKind,
                                   int32_t param1, int32_t param2,
                                   int32_t param3, int32_t param4);
typedef int32_t (*HostWriteLocalFn)(int32_t deviceCode, int32_t accessKind,
                                    int32_t param1, int32_t param2,
                                    int32_t param3, int32_t param4);
typedef int32_t (*HostDrawLineFn)(int32_t geo1, int32_t geo2, int32_t geo3,
                                  int32_t geo4, PenParam pen);
typedef int32_t (*HostDrawRectFn)(int32_t geo1, int32_t geo2, int32_t geo3,
                                  int32_t geo4, PenParam pen,
                                  BrushParam brush);
typedef int32_t (*HostDrawRndRectFn)(int32_t geo1, int32_t geo2, int32_t geo3,
                                     int32_t geo4, int32_t geo5, PenParam pen,
                                     BrushParam brush);
typedef int32_t (*HostDrawPolygFn)(uintptr_t points, int32_t count,
                                   PenParam pen, BrushParam brush);
typedef int32_t (*HostDrawEclipsFn)(int32_t geo1, int32_t geo2, int32_t geo3,
                                    int32_t geo4, PenParam pen,
                                    BrushParam brush);
typedef int32_t (*HostDrawArcFn)(int32_t geo1, int32_t geo2, int32_t geo3,
                                 int32_t geo4, int32_t angle1, int32_t angle2,
                                 PenParam pen);
typedef int32_t (*HostDrawPieFn)(int32_t geo1, int32_t geo2, int32_t geo3,
                                 int32_t geo4, int32_t angle1, int32_t angle2,
                                 PenParam pen, BrushParam brush);
/* MUST store the display's bits per pixel through depth; the result is ignored. */
typedef int32_t (*HostGetColorDepthFn)(int32_t *depth);

/*
 * The HostTable's twelve pointer-sized slots in the host's order: index,
 * name and routine type.  The record below, its layout pins and the stand-in
 * host's tables are all made from this one list: MACROLIB_HOST_SLOTS(X),
 * in macrolib_lists.def, with MACROLIB_HOST_SLOT_COUNT.
 */

/* Passed by value as the first argument of every function that calls the
 * host; a function reads the slots it needs and keeps nothing. */
#define MACROLIB_SLOT_MEMBER(index, name, type) type name;
typedef struct HostTable {
    MACROLIB_HOST_SLOTS(MACROLIB_SLOT_MEMBER)
} HostTable;
#undef MACROLIB_SLOT_MEMBER

/* ---- The entry point --------------------------------------------------- */

/*
 * The host looks macro_main up by this name and calls it with the head by
 * value and three words; the third points to the memory the macro changes.
 * It returns 0.  It calls no support function and no host routine.
 *
 * An integer division by zero in a plug-in stops it on the spot: with
 * SIGFPE on x86-64; on ARM, where a division by a runtime value calls the
 * run-time ABI's helpers, with SIGILL from the support library's
 * __aeabi_idiv0 and __aeabi_ldiv0, which import nothing (libgcc's own
 * would import raise).  The helpers never return a quotient for it.
 */
#define MACRO_MAIN_NAME "macro_main"
typedef int32_t (*MacroMainFn)(MacroHead head, uintptr_t word1,
                               uintptr_t word2, uintptr_t word3);

MACRO_EXPORT int32_t macro_main(MacroHead head, uintptr_t word1,
                                uintptr_t word2, uintptr_t word3);

/* ---- Device access by name --------------------------------------------- */

/*
 * Removes leading and trailing spaces (0x20 only) from name and returns the
 * plug-in's static MACRO_TRIM_BUFFER_SIZE-byte buffer, the same pointer on
 * every call; the next call of trim1, xReadLocal or xWriteLocal overwrites
 * it.  name MAY point into that buffer.  It never writes to name and never
 * outside the buffer.  In this SDK's library a trimmed text longer than
 * MACRO_TRIM_BUFFER_SIZE - 1 bytes gives "" - never a shortened name
 * (trailing spaces take no room).  Any plug-in promises less: when what
 * follows the leading spaces is longer than that bound, it may also give
 * the text cut at the bound and then trimmed, and a host that takes
 * plug-ins built otherwise MUST accept that (macrohost check warns of it).
 */
typedef char *(*Trim1Fn)(const char *name);
MACRO_EXPORT char *trim1(const char *name);

/*
 * Trims name, looks it up in the device table and calls host.ReadLocal (or
 * host.WriteLocal) once with the device code, the access kind and the four
 * words unchanged; returns that routine's result unchanged.  For an unknown
 * name it returns 0 and calls nothing.  It reads no other slot.
 */
typedef int32_t (*XLocalFn)(HostTable host, const char *name, int32_t param1,
                            int32_t param2, int32_t param3, int32_t param4);
MACRO_EXPORT int32_t xReadLocal(HostTable host, const char *name,
                                int32_t param1, int32_t param2,
                                int32_t param3, int32_t param4);
MACRO_EXPORT int32_t xWriteLocal(HostTable host, const char *name,
                                 int32_t param1, int32_t param2,
                                 int32_t param3, int32_t param4);

/* ---- Pens, brushes and colour depth ------------------------------------ */

/*
 * Returns the grey level v in all three bytes (bits 24-31 zero), where v is
 * the low 8 bits of the largest integer with 3*v*v <= r*r + g*g + b*b.  The
 * sum is taken exactly, so every argument is defined.  Calls no host routine.
 */
typedef int32_t (*RGBGrayFn)(int32_t red, int32_t green, int32_t blue);
MACRO_EXPORT int32_t RGBGray(int32_t red, int32_t green, int32_t blue);

/*
 * Clamp style to 0..5 and width to 1..8, then adapt the colour for depth
 * (8: grey, 16: RGB 5-6-5, any other: unchanged).  They change the record in
 * place, keep nothing and call no host routine.  pattern is clamped to 0..27,
 * or to 256..276 when its bit 8 is set; the check never changes bit 8.
 */
typedef void (*CheckPenParamFn)(int32_t depth, PenParam *pen);
typedef void (*CheckBrushParamFn)(int32_t depth, BrushParam *brush);
MACRO_EXPORT void CheckPenParam(int32_t depth, PenParam *pen);
MACRO_EXPORT void CheckBrushParam(int32_t depth, BrushParam *brush);

/* ---- Drawing ----------------------------------------------------------- */

/*
 * Each wrapper makes exactly two host calls: GetColorDepth once, then its own
 * drawing slot once, whose result it returns unchanged.  In between it checks
 * its own copies of the pen and brush for that depth, so the caller's records
 * never change.  Shape words pass bit for bit, except that DrawPolygx raises a
 * count below 1 to 1, and DrawArcx and DrawPiex send 360 - angle2 first and
 * 360 - angle1 second, wrapping in 32 bits.
 */
typedef int32_t (*DrawLinexFn)(HostTable host, int32_t geo1, int32_t geo2,
                               int32_t geo3, int32_t geo4, PenParam pen);
typedef int32_t (*DrawRectxFn)(HostTable host, int32_t geo1, int32_t geo2,
                               int32_t geo3, int32_t geo4, PenParam pen,
                               BrushParam brush);
typedef int32_t (*DrawRndRectxFn)(HostTable host, int32_t geo1, int32_t geo2,
                                  int32_t geo3, int32_t geo4, int32_t geo5,
                                  PenParam pen, BrushParam brush);
typedef int32_t (*DrawPolygxFn)(HostTable host, uintptr_t points,
                                int32_t count, PenParam pen, BrushParam brush);
typedef int32_t (*DrawEclipsxFn)(HostTable host, int32_t geo1, int32_t geo2,
                                 int32_t geo3, int32_t geo4, PenParam pen,
                                 BrushParam brush);
typedef int32_t (*DrawArcxFn)(HostTable host, int32_t geo1, int32_t geo2,
                              int32_t geo3, int32_t geo4, int32_t angle1,
                              int32_t angle2, PenParam pen);
typedef int32_t (*DrawPiexFn)(HostTable host, int32_t geo1, int32_t geo2,
                              int32_t geo3, int32_t geo4, int32_t angle1,
                              int32_t angle2, PenParam pen, BrushParam brush);

MACRO_EXPORT int32_t DrawLinex(HostTable host, int32_t geo1, int32_t geo2,
                               int32_t geo3, int32_t geo4, PenParam pen);
MACRO_EXPORT int32_t DrawRectx(HostTable host, int32_t geo1, int32_t geo2,
                               int32_t geo3, int32_t geo4, PenParam pen,
                               BrushParam brush);
MACRO_EXPORT int32_t DrawRndRectx(HostTable host, int32_t geo1, int32_t geo2,
                                  int32_t geo3, int32_t geo4, int32_t geo5,
                                  PenParam pen, BrushParam brush);
MACRO_EXPORT int32_t DrawPolygx(HostTable host, uintptr_t points,
                                int32_t count, PenParam pen, BrushParam brush);
MACRO_EXPORT int32_t DrawEclipsx(HostTable host, int32_t geo1, int32_t geo2,
                                 int32_t geo3, int32_t geo4, PenParam pen,
                                 BrushParam brush);
MACRO_EXPORT int32_t DrawArcx(HostTable host, int32_t geo1, int32_t geo2,
                              int32_t geo3, int32_t geo4, int32_t angle1,
                              int32_t angle2, PenParam pen);
MACRO_EXPORT int32_t DrawPiex(HostTable host, int32_t geo1, int32_t geo2,
                              int32_t geo3, int32_t geo4, int32_t angle1,
                              int32_t angle2, PenParam pen, BrushParam brush);

/* ---- The documented names --------------------------------------------- */

/*
 * Every name a plug-in exports, and nothing else, in the order the tools
 * report them, each with its function-pointer type.  The loader, the link
 * rules, the validator and the tests all take the names from this one list:
 * MACROLIB_DOCUMENTED_NAMES(X), in macrolib_lists.def, with
 * MACROLIB_DOCUMENTED_NAME_COUNT.
 */

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Layout, pinned for every target ----------------------------------- */

#include <stddef.h>
#if defined(__cplusplus)
#define MACROLIB_ASSERT(c, m) static_assert(c, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define MACROLIB_ASSERT(c, m) _Static_assert(c, m)
#else
/* C99 has no static_assert: an array of negative size stops the compile. */
#define MACROLIB_CAT_(a, b) a##b
#define MACROLIB_CAT(a, b) MACROLIB_CAT_(a, b)
#define MACROLIB_ASSERT(c, m) \
    typedef char MACROLIB_CAT(macrolib_layout_, __LINE__)[(c) ? 1 : -1]
#endif
MACROLIB_ASSERT(sizeof(PenParam) == 8, "PenParam is two 32-bit words");
MACROLIB_ASSERT(offsetof(PenParam, style) == 0, "PenParam.style at 0");
MACROLIB_ASSERT(offsetof(PenParam, width) == 2, "PenParam.width at 2");
MACROLIB_ASSERT(offsetof(PenParam, color) == 4, "PenParam.color at 4");
MACROLIB_ASSERT(sizeof(BrushParam) == 12, "BrushParam is three 32-bit words");
MACROLIB_ASSERT(offsetof(BrushParam, pattern) == 0, "BrushParam.pattern at 0");
MACROLIB_ASSERT(offsetof(BrushParam, foreColor) == 4, "BrushParam.foreColor at 4");
MACROLIB_ASSERT(offsetof(BrushParam, backColor) == 8, "BrushParam.backColor at 8");
MACROLIB_ASSERT(sizeof(MacroHead) == 4 * sizeof(void *), "MacroHead is four words");
MACROLIB_ASSERT(sizeof(HostTable) == MACROLIB_HOST_SLOT_COUNT * sizeof(void *), "HostTable is twelve slots");
/* Each slot at its index, one pointer apart. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#define MACROLIB_PIN_SLOT(index, name, type) \
    MACROLIB_ASSERT(offsetof(HostTable, name) == index * sizeof(void *), "slot " #index " is " #name);
#else
#define MACROLIB_PIN_SLOT(index, name, type) \
    typedef char macrolib_slot_##name[offsetof(HostTable, name) == index * sizeof(void *) ? 1 : -1];
#endif
MACROLIB_HOST_SLOTS(MACROLIB_PIN_SLOT)
#undef MACROLIB_PIN_SLOT
#if defined(__arm__)
MACROLIB_ASSERT(sizeof(MacroHead) == 16 && sizeof(HostTable) == 48,
                "32-bit ARM: 4-byte words");
#endif
/* Each name of the list is declared above, in C++ with the very type the
 * list gives it. */
#if defined(__cplusplus)
template <typename A, typename B> struct MacrolibSameType { enum { value = 0 }; };
template <typename A> struct MacrolibSameType<A, A> { enum { value = 1 }; };
#define MACROLIB_CHECK_NAME(name, type) \
    static_assert(MacrolibSameType<decltype(&name), type>::value, #name " has the type of the list");
#else
#define MACROLIB_CHECK_NAME(name, type) \
    typedef char macrolib_declared_##name[sizeof(&name) == sizeof(type) ? 1 : -1];
#endif
MACROLIB_DOCUMENTED_NAMES(MACROLIB_CHECK_NAME)
#undef MACROLIB_CHECK_NAME
#undef MACROLIB_ASSERT

#endif /* MACROLIB_H */
