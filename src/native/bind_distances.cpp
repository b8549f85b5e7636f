/*
 * Binds the distance kernels in `dist` to Python as functions that compare the columns or rows of
 * two float64 matrices. A wrapper first views its arrays and checks shapes and selector codes with
 * the GIL held, so bad input ends in a Python error before the kernel runs. The GIL is then
 * released and the kernel gets raw pointers, counts and steps, with no Python objects. The integer
 * selectors become enums through metric_of and bucketing_of.
 */
#include <cstring>
#include <utility>
#include <vector>
#include <string>

#include "arrays.hpp"
#include "distances.hpp"

namespace qx::py {

namespace {

// The cast takes the number as it is, so the codes in the message have to stay equal to the values
// of dist::Metric; the range check keeps out numbers the message does not list.
dist::Metric metric_of(int code) {
    if (code < 0 || code > 2) throw nb::value_error("metric must be 0 (PSI), 1 (WD1) or 2 (KS)");
    return static_cast<dist::Metric>(code);
}

dist::Bucketing bucketing_of(int code) {
    if (code < 0 || code > 2) {
        throw nb::value_error("bucketing must be 0 (uniform), 1 (quantile) or 2 (percentage points)");
    }
    return static_cast<dist::Bucketing>(code);
}

// Extra columns are allowed: 3 columns with n_vars 2 pass, while 3 columns with n_vars 5 raise,
// since the kernel would step past the end of a row.
void check_vars(std::size_t n_vars, std::size_t cols, const char* name) {
    if (n_vars > cols) {
        throw nb::value_error((std::string(name) + " has " + std::to_string(cols) +
                               " column(s), fewer than the " + std::to_string(n_vars) +
                               " variable(s) asked for")
                                  .c_str());
    }
}

// The measured choice of the distances' one-thread and many-thread paths (their results do not
// depend on the thread count).
PathChoice distances_path("distance_variables");

nb::ndarray<nb::numpy, double> distance_variables_py(const AnyArray& x_a, const AnyArray& y_a,
                                                     std::size_t n_vars, int metric, int bucketing,
                                                     std::int64_t buckets, bool presorted) {
    auto x = view<double>(x_a, "x", 2);
    auto y = view<double>(y_a, "y", 2);
    check_vars(n_vars, x.cols(), "x");
    check_vars(n_vars, y.cols(), "y");
    const auto m = metric_of(metric);
    const auto b = bucketing_of(bucketing);
    auto out = make_out<double>({n_vars});
    {
        nb::gil_scoped_release release;
        // The size given for the path choice counts values, not rows: 1000 and 500 rows with 4
        // variables give 6000.
        measured(distances_path, (x.rows() + y.rows()) * n_vars, [&] {
            // After each row count come the step between two rows of one variable (the column
            // count) and the step between two variables (1), as the matrices are stored row by
            // row.
            dist::distance_variables(x.data, x.rows(), x.cols(), 1, y.data, y.rows(), y.cols(), 1, n_vars, m, b,
                                     buckets, out.data, presorted);
        });
    }
    return out.array;
}

nb::ndarray<nb::numpy, double> psi_variables_py(const AnyArray& e_a, const AnyArray& a_a,
                                                int bucketing, std::int64_t buckets, bool by_rows) {
    auto e = view<double>(e_a, "expected", 2);
    auto a = view<double>(a_a, "actual", 2);
    const auto b = bucketing_of(bucketing);
    // The variable count comes from `expected` alone; `actual` may have more columns (or rows),
    // and the extra ones are not compared.
    const std::size_t n_vars = by_rows ? e.rows() : e.cols();
    check_vars(n_vars, by_rows ? a.rows() : a.cols(), "actual");
    auto out = make_out<double>({n_vars});
    {
        nb::gil_scoped_release release;
        if (by_rows) {
            // Here a variable is a row: its cols() values lie next to each other (step 1) and the
            // next variable starts cols() further on.
            dist::psi_variables(e.data, e.cols(), 1, e.cols(), a.data, a.cols(), 1, a.cols(), n_vars,
                                b, buckets, out.data);
        } else {
            // Here a variable is a column, so the two steps swap places and the length becomes
            // rows().
            dist::psi_variables(e.data, e.rows(), e.cols(), 1, a.data, a.rows(), a.cols(), 1, n_vars,
                                b, buckets, out.data);
        }
    }
    return out.array;
}

double energy_distance_py(const AnyArray& x_a, const AnyArray& y_a) {
    auto x = view<double>(x_a, "x", 2);
    auto y = view<double>(y_a, "y", 2);
    // The kernel receives a single column count for both samples, so a narrower y would be read
    // with the wrong row step.
    if (x.cols() != y.cols()) {
        throw nb::value_error(("Incompatible dimension for X and Y matrices: X.shape[1] == " +
                               std::to_string(x.cols()) + " while Y.shape[1] == " +
                               std::to_string(y.cols()))
                                  .c_str());
    }
    // Declared after the views, so it is destroyed before them: the GIL is held again by the time
    // x and y go away.
    nb::gil_scoped_release release;
    return dist::energy_distance(x.data, x.rows(), y.data, y.rows(), x.cols());
}

}  // namespace

void bind_distances(nb::module_& m) {
    m.def("distance_variables", &distance_variables_py, nb::arg("x"), nb::arg("y"),
          nb::arg("n_vars"), nb::arg("metric"), nb::arg("bucketing") = 0, nb::arg("buckets") = 10,
          nb::arg("presorted") = false,
          "One distance per column for the first n_vars columns of two float64 matrices.\n\n"
          "metric: 0 PSI (y against x), 1 WD1 (after pooled standard scaling), 2 KS statistic.\n"
          "bucketing (PSI): 0 uniform, 1 quantile, 2 the percentage points 0..100 as edges.\n"
          "NaN values are dropped from each column first.  Parallel over the columns.\n"
          "presorted: every column is sorted already (ascending, NaN last).");
    m.def("psi_variables", &psi_variables_py, nb::arg("expected"), nb::arg("actual"),
          nb::arg("bucketing") = 0, nb::arg("buckets") = 10, nb::arg("by_rows") = false,
          "PSI of every column (or row, with by_rows) of `actual` against `expected`, NaN kept.");
    m.def("energy_distance", &energy_distance_py, nb::arg("x"), nb::arg("y"),
          "Energy distance of two row samples (2-D float64), without pairwise matrices.");
}

}  // namespace qx::py
