// Split-conformal calibration and evaluation: intervals from quantile regression of the
// residuals (regression) and prediction sets from the class-1 probability (binary
// classification).
//
// The arithmetic follows NumPy's element by element, so that the results equal the
// array-library formulation bit for bit:
//  - quantiles use NumPy's default "linear" method: virtual index (n - 1) * q, the two
//    neighbouring order statistics a <= b and gamma = index - floor(index), then
//    a + (b - a) * gamma, or b - (b - a) * (1 - gamma) when gamma >= 0.5; any NaN gives NaN;
//  - regression scores are max(q_low - r, r - q_high) per calibration row (NaN if either is);
//  - interval bounds are (prediction + q_low) - correction and (prediction + q_high) + correction.
//
// Errors are std::invalid_argument (a bad value) or std::out_of_range (a label that is no
// class index); the Python boundary turns them into ValueError and IndexError.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx::conformal {

// NumPy's quantile (method "linear") of the n values at level q in [0, 1].  q outside
// [0, 1] (or NaN) raises; n must be at least 1.
double linear_quantile(const double* values, std::size_t n, double q);

// The calibrated correction of conformalized quantile regression on n validation rows:
// the quantile of the conformity scores at (1 - alpha) * (n + 1) / n, clipped to [0, 1].
double cqr_correction(const double* residual, const double* q_low, const double* q_high,
                      std::size_t n, double alpha);

// Bounds, coverage (both ends included) and width |high - low| of n evaluation rows.
void cqr_intervals(const double* prediction, const double* q_low, const double* q_high,
                   const double* y, std::size_t n, double correction, double* low, double* high,
                   bool* covered, double* width);

// Score threshold of prediction sets: the quantile of |y - p| at 1 - alpha (no
// finite-sample factor, no clipping).
double set_threshold(const double* y, const double* prob, std::size_t n, double alpha);

// Prediction sets of n rows: label k is in a row's set when its score |k - p| is at most
// the threshold.  Codes: 0 = {0}, 1 = {1}, 2 = {0, 1}, 3 = {}; width = set size.
// `single` computes the score of label 1 in single precision (float32 probabilities).
// With labels (class indices; -2 and -1 count from the end as in NumPy indexing),
// `covered` tells whether the row's label is in its set.
void prediction_sets(const double* prob, std::size_t n, double threshold, bool single,
                     const std::int64_t* labels, std::uint8_t* codes, std::int64_t* width,
                     bool* covered);

// The same with float labels, each the class index of its integer part (as a cast to int):
// false when one is no class index (or NaN), the outputs then unspecified.
bool prediction_sets(const double* prob, std::size_t n, double threshold, bool single, const double* labels,
                     std::uint8_t* codes, std::int64_t* width, bool* covered);

}  // namespace qx::conformal
