/*
 * Thins a long line for drawing: checks the bucket boundaries, runs the kernel without the GIL and
 * returns the row numbers it kept.
 */
#include <string>

#include "arrays.hpp"
#include "screen.hpp"

namespace qx::py {

namespace {

nb::ndarray<nb::numpy, std::int64_t> line_extremes_py(const AnyArray& y_a, const AnyArray& starts_a) {
    auto y = view<double>(y_a, "y", 1);
    auto starts = view<std::int64_t>(starts_a, "starts", 1);
    const std::size_t n = y.rows();
    const std::size_t m = starts.rows();
    if (m < 1) throw nb::value_error("starts must hold at least one row");
    for (std::size_t b = 0; b < m; ++b) {
        const std::int64_t s = starts.data[b];
        // The sign is tested before the cast. s == n is allowed as the end of the last bucket, and
        // equal neighbours make an empty bucket.
        if (s < 0 || static_cast<std::size_t>(s) > n || (b && s < starts.data[b - 1])) {
            throw nb::value_error(("starts must be non-decreasing rows of y (0 .. " + std::to_string(n) + ")").c_str());
        }
    }
    const std::size_t buckets = m - 1;
    // Room for four rows per bucket (first, last, smallest, largest): 3 starts make 2 buckets and
    // 8 slots, a single start makes none.
    std::vector<std::int64_t> kept(4 * buckets);
    std::size_t k;
    {
        nb::gil_scoped_release release;
        k = qx::line_extremes(y.data, n, starts.data, buckets, kept.data());
    }
    // k is the number of rows written, so the unused tail is dropped.
    kept.resize(k);
    return to_array(kept);
}

}  // namespace

void bind_screen(nb::module_& m) {
    m.def("line_extremes", &line_extremes_py, nb::arg("y"), nb::arg("starts"),
          "The rows of a long line kept for drawing: for each bucket [starts[b], starts[b + 1]) of\n"
          "y (float64), its first and last rows and the rows of its smallest and largest finite\n"
          "values (the first of equal ones).  starts (int64) are non-decreasing rows of y.\n"
          "Returns the kept rows (int64), ascending and each once.");
}

}  // namespace qx::py
