/*
 * Binds the boosted GLM tree kernels to Python: binning of the features, the split search for one
 * tree, and prediction from stored rounds. The thresholds, offsets and codes from glmtree_bins are
 * meant to be handed to glmtree_split with the same X, which checks again that they fit together
 * because they come back as ordinary arrays. The caller gathers split results into per-round
 * arrays, which glmtree_predict reads. Checks run with the GIL held and the kernels run without
 * it.
 */
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "arrays.hpp"
#include "glmtree.hpp"

namespace qx::py {

namespace {

nb::tuple glmtree_bins_py(const AnyArray& X_a, std::int64_t max_bins) {
    auto X = view<double>(X_a, "X", 2);
    if (max_bins < 2) throw nb::value_error("max_bins must be at least 2");
    // The cap keeps bin numbers well inside the int32 range of the codes.
    if (max_bins > (std::int64_t{1} << 30)) throw nb::value_error("max_bins is too large");
    const std::size_t n = X.rows(), p = X.cols();
    auto codes = make_out<std::int32_t>({n, p});
    // Plain vectors, since the number of thresholds is known only once the kernel has run; they
    // become arrays after the GIL is back.
    std::vector<double> thresholds;
    std::vector<std::int64_t> offsets;
    {
        nb::gil_scoped_release release;
        try {
            glmtree_bins(X.data, n, p, static_cast<std::size_t>(max_bins), thresholds, offsets,
                         codes.data);
        } catch (const std::invalid_argument& e) {
            // The GIL is taken to build the Python error. On the way out this scope ends first and
            // `release` then takes the GIL back, so the exception reaches the binding layer with
            // the GIL held.
            nb::gil_scoped_acquire acquire;
            throw nb::value_error(e.what());
        }
    }
    return nb::make_tuple(to_array(thresholds), to_array(offsets), codes.array);
}

nb::dict glmtree_split_py(const AnyArray& X_a, const AnyArray& codes_a, const AnyArray& thr_a,
                          const AnyArray& off_a, const AnyArray& y_a, const AnyArray& w_a,
                          double reg_lambda, std::int64_t min_samples_leaf, bool search) {
    auto X = view<double>(X_a, "X", 2);
    auto codes = view<std::int32_t>(codes_a, "codes", 2);
    auto thr = view<double>(thr_a, "thresholds", 1);
    auto off = view<std::int64_t>(off_a, "offsets", 1);
    auto y = view<double>(y_a, "y", 1);
    auto w = view<double>(w_a, "w", 1);
    const std::size_t n = X.rows(), p = X.cols();
    check_length(y.rows(), n, "y", "X");
    check_length(w.rows(), n, "w", "X");
    check_length(codes.rows(), n, "codes", "X");
    check_length(codes.cols(), p, "codes columns", "X columns");
    // One more offset than features, so that feature f can be read as the range from off[f] to
    // off[f + 1]. This also makes off.data[p] readable below, even when X has no columns.
    check_length(off.rows(), p + 1, "offsets", "X columns + 1");
    // Written as a negated comparison so that NaN is refused too; `reg_lambda < 0.0` would let it
    // through.
    if (!(reg_lambda >= 0.0)) throw nb::value_error("reg_lambda must be non-negative");
    if (min_samples_leaf < 1) throw nb::value_error("min_samples_leaf must be at least 1");
    // The codes and offsets must describe the thresholds: every offset within the list,
    // increasing, and every code within its feature's bins.
    if (off.data[0] != 0 || off.data[p] != static_cast<std::int64_t>(thr.rows())) {
        throw nb::value_error("offsets do not match thresholds");
    }
    // Equal neighbours pass and mean a feature without thresholds. With the first offset 0 and the
    // last the threshold count, this order keeps the offsets in between within the list.
    for (std::size_t f = 0; f < p; ++f) {
        if (off.data[f + 1] < off.data[f]) throw nb::value_error("offsets must be increasing");
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t f = 0; f < p; ++f) {
            const std::int32_t c = codes.data[i * p + f];
            // A feature with m thresholds has m + 1 bins, hence `>` and not `>=`: offsets 4 and 7
            // give 3 thresholds and allow the codes 0 to 3.
            if (c < 0 || c > off.data[f + 1] - off.data[f]) {
                throw nb::value_error("codes out of range for their feature's thresholds");
            }
        }
    }
    GlmTreeSplit res;
    {
        nb::gil_scoped_release release;
        glmtree_split(X.data, n, p, codes.data, thr.data, off.data, y.data, w.data, reg_lambda,
                      static_cast<std::size_t>(min_samples_leaf), search, res);
    }
    // Built outside the block above, because creating Python objects needs the GIL.
    nb::dict out;
    out["base_loss"] = res.base_loss;
    out["base_beta"] = to_array(res.base_beta);
    out["feature"] = res.feature;
    out["candidate"] = res.candidate;
    out["threshold"] = res.threshold;
    out["loss"] = res.loss;
    out["beta_above"] = to_array(res.beta_above);
    out["beta_below"] = to_array(res.beta_below);
    return out;
}

nb::ndarray<nb::numpy, double> glmtree_predict_py(const AnyArray& X_a, const AnyArray& feat_a,
                                                  const AnyArray& thr_a, const AnyArray& coefs_a,
                                                  const AnyArray& icpt_a, const AnyArray& rates_a) {
    auto X = view<double>(X_a, "X", 2);
    auto feat = view<std::int64_t>(feat_a, "features", 1);
    auto thr = view<double>(thr_a, "thresholds", 1);
    auto coefs = view<double>(coefs_a, "coefs", 3);
    auto icpt = view<double>(icpt_a, "intercepts", 2);
    auto rates = view<double>(rates_a, "rates", 1);
    // e is the number of rounds, taken from `features`; the other per-round arrays are checked
    // against it.
    const std::size_t n = X.rows(), p = X.cols(), e = feat.rows();
    check_length(thr.rows(), e, "thresholds", "features");
    check_length(rates.rows(), e, "rates", "features");
    check_length(coefs.rows(), e, "coefs", "features");
    check_length(icpt.rows(), e, "intercepts", "features");
    // The kernel gets only n, p and e as sizes, so the two leaves per round are fixed here and
    // cannot be told to it.
    if (coefs.shape[1] != 2 || icpt.shape[1] != 2) {
        throw nb::value_error("coefs and intercepts must hold two leaves per round");
    }
    check_length(coefs.shape[2], p, "coefs leaves", "X columns");
    for (std::size_t k = 0; k < e; ++k) {
        // Only the upper end is checked, as a negative feature is a valid mark for a round without
        // split. The cast to a signed type matters: compared as unsigned, -1 would become a huge
        // number and be refused.
        if (feat.data[k] >= static_cast<std::int64_t>(p)) {
            throw nb::value_error("features: a split feature lies beyond the columns of X");
        }
    }
    auto out = make_out<double>({n});
    {
        nb::gil_scoped_release release;
        glmtree_predict(X.data, n, p, e, feat.data, thr.data, coefs.data, icpt.data, rates.data,
                        out.data);
    }
    return out.array;
}

}  // namespace

void bind_glmtree(nb::module_& m) {
    m.def("glmtree_bins", &glmtree_bins_py, nb::arg("X"), nb::arg("max_bins"),
          "Candidate thresholds of a boosted GLM tree's split search for X (float64[n, p], "
          "finite): midpoints between adjacent distinct values of each feature, at most "
          "max_bins - 1 per feature (quantiles when there are more). Returns (thresholds "
          "float64[k], offsets int64[p + 1], codes int32[n, p]); feature f's thresholds are "
          "thresholds[offsets[f]:offsets[f + 1]] and a code counts the thresholds below the "
          "value.");
    m.def("glmtree_split", &glmtree_split_py, nb::arg("X"), nb::arg("codes"),
          nb::arg("thresholds"), nb::arg("offsets"), nb::arg("y"), nb::arg("w"),
          nb::arg("reg_lambda"), nb::arg("min_samples_leaf"), nb::arg("search") = true,
          "Ridge leaf of all rows and, with search, the depth-one split whose two ridge "
          "leaves (coefficients of all columns, then the intercept; the intercept is not "
          "penalised) have the lowest weighted squared error plus penalty, each side keeping "
          "min_samples_leaf rows of positive weight. Returns a dict with base_loss, "
          "base_beta, feature (-1: none), candidate, threshold, loss, beta_above (rows > "
          "threshold) and beta_below.");
    m.def("glmtree_predict", &glmtree_predict_py, nb::arg("X"), nb::arg("features"),
          nb::arg("thresholds"), nb::arg("coefs"), nb::arg("intercepts"), nb::arg("rates"),
          "Sum over rounds of rate * leaf(x) for X (float64[n, p]); leaf 0 of a round serves "
          "rows above its threshold, leaf 1 the others; a negative feature marks a round "
          "without split (leaf 0). coefs float64[E, 2, p], intercepts float64[E, 2].");
}

}  // namespace qx::py
