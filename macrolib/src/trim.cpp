#include "macrolib.h"

#include "line.h"

#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Zero-filled at load; every call of trim1 overwrites it from the front.
char macrolib_line[MACROLIB_LINE_SIZE];

namespace {

constexpr size_t kLast = MACROLIB_LINE_SIZE - 1;

// The first bytes go one by one: the longest device name and its
// terminator, for which the word loops would cost more than they save.
constexpr size_t kFirstBytes = 6;

// The block loop reads 16 bytes at a time from a 16-byte boundary, so a
// block never crosses a page: the bytes after the terminator that it reads
// lie on the terminator's page.
constexpr size_t kBlock = 16;

typedef uint32_t __attribute__((may_alias)) Word;

// The high bit of each byte of w that is zero, and perhaps of bytes above a
// zero one: nonzero exactly when w holds a zero byte.
inline uint32_t zeroBytes(uint32_t w)
{
    return (w - 0x01010101u) & ~w & 0x80808080u;
}

// Word by word from n on (n on a word boundary of name) up to the block
// boundary, or to the word that holds the terminator; where the copy goes
// on.  A word never crosses a page either.
__attribute__((no_sanitize_address)) size_t copyWords(char *line, const char *name, size_t n)
{
#if !defined(__ARM_FEATURE_UNALIGNED) && !defined(__x86_64__)
    // armv5 stores no word off its boundary, and a memcpy would be a call
    // into libc: there a word goes as four bytes.
    if ((reinterpret_cast<uintptr_t>(line + n) & 3) != 0) {
        for (; (reinterpret_cast<uintptr_t>(name + n) & (kBlock - 1)) != 0; n += 4) {
            uint32_t w = *static_cast<const Word *>(__builtin_assume_aligned(name + n, 4));
            if (zeroBytes(w) != 0)
                break;
            line[n] = static_cast<char>(w);
            line[n + 1] = static_cast<char>(w >> 8);
            line[n + 2] = static_cast<char>(w >> 16);
            line[n + 3] = static_cast<char>(w >> 24);
        }
        return n;
    }
#endif
    for (; (reinterpret_cast<uintptr_t>(name + n) & (kBlock - 1)) != 0; n += 4) {
        uint32_t w = *static_cast<const Word *>(__builtin_assume_aligned(name + n, 4));
        if (zeroBytes(w) != 0)
            break;
#if defined(__ARM_FEATURE_UNALIGNED) || defined(__x86_64__)
        memcpy(line + n, &w, 4);
#else
        *static_cast<Word *>(__builtin_assume_aligned(line + n, 4)) = w;
#endif
    }
    return n;
}

#if defined(__SSE2__)

// The blocks of name from n on (n on a block boundary of name) into line,
// up to the one that holds the terminator or would pass the buffer's end;
// where the copy goes on byte by byte.  Reading a whole block past the
// terminator is sound (see kBlock) but not what a sanitizer allows.
__attribute__((no_sanitize_address)) size_t copyBlocks(char *line, const char *name, size_t n)
{
    const __m128i zero = _mm_setzero_si128();
    for (; n + kBlock <= kLast; n += kBlock) {
        __m128i v = _mm_load_si128(reinterpret_cast<const __m128i *>(name + n));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) != 0)
            break;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(line + n), v);
    }
    return n;
}

#elif defined(__ARM_FEATURE_SIMD32) && defined(__ARM_FEATURE_UNALIGNED)

// armv7: four words by one load-multiple; their zero bytes found by uadd8,
// which sets a byte's GE flag when the byte is nonzero, and sel, which
// gathers the flags of the four into one word; one store-multiple, or four
// plain stores where line's block is not on a word boundary (armv7 stores
// a word anywhere).  Fourteen instructions for 16 bytes, where the compiler
// makes 24 of the same loop in C.  Neither r7 nor r11 is used: they are the
// frame pointer in Thumb and in ARM state where a build keeps one (-O0).
#define MACROLIB_TEST_BLOCK                                                                                           \
    "ldmia %[from]!, {r4, r8, r9, r10}\n\t"                                                                           \
    "uadd8 %[scratch], r4, %[ones]\n\t"                                                                                \
    "sel %[found], %[none], %[ones]\n\t"                                                                               \
    "uadd8 %[scratch], r8, %[ones]\n\t"                                                                                \
    "sel %[found], %[found], %[ones]\n\t"                                                                              \
    "uadd8 %[scratch], r9, %[ones]\n\t"                                                                                \
    "sel %[found], %[found], %[ones]\n\t"                                                                              \
    "uadd8 %[scratch], r10, %[ones]\n\t"                                                                               \
    "sel %[found], %[found], %[ones]\n\t"                                                                              \
    "cmp %[found], #0\n\t"                                                                                             \
    "bne 2f\n\t"
#define MACROLIB_BLOCK_LOOP(store)                                                                                    \
    asm volatile("1:\n\t" MACROLIB_TEST_BLOCK store "cmp %[from], %[end]\n\t"                                          \
                 "blo 1b\n"                                                                                            \
                 "2:"                                                                                                  \
                 : [from] "+r"(from), [to] "+r"(to), [found] "=&r"(found), [scratch] "=&r"(scratch)                    \
                 : [end] "r"(end), [ones] "r"(ones), [none] "r"(none)                                                  \
                 : "r4", "r8", "r9", "r10", "cc", "memory")

__attribute__((no_sanitize_address)) size_t copyBlocks(char *line, const char *name, size_t n)
{
    const char *from = name + n;
    const char *end = from + (kLast - n) / kBlock * kBlock;
    char *to = line + n;
    uint32_t found, scratch;
    const uint32_t ones = 0xFFFFFFFFu, none = 0;
    if (from == end)
        return n;
    if ((reinterpret_cast<uintptr_t>(to) & 3) == 0)
        MACROLIB_BLOCK_LOOP("stmia %[to]!, {r4, r8, r9, r10}\n\t");
    else
        MACROLIB_BLOCK_LOOP("str r4, [%[to]], #4\n\t"
                            "str r8, [%[to]], #4\n\t"
                            "str r9, [%[to]], #4\n\t"
                            "str r10, [%[to]], #4\n\t");
    // from is past the block that holds the terminator, if one does.
    return static_cast<size_t>(from - name) - (found != 0 ? kBlock : 0);
}

#undef MACROLIB_BLOCK_LOOP
#undef MACROLIB_TEST_BLOCK

#else

// Word by word, where words must be aligned (armv5).  Where line's block is
// not on a word boundary, each word of line takes the top of one word of
// name and the bottom of the next (little-endian), and the bytes of the last
// word read that no store took are left to the byte copy.
__attribute__((no_sanitize_address)) size_t copyBlocks(char *line, const char *name, size_t n)
{
    const Word *from = static_cast<const Word *>(__builtin_assume_aligned(name + n, kBlock));
    const size_t blocks = (kLast - n) / kBlock;
    const unsigned r = reinterpret_cast<uintptr_t>(line + n) & 3;
    size_t done = 0;
    if (r == 0) {
#if defined(__arm__) && !defined(__thumb__)
        // Seventeen instructions for 16 bytes, where the compiler makes 22.
        // ARM state only: Thumb-1 has neither these registers nor forms.
        const char *start = name + n, *at = start, *end = start + blocks * kBlock;
        char *to = line + n;
        uint32_t found, scratch;
        const uint32_t ones = 0x01010101u, highs = 0x80808080u;
        if (blocks == 0)
            return n;
        asm volatile("1:\n\t"
                     "ldmia %[at]!, {r4, r5, r6, r8}\n\t"
                     "sub %[found], r4, %[ones]\n\t"
                     "bic %[found], %[found], r4\n\t"
                     "sub %[scratch], r5, %[ones]\n\t"
                     "bic %[scratch], %[scratch], r5\n\t"
                     "orr %[found], %[found], %[scratch]\n\t"
                     "sub %[scratch], r6, %[ones]\n\t"
                     "bic %[scratch], %[scratch], r6\n\t"
                     "orr %[found], %[found], %[scratch]\n\t"
                     "sub %[scratch], r8, %[ones]\n\t"
                     "bic %[scratch], %[scratch], r8\n\t"
                     "orr %[found], %[found], %[scratch]\n\t"
                     "ands %[found], %[found], %[highs]\n\t"
                     "bne 2f\n\t"
                     "stmia %[to]!, {r4, r5, r6, r8}\n\t"
                     "cmp %[at], %[end]\n\t"
                     "blo 1b\n"
                     "2:"
                     : [at] "+r"(at), [to] "+r"(to), [found] "=&r"(found), [scratch] "=&r"(scratch)
                     : [end] "r"(end), [ones] "r"(ones), [highs] "r"(highs)
                     : "r4", "r5", "r6", "r8", "cc", "memory");
        // at is past the block that holds the terminator, if one does.
        return n + static_cast<size_t>(at - start) - (found != 0 ? kBlock : 0);
#else
        Word *to = static_cast<Word *>(__builtin_assume_aligned(line + n, 4));
        for (; done < blocks; done++, from += 4, to += 4) {
            uint32_t a = from[0], b = from[1], c = from[2], d = from[3];
            if ((zeroBytes(a) | zeroBytes(b) | zeroBytes(c) | zeroBytes(d)) != 0)
                break;
            to[0] = a;
            to[1] = b;
            to[2] = c;
            to[3] = d;
        }
        return n + done * kBlock;
#endif
    }
    const unsigned low = 8 * r, high = 32 - low;
    Word *to = static_cast<Word *>(__builtin_assume_aligned(line + n - r, 4));
    uint32_t carry = to[0] & ((1u << low) - 1);
    for (; done < blocks; done++, from += 4, to += 4) {
        uint32_t a = from[0], b = from[1], c = from[2], d = from[3];
        if ((zeroBytes(a) | zeroBytes(b) | zeroBytes(c) | zeroBytes(d)) != 0)
            break;
        to[0] = carry | a << low;
        to[1] = a >> high | b << low;
        to[2] = b >> high | c << low;
        to[3] = c >> high | d << low;
        carry = d >> high;
    }
    return done == 0 ? n : n + done * kBlock - r;
}

#endif

// The input copied into line in one pass, front to back, so that a name
// that points into the buffer itself is read before it is overwritten (a
// block is read whole before it is stored): up to and with its terminator,
// whose place it returns, or kLast bytes of it.
inline size_t copied(char *line, const char *name)
{
    size_t n = 0;
#pragma GCC unroll 6
    for (; n < kFirstBytes; n++) {
        char c = name[n];
        line[n] = c;
        if (c == '\0')
            return n;
    }
    for (; (reinterpret_cast<uintptr_t>(name + n) & 3) != 0; n++) {
        char c = name[n];
        line[n] = c;
        if (c == '\0')
            return n;
    }
    n = copyWords(line, name, n);
    if ((reinterpret_cast<uintptr_t>(name + n) & (kBlock - 1)) == 0)
        n = copyBlocks(line, name, n);
    for (; n < kLast; n++) {
        char c = name[n];
        line[n] = c;
        if (c == '\0')
            return n;
    }
    return n;
}

} // namespace

// The name without its leading spaces copied, then back over the copy's
// trailing spaces.  Written without libc: a plug-in that imports nothing
// has no symbol to look up when it loads.
extern "C" size_t macrolib_trim_line(const char *name)
{
    char *line = macrolib_line;
    while (*name == ' ')
        name++;
    size_t n = copied(line, name);
    // Trailing spaces take no room; a text that still cannot fit gives "",
    // since a shortened name must not match.
    if (n == kLast && name[n] != '\0') {
        const char *rest = name + n;
        while (*rest == ' ')
            rest++;
        if (*rest != '\0')
            n = 0;
    }
    while (n > 0 && line[n - 1] == ' ')
        n--;
    line[n] = '\0';
    return n;
}

extern "C" char *trim1(const char *name)
{
    macrolib_trim_line(name);
    return macrolib_line;
}
