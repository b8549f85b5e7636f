/*
 * Turns NumPy arrays into raw pointers and sizes for the data preparation kernels and hands their
 * results back as arrays. The wrappers share one order: take views, check shapes and positions
 * while Python errors can still be raised, allocate the output, then run the kernel with the GIL
 * released. An encoding fitted by prep_fit comes back as four arrays that the caller passes to
 * prep_transform, so their shapes and offsets are checked again there. Single columns of mixed
 * dtypes take another path, through a typed ColumnRef instead of a float64 view.
 */
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "arrays.hpp"
#include "prep.hpp"

namespace qx::py {

namespace {

// A fresh (rows x cols) array left uninitialised: the transform writes every cell, so
// make_out's zero fill would only add one more pass over a large output.
struct Matrix {
    // A borrowed pointer to the first cell, for the kernels to write through; it is valid only as
    // long as the buffer that array keeps alive.
    double* data;
    nb::ndarray<nb::numpy, double> array;
};

// Allocates the buffer and ties its lifetime to the returned array. It creates Python objects, so
// call it with the GIL held, and the caller must fill every cell before the array reaches Python.
Matrix uninitialised_matrix(std::size_t rows, std::size_t cols) {
    // Dividing the byte count gives back the number of cells: 3 x 4 doubles are 96 bytes, so n is
    // 12. An empty matrix still asks for one cell below, because malloc(0) may return null and
    // would then look like a failed allocation.
    const std::size_t n = checked_bytes({rows, cols}, sizeof(double)) / sizeof(double);
    // plain pages: the array is fresh memory at every call, and huge pages for it could
    // stall in the page faults on a busy machine (see scratch.hpp)
    double* buf = static_cast<double*>(std::malloc((n > 0 ? n : 1) * sizeof(double)));
    if (!buf) throw std::bad_alloc();
    // The capsule owns the buffer from here on: free runs when the last array referring to it is
    // gone, so nothing else may free buf.
    nb::capsule owner(buf, [](void* p) noexcept { std::free(p); });
    const std::size_t dims[2] = {rows, cols};
    return {buf, nb::ndarray<nb::numpy, double>(buf, 2, dims, owner)};
}

nb::tuple prep_fit_py(const AnyArray& x_a, const AnyArray& is_cat_a) {
    auto x = view<double>(x_a, "X", 2);
    auto is_cat = view<std::uint8_t>(is_cat_a, "is_categorical", 1);
    // The kernel gets only x.cols() as the column count, so a shorter flag array would be read
    // past its end.
    check_length(is_cat.rows(), x.cols(), "is_categorical", "a row of X");
    // Declared outside the block so that the result outlives the GIL release; the Python arrays
    // are built from it only once the GIL is held again.
    PrepFit fit;
    {
        // No Python object may be touched in this scope. Its end takes the GIL back, also when the
        // kernel throws, so the exception reaches nanobind with the GIL held.
        nb::gil_scoped_release release;
        fit = prep_fit(x.data, x.rows(), x.cols(), is_cat.data);
    }
    return nb::make_tuple(to_array(fit.center), to_array(fit.scale), to_array(fit.cat_values),
                          to_array(fit.cat_offsets));
}

nb::ndarray<nb::numpy, double> prep_transform_py(const AnyArray& x_a, const AnyArray& is_cat_a,
                                                 const AnyArray& center_a, const AnyArray& scale_a,
                                                 const AnyArray& cat_values_a,
                                                 const AnyArray& cat_offsets_a) {
    auto x = view<double>(x_a, "X", 2);
    auto is_cat = view<std::uint8_t>(is_cat_a, "is_categorical", 1);
    auto center = view<double>(center_a, "center", 1);
    auto scale = view<double>(scale_a, "scale", 1);
    auto cat_values = view<double>(cat_values_a, "cat_values", 1);
    auto cat_offsets = view<std::int64_t>(cat_offsets_a, "cat_offsets", 1);
    const std::size_t m = x.cols();
    check_length(is_cat.rows(), m, "is_categorical", "a row of X");
    check_length(center.rows(), m, "center", "a row of X");
    check_length(scale.rows(), m, "scale", "a row of X");
    // Column j's categories lie between offsets j and j + 1, so m columns need m + 1 entries, and
    // even a matrix without columns needs one.
    check_length(cat_offsets.rows(), m + 1, "cat_offsets", "a row of X plus one");
    // Starting at 0 makes the first comparison reject a negative offset. With three categories,
    // {0, 0, 3} passes and gives column 0 none and column 1 all three, while {0, 3, 2} fails at j
    // = 2 and {0, 1, 4} fails because 4 exceeds the count.
    std::int64_t previous = 0;
    for (std::size_t j = 0; j <= m; ++j) {
        const std::int64_t off = cat_offsets.data[j];
        if (off < previous || off > static_cast<std::int64_t>(cat_values.rows())) {
            throw nb::value_error("cat_offsets must be non-decreasing offsets into cat_values");
        }
        previous = off;
    }
    // Allocated before the GIL is released, since the array and its capsule are Python objects;
    // the kernel sees only the raw pointer.
    auto out = uninitialised_matrix(x.rows(), m);
    {
        nb::gil_scoped_release release;
        prep_transform(x.data, x.rows(), m, is_cat.data, center.data, scale.data, cat_values.data,
                       cat_offsets.data, out.data);
    }
    return out.array;
}

nb::ndarray<nb::numpy, std::uint8_t> finite_rows_py(const AnyArray& x_a, const AnyArray& cols_a) {
    auto x = view<double>(x_a, "X", 2);
    // The check below and the kernel both read this copy, not the caller's array, which other
    // Python threads could write to while the GIL is released.
    const auto cols = private_copy(view<std::int64_t>(cols_a, "columns", 1));
    for (std::size_t c = 0; c < cols.rows(); ++c) {
        // Positions do not count from the end as Python indexes do: with 3 columns 0 to 2 pass,
        // and both -1 and 3 raise. The sign is tested before the signed comparison with the column
        // count; duplicates and an empty list are let through.
        if (cols.data[c] < 0 || cols.data[c] >= static_cast<std::int64_t>(x.cols())) {
            throw nb::index_error(("columns: position " + std::to_string(cols.data[c]) +
                                   " is out of bounds for " + std::to_string(x.cols()) + " column(s)")
                                      .c_str());
        }
    }
    auto out = make_out<std::uint8_t>({x.rows()});
    {
        nb::gil_scoped_release release;
        finite_rows(x.data, x.rows(), x.cols(), cols.data, cols.rows(), out.data);
    }
    return out.array;
}

// Describes one array by pointer, element type, length and stride without copying it. The result
// borrows the data, so the array must outlive it; j serves only to name the column in error
// messages.
ColumnRef column_ref(const AnyArray& a, std::size_t j) {
    if (a.ndim() != 1) {
        throw nb::type_error(("columns[" + std::to_string(j) + "]: expected a 1-D array, got " + describe(a)).c_str());
    }
    const nb::dlpack::dtype d = a.dtype();
    const auto code = static_cast<nb::dlpack::dtype_code>(d.code);
    ColumnType t;
    // Kind and width must both match, since int32 and float32 share a width but not a meaning.
    // Whatever matches no branch, such as float16 or complex numbers, ends in the type error, so t
    // is set whenever the chain is passed.
    if (code == nb::dlpack::dtype_code::Float && d.bits == 64) t = ColumnType::f64;
    else if (code == nb::dlpack::dtype_code::Float && d.bits == 32) t = ColumnType::f32;
    else if (code == nb::dlpack::dtype_code::Int && d.bits == 64) t = ColumnType::i64;
    else if (code == nb::dlpack::dtype_code::Int && d.bits == 32) t = ColumnType::i32;
    else if (code == nb::dlpack::dtype_code::Int && d.bits == 16) t = ColumnType::i16;
    else if (code == nb::dlpack::dtype_code::Int && d.bits == 8) t = ColumnType::i8;
    else if (code == nb::dlpack::dtype_code::UInt && d.bits == 64) t = ColumnType::u64;
    else if (code == nb::dlpack::dtype_code::UInt && d.bits == 32) t = ColumnType::u32;
    else if (code == nb::dlpack::dtype_code::UInt && d.bits == 16) t = ColumnType::u16;
    else if (code == nb::dlpack::dtype_code::UInt && d.bits == 8) t = ColumnType::u8;
    else if (code == nb::dlpack::dtype_code::Bool && d.bits == 8) t = ColumnType::boolean;
    else {
        throw nb::type_error(("columns[" + std::to_string(j) + "]: expected numbers or booleans, got " +
                              describe(a)).c_str());
    }
    // The stride counts elements, not bytes: every second item of an int32 column gives 2, not 8.
    // With fewer than two elements no step is ever taken, so 1 stands in for whatever stride the
    // array reports.
    return ColumnRef{a.data(), t, a.shape(0), a.shape(0) > 1 ? a.stride(0) : 1};
}

nb::ndarray<nb::numpy, double> gather_columns_py(const std::vector<AnyArray>& columns_a,
                                                 const std::optional<AnyArray>& rows_a) {
    std::vector<ColumnRef> columns;
    columns.reserve(columns_a.size());
    for (std::size_t j = 0; j < columns_a.size(); ++j) {
        columns.push_back(column_ref(columns_a[j], j));
        // Compared with the first column as each one is added, so a mismatch raises before
        // anything is allocated and columns[0].length holds for all of them.
        if (j > 0) check_length(columns[j].length, columns[0].length, "a column", "the first column");
    }
    auto rows = optional_view<std::int64_t>(rows_a, "rows", 1);
    // The output height: two row positions into columns of length 5 give 2 rows, no rows argument
    // gives 5, and neither rows nor columns gives a 0 x 0 matrix. Testing for an empty list first
    // keeps columns[0] from being read when there is none.
    const std::size_t m = rows ? rows->rows() : (columns.empty() ? 0 : columns[0].length);
    auto out = uninitialised_matrix(m, columns.size());
    {
        nb::gil_scoped_release release;
        // A null rows pointer stands for taking all rows in order, in which case m is the common
        // column length; an empty rows array instead gives m = 0.
        gather_columns(columns.data(), columns.size(), rows ? rows->data : nullptr, m, out.data);
    }
    return out.array;
}

nb::ndarray<nb::numpy, double> class_codes_py(const AnyArray& column_a, const AnyArray& rows_a,
                                              const AnyArray& categories_a) {
    // The 0 and 1 only label error messages, so an unsupported dtype in categories is reported as
    // columns[1].
    const ColumnRef column = column_ref(column_a, 0);
    const ColumnRef categories = column_ref(categories_a, 1);
    if (column.type == ColumnType::boolean) throw nb::type_error("column: expected numbers, got booleans");
    // Both sides must have the very same type, so the kernel never gets a mix such as int64 values
    // with float64 categories, where 2**53 and 2**53 + 1 would become equal after conversion. With
    // the check above, this also rules out boolean categories.
    if (categories.type != column.type) throw nb::type_error("categories: expected the column's dtype");
    auto rows = view<std::int64_t>(rows_a, "rows", 1);
    auto out = make_out<double>({rows.rows()}, false);
    {
        nb::gil_scoped_release release;
        class_codes(column, categories, rows.data, rows.rows(), out.data);
    }
    return out.array;
}

}  // namespace

void bind_prep(nb::module_& m) {
    m.def("prep_fit", &prep_fit_py, nb::arg("X"), nb::arg("is_categorical"),
          "Fit the numeric encoding of X (float64[n, m], C-contiguous): is_categorical "
          "(uint8[m]) flags the ordinal-coded columns, the others are standardised. Returns "
          "(center, scale, cat_values, cat_offsets): per column the mean of the finite values "
          "(the fill code of a categorical column) and their standard deviation (divisor n; 1 "
          "for a constant column, a column without finite value or a categorical one), then "
          "the sorted categories of every categorical column, column j's at "
          "cat_values[cat_offsets[j]:cat_offsets[j + 1]].");
    m.def("prep_transform", &prep_transform_py, nb::arg("X"), nb::arg("is_categorical"),
          nb::arg("center"), nb::arg("scale"), nb::arg("cat_values"), nb::arg("cat_offsets"),
          "Encode X (float64[n, m]) with a fitted encoding (see prep_fit). Numerical cells "
          "give (v - center) / scale, 0 when v is not finite; categorical cells the position "
          "of v among the column's categories, -1 when unseen, the fill code when NaN. "
          "Returns float64[n, m].");
    m.def("finite_rows", &finite_rows_py, nb::arg("X"), nb::arg("columns"),
          "Flag the rows of X (float64[n, m], C-contiguous) whose cells in the listed columns "
          "(int64 positions) are all finite. Returns uint8[n] (1: every listed cell finite).");
    m.def("class_codes", &class_codes_py, nb::arg("column"), nb::arg("rows"), nb::arg("categories"),
          "The position of column[rows] (int64 positions) among the categories (an ascending array "
          "of the column's dtype) as float64, NaN for a value that is none of them: "
          "np.where(cats[min(searchsorted(cats, v), len - 1)] == v, position, nan).");
    // The None default arrives in gather_columns_py as an empty optional, which is how it tells
    // "all rows" from an empty selection.
    m.def("gather_columns", &gather_columns_py, nb::arg("columns"), nb::arg("rows") = nb::none(),
          "The rows (int64 positions; None: all) of equally long 1-D columns of numbers or "
          "booleans (any stride) as one C-contiguous float64 matrix, a column per input, "
          "converted as astype(float64) converts them.");
}

}  // namespace qx::py
