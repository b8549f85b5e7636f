// Grouped sufficient statistics by integer code.
//
// One pass over the rows gives, for every group, the statistics from which the
// fairness metrics, slice metrics and accuracy tables are derived.  Rows whose code
// is negative are outside every group; rows whose weight or value is NaN are skipped.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

struct GroupMomentsOut {
    std::int64_t* count;   // rows used
    double* weight;        // sum of weights
    double* sum;           // weighted sum of values
    double* mean;          // weighted mean (NaN for zero weight)
    double* var;           // weighted variance M2 / (weight - ddof) (NaN when not positive)
};

// `x` and `w` may be null (no values: only counts and weights; no weights: all 1).
// Throws std::out_of_range when a code is >= n_groups.
void group_moments(const std::int64_t* codes, std::size_t n, const double* x, const double* w,
                   std::int64_t n_groups, double ddof, GroupMomentsOut out);

struct GroupConfusionOut {
    double* tp;
    double* fp;
    double* fn;
    double* tn;
};

// Weighted binary confusion counts per group; a label counts as positive when it is
// non-zero.  Rows with a NaN label, prediction or weight are skipped.
void group_confusion(const std::int64_t* codes, std::size_t n, const double* y_true,
                     const double* y_pred, const double* w, std::int64_t n_groups,
                     GroupConfusionOut out);

}  // namespace qx
