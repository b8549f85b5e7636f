// Kernels of the randomized (conditional) independence tests.
//
// The tests compare random Fourier features of three row-aligned matrices x, y and z:
// feature j of a matrix a is sqrt(2) * cos(a_r . w_j + b_j), with the draws w (k x d)
// and b (k) made by the caller.  The features are never stored: each pass recomputes
// them row by row, so memory stays that of the inputs whatever the number of features.
//
// Rows are cut into blocks of a fixed size; every block reduces into its own slot and
// the slots are combined in block order, so results do not depend on the thread count.
#pragma once

#include <cstddef>

namespace qx {

// Median of the Euclidean distances between the rows of a (rows x d, row-major), over
// the rows * (rows - 1) / 2 pairs of different rows; the mean of the two middle values
// for an even count.  NaN when there is no pair.
double rcit_median_distance(const double* a, std::size_t rows, std::size_t d);

// One feature set: `data` (n x d) with its draws w (k x d) and b (k).
struct FourierSet {
    const double* data = nullptr;
    std::size_t d = 0;
    const double* w = nullptr;
    const double* b = nullptr;
    std::size_t k = 0;
};

// The features of x, y and z side by side: D = kx + ky + kz columns, in that order.
struct FourierInputs {
    std::size_t n = 0;
    FourierSet x, y, z;
    std::size_t width() const { return x.k + y.k + z.k; }
};

// First pass: the column means and population standard deviations of the D features,
// and the sample covariance (divisor n - 1) of the features once each is centred and
// divided by its deviation (a deviation of 0 counting as 1).  `cov` is D x D.
void rcit_feature_moments(const FourierInputs& in, double* mean, double* sd, double* cov);

// Second pass: with the features normalized by `mean` and `sd`, the residuals
// rx = fx - fz . A and ry = fy - fz . B (A: kz x kx, B: kz x ky, row-major) and their
// products p[j * kx + i] = rx[i] * ry[j]; writes (1 / n) * sum over rows of p p^T,
// a P x P matrix with P = kx * ky.
void rcit_residual_moment(const FourierInputs& in, const double* mean, const double* sd,
                          const double* A, const double* B, double* out);

}  // namespace qx
