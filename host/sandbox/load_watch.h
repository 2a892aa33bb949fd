/* What the dynamic loader does to map a plug-in's sealed copy, and nothing
 * else: the one list of the system calls that pass while a sandboxed child
 * loads the plug-in and looks its names up, for both watchers (the tracer
 * natively, the emulator's observer under qemu-user).  Valid C and C++: the
 * observer is a C file built for the PC, which judges ARM calls.
 *
 * The child has the libraries a plug-in may need (libc, libm) loaded
 * already, so that the loader opens nothing but the copy.  What passes:
 *   - opening "/proc/self/fd/N", the copy, read-only; reading it, and its
 *     status (fstat and the like), and closing what that gave and the copy;
 *   - one mapping of it anywhere: the region the loader reserves for the
 *     file; after it, mappings of the file or anonymous ones only inside
 *     that region, and mprotect and munmap only inside it.  For segments
 *     aligned beyond a page (lld's 64 KiB on ARM) the loader reserves an
 *     inaccessible anonymous mapping first, maps the file at an aligned
 *     place inside it, the region, and unmaps the rest of the reservation;
 *   - the loader's own memory: brk, an anonymous private mapping that is
 *     not executable;
 * never a mapping or a protection that is both writable and executable, and
 * never a shared mapping.  Every other call is code of the plug-in's own,
 * run at load.  When the plug-in is unloaded, only the unmapping of that
 * region and the loader's memory pass.  The calls that pass in every state (the signal mask, the
 * process's own ids, futex) are the watchers' own.  The watch also follows
 * which pages of the region the calls that pass leave writable, for the
 * watch of the plug-in's memory during its calls (state_watch.h).
 */
#ifndef MACROHOST_LOAD_WATCH_H
#define MACROHOST_LOAD_WATCH_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* The numbers of one ABI: of the calls (-1 where the ABI has none) and the
 * open flags that may come with the open. */
struct MacrohostLoadAbi {
    long openat, read, pread64, fstat, newfstatat, statx, fstat64, fstatat64;
    long mmap, mmap2, mprotect, munmap, close, brk;
    uint64_t openFlags; /* O_CLOEXEC and the ABI's O_LARGEFILE */
};

/* The most pages of a region whose protections the watch follows: 64 MiB,
 * far beyond any plug-in's. */
#define MACROHOST_WATCH_PAGES 16384u

/* What one load has done so far. */
struct MacrohostLoadWatch {
    int copy;            /* the sealed copy's descriptor */
    int opened;          /* the descriptor its open gave, or -1 */
    uint64_t start, end; /* the region the loader reserved; end 0 before */
    uint64_t reserveStart, reserveEnd; /* an inaccessible reservation around it, or 0 0 */
    int awaiting;        /* the result the watcher is to note, if any */
    uint64_t awaitedLength, awaitedProt;
    /* The region's pages that the loader left writable, bit n for page n
     * from start, as the calls that passed set them; whether the region
     * is too large to follow so. */
    unsigned char writable[MACROHOST_WATCH_PAGES / 8];
    int tooLarge;
};

enum {
    MACROHOST_LOAD_REFUSE = 0,
    MACROHOST_LOAD_PASS = 1,
    MACROHOST_LOAD_PASS_NOTE_RESULT = 2 /* pass, and hand its result to macrohost_load_result */
};

enum { MACROHOST_AWAIT_NONE, MACROHOST_AWAIT_OPEN, MACROHOST_AWAIT_REGION, MACROHOST_AWAIT_RESERVE };

/* The mapping flags and protections, alike on x86-64 and ARM. */
#define MACROHOST_PROT_WRITE 0x2u
#define MACROHOST_PROT_EXEC 0x4u
#define MACROHOST_MAP_PRIVATE 0x2u
#define MACROHOST_MAP_TYPE 0xfu
#define MACROHOST_MAP_FIXED 0x10u
#define MACROHOST_MAP_ANONYMOUS 0x20u
#define MACROHOST_PAGE 4096u

static inline void macrohost_load_begin(struct MacrohostLoadWatch *w, int copy)
{
    memset(w, 0, sizeof *w);
    w->copy = copy;
    w->opened = -1;
}

/* Whether [at, at + length) lies in the reserved region, both taken as the
 * whole pages that the kernel maps. */
static inline int macrohost_load_inside(const struct MacrohostLoadWatch *w, uint64_t at, uint64_t length)
{
    uint64_t end = (w->end + MACROHOST_PAGE - 1) / MACROHOST_PAGE * MACROHOST_PAGE;
    uint64_t pages = (length + MACROHOST_PAGE - 1) / MACROHOST_PAGE * MACROHOST_PAGE;
    if (w->end == 0 || length == 0 || pages < length || at < w->start || at > end)
        return 0;
    return pages <= end - at;
}

/* Whether [at, at + length) lies in the inaccessible reservation around
 * the region, as whole pages. */
static inline int macrohost_load_reserved(const struct MacrohostLoadWatch *w, uint64_t at, uint64_t length)
{
    uint64_t end = (w->reserveEnd + MACROHOST_PAGE - 1) / MACROHOST_PAGE * MACROHOST_PAGE;
    uint64_t pages = (length + MACROHOST_PAGE - 1) / MACROHOST_PAGE * MACROHOST_PAGE;
    if (w->reserveEnd == 0 || length == 0 || pages < length || at < w->reserveStart || at > end)
        return 0;
    return pages <= end - at;
}

static inline void macrohost_load_protect(struct MacrohostLoadWatch *w, uint64_t at, uint64_t length, int writable);

/* The region from the loader's first mapping of the file, of `length` at
 * `start`, with its protection. */
static inline void macrohost_load_region(struct MacrohostLoadWatch *w, uint64_t start, uint64_t length, uint64_t prot)
{
    w->start = start;
    w->end = start + length;
    w->tooLarge = length > (uint64_t)MACROHOST_WATCH_PAGES * MACROHOST_PAGE;
    macrohost_load_protect(w, start, length, (prot & MACROHOST_PROT_WRITE) != 0);
}

/* Notes the pages of [at, at + length) in the region as writable or not
 * (an unmapping leaves them not writable). */
static inline void macrohost_load_protect(struct MacrohostLoadWatch *w, uint64_t at, uint64_t length, int writable)
{
    uint64_t first, last, page;
    if (w->end == 0 || at < w->start || length == 0)
        return;
    first = (at - w->start) / MACROHOST_PAGE;
    last = (at - w->start + length - 1) / MACROHOST_PAGE;
    for (page = first; page <= last && page < MACROHOST_WATCH_PAGES; ++page) {
        if (writable)
            w->writable[page / 8] |= (unsigned char)(1u << (page % 8));
        else
            w->writable[page / 8] &= (unsigned char)~(1u << (page % 8));
    }
}

/* Whether page n of the region is writable. */
static inline int macrohost_load_page_writable(const struct MacrohostLoadWatch *w, uint64_t n)
{
    return n < MACROHOST_WATCH_PAGES && (w->writable[n / 8] >> (n % 8) & 1u) != 0;
}

static inline int macrohost_load_mapping(struct MacrohostLoadWatch *w, const uint64_t a[6])
{
    uint64_t prot = a[2], flags = a[3];
    int fd = (int)(int32_t)a[4];
    if ((prot & MACROHOST_PROT_WRITE) && (prot & MACROHOST_PROT_EXEC))
        return MACROHOST_LOAD_REFUSE;
    if ((flags & MACROHOST_MAP_TYPE) != MACROHOST_MAP_PRIVATE)
        return MACROHOST_LOAD_REFUSE;
    if (flags & MACROHOST_MAP_FIXED) {
        int ofFile = !(flags & MACROHOST_MAP_ANONYMOUS);
        if (ofFile && (fd < 0 || fd != w->opened))
            return MACROHOST_LOAD_REFUSE;
        /* The file's first mapping, aligned inside the reservation. */
        if (ofFile && w->end == 0 && macrohost_load_reserved(w, a[0], a[1]) && a[0] % MACROHOST_PAGE == 0) {
            macrohost_load_region(w, a[0], a[1], prot);
            return MACROHOST_LOAD_PASS;
        }
        if (!macrohost_load_inside(w, a[0], a[1]))
            return MACROHOST_LOAD_REFUSE;
        macrohost_load_protect(w, a[0], a[1], (prot & MACROHOST_PROT_WRITE) != 0);
        return MACROHOST_LOAD_PASS;
    }
    if (flags & MACROHOST_MAP_ANONYMOUS) {
        if (prot & MACROHOST_PROT_EXEC)
            return MACROHOST_LOAD_REFUSE;
        /* Perhaps the reservation for segments aligned beyond a page. */
        if (prot == 0 && w->end == 0 && a[0] == 0 && a[1] != 0) {
            w->awaiting = MACROHOST_AWAIT_RESERVE;
            w->awaitedLength = a[1];
            return MACROHOST_LOAD_PASS_NOTE_RESULT;
        }
        return MACROHOST_LOAD_PASS;
    }
    if (fd < 0 || fd != w->opened || w->end != 0 || a[1] == 0)
        return MACROHOST_LOAD_REFUSE;
    w->awaiting = MACROHOST_AWAIT_REGION;
    w->awaitedLength = a[1];
    w->awaitedProt = prot;
    return MACROHOST_LOAD_PASS_NOTE_RESULT;
}

/* Whether call `nr` with arguments `a` passes while the plug-in is loaded.
 * `path` is the NUL-terminated text that an open's second argument points
 * to, as the watcher read it, or NULL where it could not be read. */
static inline int macrohost_load_judge(const struct MacrohostLoadAbi *abi, struct MacrohostLoadWatch *w, long nr,
                                       const uint64_t a[6], const char *path)
{
    int fd = (int)(int32_t)a[0];
    int isOpened = w->opened >= 0 && fd == w->opened;
    if (nr == abi->openat) {
        char want[48];
        snprintf(want, sizeof want, "/proc/self/fd/%d", w->copy);
        if (w->opened >= 0 || path == NULL || strcmp(path, want) != 0 || (a[2] & ~abi->openFlags) != 0)
            return MACROHOST_LOAD_REFUSE;
        w->awaiting = MACROHOST_AWAIT_OPEN;
        return MACROHOST_LOAD_PASS_NOTE_RESULT;
    }
    if (nr == abi->read || nr == abi->pread64 || nr == abi->fstat || nr == abi->newfstatat || nr == abi->statx ||
        nr == abi->fstat64 || nr == abi->fstatat64)
        return isOpened ? MACROHOST_LOAD_PASS : MACROHOST_LOAD_REFUSE;
    if (nr == abi->close) {
        /* Once closed, a number may come back for anything. */
        if (isOpened)
            w->opened = -2;
        else if (fd >= 0 && fd == w->copy)
            w->copy = -2;
        else
            return MACROHOST_LOAD_REFUSE;
        return MACROHOST_LOAD_PASS;
    }
    if (nr == abi->mmap || nr == abi->mmap2)
        return macrohost_load_mapping(w, a);
    if (nr == abi->mprotect) {
        if ((a[2] & MACROHOST_PROT_WRITE) && (a[2] & MACROHOST_PROT_EXEC))
            return MACROHOST_LOAD_REFUSE;
        if (!macrohost_load_inside(w, a[0], a[1]))
            return MACROHOST_LOAD_REFUSE;
        macrohost_load_protect(w, a[0], a[1], (a[2] & MACROHOST_PROT_WRITE) != 0);
        return MACROHOST_LOAD_PASS;
    }
    if (nr == abi->munmap) {
        /* The rest of the reservation, once the region is in it. */
        if (w->end != 0 && !macrohost_load_inside(w, a[0], a[1]) && macrohost_load_reserved(w, a[0], a[1]) &&
            (a[0] + a[1] <= w->start || a[0] >= w->end))
            return MACROHOST_LOAD_PASS;
        if (!macrohost_load_inside(w, a[0], a[1]))
            return MACROHOST_LOAD_REFUSE;
        macrohost_load_protect(w, a[0], a[1], 0);
        return MACROHOST_LOAD_PASS;
    }
    if (nr == abi->brk)
        return MACROHOST_LOAD_PASS;
    return MACROHOST_LOAD_REFUSE;
}

/* Whether call `nr` passes while the plug-in is unloaded: the loader
 * unmapping the region it reserved for it, and its own memory. */
static inline int macrohost_unload_judge(const struct MacrohostLoadAbi *abi, const struct MacrohostLoadWatch *w,
                                         long nr, const uint64_t a[6])
{
    if (nr == abi->munmap)
        return macrohost_load_inside(w, a[0], a[1]) ? MACROHOST_LOAD_PASS : MACROHOST_LOAD_REFUSE;
    return nr == abi->brk ? MACROHOST_LOAD_PASS : MACROHOST_LOAD_REFUSE;
}

/* The result of a call that macrohost_load_judge passed with
 * MACROHOST_LOAD_PASS_NOTE_RESULT, as a `bits`-bit word that the watcher
 * may have sign-extended: a failed call notes nothing. */
static inline void macrohost_load_result(struct MacrohostLoadWatch *w, int64_t result, int bits)
{
    int awaited = w->awaiting;
    w->awaiting = MACROHOST_AWAIT_NONE;
    if (result < 0 && result > -4096)
        return;
    if (bits == 32)
        result = (int64_t)(uint32_t)result;
    if (awaited == MACROHOST_AWAIT_OPEN) {
        w->opened = (int)result;
    } else if (awaited == MACROHOST_AWAIT_REGION) {
        macrohost_load_region(w, (uint64_t)result, w->awaitedLength, w->awaitedProt);
    } else if (awaited == MACROHOST_AWAIT_RESERVE) {
        w->reserveStart = (uint64_t)result;
        w->reserveEnd = w->reserveStart + w->awaitedLength;
    }
}

#endif
