// The one native boundary: every kernel family registers its functions here.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace qx::py {
void bind_groups(nb::module_& m);
void bind_distances(nb::module_& m);
void bind_kde(nb::module_& m);
void bind_parallel(nb::module_& m);
}

NB_MODULE(_native, m) {
    m.doc() = "quorix numeric kernels";
    qx::py::bind_groups(m);
    qx::py::bind_distances(m);
    qx::py::bind_kde(m);
    qx::py::bind_parallel(m);
}
