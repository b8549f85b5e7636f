// Segment codes and per-segment statistics for slicing diagnostics.
//
// A slicing cuts the rows of a split into segments by the bins (or the categories) of
// one feature, or of a pair of features.  The kernels here give, in one call each, the
// segment code of every row for many features, the weighted sums from which every
// per-segment metric is derived (for many features and many weight vectors at once),
// the per-segment ROC AUC from one sort of the scores, and the sums behind a sweep of
// probability cut-offs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

// Segment codes of `f` columns of a row-major matrix `x` (n rows, p columns).
//
// Column j of the output is column `columns[j]` of `x`.  With `exact[j]` false, `edges[j]`
// holds n_edges[j] ascending bin edges (outer ends included) and a value's code is the
// number of interior edges that are <= the value, so a value on an interior edge belongs to
// the upper bin and values beyond the outer edges to the first or last bin; with fewer than
// two edges there is no bin.  With `exact[j]` true, `edges[j]` holds ascending category
// values and a value's code is its position among them (-1 when absent).  NaN gets -1.
// `codes` is n x f (row-major, the codes of one row side by side); `counts[offset[j] + k]`
// counts the rows of segment k of column j.  Codes come in the narrowest of int8, int16 and
// int32 that holds every column's segments (the caller chooses; see code_bytes).
std::size_t code_bytes(std::int64_t max_segments);
// Cell (i, c) of `x` is x[i * row_stride + c * col_stride] (strides in elements), so that
// row-major, column-major and sliced matrices are read in place.
void bin_codes(const double* x, std::size_t n, std::size_t p, std::int64_t row_stride,
               std::int64_t col_stride, const std::int64_t* columns, std::size_t f,
               const double* const* edges, const std::size_t* n_edges, const bool* exact,
               std::int8_t* codes, std::int64_t* counts);
void bin_codes(const double* x, std::size_t n, std::size_t p, std::int64_t row_stride,
               std::int64_t col_stride, const std::int64_t* columns, std::size_t f,
               const double* const* edges, const std::size_t* n_edges, const bool* exact,
               std::int16_t* codes, std::int64_t* counts);
void bin_codes(const double* x, std::size_t n, std::size_t p, std::int64_t row_stride,
               std::int64_t col_stride, const std::int64_t* columns, std::size_t f,
               const double* const* edges, const std::size_t* n_edges, const bool* exact,
               std::int32_t* codes, std::int64_t* counts);

// The rows of every segment of `f` codings of the same rows (codes n x f, row-major, as
// for segment_sums), by a counting sort: for coding j, order[j * n + t] for t below the
// coding's coded rows lists its rows segment by segment, ascending within a segment, and
// bounds[off[j] + j + s] .. bounds[off[j] + j + s + 1] (off: segment offsets of the
// codings) delimit segment s.  Rows with a negative code are in no segment; a code at or
// above its coding's n_segments throws std::out_of_range before anything is written.
void segment_order(const std::int8_t* codes, std::size_t n, std::size_t f, const std::int64_t* n_segments,
                   std::int64_t* order, std::int64_t* bounds);
void segment_order(const std::int16_t* codes, std::size_t n, std::size_t f, const std::int64_t* n_segments,
                   std::int64_t* order, std::int64_t* bounds);
void segment_order(const std::int32_t* codes, std::size_t n, std::size_t f, const std::int64_t* n_segments,
                   std::int64_t* order, std::int64_t* bounds);

// Weighted sums per segment for `f` codings of the same rows at once.
//
// `codes` is n x f (row-major, int8, int16 or int32); coding j has n_segments[j] segments (codes >= n_segments[j] raise
// std::out_of_range; negative codes are outside every segment).  Segment s of the output
// is segment s - offset[j] of coding j, offsets in coding order.  For every segment s,
// weight vector g (of `k` vectors, each of length n) and value column v (of `v` columns):
//   count[s]                 rows of the segment
//   weight[s * k + g]        sum of w_g
//   sum[(s * k + g) * v + c] sum of w_g * x_c
// With m2_value >= 0 also m2[s]: the weighted sum of squared deviations of value column
// m2_value from its weighted mean in the segment (weights: vector m2_weight, or 1 for
// every row when m2_weight < 0), by Welford's update, so that a constant column gives
// exactly 0.  Nothing is skipped: NaN enters the sums it meets.
struct SegmentSumsOut {
    std::int64_t* count;
    double* weight;
    double* sum;
    double* m2;  // may be null when m2_value < 0
};

void segment_sums(const std::int8_t* codes, std::size_t n, std::size_t f,
                  const std::int64_t* n_segments, const double* const* values, std::size_t v,
                  const double* const* weights, std::size_t k, std::int64_t m2_value,
                  std::int64_t m2_weight, SegmentSumsOut out);
void segment_sums(const std::int16_t* codes, std::size_t n, std::size_t f,
                  const std::int64_t* n_segments, const double* const* values, std::size_t v,
                  const double* const* weights, std::size_t k, std::int64_t m2_value,
                  std::int64_t m2_weight, SegmentSumsOut out);
void segment_sums(const std::int32_t* codes, std::size_t n, std::size_t f,
                  const std::int64_t* n_segments, const double* const* values, std::size_t v,
                  const double* const* weights, std::size_t k, std::int64_t m2_value,
                  std::int64_t m2_weight, SegmentSumsOut out);

// ROC AUC sufficient statistics per segment, from one ascending order of the scores.
// `codes` is n x f as for segment_sums.
// `order` sorts `scores` ascending; `y` holds labels 0/1 (a non-zero label is positive) and
// `w` the row weights (null: 1).  For every segment s of every coding: auc[s] = the weighted
// count of (positive, negative) pairs in which the positive scores higher, ties counted one
// half; w_pos[s], w_neg[s] the weight sums and n_pos[s], n_neg[s] the row counts of the two
// classes.  AUC = auc / (w_pos * w_neg).
struct SegmentAucOut {
    double* auc;
    double* w_pos;
    double* w_neg;
    std::int64_t* n_pos;
    std::int64_t* n_neg;
};

void segment_auc(const std::int8_t* codes, std::size_t n, std::size_t f,
                 const std::int64_t* n_segments, const double* scores,
                 const std::int64_t* order, const double* y, const double* w, SegmentAucOut out);
void segment_auc(const std::int16_t* codes, std::size_t n, std::size_t f,
                 const std::int64_t* n_segments, const double* scores,
                 const std::int64_t* order, const double* y, const double* w, SegmentAucOut out);
void segment_auc(const std::int32_t* codes, std::size_t n, std::size_t f,
                 const std::int64_t* n_segments, const double* scores,
                 const std::int64_t* order, const double* y, const double* w, SegmentAucOut out);

// Sums behind a sweep of probability cut-offs.
//
// `order` sorts `prob` ascending.  For every cut-off c (of m) and weight vector g (of k):
// the rows with prob <= c ("low") and those with prob > c ("high") give
//   low_w, low_wy, low_wn:  sums of w_g, w_g * y and w_g * (1 - y) over the low rows,
//   high_w, high_wy, high_wn: the same over the high rows,
// each of shape m x k, every one accumulated directly (no differences of totals).
struct CutoffSumsOut {
    double* low_w;
    double* low_wy;
    double* low_wn;
    double* high_w;
    double* high_wy;
    double* high_wn;
};

void cutoff_sums(const double* prob, const std::int64_t* order, std::size_t n,
                 const double* cutoffs, std::size_t m, const double* y,
                 const double* const* weights, std::size_t k, CutoffSumsOut out);

// The smallest and the largest value of every column of x (cell (i, c) at
// x[i * row_stride + c * col_stride]), NaN left out; NaN for a column without any other
// value.  Parallel over fixed row chunks.  A zero extreme has the sign of the column's
// zeros; mixed_zeros[c] tells a column with zeros of both signs, whose zero extreme may
// have either.
void column_extremes(const double* x, std::size_t n, std::size_t p, std::int64_t row_stride,
                     std::int64_t col_stride, double* lo, double* hi, bool* mixed_zeros);

}  // namespace qx
