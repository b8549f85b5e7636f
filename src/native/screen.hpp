// Reductions of long chart series to what a screen can show.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

// For each bucket b of rows [starts[b], starts[b + 1]) of y: its first and last rows and
// the rows of its smallest and largest finite values (the first of equal ones).  Writes the
// kept rows, ascending and each once, to `out` (room for 4 * buckets) and returns how many.
std::size_t line_extremes(const double* y, std::size_t n, const std::int64_t* starts,
                          std::size_t buckets, std::int64_t* out);

}  // namespace qx
