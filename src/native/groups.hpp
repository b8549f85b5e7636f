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
// non-zero.  Rows with a NaN label, prediction or weight are skipped.  The outputs must be
// zero on entry.
void group_confusion(const std::int64_t* codes, std::size_t n, const double* y_true,
                     const double* y_pred, const double* w, std::int64_t n_groups,
                     GroupConfusionOut out);

// Sums under several weight vectors at once, one pass over the rows.
//
// For each weight vector j (k of them, each of length n): weight[j] = sum_i w_j[i] and
// sum[j] = sum_i w_j[i] * x[i].  Nothing is skipped: a NaN value or weight makes the
// sums it enters NaN, as a plain weighted average does.  When `spread` is true the
// unweighted moments of x are added: mean[0] and m2[0] (sum of squared deviations from
// the mean), both NaN when x holds a NaN, computed two-pass per chunk and merged.
struct WeightedSumsOut {
    double* weight;  // k
    double* sum;     // k
    double* mean;    // 1 (only with spread)
    double* m2;      // 1 (only with spread)
};

void weighted_sums(const double* x, std::size_t n, const double* const* w, std::size_t k,
                   bool spread, WeightedSumsOut out);
// The same for integer values (predicted labels), without a conversion copy.
void weighted_sums(const std::int64_t* x, std::size_t n, const double* const* w, std::size_t k,
                   bool spread, WeightedSumsOut out);

// Weighted binary confusion counts under several weight vectors, for labels coded 0/1.
//
// For each weight vector j: tp[j], fp[j], fn[j], tn[j] are the weight sums of the four
// cells.  invalid[0] counts the rows whose true label or prediction is not exactly 0 or 1
// (NaN included); nonfinite[j] counts the non-finite entries of w_j.  The counts are
// only meaningful when both of these are zero; callers fall back to a general
// computation otherwise.
struct WeightedConfusionOut {
    double* tp;               // k
    double* fp;               // k
    double* fn;               // k
    double* tn;               // k
    std::int64_t* invalid;    // 1
    std::int64_t* nonfinite;  // k
};

void weighted_confusion(const double* y_true, const double* y_pred, std::size_t n,
                        const double* const* w, std::size_t k, WeightedConfusionOut out);
// The same for integer labels and predictions.
void weighted_confusion(const std::int64_t* y_true, const std::int64_t* y_pred, std::size_t n,
                        const double* const* w, std::size_t k, WeightedConfusionOut out);

// weighted_sums of several value columns and weighted_confusion of 0/1 labels under the
// same weight vectors, from one pass over the rows where the two kernels' chunks agree
// (else each on its own): sums[c] gets what weighted_sums(column c, w, spread of c) gives
// and *cells what weighted_confusion(y_true, y_pred, w) gives, bit for bit.  y_true null:
// no cells.  A column is int64 (`ints`) or float64 (`reals`).
struct SumsColumn {
    const double* reals = nullptr;
    const std::int64_t* ints = nullptr;
    bool spread = false;
};

void fairness_sums(const SumsColumn* columns, std::size_t m, const double* y_true, const double* y_pred,
                   std::size_t n, const double* const* w, std::size_t k, const WeightedSumsOut* sums,
                   const WeightedConfusionOut* cells);
void fairness_sums(const SumsColumn* columns, std::size_t m, const std::int64_t* y_true, const std::int64_t* y_pred,
                   std::size_t n, const double* const* w, std::size_t k, const WeightedSumsOut* sums,
                   const WeightedConfusionOut* cells);

// Counts by integer code for the fairness metrics of many groups at once.  For every
// code k (rows whose code is negative count nowhere): rows[k], sum[k] (of the values)
// and, with labels, cells[4k .. 4k+3] = tp, fp, fn, tn of labels and values both coded
// 0/1 (then rows and sums are those of the rows with valid labels and values).
// invalid[0] counts the coded rows whose label or value is not exactly 0 or 1 (only with
// labels; they count nowhere), nonfinite[0] the non-finite values of all rows.  A code >= n_codes throws std::out_of_range when `strict`, else the row
// counts nowhere.
struct CodeCountsOut {
    std::int64_t* rows;
    double* sum;
    double* cells;
    std::int64_t* invalid;
    std::int64_t* nonfinite;
    // when not null: the unweighted mean and M2 of all values, those weighted_sums gives
    // with spread (bit for bit), from the same pass where its chunks are the same
    double* mean = nullptr;
    double* m2 = nullptr;
};

void code_counts(const std::int64_t* codes, std::size_t n, std::size_t n_codes, const double* values,
                 const double* labels, bool strict, CodeCountsOut out);
void code_counts(const std::int64_t* codes, std::size_t n, std::size_t n_codes, const std::int64_t* values,
                 const std::int64_t* labels, bool strict, CodeCountsOut out);
// code_counts of (pred, labels) and of the float64 scores in one pass over the rows, each
// result what its own call gives (the scores' with their spread when scores.m2 is set).
void code_counts_two(const std::int64_t* codes, std::size_t n, std::size_t n_codes, const double* pred,
                     const double* labels, const double* score, bool strict, CodeCountsOut cells,
                     CodeCountsOut scores);
void code_counts_two(const std::int64_t* codes, std::size_t n, std::size_t n_codes, const std::int64_t* pred,
                     const std::int64_t* labels, const double* score, bool strict, CodeCountsOut cells,
                     CodeCountsOut scores);

// The values of the four fairness metrics of (protected, reference) pairs of code sets from
// the counts by code of code_counts / code_counts_two.  Set j holds the codes
// flat[o_j .. o_j + lengths[j]) (o_j: the sum of the lengths before it; negative codes count
// nowhere, every other code is below n_codes); pair i is sets 2i and 2i+1.  A set's
// statistics are the sums over its codes, from 0.0 and left to right.  kinds[k] (one of
// SetValueKind) fills row k of out (n_kinds x n_pairs):
//  AIR: the set's rows w and favourable predictions s (sum, or rows - sum per code for the
//       favourable label 0), its mean s / w (NaN unless w > 0), pro / ref (NaN unless ref > 0);
//  PR, RR: the set's cells tp, fp, fn, tn (swapped to tn, fn, fp for the favourable label 0),
//       its precision tp / (tp + fp) or recall tp / (tp + fn) (0 where that is 0 / 0, NaN for
//       no rows), pro / ref (NaN unless ref > 0); warnings[k]: the sets with rows whose rate
//       is 0 / 0;
//  SMD: the means of the scores' counts, ((pro - ref), or (ref - pro) for the favourable
//       label 0) / spread * 100, NaN everywhere unless spread > 0.
enum class SetValueKind : int { AIR = 0, PR = 1, RR = 2, SMD = 3 };
struct SetValuesIn {
    const std::int64_t* flat;
    const std::int64_t* lengths;
    std::size_t n_sets;
    // the counts of the pass with labels (AIR, PR, RR): rows, sum and cells (n_codes x 4)
    const std::int64_t* rows = nullptr;
    const double* sum = nullptr;
    const double* cells = nullptr;
    // the counts of the scores (SMD)
    const std::int64_t* score_rows = nullptr;
    const double* score_sum = nullptr;
    double spread = 0.0;
    bool favorable_zero = false;
};
void code_set_values(const SetValuesIn& in, const SetValueKind* kinds, std::size_t n_kinds, double* out,
                     std::int64_t* warnings);

}  // namespace qx
