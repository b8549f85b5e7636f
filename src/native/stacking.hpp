// Stacked copies of a feature matrix, for predicting many modified copies in one call.
//
// The explainers score a model on copies of one matrix X (n rows, p columns) that differ
// from X in a few columns only: a column permuted (permutation importance), a column set
// to one grid value (partial dependence) or to a per-row value (accumulated local
// effects).  These kernels write k such copies one after another into a (k * n) x p
// row-major block, copy c in rows [c * n, (c + 1) * n), in parallel over the rows.  Every
// entry is copied bit for bit, so the block equals the one NumPy builds with tile and
// column assignments.
//
// In every copy c, the m columns columns[c * m + q] (q < m) are replaced:
//  - stack_set with per_row false: by the constant values[c * m + q];
//  - stack_set with per_row true:  row i by values[(c * m + q) * n + i];
//  - stack_gather:                 row i by X[rows[(c * m + q) * n + i], column].
// A column named twice in one copy takes the value of its last entry.  Column and row
// indices must be in range (std::out_of_range otherwise).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx::stacking {

void stack_set(const double* X, std::size_t n, std::size_t p, const std::int64_t* columns,
               std::size_t k, std::size_t m, const double* values, bool per_row, double* out);

void stack_gather(const double* X, std::size_t n, std::size_t p, const std::int64_t* columns,
                  std::size_t k, std::size_t m, const std::int64_t* rows, double* out);

}  // namespace qx::stacking
