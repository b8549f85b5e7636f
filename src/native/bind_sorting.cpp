/*
 * Gives Python a stable argsort: the array's type and dimension are checked, its memory is viewed,
 * and the kernel fills a new int64 array while the GIL is released.
 */
#include "arrays.hpp"
#include "sorting.hpp"

namespace qx::py {

namespace {

nb::ndarray<nb::numpy, std::int64_t> argsort_py(const AnyArray& values_a) {
    if (values_a.dtype() != nb::dtype<double>() || values_a.ndim() != 1) {
        throw nb::type_error(("values: expected a 1-D float64 array, got " + describe(values_a)).c_str());
    }
    const std::size_t n = values_a.shape(0);
    const Aligned values = aligned(values_a);
    // A stride matters only from the second value on, so an empty or one-value array gets a plain
    // 1.
    const std::int64_t stride = n > 1 ? values.strides[0] : 1;
    auto order = make_out<std::int64_t>({n}, false);
    {
        nb::gil_scoped_release release;
        argsort_f64(static_cast<const double*>(values.data), n, stride, order.data);
    }
    return order.array;
}

}  // namespace

void bind_sorting(nb::module_& m) {
    m.def("argsort", &argsort_py, nb::arg("values"),
          "Stable ascending order of a 1-D float64 array (any stride), by a parallel radix sort: "
          "NumPy's argsort(kind=\"stable\") (ties in position order, NaN last).");
}

}  // namespace qx::py
