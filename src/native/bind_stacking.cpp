/*
 * Lets Python build k altered copies of a matrix in one block, overwriting chosen columns either
 * with given values or with entries gathered from other rows. Both entry points check shapes
 * first, since the kernels receive bare pointers and sizes, and then run the kernel with the GIL
 * released. An out_of_range error from a kernel reaches Python as ValueError.
 */
#include <stdexcept>
#include <string>

#include "arrays.hpp"
#include "stacking.hpp"

namespace qx::py {

namespace {

std::string shape_text(const AnyArray& a) {
    std::string s = "(";
    for (std::size_t i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
    // One dimension is written as Python writes a one-element tuple, "(5,)"; no dimensions give
    // "()".
    return s + (a.ndim() == 1 ? ",)" : ")");
}

void check_shape(const AnyArray& a, const char* name, std::initializer_list<std::size_t> want) {
    bool ok = a.ndim() == want.size();
    std::size_t i = 0;
    // Once ok is false the && skips a.shape(), so an array with too few dimensions is never asked
    // for an axis it lacks.
    for (std::size_t d : want) ok = ok && a.shape(i++) == d;
    if (!ok) {
        std::string w = "(";
        i = 0;
        for (std::size_t d : want) w += (i++ ? ", " : "") + std::to_string(d);
        throw nb::value_error((std::string(name) + ": expected shape " + w + ")" + ", got " +
                               shape_text(a))
                                  .c_str());
    }
}

nb::ndarray<nb::numpy, double> stack_set_py(const AnyArray& X_a, const AnyArray& columns_a,
                                             const AnyArray& values_a) {
    auto X = view<double>(X_a, "X", 2);
    auto columns = view<std::int64_t>(columns_a, "columns", 2);
    const std::size_t n = X.rows(), p = X.cols(), k = columns.rows(), m = columns.cols();
    // The number of dimensions alone picks the form. With X 100 x 5 and columns 3 x 2, values is 3
    // x 2 constants or 3 x 2 x 100 per-row values, and out is 300 x 5. Anything not 3-D must pass
    // the k x m check.
    const bool per_row = values_a.ndim() == 3;
    if (per_row) {
        check_shape(values_a, "values", {k, m, n});
    } else {
        check_shape(values_a, "values", {k, m});
    }
    auto values = view<double>(values_a, "values", per_row ? 3 : 2);
    auto out = make_out<double>({k * n, p}, /*zeroed=*/false);  // every entry is written below
    {
        nb::gil_scoped_release release;
        try {
            stacking::stack_set(X.data, n, p, columns.data, k, m, values.data, per_row, out.data);
        } catch (const std::out_of_range& e) {
            // As the throw unwinds, this inner acquire ends before the outer release does, so the
            // GIL is held again when the error leaves the function.
            nb::gil_scoped_acquire acquire;
            throw nb::value_error(e.what());
        }
    }
    return out.array;
}

nb::ndarray<nb::numpy, double> stack_gather_py(const AnyArray& X_a, const AnyArray& columns_a,
                                                const AnyArray& rows_a) {
    auto X = view<double>(X_a, "X", 2);
    auto columns = view<std::int64_t>(columns_a, "columns", 2);
    const std::size_t n = X.rows(), p = X.cols(), k = columns.rows(), m = columns.cols();
    // Checked before the view is taken, so that a wrong shape is reported with both the expected
    // and the actual sizes.
    check_shape(rows_a, "rows", {k, m, n});
    auto rows = view<std::int64_t>(rows_a, "rows", 3);
    auto out = make_out<double>({k * n, p}, /*zeroed=*/false);  // every entry is written below
    {
        nb::gil_scoped_release release;
        try {
            stacking::stack_gather(X.data, n, p, columns.data, k, m, rows.data, out.data);
        } catch (const std::out_of_range& e) {
            nb::gil_scoped_acquire acquire;
            throw nb::value_error(e.what());
        }
    }
    return out.array;
}

}  // namespace

void bind_stacking(nb::module_& m) {
    m.def("stack_set", &stack_set_py, nb::arg("X"), nb::arg("columns"), nb::arg("values"),
          "k copies of the float64 matrix X (n x p) stacked into a (k * n) x p block, copy c\n"
          "with the columns columns[c] (int64, k x m) set to values[c] (float64: k x m constants,\n"
          "or k x m x n values, one per row).");
    m.def("stack_gather", &stack_gather_py, nb::arg("X"), nb::arg("columns"), nb::arg("rows"),
          "k copies of the float64 matrix X (n x p) stacked into a (k * n) x p block, copy c\n"
          "with column columns[c, q] taken from the rows rows[c, q] (int64, k x m x n) of X.");
}

}  // namespace qx::py
