/*
 * Gives Python a median pairwise distance and the moments of random Fourier features of x, y and
 * z. The two feature wrappers pass their nine shared arrays through inputs(), which checks the
 * shapes and returns raw pointers together with the views behind them, so that object must live
 * until the kernel is done. The residual moment also takes a mean and sd of the length the feature
 * moments return, and coefficient matrices A and B. The kernels run without the GIL.
 */
#include <nanobind/stl/tuple.h>

#include <string>
#include <tuple>

#include "arrays.hpp"
#include "rcit.hpp"

namespace qx::py {

namespace {

using Matrix = nb::ndarray<nb::numpy, double>;

double median_distance_py(const AnyArray& a_a, std::int64_t rows) {
    auto a = view<double>(a_a, "a", 2);
    // A negative count must stop here: cast to std::size_t it would turn huge, and the minimum
    // below would quietly take the whole array.
    if (rows < 0) throw nb::value_error("rows must be non-negative");
    const std::size_t r = std::min<std::size_t>(static_cast<std::size_t>(rows), a.rows());
    // Declared after the view, so destroyed before it: the GIL is held again when the view goes
    // away.
    nb::gil_scoped_release release;
    return rcit_median_distance(a.data, r, a.cols());
}

void check_shape(std::size_t got, std::size_t want, const char* name, const char* what) {
    if (got != want) {
        throw nb::value_error((std::string(name) + ": expected " + std::to_string(want) + " " +
                               what + ", got " + std::to_string(got))
                                  .c_str());
    }
}

// One checked feature set: data (n x d), w (k x d), b (k); their views kept in `kept`.
FourierSet feature_set(ViewList<double>& kept, const AnyArray& data_a, const AnyArray& w_a, const AnyArray& b_a,
                       const char* data_name, const char* w_name, const char* b_name,
                       std::size_t n) {
    const View<double>& data = kept.add(data_a, data_name, 2);
    const View<double>& w = kept.add(w_a, w_name, 2);
    const View<double>& b = kept.add(b_a, b_name, 1);
    // These checks tie the sizes together, since the kernel sees bare pointers with n, d and k.
    // Data of 100 x 3 with w of 5 x 3 needs 5 entries in b and gives d = 3, k = 5.
    check_length(data.rows(), n, data_name, "x");
    check_shape(w.cols(), data.cols(), w_name, "columns (one per column of the data)");
    check_shape(b.rows(), w.rows(), b_name, "entries (one per row of the draws)");
    FourierSet s;
    s.data = data.data;
    s.d = data.cols();
    s.w = w.data;
    s.b = b.data;
    s.k = w.rows();
    return s;
}

// The three feature sets, and the views they point into (aligned copies of misaligned
// arrays live as long as these).
struct Fourier {
    ViewList<double> kept;
    FourierInputs in;
};

Fourier inputs(const AnyArray& x, const AnyArray& y, const AnyArray& z, const AnyArray& wx,
               const AnyArray& bx, const AnyArray& wy, const AnyArray& by,
               const AnyArray& wz, const AnyArray& bz) {
    Fourier f;
    // x sets the row count that y and z must match. This view is a temporary used for its size;
    // the one whose pointer is stored is made by feature_set.
    f.in.n = view<double>(x, "x", 2).rows();
    f.in.x = feature_set(f.kept, x, wx, bx, "x", "wx", "bx", f.in.n);
    f.in.y = feature_set(f.kept, y, wy, by, "y", "wy", "by", f.in.n);
    f.in.z = feature_set(f.kept, z, wz, bz, "z", "wz", "bz", f.in.n);
    return f;
}

std::tuple<Matrix, Matrix, Matrix> feature_moments_py(const AnyArray& x, const AnyArray& y,
                                                      const AnyArray& z, const AnyArray& wx,
                                                      const AnyArray& bx, const AnyArray& wy,
                                                      const AnyArray& by, const AnyArray& wz,
                                                      const AnyArray& bz) {
    const Fourier f = inputs(x, y, z, wx, bx, wy, by, wz, bz);
    const FourierInputs& in = f.in;
    // Counts the features of x, y and z together: with 2, 3 and 4 draws D is 9, so cov holds 81
    // values.
    const std::size_t D = in.width();
    auto mean = make_out<double>({D});
    auto sd = make_out<double>({D});
    auto cov = make_out<double>({D, D});
    {
        nb::gil_scoped_release release;
        rcit_feature_moments(in, mean.data, sd.data, cov.data);
    }
    // Turning this into a Python tuple relies on the nanobind tuple header included above.
    return {mean.array, sd.array, cov.array};
}

Matrix residual_moment_py(const AnyArray& x, const AnyArray& y, const AnyArray& z,
                          const AnyArray& wx, const AnyArray& bx, const AnyArray& wy,
                          const AnyArray& by, const AnyArray& wz, const AnyArray& bz,
                          const AnyArray& mean_a, const AnyArray& sd_a, const AnyArray& A_a,
                          const AnyArray& B_a) {
    const Fourier f = inputs(x, y, z, wx, bx, wy, by, wz, bz);
    const FourierInputs& in = f.in;
    const std::size_t D = in.width();
    auto mean = view<double>(mean_a, "mean", 1);
    auto sd = view<double>(sd_a, "sd", 1);
    auto A = view<double>(A_a, "A", 2);
    auto B = view<double>(B_a, "B", 2);
    // mean and sd cover the features of the three sets, while A and B lead from the z features to
    // those of x and y. With kx = 2, ky = 3 and kz = 4 that means 9 entries each, A of 4 x 2 and B
    // of 4 x 3.
    check_shape(mean.rows(), D, "mean", "entries (one per feature)");
    check_shape(sd.rows(), D, "sd", "entries (one per feature)");
    check_shape(A.rows(), in.z.k, "A", "rows (one per feature of z)");
    check_shape(A.cols(), in.x.k, "A", "columns (one per feature of x)");
    check_shape(B.rows(), in.z.k, "B", "rows (one per feature of z)");
    check_shape(B.cols(), in.y.k, "B", "columns (one per feature of y)");
    // One product per pair of an x and a y feature. With kx = 2 and ky = 3 there are 6, and the
    // pair i = 1, j = 2 sits at column 2 * 2 + 1 = 5. The output grows with the square of P: 20
    // features on both sides give 400 x 400.
    const std::size_t P = in.x.k * in.y.k;
    auto out = make_out<double>({P, P});
    {
        nb::gil_scoped_release release;
        rcit_residual_moment(in, mean.data, sd.data, A.data, B.data, out.data);
    }
    return out.array;
}

}  // namespace

void bind_rcit(nb::module_& m) {
    m.def("rcit_median_distance", &median_distance_py, nb::arg("a"), nb::arg("rows"),
          "Median Euclidean distance between the pairs of different rows among the first "
          "`rows` rows of a (float64[n, d]); NaN without a pair.");
    m.def("rcit_feature_moments", &feature_moments_py, nb::arg("x"), nb::arg("y"), nb::arg("z"),
          nb::arg("wx"), nb::arg("bx"), nb::arg("wy"), nb::arg("by"), nb::arg("wz"),
          nb::arg("bz"),
          "Random Fourier features sqrt(2) cos(a w^T + b) of x, y and z (float64[n, d] each, "
          "z may have no column) with their draws w (float64[k, d]) and b (float64[k]). "
          "Returns (mean, sd, cov): the features' means and population deviations "
          "(float64[D], D = kx + ky + kz, features of x, then y, then z) and the sample "
          "covariance of the normalized features (float64[D, D]).");
    m.def("rcit_residual_moment", &residual_moment_py, nb::arg("x"), nb::arg("y"), nb::arg("z"),
          nb::arg("wx"), nb::arg("bx"), nb::arg("wy"), nb::arg("by"), nb::arg("wz"),
          nb::arg("bz"), nb::arg("mean"), nb::arg("sd"), nb::arg("A"), nb::arg("B"),
          "Second moment (1/n) R^T R of the products R[:, j * kx + i] = rx[:, i] * ry[:, j] of "
          "the residual features rx = fx - fz A and ry = fy - fz B, the features normalized "
          "by mean and sd (A: float64[kz, kx], B: float64[kz, ky]). Returns "
          "float64[kx * ky, kx * ky].");
}

}  // namespace qx::py
