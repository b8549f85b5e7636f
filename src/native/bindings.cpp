// The one native boundary: every kernel family registers its functions here.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace qx::py {
// These are declarations only: each function must be defined once in this namespace with this
// signature, or linking fails.
void bind_groups(nb::module_& m);
void bind_distances(nb::module_& m);
void bind_kde(nb::module_& m);
void bind_rcit(nb::module_& m);
void bind_slicing(nb::module_& m);
void bind_prep(nb::module_& m);
void bind_trees(nb::module_& m);
void bind_conformal(nb::module_& m);
void bind_proximity(nb::module_& m);
void bind_glmtree(nb::module_& m);
void bind_parallel(nb::module_& m);
void bind_stacking(nb::module_& m);
void bind_lists(nb::module_& m);
void bind_sorting(nb::module_& m);
void bind_screen(nb::module_& m);
void bind_columns(nb::module_& m);
void bind_draws(nb::module_& m);
}

// The name _native becomes part of the init function Python looks up, so it must match the name of
// the built extension. A new family needs a declaration above and a call here; without the call it
// still compiles, but Python does not see its functions.
NB_MODULE(_native, m) {
    m.doc() = "quorix numeric kernels";
    qx::py::bind_groups(m);
    qx::py::bind_distances(m);
    qx::py::bind_kde(m);
    qx::py::bind_rcit(m);
    qx::py::bind_slicing(m);
    qx::py::bind_prep(m);
    qx::py::bind_trees(m);
    qx::py::bind_conformal(m);
    qx::py::bind_proximity(m);
    qx::py::bind_glmtree(m);
    qx::py::bind_parallel(m);
    qx::py::bind_stacking(m);
    qx::py::bind_lists(m);
    qx::py::bind_sorting(m);
    qx::py::bind_screen(m);
    qx::py::bind_columns(m);
    qx::py::bind_draws(m);
}
