/* The plug-in's writable memory, held to what it was when the loader was
 * done, for both watchers (the tracer natively, the emulator's observer
 * under qemu-user).  Valid C and C++, like load_watch.h.
 *
 * The memory watched is every page of the plug-in's region that the
 * loader's calls left writable (load_watch.h follows them): the watcher
 * reads it from outside the child when the calls begin, and again at each
 * state point the child marks and when the calls return.  A byte that
 * differs, but in trim1's buffer (the MACRO_TRIM_BUFFER_SIZE bytes that
 * trim1 returns, which the child marks), is state that the plug-in kept
 * between its calls.  Only the first such comparison is kept: the bytes
 * that differ there, the first of them, and the state points around it. */
#ifndef MACROHOST_STATE_WATCH_H
#define MACROHOST_STATE_WATCH_H

#include "load_watch.h"

#include <stdint.h>
#include <string.h>

/* The most writable memory a watcher copies: 1 MiB, some 250 times what a
 * plug-in has.  More is not watched (the file's own rule weighs it). */
#define MACROHOST_STATE_MAX (1u << 20)
/* trim1's buffer, MACRO_TRIM_BUFFER_SIZE. */
#define MACROHOST_STATE_BUFFER 4096u

struct MacrohostStateWatch {
    int watching;            /* the memory is known and was read at the start */
    uint64_t bytes;          /* how many bytes are watched */
    uint64_t bufferStart, bufferEnd; /* trim1's buffer, left out; both 0 before it is marked */
    int bufferMarked;
    int64_t lastPoint;       /* the case of the last state point, -1 for the start */
    int changed;             /* a comparison found a change: the fields below */
    uint64_t changedAt;      /* the first byte that differs, as an offset into the region */
    uint64_t changedBytes;   /* how many differ */
    int64_t since, at;       /* the state points around it: a case, or -1 for the
                              * start (since) and for the calls' return (at) */
};

/* How many bytes of the region's writable pages there are, or 0 where
 * they are too many, or not known, to be watched. */
static inline uint64_t macrohost_state_size(const struct MacrohostLoadWatch *load)
{
    uint64_t n, pages = 0;
    if (load->end == 0 || load->tooLarge)
        return 0;
    for (n = 0; n < MACROHOST_WATCH_PAGES; ++n)
        pages += (uint64_t)macrohost_load_page_writable(load, n);
    if (pages * MACROHOST_PAGE > MACROHOST_STATE_MAX)
        return 0;
    return pages * MACROHOST_PAGE;
}

/* Reads `size` bytes of the child at `at` into `to`: 1, or 0 where it
 * cannot. */
typedef int (*MacrohostStateRead)(void *context, uint64_t at, void *to, size_t size);

/* The writable pages, in order, into `to` (macrohost_state_size bytes). */
static inline int macrohost_state_read(const struct MacrohostLoadWatch *load, unsigned char *to,
                                       MacrohostStateRead read, void *context)
{
    uint64_t n, run = 0;
    for (n = 0; n <= MACROHOST_WATCH_PAGES; ++n) {
        if (n < MACROHOST_WATCH_PAGES && macrohost_load_page_writable(load, n)) {
            ++run;
            continue;
        }
        if (run == 0)
            continue;
        if (!read(context, load->start + (n - run) * MACROHOST_PAGE, to, (size_t)(run * MACROHOST_PAGE)))
            return 0;
        to += run * MACROHOST_PAGE;
        run = 0;
    }
    return 1;
}

static inline void macrohost_state_begin(struct MacrohostStateWatch *w, uint64_t bytes)
{
    memset(w, 0, sizeof *w);
    w->watching = bytes > 0;
    w->bytes = bytes;
    w->lastPoint = -1;
}

/* trim1's buffer at `at`: left out of every later comparison.  0 where it
 * was marked already (a second mark is no child's). */
static inline int macrohost_state_buffer(struct MacrohostStateWatch *w, uint64_t at)
{
    if (w->bufferMarked)
        return 0;
    w->bufferMarked = 1;
    w->bufferStart = at;
    w->bufferEnd = at + MACROHOST_STATE_BUFFER < at ? UINT64_MAX : at + MACROHOST_STATE_BUFFER;
    return 1;
}

/* The memory now (`now`) against the memory at the start (`then`), both as
 * macrohost_state_read gives them, at the state point of case `point` (-1:
 * the calls' return): 1 when this comparison found the first change. */
static inline int macrohost_state_compare(struct MacrohostStateWatch *w, const struct MacrohostLoadWatch *load,
                                          const unsigned char *then, const unsigned char *now, int64_t point)
{
    uint64_t n, i, seen = 0, first = 0, count = 0;
    int64_t since = w->lastPoint;
    w->lastPoint = point;
    if (!w->watching || w->changed)
        return 0;
    for (n = 0; n < MACROHOST_WATCH_PAGES && seen < w->bytes; ++n) {
        if (!macrohost_load_page_writable(load, n))
            continue;
        if (memcmp(then + seen, now + seen, MACROHOST_PAGE) != 0) {
            for (i = 0; i < MACROHOST_PAGE; ++i) {
                uint64_t at = load->start + n * MACROHOST_PAGE + i;
                if (then[seen + i] == now[seen + i] || (at >= w->bufferStart && at < w->bufferEnd))
                    continue;
                if (count++ == 0)
                    first = n * MACROHOST_PAGE + i;
            }
        }
        seen += MACROHOST_PAGE;
    }
    if (count == 0)
        return 0;
    w->changed = 1;
    w->changedAt = first;
    w->changedBytes = count;
    w->since = since;
    w->at = point;
    return 1;
}

#endif
