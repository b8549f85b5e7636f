/*
 * Scans the buckets in parallel, each into its own four slots, then squeezes the slots serially
 * into one ascending list of rows.
 */
#include "screen.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "parallel.hpp"

namespace qx {

std::size_t line_extremes(const double* y, std::size_t n, const std::int64_t* starts,
                          std::size_t buckets, std::int64_t* out) {
    const Threads threads = Threads::current();
    // four candidate rows per bucket (-1: none), then compacted in bucket order
    std::vector<std::int64_t> picks(4 * buckets, -1);
    parallel_for(threads, buckets, [&](std::size_t b) {
        const std::size_t lo = static_cast<std::size_t>(starts[b]);
        const std::size_t hi = std::min(n, static_cast<std::size_t>(starts[b + 1]));
        if (lo >= hi) return;
        std::int64_t imin = -1, imax = -1;
        double vmin = 0.0, vmax = 0.0;
        for (std::size_t i = lo; i < hi; ++i) {
            const double v = y[i];
            // A NaN taken as the first value would stay, since every later comparison with it is
            // false.
            if (!std::isfinite(v)) continue;
            if (imin < 0 || v < vmin) vmin = v, imin = static_cast<std::int64_t>(i);
            if (imax < 0 || v > vmax) vmax = v, imax = static_cast<std::int64_t>(i);
        }
        std::int64_t* p = &picks[4 * b];
        p[0] = static_cast<std::int64_t>(lo);
        // Ordered by row, not by value; both are -1 when the bucket has no finite value.
        p[1] = std::min(imin, imax);
        p[2] = std::max(imin, imax);
        p[3] = static_cast<std::int64_t>(hi - 1);
    }, 16);
    std::size_t k = 0;
    std::int64_t last = -1;
    // Drops -1 slots and repeats alike, given ascending buckets: picks 10, 10, 13, 14 write 10,
    // 13, 14.
    for (std::int64_t r : picks) {
        if (r > last) out[k++] = last = r;
    }
    return k;
}

}  // namespace qx
