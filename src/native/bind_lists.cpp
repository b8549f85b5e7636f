// Python lists of shared integers: the row positions of many segments as plain lists.
//
// A result that lists the rows of every segment of many features holds each row several
// times; making one integer object per row once and filling every list with references
// to those objects costs a pointer copy per entry instead of a new object.
#include <Python.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nanobind/stl/optional.h>

#include "arrays.hpp"
#include "parallel.hpp"

namespace qx::py {

namespace {

// A list of numbers (or other objects that refer to nothing) cannot be part of a reference
// cycle: the cycle collector need not look at it (it skips tuples of numbers alike); nor can
// a list of such lists (the rows of a matrix).  A million rows, or segment lists of millions
// of positions, would otherwise be walked at every collection of their generation, long
// after they were made (the list of a million rows by a read of every row's header).  (Should a caller later
// put a container into such a list, a reference cycle through the list would not be
// collected: the list is freed when its references go, as any object.)
inline void untrack(PyObject* lst) { PyObject_GC_UnTrack(lst); }

// A list of `n` slots, its length 0 until `publish` (its storage not zeroed: the caller
// writes every slot first).  Until then the list may be dropped as it is: a list of no
// items frees its storage without reading it.
PyObject* unfilled_list(Py_ssize_t n) {
#if defined(Py_GIL_DISABLED)
    PyObject* lst = PyList_New(n);  // (this build lays out a list's storage its own way)
    if (lst) Py_SET_SIZE(lst, 0);
    return lst;
#else
    PyObject* lst = PyList_New(0);
    if (!lst || n == 0) return lst;
    auto* storage = static_cast<PyObject**>(PyMem_Malloc(static_cast<std::size_t>(n) * sizeof(PyObject*)));
    if (!storage) {
        Py_DECREF(lst);
        PyErr_NoMemory();
        return nullptr;
    }
    auto* l = reinterpret_cast<PyListObject*>(lst);
    l->ob_item = storage;
    l->allocated = n;
    return lst;
#endif
}

inline PyObject** slots_of(PyObject* lst) { return reinterpret_cast<PyListObject*>(lst)->ob_item; }

// The list's `n` slots are written: it holds them from now on.
inline void publish(PyObject* lst, Py_ssize_t n) { Py_SET_SIZE(lst, n); }

// `uses` more references to `o` at once (the caller holds the GIL): one store, not one
// increment per reference.
inline void add_references(PyObject* o, std::uint32_t uses) {
    if (uses == 0) return;
#if defined(Py_GIL_DISABLED) || defined(Py_REF_DEBUG)
    for (std::uint32_t r = 0; r < uses; ++r) Py_INCREF(o);
#else
#if PY_VERSION_HEX >= 0x030C0000
    if (_Py_IsImmortal(o)) return;  // its count stays as it is
#endif
    Py_SET_REFCNT(o, Py_REFCNT(o) + static_cast<Py_ssize_t>(uses));
#endif
}

inline bool refers_to_nothing(PyObject* o) {
    return PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) || o == Py_None ||
           PyUnicode_CheckExact(o);
}

// [items[p] for p in positions] for a list `items` and int64 positions.
nb::list take_list(const nb::list& items, const AnyArray& positions_a) {
    const auto positions = private_copy(view<std::int64_t>(positions_a, "positions", 1));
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
    bool plain = true;
    for (std::size_t t = 0; t < n; ++t) {
        PyObject* v = from[positions.data[t]];
        plain = plain && refers_to_nothing(v);
        Py_INCREF(v);
        dst[t] = v;
    }
    if (plain) untrack(out);
    return nb::steal<nb::list>(out);
}

template <class C>
nb::list segment_lists_impl(const C* codes, std::size_t n, std::size_t f, std::size_t column,
                            std::int64_t n_segments, PyObject* items) {
    const std::size_t k = static_cast<std::size_t>(n_segments);
    std::vector<Py_ssize_t> count(k, 0);
    // The column read once: the counts and the placing below must see the same codes, even
    // when another thread writes the array meanwhile.
    std::vector<std::int64_t> col(n);
    for (std::size_t i = 0; i < n; ++i) col[i] = codes[i * f + column];
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = col[i];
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
    bool plain = true;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = col[i];
        if (c < 0) continue;
        PyObject* v = from[i];
        plain = plain && refers_to_nothing(v);
        Py_INCREF(v);
        *dst[static_cast<std::size_t>(c)]++ = v;
    }
    if (plain) {
        for (std::size_t s = 0; s < k; ++s) untrack(PyList_GET_ITEM(out.ptr(), static_cast<Py_ssize_t>(s)));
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
    const Aligned codes = aligned(codes_a);
    if (codes_a.dtype() == nb::dtype<std::int8_t>())
        return segment_lists_impl(static_cast<const std::int8_t*>(codes.data), n, f, column, n_segments, items.ptr());
    if (codes_a.dtype() == nb::dtype<std::int16_t>())
        return segment_lists_impl(static_cast<const std::int16_t*>(codes.data), n, f, column, n_segments, items.ptr());
    if (codes_a.dtype() == nb::dtype<std::int32_t>())
        return segment_lists_impl(static_cast<const std::int32_t*>(codes.data), n, f, column, n_segments, items.ptr());
    throw nb::type_error(("codes: expected a 2-D C-contiguous int8, int16 or int32 array, got " +
                          describe(codes_a)).c_str());
}

// The lists of every segment of the columns cols[0..m) of a code matrix (n x f): one list
// per column, of one list per segment.  Fixed row chunks on the pool copy the listed columns'
// codes, a column after another (the counts and the placing must see the same codes even when
// another thread writes the array meanwhile), checking them and counting the lists each row's
// object enters.  The segments' row counts are given (`given`: those the codes were counted
// with, one per segment, column after column) or counted here, a column per task.  Once this
// thread has made the lists, a task per column places its rows' objects (pointer stores only)
// and checks that every list of the column comes out exactly full; this thread then gives
// each object its references, one for every list it entered, in one step.  The caller keeps
// the GIL throughout: no other thread runs Python code or sees a list half filled (a list
// holds its items only once they are all written and referenced).
template <class C>
nb::list segment_lists_many_impl(const C* codes_in, std::size_t n, std::size_t f, const std::int64_t* cols,
                                 std::size_t m, const std::int64_t* n_segments, const std::int64_t* given,
                                 PyObject* items) {
    const Threads threads = Threads::current();
    std::vector<std::size_t> first(m + 1, 0);  // the segments of column q at first[q]..
    for (std::size_t q = 0; q < m; ++q) first[q + 1] = first[q] + static_cast<std::size_t>(n_segments[q]);
    const std::size_t S = first[m];
    std::vector<C> codes(n * m);  // column q's codes at codes[q * n ..)
    PyObject** from = reinterpret_cast<PyListObject*>(items)->ob_item;
    std::vector<std::uint32_t> uses(n);  // the lists each row's object enters
    const std::size_t chunks = fixed_chunk_count(n, std::size_t{1} << 14, 64);
    std::vector<std::int64_t> bad(chunks, -1);  // per chunk: its first code not below its segments
    std::vector<char> plain(chunks, 1);
    parallel_chunks(threads, n, chunks, [&](std::size_t k, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) uses[i] = 0;
        for (std::size_t q = 0; q < m; ++q) {
            const C* in = codes_in + cols[q];
            C* own = codes.data() + q * n;
            const std::int64_t top = n_segments[q];
            for (std::size_t i = b; i < e; ++i) {
                const C c = in[i * f];
                own[i] = c;
                uses[i] += c >= 0;
                if (c >= top) {  // (the first in row order is named)
                    const std::int64_t at = static_cast<std::int64_t>(i * m + q);
                    if (bad[k] < 0 || at < bad[k]) bad[k] = at;
                }
            }
        }
        bool all_plain = true;
        for (std::size_t i = b; i < e; ++i) all_plain = all_plain && (uses[i] == 0 || refers_to_nothing(from[i]));
        plain[k] = all_plain;
    });
    for (std::size_t k = 0; k < chunks; ++k) {
        if (bad[k] < 0) continue;
        const std::size_t i = static_cast<std::size_t>(bad[k]) / m, q = static_cast<std::size_t>(bad[k]) % m;
        const std::int64_t c = codes[q * n + i];
        throw nb::value_error(("segment code " + std::to_string(c) + " of coding " + std::to_string(cols[q]) +
                               " is not below its " + std::to_string(n_segments[q]) + " segments").c_str());
    }
    std::vector<Py_ssize_t> total(S, 0);
    if (given) {
        for (std::size_t s = 0; s < S; ++s) {
            if (given[s] < 0 || static_cast<std::size_t>(given[s]) > n)
                throw nb::value_error("counts: a segment's row count is outside 0 .. the rows");
            total[s] = static_cast<Py_ssize_t>(given[s]);
        }
    } else {
        parallel_for(threads, m, [&](std::size_t q) {
            Py_ssize_t* cnt = total.data() + first[q];
            const C* col = codes.data() + q * n;
            for (std::size_t i = 0; i < n; ++i) {
                if (col[i] >= 0) cnt[col[i]] += 1;
            }
        });
    }
    nb::list out;
    std::vector<PyObject**> dst(S);
    std::vector<PyObject*> made(S);
    for (std::size_t q = 0; q < m; ++q) {
        nb::list per;
        for (std::size_t s = first[q]; s < first[q + 1]; ++s) {
            PyObject* lst = unfilled_list(total[s]);
            if (!lst) throw nb::python_error();
            per.append(nb::steal(lst));
            made[s] = lst;
            dst[s] = slots_of(lst);
        }
        out.append(per);
    }
    std::vector<char> full(m, 1);
    parallel_for(threads, m, [&](std::size_t q) {
        const std::size_t k = first[q + 1] - first[q];
        std::vector<PyObject**> to(dst.begin() + first[q], dst.begin() + first[q + 1]);
        std::vector<PyObject**> end(k);
        for (std::size_t s = 0; s < k; ++s) end[s] = dst[first[q] + s] + total[first[q] + s];
        const C* col = codes.data() + q * n;
        for (std::size_t i = 0; i < n; ++i) {
            const C c = col[i];
            if (c < 0) continue;
            const std::size_t s = static_cast<std::size_t>(c);
            if (to[s] == end[s]) {  // more rows than the given count
                full[q] = 0;
                return;
            }
            *to[s]++ = from[i];
        }
        for (std::size_t s = 0; s < k; ++s) full[q] = full[q] && to[s] == end[s];
    });
    if (!std::all_of(full.begin(), full.end(), [](char x) { return x != 0; })) {
        // (the lists hold nothing yet: they go as they are)
        throw nb::value_error("counts: the segments' row counts are not those of the codes");
    }
    // the references here, one step per row (rows may share an object)
    for (std::size_t i = 0; i < n; ++i) add_references(from[i], uses[i]);
    for (std::size_t s = 0; s < S; ++s) publish(made[s], total[s]);
    if (std::all_of(plain.begin(), plain.end(), [](char p) { return p != 0; })) {
        for (PyObject* lst : made) untrack(lst);
    }
    return out;
}

nb::list segment_lists_many(const AnyArray& codes_a, const AnyArray& columns_a, const AnyArray& n_segments_a,
                            const nb::list& items, const std::optional<AnyArray>& counts_a) {
    if (codes_a.ndim() != 2 || !c_contiguous(codes_a)) {
        throw nb::type_error(("codes: expected a 2-D C-contiguous int8, int16 or int32 array, got " +
                              describe(codes_a)).c_str());
    }
    const auto cols = private_copy(view<std::int64_t>(columns_a, "columns", 1));
    const auto segs = private_copy(view<std::int64_t>(n_segments_a, "n_segments", 1));
    const std::size_t n = codes_a.shape(0), f = codes_a.shape(1), m = cols.rows();
    check_length(segs.rows(), m, "n_segments", "columns");
    for (std::size_t q = 0; q < m; ++q) {
        if (cols.data[q] < 0 || static_cast<std::size_t>(cols.data[q]) >= f) {
            throw nb::index_error(("column " + std::to_string(cols.data[q]) + " is outside the " +
                                   std::to_string(f) + " codings").c_str());
        }
        if (segs.data[q] < 0) throw nb::value_error("n_segments must be non-negative");
    }
    check_length(static_cast<std::size_t>(PyList_GET_SIZE(items.ptr())), n, "items", "codes");
    std::optional<View<std::int64_t>> counts;
    if (counts_a) {
        counts = private_copy(view<std::int64_t>(*counts_a, "counts", 1));
        std::size_t S = 0;
        for (std::size_t q = 0; q < m; ++q) S += static_cast<std::size_t>(segs.data[q]);
        check_length(counts->rows(), S, "counts", "the segments");
    }
    const std::int64_t* given = counts ? counts->data : nullptr;
    const Aligned codes = aligned(codes_a);
    if (codes_a.dtype() == nb::dtype<std::int8_t>())
        return segment_lists_many_impl(static_cast<const std::int8_t*>(codes.data), n, f, cols.data, m, segs.data,
                                       given, items.ptr());
    if (codes_a.dtype() == nb::dtype<std::int16_t>())
        return segment_lists_many_impl(static_cast<const std::int16_t*>(codes.data), n, f, cols.data, m, segs.data,
                                       given, items.ptr());
    if (codes_a.dtype() == nb::dtype<std::int32_t>())
        return segment_lists_many_impl(static_cast<const std::int32_t*>(codes.data), n, f, cols.data, m, segs.data,
                                       given, items.ptr());
    throw nb::type_error(("codes: expected a 2-D C-contiguous int8, int16 or int32 array, got " +
                          describe(codes_a)).c_str());
}

template <class T>
PyObject* element(const char* base, std::int64_t offset) {
    T v;
    std::memcpy(&v, base + offset, sizeof(T));
    if constexpr (std::is_same_v<T, double>) {
        return PyFloat_FromDouble(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        PyObject* b = v ? Py_True : Py_False;
        Py_INCREF(b);
        return b;
    } else {
        return PyLong_FromLongLong(static_cast<long long>(v));
    }
}

template <class T>
PyObject* row_list(const char* base, std::size_t n, std::int64_t stride) {
    PyObject* lst = PyList_New(static_cast<Py_ssize_t>(n));
    if (!lst) return nullptr;
    PyObject** items = reinterpret_cast<PyListObject*>(lst)->ob_item;
    for (std::size_t j = 0; j < n; ++j) {
        PyObject* v = element<T>(base, static_cast<std::int64_t>(j) * stride);
        if (!v) {
            Py_DECREF(lst);  // the items written so far go with it; the others are null
            return nullptr;
        }
        items[j] = v;
    }
    untrack(lst);
    return lst;
}

// Columns of data sets often repeat a few values (codes, counts, whole amounts): the
// float objects of a column are kept in a small direct-mapped cache, so that equal
// values (bit for bit) share one object instead of a new float per cell.
class FloatCache {
public:
    static constexpr std::size_t kSlots = 256;

    explicit FloatCache(std::size_t columns)
        : bits_(columns * kSlots, 0), objs_(columns * kSlots, nullptr), seen_(columns, 0), hits_(columns, 0) {}
    ~FloatCache() {
        for (PyObject* o : objs_) Py_XDECREF(o);
    }
    FloatCache(const FloatCache&) = delete;
    FloatCache& operator=(const FloatCache&) = delete;

    // a new reference to a float of value v for column j (null when out of memory)
    PyObject* get(std::size_t j, double v) {
        // a column whose values hardly ever repeat (amounts, measurements) skips the cache
        // after a first stretch of rows: its lookups would only cost
        std::uint32_t& seen = seen_[j];
        if (seen >= kTrial) {
            if (hits_[j] < kTrial / 8) return PyFloat_FromDouble(v);
        } else {
            ++seen;
        }
        std::uint64_t u;
        std::memcpy(&u, &v, sizeof u);
        std::uint64_t h = u * 0x9E3779B97F4A7C15ull;
        const std::size_t slot = j * kSlots + static_cast<std::size_t>(h >> 56);
        PyObject* o = objs_[slot];
        if (o && bits_[slot] == u) {
            hits_[j] += seen < kTrial;
            Py_INCREF(o);
            return o;
        }
        PyObject* fresh = PyFloat_FromDouble(v);
        if (!fresh) return nullptr;
        Py_XDECREF(o);
        Py_INCREF(fresh);  // the cache's own reference
        objs_[slot] = fresh;
        bits_[slot] = u;
        return fresh;
    }

private:
    static constexpr std::uint32_t kTrial = 2048;  // lookups before a column's hit rate is judged
    std::vector<std::uint64_t> bits_;
    std::vector<PyObject*> objs_;
    std::vector<std::uint32_t> seen_, hits_;
};

// Row t of the lists is row at(t) of the array: every row, or the rows at given positions.
struct RowPick {
    const std::int64_t* positions = nullptr;
    std::size_t rows = 0;
    std::int64_t at(std::size_t t) const { return positions ? positions[t] : static_cast<std::int64_t>(t); }
};

nb::object double_rows(const char* base, RowPick pick, std::size_t cols, std::int64_t rs, std::int64_t cs) {
    FloatCache cache(cols);
    const std::size_t rows = pick.rows;
    constexpr std::size_t kAhead = 8;
    // the bytes of one row's cells (a row of a row-major matrix; other layouts: its first cell)
    const std::int64_t span = cs == 8 ? static_cast<std::int64_t>(cols) * 8 : 8;
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(rows));
    if (!out) throw nb::python_error();
    PyObject** items = reinterpret_cast<PyListObject*>(out)->ob_item;
    for (std::size_t i = 0; i < rows; ++i) {
        PyObject* row = PyList_New(static_cast<Py_ssize_t>(cols));
        if (!row) {
            Py_DECREF(out);
            throw nb::python_error();
        }
        untrack(row);
        items[i] = row;
        PyObject** cells = reinterpret_cast<PyListObject*>(row)->ob_item;
        if (pick.positions && i + kAhead < rows) {
            // rows at given positions are scattered: fetch a later row's cells while this
            // row's objects are made
            const char* later = base + pick.at(i + kAhead) * rs;
            for (std::int64_t b = 0; b < span; b += 64) __builtin_prefetch(later + b);
        }
        const char* r = base + pick.at(i) * rs;
        for (std::size_t j = 0; j < cols; ++j) {
            double v;
            std::memcpy(&v, r + static_cast<std::int64_t>(j) * cs, sizeof v);
            PyObject* o = cache.get(j, v);
            if (!o) {
                Py_DECREF(out);
                throw nb::python_error();
            }
            cells[j] = o;
        }
    }
    untrack(out);
    return nb::steal(out);
}

template <class T>
nb::object array_list(const AnyArray& a, RowPick pick) {
    const char* base = static_cast<const char*>(a.data());
    const std::int64_t item = static_cast<std::int64_t>(sizeof(T));
    const std::int64_t rs = a.shape(0) > 1 ? a.stride(0) * item : 0;
    if (a.ndim() == 1) {
        if (!pick.positions) {
            PyObject* lst = row_list<T>(base, a.shape(0), rs);
            if (!lst) throw nb::python_error();
            return nb::steal(lst);
        }
        PyObject* lst = PyList_New(static_cast<Py_ssize_t>(pick.rows));
        if (!lst) throw nb::python_error();
        PyObject** items = reinterpret_cast<PyListObject*>(lst)->ob_item;
        for (std::size_t t = 0; t < pick.rows; ++t) {
            PyObject* v = element<T>(base, pick.at(t) * rs);
            if (!v) {
                Py_DECREF(lst);
                throw nb::python_error();
            }
            items[t] = v;
        }
        untrack(lst);
        return nb::steal(lst);
    }
    const std::size_t cols = a.shape(1);
    const std::int64_t cs = cols > 1 ? a.stride(1) * item : 0;
    if constexpr (std::is_same_v<T, double>) {
        return double_rows(base, pick, cols, rs, cs);
    }
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(pick.rows));
    if (!out) throw nb::python_error();
    PyObject** items = reinterpret_cast<PyListObject*>(out)->ob_item;
    for (std::size_t i = 0; i < pick.rows; ++i) {
        PyObject* row = row_list<T>(base + pick.at(i) * rs, cols, cs);
        if (!row) {
            Py_DECREF(out);
            throw nb::python_error();
        }
        items[i] = row;
    }
    untrack(out);
    return nb::steal(out);
}

// array.tolist() of a 1-D or 2-D float64, int64 or bool array (any strides); with `rows`,
// array[rows].tolist() without the copy of the rows.
nb::object to_lists(const AnyArray& a, const std::optional<AnyArray>& rows_a) {
    if (a.ndim() != 1 && a.ndim() != 2) {
        throw nb::type_error(("array: expected 1 or 2 dimensions, got " + describe(a)).c_str());
    }
    RowPick pick;
    pick.rows = a.shape(0);
    std::optional<View<std::int64_t>> rows;
    if (rows_a) {
        rows = private_copy(view<std::int64_t>(*rows_a, "rows", 1));
        pick.positions = rows->data;
        pick.rows = rows->rows();
        const std::int64_t size = static_cast<std::int64_t>(a.shape(0));
        for (std::size_t t = 0; t < pick.rows; ++t) {
            const std::int64_t p = pick.positions[t];
            if (p < 0 || p >= size) {
                throw nb::index_error(("rows: " + std::to_string(p) + " is out of bounds for " +
                                       std::to_string(size) + " row(s)").c_str());
            }
        }
    }
    if (a.dtype() == nb::dtype<double>()) return array_list<double>(a, pick);
    if (a.dtype() == nb::dtype<std::int64_t>()) return array_list<std::int64_t>(a, pick);
    if (a.dtype() == nb::dtype<bool>()) return array_list<bool>(a, pick);
    throw nb::type_error(("array: expected float64, int64 or bool values, got " + describe(a)).c_str());
}

// One list of the items of `parts` (lists), in order, the items moved: every part is left
// empty.  Untracked by the cycle collector when every part was (lists of rows made by
// to_lists): the joined list then holds only objects that cannot be part of a cycle.
nb::list joined_lists(const nb::list& parts) {
    Py_ssize_t total = 0;
    bool plain = true;
    for (nb::handle part : parts) {
        if (!PyList_CheckExact(part.ptr())) throw nb::type_error("parts: expected a list of lists");
        total += PyList_GET_SIZE(part.ptr());
        plain = plain && !PyObject_GC_IsTracked(part.ptr());
    }
    PyObject* out = PyList_New(total);
    if (!out) throw nb::python_error();
    Py_ssize_t at = 0;
    for (nb::handle part : parts) {
        const Py_ssize_t k = PyList_GET_SIZE(part.ptr());
        PyObject** from = reinterpret_cast<PyListObject*>(part.ptr())->ob_item;
        for (Py_ssize_t t = 0; t < k; ++t) PyList_SET_ITEM(out, at + t, from[t]);  // the part's references
        Py_SET_SIZE(part.ptr(), 0);
        at += k;
    }
    if (plain) untrack(out);
    return nb::steal<nb::list>(out);
}

}  // namespace

void bind_lists(nb::module_& m) {
    m.def("to_lists", &to_lists, nb::arg("array"), nb::arg("rows").none() = nb::none(),
          "array.tolist() of a 1-D or 2-D float64, int64 or bool array (any strides): the same "
          "nested lists of Python numbers, built straight from the values (in the rows of a "
          "2-D float64 array, equal values of a column may share one float object).  With rows "
          "(int64 positions, each below the row count): array[rows].tolist(), without the copy.");
    m.def("segment_lists", &segment_lists, nb::arg("codes"), nb::arg("column"), nb::arg("n_segments"),
          nb::arg("items"),
          "One list per segment of one column of a code matrix (int8/int16/int32, rows x codings; "
          "negative: no segment): the items (a list, one per row, shared) of the segment's rows "
          "in row order.");
    m.def("segment_lists_many", &segment_lists_many, nb::arg("codes"), nb::arg("columns"), nb::arg("n_segments"),
          nb::arg("items"), nb::arg("counts").none() = nb::none(),
          "segment_lists of several columns (int64 columns and their segment counts) in one call: one "
          "list per column of its segments' lists, the lists filled on the thread pool.  counts (int64, "
          "optional): the row count of every segment, column after column, as the codes were counted "
          "(checked against them: a ValueError when they differ).");
    m.def("joined_lists", &joined_lists, nb::arg("parts"),
          "One list of the items of the given lists, in order, moved out of them (each is left "
          "empty); untracked by the cycle collector when every part was.");
    m.def("take_list", &take_list, nb::arg("items"), nb::arg("positions"),
          "[items[p] for p in positions]: a new list of the given list's objects at the int64 "
          "positions (each shared, not copied).");
}

}  // namespace qx::py
