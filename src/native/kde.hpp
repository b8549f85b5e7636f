// Gaussian kernel density estimates evaluated on a uniform grid.
//
// Rows inside the grid's span are spread onto a fine grid by linear binning (the output
// spacing divided by an integer, so that each fine cell is at most an eighth of the
// bandwidth wide), then the binned weights are convolved with the Gaussian kernel, but
// only at the output points.  Rows outside the span, and grids too fine to bin (a
// bandwidth far below the spacing), are summed directly.  The kernel is cut at eight
// bandwidths (relative weight e^-32).  Rows with a NaN value or weight are skipped.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

// Writes m densities to `out`.  `grid` must be finite, increasing and uniform (one point
// is allowed), `bandwidth` finite and > 0, weights (may be null) non-negative.  Throws
// std::invalid_argument for bad arguments.  With no usable row the result is NaN.
void kde_grid(const double* x, std::size_t n, const double* grid, std::size_t m,
              double bandwidth, const double* weights, double* out);

// The density curves kdeplot draws for the groups of one sample: for the finite values
// of each group, Scott's bandwidth (standard deviation with ddof 1 times n^(-1/5);
// 1e-3 * max(1, max |v|) without spread), one shared grid of m points from the lowest
// minimum minus three bandwidths to the highest maximum plus three, a bandwidth of at
// least two grid steps for a group without spread, and kde_grid.  The arithmetic is that
// of the NumPy formulation, so the curves are the same numbers.  Group g holds the
// finite values of x (n) whose (mapped) code is g (below groups; negative: no group).  Outputs: grid (m), density (groups x m), count (finite
// values per group) and status: 0 done, 1 a grid that is not finite (the caller's
// general path reports it).  Throws std::out_of_range for a code >= groups.
// Group codes of `width` bytes (1, 2, 4 or 8; data null: one group of all rows), mapped
// through table[code] (n_codes entries; -1: no group) when a table is given.
struct GroupCodes {
    const void* data = nullptr;
    std::size_t width = 8;
    const std::int64_t* table = nullptr;
    std::size_t n_codes = 0;
};

void grouped_densities(const double* x, std::size_t n, GroupCodes codes, std::size_t groups,
                       std::size_t m, double* grid, double* density, std::int64_t* count,
                       std::uint8_t* status);

// For every listed variable k, the values of variable vars[k] of x followed by those of
// y into out[k * (nx + ny) ...] (layouts as in the distance kernels), in one pass over the
// rows.
void pooled_columns(const double* x, std::size_t nx, std::size_t x_value_stride,
                    std::size_t x_var_stride, const double* y, std::size_t ny,
                    std::size_t y_value_stride, std::size_t y_var_stride,
                    const std::int64_t* vars, std::size_t q, double* out);

// The density curves kdeplot draws for a column of x pooled with the same column of y,
// the rows of x forming the first group and those of y the second, for every listed
// column vars[k] of the row-major matrices x (nx rows, x_cols columns) and y at once,
// without pooling: one pass over the rows of each matrix for the moments of every
// column (count, extremes, mean and squared deviations of the finite values, merged
// block by block), one for the linear binning of every column, then the kernel sums.
// The numbers agree with grouped_densities to rounding.  Outputs per column k: grid
// (m values at grid + k * m), density (2 x m at density + 2 * k * m), count (2 at
// count + 2 * k) and status[k]: 0 done, 1 a column this road does not take (a group
// with fewer than two finite values or without spread, values beyond 1e100 in size, a
// grid that is not finite, or one too fine to bin), left for grouped_densities.
void sample_densities(const double* x, std::size_t nx, std::size_t x_cols, const double* y,
                      std::size_t ny, std::size_t y_cols, const std::int64_t* vars, std::size_t q,
                      std::size_t m, double* grid, double* density, std::int64_t* count,
                      std::uint8_t* status);

}  // namespace qx
