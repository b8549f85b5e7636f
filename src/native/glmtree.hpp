// Split search of boosted GLM trees of depth one.
//
// A round of a boosted GLM tree cuts one feature at a threshold and fits a ridge linear
// model of all features (plus an intercept) on each side.  The search bins every feature
// once per fit: its candidate thresholds are midpoints between adjacent distinct values
// (all of them, or a quantile subset when there are more than max_bins - 1), and each row
// gets the code of its bin on every feature.  A round then accumulates, per feature and
// bin, the weighted Gram matrix of z = [x, 1], the moment z * y and the weighted square
// sum of y; one forward and one backward scan over the bins give both sides of every
// candidate, and two small Cholesky solves per candidate give the ridge objectives.
// Features are searched in parallel.
//
// The ridge objective of one side is sum w (y - z.beta)^2 + lambda |coef|^2 (the
// intercept is not penalised); at its minimum it equals yy - beta.r.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

// Candidate thresholds of every feature of the row-major matrix X (n x p) and the bin
// codes of the rows.  Feature f's thresholds are thresholds[offsets[f] .. offsets[f+1]),
// increasing; codes[i * p + f] is the number of them below X[i, f], so that
// X[i, f] <= threshold c exactly when the code is <= c.  Throws std::invalid_argument
// for a non-finite value or max_bins < 2.
void glmtree_bins(const double* X, std::size_t n, std::size_t p, std::size_t max_bins,
                  std::vector<double>& thresholds, std::vector<std::int64_t>& offsets,
                  std::int32_t* codes);

struct GlmTreeSplit {
    double base_loss = 0.0;         // ridge objective of one leaf over all rows
    std::vector<double> base_beta;  // its p coefficients, then the intercept
    std::int64_t feature = -1;      // best split feature, -1 when no candidate is valid
    std::int64_t candidate = -1;    // position of the threshold within the feature's list
    double threshold = 0.0;
    double loss = 0.0;              // objective of the two leaves together
    std::vector<double> beta_above;  // leaf of the rows above the threshold
    std::vector<double> beta_below;  // leaf of the rows at or below it
};

// Fits the single leaf and, when `search` is set, finds the candidate whose two leaves
// have the lowest total objective among those that leave at least min_samples_leaf
// rows of positive weight on each side (ties: the first feature, then the first
// candidate).  Inputs as produced by glmtree_bins; y and w hold n values.
void glmtree_split(const double* X, std::size_t n, std::size_t p, const std::int32_t* codes,
                   const double* thresholds, const std::int64_t* offsets, const double* y,
                   const double* w, double reg_lambda, std::size_t min_samples_leaf,
                   bool search, GlmTreeSplit& out);

// out[i] = sum over rounds e of rates[e] * (coefs[e, s] . X[i] + intercepts[e, s]),
// where s = 0 when X[i, features[e]] > thresholds[e] and 1 otherwise; a round whose
// feature is negative did not split and always uses s = 0.  coefs is E x 2 x p,
// intercepts E x 2.
void glmtree_predict(const double* X, std::size_t n, std::size_t p, std::size_t n_rounds,
                     const std::int64_t* features, const double* thresholds,
                     const double* coefs, const double* intercepts, const double* rates,
                     double* out);

}  // namespace qx
