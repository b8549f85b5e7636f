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

namespace qx {

// Writes m densities to `out`.  `grid` must be finite, increasing and uniform (one point
// is allowed), `bandwidth` finite and > 0, weights (may be null) non-negative.  Throws
// std::invalid_argument for bad arguments.  With no usable row the result is NaN.
void kde_grid(const double* x, std::size_t n, const double* grid, std::size_t m,
              double bandwidth, const double* weights, double* out);

}  // namespace qx
