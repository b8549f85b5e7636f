/*
 * Binds the kernel density and column pooling routines of qx to Python. Each wrapper first turns
 * its array arguments into typed views and checks shapes and indices, then gets output storage,
 * and only then releases the GIL and hands raw pointers to the qx routine. The checks and the
 * creation of Python objects thus happen with the GIL held, while the numeric work runs without
 * it. Results go back as arrays, or as a dict of arrays where a routine fills several outputs at
 * once.
 */
#include <nanobind/stl/optional.h>

#include <stdexcept>
#include <string>

#include "arrays.hpp"
#include "kde.hpp"

namespace qx::py {

namespace {

// Weights are optional: when absent, the kernel routine gets a null pointer in their place. The
// result has one value per grid point, whatever the length of x.
nb::ndarray<nb::numpy, double> kde_grid_py(const AnyArray& x_a, const AnyArray& grid_a,
                                           double bandwidth,
                                           const std::optional<AnyArray>& weights_a) {
    auto x = view<double>(x_a, "x", 1);
    auto grid = view<double>(grid_a, "grid", 1);
    auto weights = optional_view<double>(weights_a, "weights", 1);
    const std::size_t n = x.rows();
    // The routine is passed a single length n for both x and weights, so a shorter weights array
    // would be read past its end.
    if (weights) check_length(weights->rows(), n, "weights", "x");
    const std::size_t m = grid.rows();
    auto out = make_out<double>({m});
    {
        nb::gil_scoped_release release;
        try {
            qx::kde_grid(x.data, n, grid.data, m, bandwidth, weights ? weights->data : nullptr,
                         out.data);
        } catch (const std::invalid_argument& e) {
            // The GIL is taken again before the Python-facing exception is made. During unwinding
            // this guard goes first and the outer release guard then restores the GIL, so the
            // exception leaves the function with it held.
            nb::gil_scoped_acquire acquire;
            throw nb::value_error(e.what());
        }
    }
    return out.array;
}

using WritableArray = nb::ndarray<nb::numpy, double, nb::c_contig, nb::device::cpu>;

// Writes into the caller's buffer when one is given and into a new array otherwise; both paths
// only set `dst` and `result`, so the one call below serves either.
nb::object pooled_columns_py(const AnyArray& x_a, const AnyArray& y_a, const AnyArray& vars_a,
                             std::optional<WritableArray> out_a) {
    auto x = view<double>(x_a, "x", 2);
    auto y = view<double>(y_a, "y", 2);
    // The indices are checked here and used again once the GIL is released. Working from a copy
    // keeps another thread from changing an index between the check and its use.
    const auto vars = private_copy(view<std::int64_t>(vars_a, "columns", 1));
    const std::size_t q = vars.rows();
    for (std::size_t k = 0; k < q; ++k) {
        const std::int64_t j = vars.data[k];
        // The sign is tested first, so the casts only see non-negative values. An index must exist
        // in both matrices: with 5 columns in x and 3 in y, column 3 is refused although x has it.
        if (j < 0 || static_cast<std::size_t>(j) >= x.cols() || static_cast<std::size_t>(j) >= y.cols()) {
            throw nb::index_error(("column " + std::to_string(j) + " is out of range").c_str());
        }
    }
    const std::size_t len = x.rows() + y.rows();
    double* dst;
    nb::object result;
    // Spare rows are accepted but the row length must match exactly, since output rows lie `len`
    // values apart. For 3 columns with 100 rows in x and 50 in y, a (5, 150) buffer passes while
    // (3, 160) does not.
    if (out_a) {
        // a buffer of the caller's, refilled (its pages are touched already)
        if (out_a->ndim() != 2 || out_a->shape(0) < q || out_a->shape(1) != len) {
            throw nb::value_error("out must be a C-contiguous float64 array of at least len(columns) rows of "
                                  "rows(x) + rows(y) values");
        }
        dst = out_a->data();
        // The caller gets the whole buffer back, including any rows beyond the first q.
        result = nb::cast(*out_a);
    } else {
        auto out = make_out<double>({q, len}, false);  // every value is written
        dst = out.data;
        result = nb::cast(out.array);
    }
    {
        nb::gil_scoped_release release;
        qx::pooled_columns(x.data, x.rows(), x.cols(), 1, y.data, y.rows(), y.cols(), 1, vars.data, q, dst);
    }
    return result;
}

// The codes may have any of four integer widths. They are passed on without their type, as a
// pointer and a width in bytes, so the numeric routine has one entry point for them all.
nb::dict grouped_densities_py(const AnyArray& x_a, const std::optional<AnyArray>& codes_a,
                               std::int64_t n_groups, std::size_t grid_size,
                               const std::optional<AnyArray>& table_a) {
    auto x = view<double>(x_a, "x", 1);
    if (n_groups < 0) throw nb::value_error("n_groups must be non-negative");
    // With no codes there is nothing to tell rows apart, so any group count but 1 is an error, 0
    // included.
    if (!codes_a && n_groups != 1) throw nb::value_error("without codes there is one group");
    if (grid_size < 2) throw nb::value_error("grid_size must be at least 2");
    qx::GroupCodes codes;
    // (the views the codes point into, kept for the whole call)
    std::optional<View<std::int8_t>> c8;
    std::optional<View<std::int16_t>> c16;
    std::optional<View<std::int32_t>> c32;
    std::optional<View<std::int64_t>> c64, table;
    if (codes_a) {
        // The dtype picks the view to fill, and `width` must agree with it: int16 codes, for
        // example, go with width 2. The view is stored in an optional declared outside the branch
        // because `codes.data` points into it until the routine returns.
        const nb::dlpack::dtype d = codes_a->dtype();
        std::size_t rows = 0;
        if (d == nb::dtype<std::int8_t>()) {
            c8 = view<std::int8_t>(*codes_a, "codes", 1);
            codes.data = c8->data, codes.width = 1, rows = c8->rows();
        } else if (d == nb::dtype<std::int16_t>()) {
            c16 = view<std::int16_t>(*codes_a, "codes", 1);
            codes.data = c16->data, codes.width = 2, rows = c16->rows();
        } else if (d == nb::dtype<std::int32_t>()) {
            c32 = view<std::int32_t>(*codes_a, "codes", 1);
            codes.data = c32->data, codes.width = 4, rows = c32->rows();
        } else {
            // Every remaining dtype comes here, so it is this int64 view that has to accept or
            // refuse it.
            c64 = view<std::int64_t>(*codes_a, "codes", 1);
            codes.data = c64->data, codes.width = 8, rows = c64->rows();
        }
        check_length(rows, x.rows(), "codes", "x");
    }
    // The table's length travels with its pointer as `n_codes`; without a table both fields keep
    // their defaults.
    if (table_a) {
        table = view<std::int64_t>(*table_a, "table", 1);
        codes.table = table->data;
        codes.n_codes = table->rows();
    }
    // The cast cannot wrap, as negative counts were refused above. Zero groups with codes given is
    // allowed and yields a density array of no rows.
    const std::size_t g = static_cast<std::size_t>(n_groups);
    auto grid = make_out<double>({grid_size});
    auto density = make_out<double>({g, grid_size});
    auto count = make_out<std::int64_t>({g});
    // One status byte covers the whole call because all groups share one grid; it is returned as a
    // plain integer, not an array.
    std::uint8_t status = 0;
    {
        nb::gil_scoped_release release;
        try {
            qx::grouped_densities(x.data, x.rows(), codes, g, grid_size, grid.data, density.data, count.data,
                                  &status);
        } catch (const std::out_of_range& e) {
            // An out_of_range from the routine reaches Python as a ValueError, not an IndexError;
            // the GIL is needed again to raise it.
            nb::gil_scoped_acquire acquire;
            throw nb::value_error(e.what());
        }
    }
    nb::dict out;
    out["grid"] = grid.array;
    out["density"] = density.array;
    out["count"] = count.array;
    out["status"] = status;
    return out;
}

// Handles many columns per call, where grouped_densities takes one vector. Each column gets its
// own grid and status, so one column that cannot be done does not fail the others.
nb::dict sample_densities_py(const AnyArray& x_a, const AnyArray& y_a, const AnyArray& vars_a,
                             std::size_t grid_size) {
    auto x = view<double>(x_a, "x", 2);
    auto y = view<double>(y_a, "y", 2);
    // Copied for the same reason as in pooled_columns_py: the checked indices must be the ones
    // used without the GIL.
    const auto vars = private_copy(view<std::int64_t>(vars_a, "columns", 1));
    if (grid_size < 2) throw nb::value_error("grid_size must be at least 2");
    const std::size_t q = vars.rows();
    for (std::size_t k = 0; k < q; ++k) {
        const std::int64_t j = vars.data[k];
        if (j < 0 || static_cast<std::size_t>(j) >= x.cols() || static_cast<std::size_t>(j) >= y.cols()) {
            throw nb::index_error(("column " + std::to_string(j) + " is out of range").c_str());
        }
    }
    auto grid = make_out<double>({q, grid_size});
    // The middle axis is the sample, x at 0 and y at 1. With 4 columns and a grid of 256 the shape
    // is (4, 2, 256), and `count` is (4, 2).
    auto density = make_out<double>({q, std::size_t{2}, grid_size});
    auto count = make_out<std::int64_t>({q, std::size_t{2}});
    auto status = make_out<std::uint8_t>({q});
    {
        nb::gil_scoped_release release;
        qx::sample_densities(x.data, x.rows(), x.cols(), y.data, y.rows(), y.cols(), vars.data, q, grid_size,
                             grid.data, density.data, count.data, status.data);
    }
    nb::dict out;
    out["grid"] = grid.array;
    out["density"] = density.array;
    out["count"] = count.array;
    out["status"] = status.array;
    return out;
}

}  // namespace

// Registers the four functions on the module; the argument names and defaults given here are the
// Python signature.
void bind_kde(nb::module_& m) {
    m.def("kde_grid", &kde_grid_py, nb::arg("x"), nb::arg("grid"), nb::arg("bandwidth"),
          nb::arg("weights").none() = nb::none(),
          "Gaussian kernel density of x (float64[n]) on a uniform increasing grid "
          "(float64[m]) with the given bandwidth (the kernel's standard deviation) and "
          "optional non-negative weights; NaN rows are skipped. Returns float64[m].");
    // `codes` accepts None but has no default, so a caller with a single group must still pass
    // None explicitly, along with n_groups=1.
    m.def("grouped_densities", &grouped_densities_py, nb::arg("x"), nb::arg("codes").none(),
          nb::arg("n_groups"), nb::arg("grid_size") = 256, nb::arg("table").none() = nb::none(),
          "The density curves of the finite values of x (float64) in each group (codes: int8,\n"
          "int16, int32 or int64 group per row, negative for none, mapped through the int64\n"
          "table when given (-1: none); None: one group): Scott's bandwidth per group, one\n"
          "shared grid reaching three bandwidths beyond every group.  Returns a dict: grid,\n"
          "density (n_groups x grid_size), count (finite values per group), status (0 done,\n"
          "1 a grid that is not finite).");
    m.def("sample_densities", &sample_densities_py, nb::arg("x"), nb::arg("y"), nb::arg("columns"),
          nb::arg("grid_size") = 256,
          "The density curves grouped_densities gives for each of the columns (int64) of x\n"
          "(float64, rows by columns, C order) pooled with the same column of y, the rows of x\n"
          "forming group 0 and those of y group 1, from two passes over each matrix and without\n"
          "pooling; equal to rounding.  Returns a dict: grid (columns x grid_size), density\n"
          "(columns x 2 x grid_size), count (columns x 2, finite values) and status (uint8 per\n"
          "column: 0 done, 1 a column left for grouped_densities: a group with fewer than two\n"
          "finite values or without spread, values beyond 1e100, a grid not finite or too fine).");
    m.def("pooled_columns", &pooled_columns_py, nb::arg("x"), nb::arg("y"), nb::arg("columns"),
          nb::arg("out").none() = nb::none(),
          "For each of the columns (int64) of two float64 matrices with the same columns, that\n"
          "column of x followed by the same column of y: a (len(columns), rows of x + rows of\n"
          "y) array, filled in one pass over the rows (into the first rows of `out` when given,\n"
          "which is returned).");
}

}  // namespace qx::py
