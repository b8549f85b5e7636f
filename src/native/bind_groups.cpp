#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>

#include <stdexcept>

#include "arrays.hpp"
#include "groups.hpp"

namespace qx::py {

namespace {

std::int64_t checked_groups(std::int64_t n_groups) {
    if (n_groups < 0) throw nb::value_error("n_groups must be non-negative");
    return n_groups;
}

nb::dict group_moments_py(const AnyArray& codes_a, std::int64_t n_groups,
                          const std::optional<AnyArray>& values_a,
                          const std::optional<AnyArray>& weights_a, double ddof) {
    checked_groups(n_groups);
    auto codes = view<std::int64_t>(codes_a, "codes", 1);
    auto values = optional_view<double>(values_a, "values", 1);
    auto weights = optional_view<double>(weights_a, "weights", 1);
    const std::size_t n = codes.rows();
    if (values) check_length(values->rows(), n, "values", "codes");
    if (weights) check_length(weights->rows(), n, "weights", "codes");
    const std::size_t g = static_cast<std::size_t>(n_groups);
    auto count = make_out<std::int64_t>({g});
    auto weight = make_out<double>({g});
    auto sum = make_out<double>({g});
    auto mean = make_out<double>({g});
    auto var = make_out<double>({g});
    {
        nb::gil_scoped_release release;
        try {
            group_moments(codes.data, n, values ? values->data : nullptr,
                          weights ? weights->data : nullptr, n_groups, ddof,
                          {count.data, weight.data, sum.data, mean.data, var.data});
        } catch (const std::out_of_range& e) {
            nb::gil_scoped_acquire acquire;
            throw nb::value_error(e.what());
        }
    }
    nb::dict out;
    out["count"] = count.array;
    out["weight"] = weight.array;
    out["sum"] = sum.array;
    out["mean"] = mean.array;
    out["var"] = var.array;
    return out;
}

nb::dict group_confusion_py(const AnyArray& codes_a, std::int64_t n_groups, const AnyArray& y_true_a,
                            const AnyArray& y_pred_a, const std::optional<AnyArray>& weights_a) {
    checked_groups(n_groups);
    auto codes = view<std::int64_t>(codes_a, "codes", 1);
    auto y_true = view<double>(y_true_a, "y_true", 1);
    auto y_pred = view<double>(y_pred_a, "y_pred", 1);
    auto weights = optional_view<double>(weights_a, "weights", 1);
    const std::size_t n = codes.rows();
    check_length(y_true.rows(), n, "y_true", "codes");
    check_length(y_pred.rows(), n, "y_pred", "codes");
    if (weights) check_length(weights->rows(), n, "weights", "codes");
    const std::size_t g = static_cast<std::size_t>(n_groups);
    auto tp = make_out<double>({g});
    auto fp = make_out<double>({g});
    auto fn = make_out<double>({g});
    auto tn = make_out<double>({g});
    {
        nb::gil_scoped_release release;
        try {
            group_confusion(codes.data, n, y_true.data, y_pred.data,
                            weights ? weights->data : nullptr, n_groups,
                            {tp.data, fp.data, fn.data, tn.data});
        } catch (const std::out_of_range& e) {
            nb::gil_scoped_acquire acquire;
            throw nb::value_error(e.what());
        }
    }
    nb::dict out;
    out["tp"] = tp.array;
    out["fp"] = fp.array;
    out["fn"] = fn.array;
    out["tn"] = tn.array;
    return out;
}

}  // namespace

void bind_groups(nb::module_& m) {
    m.def("group_moments", &group_moments_py, nb::arg("codes"), nb::arg("n_groups"),
          nb::arg("values") = nb::none(), nb::arg("weights") = nb::none(), nb::arg("ddof") = 0.0,
          "Per-group row counts, weight sums, weighted sums, means and variances.\n\n"
          "codes: int64 group code per row (negative = no group); values, weights: float64 or None.\n"
          "Rows with a NaN value or weight are skipped.  Returns a dict of arrays of length n_groups:\n"
          "count, weight, sum, mean, var (var = M2 / (weight - ddof)).");
    m.def("group_confusion", &group_confusion_py, nb::arg("codes"), nb::arg("n_groups"),
          nb::arg("y_true"), nb::arg("y_pred"), nb::arg("weights") = nb::none(),
          "Weighted binary confusion counts per group (labels are positive when non-zero).\n\n"
          "Returns a dict of float64 arrays tp, fp, fn, tn of length n_groups.");
}

}  // namespace qx::py
