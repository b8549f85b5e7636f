// Python lists of shared integers: the row positions of many segments as plain lists.
//
// A result that lists the rows of every segment of many features holds each row several
// times; making one integer object per row once and filling every list with references
// to those objects costs a pointer copy per entry instead of a new object.
#include <Python.h>

#include <string>
#include <vector>

#include "arrays.hpp"

namespace qx::py {

namespace {

// [items[p] for p in positions] for a list `items` and int64 positions.
nb::list take_list(const nb::list& items, const AnyArray& positions_a) {
    auto positions = view<std::int64_t>(positions_a, "positions", 1);
    PyObject* src = items.ptr();
    const Py_ssize_t size = PyList_GET_SIZE(src);
    const std::size_t n = positions.rows();
    for (std::size_t t = 0; t < n; ++t) {
        const std::int64_t p = positions.data[t];
        if (p < 0 || p >= size) {
            throw nb::index_error(("positions: " + std::to_string(p) + " is out of bounds for " +
                                   std::to_string(size) + " item(s)").c_str());
        }
    }
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(n));
    if (!out) throw nb::python_error();
    PyObject** dst = reinterpret_cast<PyListObject*>(out)->ob_item;
    PyObject** from = reinterpret_cast<PyListObject*>(src)->ob_item;
    for (std::size_t t = 0; t < n; ++t) {
        PyObject* v = from[positions.data[t]];
        Py_INCREF(v);
        dst[t] = v;
    }
    return nb::steal<nb::list>(out);
}

template <class C>
nb::list segment_lists_impl(const C* codes, std::size_t n, std::size_t f, std::size_t column,
                            std::int64_t n_segments, PyObject* items) {
    const std::size_t k = static_cast<std::size_t>(n_segments);
    std::vector<Py_ssize_t> count(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = codes[i * f + column];
        if (c < 0) continue;
        if (c >= n_segments) {
            throw nb::value_error(("segment code " + std::to_string(c) + " of coding " + std::to_string(column) +
                                   " is not below its " + std::to_string(n_segments) + " segments").c_str());
        }
        count[static_cast<std::size_t>(c)] += 1;
    }
    nb::list out;
    std::vector<PyObject**> dst(k);
    for (std::size_t s = 0; s < k; ++s) {
        PyObject* lst = PyList_New(count[s]);
        if (!lst) throw nb::python_error();
        out.append(nb::steal(lst));
        dst[s] = reinterpret_cast<PyListObject*>(lst)->ob_item;
    }
    PyObject** from = reinterpret_cast<PyListObject*>(items)->ob_item;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = codes[i * f + column];
        if (c < 0) continue;
        PyObject* v = from[i];
        Py_INCREF(v);
        *dst[static_cast<std::size_t>(c)]++ = v;
    }
    return out;
}

// One list per segment of column `column` of a code matrix: the items of its rows, in row
// order.
nb::list segment_lists(const AnyArray& codes_a, std::size_t column, std::int64_t n_segments,
                       const nb::list& items) {
    if (codes_a.ndim() != 2 || !c_contiguous(codes_a)) {
        throw nb::type_error(("codes: expected a 2-D C-contiguous int8, int16 or int32 array, got " +
                              describe(codes_a)).c_str());
    }
    const std::size_t n = codes_a.shape(0), f = codes_a.shape(1);
    if (column >= f) {
        throw nb::index_error(("column " + std::to_string(column) + " is outside the " + std::to_string(f) +
                               " codings").c_str());
    }
    if (n_segments < 0) throw nb::value_error("n_segments must be non-negative");
    check_length(static_cast<std::size_t>(PyList_GET_SIZE(items.ptr())), n, "items", "codes");
    if (codes_a.dtype() == nb::dtype<std::int8_t>())
        return segment_lists_impl(static_cast<const std::int8_t*>(codes_a.data()), n, f, column, n_segments, items.ptr());
    if (codes_a.dtype() == nb::dtype<std::int16_t>())
        return segment_lists_impl(static_cast<const std::int16_t*>(codes_a.data()), n, f, column, n_segments, items.ptr());
    if (codes_a.dtype() == nb::dtype<std::int32_t>())
        return segment_lists_impl(static_cast<const std::int32_t*>(codes_a.data()), n, f, column, n_segments, items.ptr());
    throw nb::type_error(("codes: expected a 2-D C-contiguous int8, int16 or int32 array, got " +
                          describe(codes_a)).c_str());
}

}  // namespace

void bind_lists(nb::module_& m) {
    m.def("segment_lists", &segment_lists, nb::arg("codes"), nb::arg("column"), nb::arg("n_segments"),
          nb::arg("items"),
          "One list per segment of one column of a code matrix (int8/int16/int32, rows x codings; "
          "negative: no segment): the items (a list, one per row, shared) of the segment's rows "
          "in row order.");
    m.def("take_list", &take_list, nb::arg("items"), nb::arg("positions"),
          "[items[p] for p in positions]: a new list of the given list's objects at the int64 "
          "positions (each shared, not copied).");
}

}  // namespace qx::py
