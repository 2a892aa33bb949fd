// The grey level as an exact integer rule, for tests and fuzz targets to
// hold RGBGray against.
#ifndef TESTS_GREY_REFERENCE_H
#define TESTS_GREY_REFERENCE_H

#include <cstdint>
#include <initializer_list>

namespace testing_support {

// The largest v with 3 * v * v <= s, by bisection on exact integers.  The
// largest sum, three squares of -2^31, has the root 2^31.
inline std::uint64_t greyReference(std::uint64_t s)
{
    std::uint64_t lo = 0, hi = (std::uint64_t{1} << 31) + 2;
    while (lo + 1 < hi) {
        std::uint64_t mid = lo + (hi - lo) / 2;
        if (3 * mid * mid <= s)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// r*r + g*g + b*b, taken exactly.
inline std::uint64_t sumOfSquares(std::int32_t r, std::int32_t g, std::int32_t b)
{
    std::uint64_t s = 0;
    for (std::int64_t x : {std::int64_t{r}, std::int64_t{g}, std::int64_t{b}})
        s += static_cast<std::uint64_t>(x * x);
    return s;
}

} // namespace testing_support

#endif
