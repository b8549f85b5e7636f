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

double cqr_correction_py(const AnyArray& residual_a, const AnyArray& q_low_a,
                         const AnyArray& q_high_a, double alpha) {
    auto residual = view<double>(residual_a, "residual", 1);
    auto q_low = view<double>(q_low_a, "q_low", 1);
    auto q_high = view<double>(q_high_a, "q_high", 1);
    const std::size_t n = residual.rows();
    check_length(q_low.rows(), n, "q_low", "residual");
    check_length(q_high.rows(), n, "q_high", "residual");
    nb::gil_scoped_release release;
    return conformal::cqr_correction(residual.data, q_low.data, q_high.data, n, alpha);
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
        conformal::cqr_intervals(prediction.data, q_low.data, q_high.data, y.data, n, correction,
                                 low.data, high.data, covered.data, width.data);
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

nb::tuple prediction_sets_py(const AnyArray& prob_a, double threshold,
                             const std::optional<AnyArray>& labels_a, bool single) {
    auto prob = view<double>(prob_a, "prob", 1);
    auto labels = optional_view<std::int64_t>(labels_a, "labels", 1);
    const std::size_t n = prob.rows();
    if (labels) check_length(labels->rows(), n, "labels", "prob");
    // every entry is written
    auto codes = make_out<std::uint8_t>({n}, false);
    auto width = make_out<std::int64_t>({n}, false);
    auto covered = make_out<bool>({labels ? n : 0}, false);
    {
        nb::gil_scoped_release release;
        conformal::prediction_sets(prob.data, n, threshold, single, labels ? labels->data : nullptr,
                                   codes.data, width.data, covered.data);
    }
    if (!labels) return nb::make_tuple(codes.array, width.array, nb::none());
    return nb::make_tuple(codes.array, width.array, covered.array);
}

// [sets[c] for c in codes]: one pointer per row to one of the shared set objects (each code
// read once, so an array changed meanwhile can only pick another of them).
nb::list set_list_py(const AnyArray& codes_a, const nb::tuple& sets) {
    auto codes = view<std::uint8_t>(codes_a, "codes", 1);
    const std::size_t n = codes.rows(), k = nb::len(sets);
    PyObject* items[256];
    if (k > 256) throw nb::value_error("at most 256 sets");
    for (std::size_t c = 0; c < k; ++c) items[c] = PyTuple_GET_ITEM(sets.ptr(), static_cast<Py_ssize_t>(c));
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(n));
    if (!out) throw nb::python_error();
    PyObject** dst = reinterpret_cast<PyListObject*>(out)->ob_item;
    for (std::size_t t = 0; t < n; ++t) {
        const std::uint8_t c = codes.data[t];
        if (c >= k) {
            for (std::size_t r = 0; r < t; ++r) Py_DECREF(dst[r]);
            std::fill(dst, dst + t, nullptr);
            Py_DECREF(out);
            throw nb::index_error(("codes: " + std::to_string(c) + " names no set of " + std::to_string(k)).c_str());
        }
        PyObject* v = items[c];
        Py_INCREF(v);
        dst[t] = v;
    }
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
          "covered is None without labels.  single: score label 1 in float32.");
}

}  // namespace qx::py
