#include <algorithm>
#include <nanobind/stl/optional.h>

#include "arrays.hpp"
#include "conformal.hpp"

namespace qx::py {

namespace {

double quantile_py(const AnyArray& values_a, double q) {
    auto values = view<double>(values_a, "values", 1);
    nb::gil_scoped_release release;
    return conformal::linear_quantile(values.data, values.rows(), q);
}

// The measured choices of the conformal kernels' one-thread and many-thread paths (their results
// do not depend on the thread count).
PathChoice correction_path("cqr_correction"), intervals_path("cqr_intervals");

double cqr_correction_py(const AnyArray& residual_a, const AnyArray& q_low_a,
                         const AnyArray& q_high_a, double alpha) {
    auto residual = view<double>(residual_a, "residual", 1);
    auto q_low = view<double>(q_low_a, "q_low", 1);
    auto q_high = view<double>(q_high_a, "q_high", 1);
    const std::size_t n = residual.rows();
    check_length(q_low.rows(), n, "q_low", "residual");
    check_length(q_high.rows(), n, "q_high", "residual");
    nb::gil_scoped_release release;
    double correction = 0.0;
    measured(correction_path, n, [&] { correction = conformal::cqr_correction(residual.data, q_low.data, q_high.data, n, alpha); });
    return correction;
}

nb::tuple cqr_intervals_py(const AnyArray& prediction_a, const AnyArray& q_low_a,
                           const AnyArray& q_high_a, const AnyArray& y_a, double correction) {
    auto prediction = view<double>(prediction_a, "prediction", 1);
    auto q_low = view<double>(q_low_a, "q_low", 1);
    auto q_high = view<double>(q_high_a, "q_high", 1);
    auto y = view<double>(y_a, "y", 1);
    const std::size_t n = prediction.rows();
    check_length(q_low.rows(), n, "q_low", "prediction");
    check_length(q_high.rows(), n, "q_high", "prediction");
    check_length(y.rows(), n, "y", "prediction");
    // every entry is written
    auto low = make_out<double>({n}, false);
    auto high = make_out<double>({n}, false);
    auto covered = make_out<bool>({n}, false);
    auto width = make_out<double>({n}, false);
    {
        nb::gil_scoped_release release;
        measured(intervals_path, n, [&] {
            conformal::cqr_intervals(prediction.data, q_low.data, q_high.data, y.data, n, correction, low.data,
                                     high.data, covered.data, width.data);
        });
    }
    return nb::make_tuple(low.array, high.array, covered.array, width.array);
}

double set_threshold_py(const AnyArray& y_a, const AnyArray& prob_a, double alpha) {
    auto y = view<double>(y_a, "y", 1);
    auto prob = view<double>(prob_a, "prob", 1);
    check_length(prob.rows(), y.rows(), "prob", "y");
    nb::gil_scoped_release release;
    return conformal::set_threshold(y.data, prob.data, y.rows(), alpha);
}

// Labels of int64 (class indices, NumPy's error for one that is none) or float64 (their
// integer parts; None for the covered flags when one is no class index, for the caller to
// take the integer labels' road and its error).
nb::tuple prediction_sets_py(const AnyArray& prob_a, double threshold,
                             const std::optional<AnyArray>& labels_a, bool single) {
    auto prob = view<double>(prob_a, "prob", 1);
    const bool float_labels = labels_a && labels_a->dtype() == nb::dtype<double>();
    std::optional<View<double>> float_view;
    std::optional<View<std::int64_t>> int_view;
    if (float_labels) {
        float_view = view<double>(*labels_a, "labels", 1);
    } else {
        int_view = optional_view<std::int64_t>(labels_a, "labels", 1);
    }
    const std::size_t n = prob.rows();
    const bool has_labels = labels_a.has_value();
    if (has_labels) check_length(float_labels ? float_view->rows() : int_view->rows(), n, "labels", "prob");
    // every entry is written
    auto codes = make_out<std::uint8_t>({n}, false);
    auto width = make_out<std::int64_t>({n}, false);
    auto covered = make_out<bool>({has_labels ? n : 0}, false);
    bool indices = true;
    {
        nb::gil_scoped_release release;
        if (float_labels) {
            indices = conformal::prediction_sets(prob.data, n, threshold, single, float_view->data, codes.data,
                                                 width.data, covered.data);
        } else {
            conformal::prediction_sets(prob.data, n, threshold, single, int_view ? int_view->data : nullptr,
                                       codes.data, width.data, covered.data);
        }
    }
    if (!has_labels || !indices) return nb::make_tuple(codes.array, width.array, nb::none());
    return nb::make_tuple(codes.array, width.array, covered.array);
}

// Adds `count` references to `v` at once (as `count` Py_INCREFs would, which one after
// another form a chain of dependent updates of one counter).  The GIL is held.
inline void add_references(PyObject* v, std::size_t count) {
#if defined(Py_GIL_DISABLED)
    for (std::size_t j = 0; j < count; ++j) Py_INCREF(v);
#else
    // (a count this large only in lists of billions of rows: one by one, so that a counter
    // near its limit behaves as with Py_INCREF)
    if (count >= (std::size_t{1} << 30)) {
        for (std::size_t j = 0; j < count; ++j) Py_INCREF(v);
        return;
    }
    Py_SET_REFCNT(v, Py_REFCNT(v) + static_cast<Py_ssize_t>(count));
#endif
}

// A new list of n entries for the caller to fill, not tracked by the cycle collector (track
// it once filled).  Its entries are not zeroed first (as those of [x] * n): a zeroed block
// of this size would come as fresh pages from the system, each faulted in on the first
// write, at several times the cost of the writes themselves.
PyObject* new_hidden_list(std::size_t n) {
#if defined(Py_GIL_DISABLED) || PY_VERSION_HEX >= 0x030f0000
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(n));
    if (!out) throw nb::python_error();
    PyObject_GC_UnTrack(out);
    return out;
#else
    PyObject* out = PyList_New(0);
    if (!out) throw nb::python_error();
    PyObject_GC_UnTrack(out);
    if (n == 0) return out;
    if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*)) {
        Py_DECREF(out);
        throw std::bad_alloc();
    }
    auto** items = static_cast<PyObject**>(PyMem_Malloc(n * sizeof(PyObject*)));
    if (!items) {
        Py_DECREF(out);
        throw std::bad_alloc();
    }
    auto* list = reinterpret_cast<PyListObject*>(out);
    list->ob_item = items;
    list->allocated = static_cast<Py_ssize_t>(n);
    Py_SET_SIZE(out, static_cast<Py_ssize_t>(n));
    return out;
#endif
}

// [sets[c] for c in codes]: one pointer per row to one of the shared set objects.  Each
// code is read once (an array changed meanwhile can only pick another of them): the pass
// that writes the pointers counts them per object, and the references are then added once
// per object.  The pass runs without the GIL while the new list, not yet seen by anyone, is
// hidden from the cycle collector (which would otherwise find entries whose references are
// not yet counted).  It runs on the calling thread: the list's entries are then in its
// cache for what reads them next (the caller, and the list's own release), which costs less
// than spreading the pass over the pool and reading them back from the other cores.
nb::list set_list_py(const AnyArray& codes_a, const nb::tuple& sets) {
    auto codes = view<std::uint8_t>(codes_a, "codes", 1);
    const std::size_t n = codes.rows(), k = nb::len(sets);
    if (k > 256) throw nb::value_error("at most 256 sets");
    PyObject* items[256] = {};  // null past the sets: the rows of a bad code
    for (std::size_t c = 0; c < k; ++c) items[c] = PyTuple_GET_ITEM(sets.ptr(), static_cast<Py_ssize_t>(c));
    PyObject* out = new_hidden_list(n);
    PyObject** dst = reinterpret_cast<PyListObject*>(out)->ob_item;

    // the rows of each code, four tables taken in turn (consecutive rows of one code update
    // different counters), and the first row of a code past the sets
    std::size_t counts[4][256] = {};
    std::size_t bad_row = n;
    std::uint8_t bad_code = 0;
    {
        nb::gil_scoped_release release;
        const std::uint8_t* src = codes.data;
        auto one = [&](std::size_t i, std::size_t lane) {
            const std::uint8_t code = src[i];
            dst[i] = items[code];
            ++counts[lane][code];
            if (__builtin_expect(code >= k, 0) && bad_row == n) {
                bad_row = i;
                bad_code = code;
            }
        };
        std::size_t t = 0;
        for (; t + 4 <= n; t += 4) {
            one(t, 0);
            one(t + 1, 1);
            one(t + 2, 2);
            one(t + 3, 3);
        }
        for (; t < n; ++t) one(t, 0);
    }
    if (bad_row < n) {
        std::fill(dst, dst + n, nullptr);  // no entry holds a reference yet
        Py_DECREF(out);
        throw nb::index_error(("codes: " + std::to_string(bad_code) + " names no set of " + std::to_string(k)).c_str());
    }
    for (std::size_t v = 0; v < k; ++v) {
        const std::size_t count = counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v];
        if (count) add_references(items[v], count);
    }
    PyObject_GC_Track(out);
    return nb::steal<nb::list>(out);
}

}  // namespace

void bind_conformal(nb::module_& m) {
    m.def("conformal_quantile", &quantile_py, nb::arg("values"), nb::arg("q"),
          "NumPy's default (linear) quantile of a 1-D float64 array at one level in [0, 1].");
    m.def("cqr_correction", &cqr_correction_py, nb::arg("residual"), nb::arg("q_low"),
          nb::arg("q_high"), nb::arg("alpha"),
          "Correction of conformalized quantile regression: the quantile of the scores\n"
          "max(q_low - r, r - q_high) at (1 - alpha)(n + 1)/n, clipped to [0, 1].");
    m.def("cqr_intervals", &cqr_intervals_py, nb::arg("prediction"), nb::arg("q_low"),
          nb::arg("q_high"), nb::arg("y"), nb::arg("correction"),
          "(low, high, covered, width) of prediction + q_low - correction ... "
          "prediction + q_high + correction.");
    m.def("set_threshold", &set_threshold_py, nb::arg("y"), nb::arg("prob"), nb::arg("alpha"),
          "Prediction-set threshold: the quantile of |y - prob| at 1 - alpha.");
    m.def("set_list", &set_list_py, nb::arg("codes"), nb::arg("sets"),
          "[sets[c] for c in codes]: a list of the tuple's objects (shared, not copied) at the\n"
          "uint8 codes (each below len(sets)).");
    m.def("prediction_sets", &prediction_sets_py, nb::arg("prob"), nb::arg("threshold"),
          nb::arg("labels") = nb::none(), nb::arg("single") = false,
          "(codes, width, covered) of binary prediction sets: codes 0 {0}, 1 {1}, 2 {0, 1}, 3 {};\n"
          "covered is None without labels.  single: score label 1 in float32.  labels: int64 class\n"
          "indices, or float64 ones by their integer part (covered None when one is no class index).");
}

}  // namespace qx::py
