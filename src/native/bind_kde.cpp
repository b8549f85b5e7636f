#include <nanobind/stl/optional.h>

#include <stdexcept>

#include "arrays.hpp"
#include "kde.hpp"

namespace qx::py {

namespace {

nb::ndarray<nb::numpy, double> kde_grid_py(const AnyArray& x_a, const AnyArray& grid_a,
                                           double bandwidth,
                                           const std::optional<AnyArray>& weights_a) {
    auto x = view<double>(x_a, "x", 1);
    auto grid = view<double>(grid_a, "grid", 1);
    auto weights = optional_view<double>(weights_a, "weights", 1);
    const std::size_t n = x.rows();
    if (weights) check_length(weights->rows(), n, "weights", "x");
    const std::size_t m = grid.rows();
    auto out = make_out<double>({m});
    {
        nb::gil_scoped_release release;
        try {
            qx::kde_grid(x.data, n, grid.data, m, bandwidth, weights ? weights->data : nullptr,
                         out.data);
        } catch (const std::invalid_argument& e) {
            nb::gil_scoped_acquire acquire;
            throw nb::value_error(e.what());
        }
    }
    return out.array;
}

}  // namespace

void bind_kde(nb::module_& m) {
    m.def("kde_grid", &kde_grid_py, nb::arg("x"), nb::arg("grid"), nb::arg("bandwidth"),
          nb::arg("weights").none() = nb::none(),
          "Gaussian kernel density of x (float64[n]) on a uniform increasing grid "
          "(float64[m]) with the given bandwidth (the kernel's standard deviation) and "
          "optional non-negative weights; NaN rows are skipped. Returns float64[m].");
}

}  // namespace qx::py
