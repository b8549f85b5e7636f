/*
 * Lets Python compute Hamming distances between leaf-id rows and cluster points by k-medoids from
 * a distance matrix. Both wrappers turn their arrays into typed views, check shapes and parameters
 * while they hold the GIL, release it around the numeric kernel and wrap the result in NumPy
 * arrays once it is back.
 */
#include <string>

#include "arrays.hpp"
#include "proximity.hpp"

namespace qx::py {

namespace {

nb::ndarray<nb::numpy, double> leaf_hamming_py(const AnyArray& leaves_a, const AnyArray& ref_a) {
    auto leaves = view<std::int64_t>(leaves_a, "leaves", 2);
    auto ref = view<std::int64_t>(ref_a, "ref_leaves", 2);
    // The kernel gets one column count for both matrices, so a narrower ref_leaves would be read
    // past its row ends.
    if (leaves.cols() != ref.cols()) {
        throw nb::value_error(("leaves has " + std::to_string(leaves.cols()) +
                               " tree(s) but ref_leaves has " + std::to_string(ref.cols()))
                                  .c_str());
    }
    const std::size_t n = leaves.rows(), m = ref.rows();
    auto out = make_out<double>({n, m});
    {
        // The block ends the release before the return below, which handles a Python object and
        // needs the GIL.
        nb::gil_scoped_release release;
        proximity::leaf_hamming(leaves.data, n, ref.data, m, leaves.cols(), out.data);
    }
    return out.array;
}

nb::tuple kmedoids_py(const AnyArray& d_a, std::int64_t n_clusters, int method,
                      std::int64_t max_iter) {
    auto d = view<double>(d_a, "distances", 2);
    if (d.rows() != d.cols()) {
        throw nb::value_error(("distances must be a square matrix, got " + std::to_string(d.rows()) +
                               " x " + std::to_string(d.cols()))
                                  .c_str());
    }
    // The number is cast to proximity::Method below, and the cast itself would not reject other
    // values.
    if (method != 0 && method != 1) throw nb::value_error("method must be 0 (pam) or 1 (alternate)");
    if (max_iter < 0) throw nb::value_error("max_iter must be non-negative");
    // The test for < 1 comes first, so the cast sees positive numbers. With 5 points, 1 to 5 pass;
    // a 0 x 0 matrix is square but fails here whatever n_clusters is.
    if (n_clusters < 1 || static_cast<std::size_t>(n_clusters) > d.rows()) {
        throw nb::value_error(("n_clusters must be between 1 and the number of points (" +
                               std::to_string(d.rows()) + "), got " + std::to_string(n_clusters))
                                  .c_str());
    }
    proximity::KMedoids fit;
    {
        nb::gil_scoped_release release;
        fit = proximity::kmedoids(d.data, d.rows(), static_cast<std::size_t>(n_clusters),
                                  static_cast<proximity::Method>(method),
                                  static_cast<std::size_t>(max_iter));
    }
    // Allocated after the block: the size comes from the fit, and creating a NumPy array needs the
    // GIL.
    auto medoids = make_out<std::int64_t>({fit.medoids.size()});
    std::copy(fit.medoids.begin(), fit.medoids.end(), medoids.data);
    return nb::make_tuple(medoids.array, fit.iterations, fit.cost);
}

}  // namespace

void bind_proximity(nb::module_& m) {
    m.def("leaf_hamming", &leaf_hamming_py, nb::arg("leaves"), nb::arg("ref_leaves"),
          "Hamming distances (share of differing columns) between the int64 leaf-id rows of\n"
          "`leaves` (n x T) and `ref_leaves` (m x T): an n x m float64 matrix.");
    m.def("kmedoids", &kmedoids_py, nb::arg("distances"), nb::arg("n_clusters"),
          nb::arg("method") = 0, nb::arg("max_iter") = 1000,
          "k-medoids of a square float64 distance matrix (d[o, c]: point o to point c).\n"
          "method 0: BUILD then best-improvement swaps (PAM); 1: BUILD then alternating\n"
          "assignment and re-centring.  Returns (medoids, iterations, total distance).");
}

}  // namespace qx::py
