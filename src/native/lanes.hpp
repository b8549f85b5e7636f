// Block kernels of the streaming passes in vector lanes: the widest instruction set the
// processor has (AVX-512, AVX2 or the baseline; QUORIX_NATIVE_LANES may name a narrower one)
// is picked once, at the first call.  They only compare and count, or add the same terms in
// the same lanes in the same order, so every build gives the same results, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx::lanes {

// The instruction set the kernels run in: 2 AVX-512, 1 AVX2, 0 the baseline.
int active_level();

// The most edges counts_at_or_above takes.
constexpr std::size_t kMaxEdges = 17;

// Over v[0..n): the smallest and the largest value (NaN left out) into lo / hi, which hold
// the values so far (start with +inf / -inf); added to counts[0] the values that are not
// NaN, to counts[1] the zeros and to counts[2] the zeros of negative sign.  (Of equal
// extremes the first is kept within a lane: a zero extreme of a column with zeros of both
// signs may have either sign.)
void extremes(const double* v, std::size_t n, double& lo, double& hi, std::int64_t* counts);

// Over v[0..n) and the ascending edges e[0..ne) (1 <= ne <= kMaxEdges): adds the number of
// values at or above e[j] to out[j] (j < ne), of the values above e[ne - 1] to out[ne] and of
// the values that are not NaN to out[ne + 1].
void counts_at_or_above(const double* v, std::size_t n, const double* e, std::size_t ne, std::int64_t* out);

// Over v[0..n): copies the values in [lo, hi] to out[0..kept), in their order, and returns
// kept; adds to counts[0] the values below lo and to counts[1] the values that are not NaN.
// out may be v itself or hold room for n values only (an entry is never written before the
// value of that row is read).
std::size_t band_values(const double* v, std::size_t n, double lo, double hi, double* out, std::int64_t* counts);

// Binary prediction sets of the n probabilities p of label 1 under a score threshold (label k
// is in a row's set when |k - p| <= threshold; single: the score of label 1 in float32):
// codes 0 {0}, 1 {1}, 2 {0, 1}, 3 {}, width the set size, and, with labels, covered
// whether the row's label (a class index; -2 and -1 count from the end) is in its set.
// Returns the number of labels that are no class index (their rows' covered is unspecified);
// float labels count as their integer part, those outside (-3, 2) (or NaN) as no index.
std::int64_t prediction_sets(const double* p, std::size_t n, double threshold, bool single,
                             std::uint8_t* codes, std::int64_t* width);
std::int64_t prediction_sets(const double* p, std::size_t n, double threshold, bool single,
                             const std::int64_t* labels, std::uint8_t* codes, std::int64_t* width, bool* covered);
std::int64_t prediction_sets(const double* p, std::size_t n, double threshold, bool single, const double* labels,
                             std::uint8_t* codes, std::int64_t* width, bool* covered);

// counts_at_or_above (out[0..ne + 2)), and codes[i] the number of edges at or below v[i] (-1
// for NaN: the bin of v[i] when the edges are a cut's inner ones).
void codes_at_or_above(const double* v, std::size_t n, const double* e, std::size_t ne, std::int64_t* codes,
                       std::int64_t* out);

// The codes of m rows of f columns at once, across each row: column j's value of row r is
// x[r * rs + at[j]], its code goes to codes[r * rc + dst[j]] (the number of its inner edges at
// or below the value, -1 for NaN) and is counted in above (added: above[q * fp + j] the values
// at or above inner edge q, above[ne * fp + j] those that are not NaN).  e[q * fp + j] is
// column j's inner edge q (q < ne, 1 <= ne <= kMaxEdges), NaN past its own edges; fp >= f
// rounded up to 8, e and above hold fp entries a row (those past f are lanes left unused).
void row_codes(const double* x, std::size_t m, std::int64_t rs, const std::int64_t* at, const std::int64_t* dst,
               std::size_t f, const double* e, std::size_t fp, std::size_t ne, std::int8_t* codes, std::int64_t rc,
               std::int64_t* above);

// One row's (or one vector of rows') terms of the weighted confusion cells of 0/1 labels t and
// predictions p under the weight w, added to tp, fp, fn and tn by arithmetic (no branch on the
// labels), and w * 0 to seen (NaN once a weight is not finite): the one definition of the
// cells' sums, for doubles and for vectors of them alike.
template <class V>
#if defined(__GNUC__)
__attribute__((always_inline))  // (inlined into each instruction set's own copy of the loops)
#endif
inline void add_cells(V w, V t, V p, V& tp, V& fp, V& fn, V& tn, V& seen) {
    seen += w * 0.0;
    const V wp = w * p, wq = w - wp;
    tp += wp * t;
    fp += wp - wp * t;
    fn += wq * t;
    tn += wq - wq * t;
}

// The most value columns one fairness_block call takes.
constexpr std::size_t kMaxSumColumns = 2;

// The lanes of the fused fairness pass under one weight vector w over a block of rows,
// carried on from the values they hold: for each value column x[c] (c < m <= kMaxSumColumns)
// the eight lanes of the weight sums and of the weighted sums (lane l adds the rows l, l + 8,
// ..., of the first n8 rows, a multiple of eight; the weight sums do not depend on the
// column: one set, sum_w[0..8), and sum_wx[8 c .. 8 c + 8)), and, when t is not null, the
// four lanes of the weighted confusion cells of the 0/1 labels t and predictions p (lane l
// adds the rows l, l + 4, ... of the first n4 rows, a multiple of four with
// n8 <= n4 < n8 + 8): cells[0..4) tp, [4..8) fp, [8..12) fn, [12..16) tn and [16..20) w * 0
// (NaN once a weight is not finite).  With m = 0 the sums are left as they are.  next (or
// null): rows a later call reads, fetched into the cache meanwhile (a cache line each eight rows).
void fairness_block(const double* w, const double* const* x, std::size_t m, const double* t, const double* p,
                    std::size_t n8, std::size_t n4, double* sum_w, double* sum_wx, double* cells,
                    const double* next);

// fairness_block where every label and prediction is 0 or 1 and every weight finite (a weight
// that is not, or a weight sum's overflow, shows in the weight sums: the caller then counts the
// cells again by the definition above): the cells' terms are then the weights of their rows or
// zeros, here the weights under the cells' bit masks (masks[q * ms + i] all ones where row i
// is in cell q: tp, fp, fn, tn), the same sums bit for bit; m >= 1, the lanes of w * 0 left
// as they are.
void fairness_block_masked(const double* w, const double* const* x, std::size_t m, const std::uint64_t* masks,
                           std::size_t ms, std::size_t n8, std::size_t n4, double* sum_w, double* sum_wx,
                           double* cells, const double* next);

// The inputs of a block of the fused fairness pass, in the widest vectors: v[0..n) as float64,
// the rows whose label t or prediction p is not 0 or 1, and the four cell masks of
// fairness_block_masked (labels and predictions 0 or 1).
void to_float64(const std::int64_t* v, std::size_t n, double* out);
std::int64_t not_binary(const std::int64_t* t, const std::int64_t* p, std::size_t n);
std::int64_t not_binary(const double* t, const double* p, std::size_t n);
void cell_masks(const std::int64_t* t, const std::int64_t* p, std::size_t n, std::uint64_t* masks, std::size_t ms);
void cell_masks(const double* t, const double* p, std::size_t n, std::uint64_t* masks, std::size_t ms);

// The targets of a block of rows of a count by integer codes with cells (code_counts_two), one
// streaming pass without a branch per row: for row i < n with its code k = codes[i] in
// [0, top), sk[i] = k and, when its label t[i] and prediction p[i] are both 0 or 1, at[i] =
// 4 k + 2 [p[i] != 1] + [t[i] != 1] (its cell tp, fp, fn, tn); at[i] = 4 top for every other
// row, sk[i] = top for a row whose code is outside [0, top).  Adds to counts[0] the rows
// with a code in [0, top) whose label or prediction is not 0 or 1, to counts[1] the
// predictions that are not finite (none for integers) and to counts[2] the scores that are
// not finite; true when a code is top or above.
bool code_targets(const std::int64_t* codes, const std::int64_t* t, const std::int64_t* p, const double* score,
                  std::size_t n, std::int64_t top, std::int64_t* at, std::int64_t* sk, std::int64_t* counts);
bool code_targets(const std::int64_t* codes, const double* t, const double* p, const double* score, std::size_t n,
                  std::int64_t top, std::int64_t* at, std::int64_t* sk, std::int64_t* counts);

// The sum of x[0..n) (as float64) in 16 lanes: lane l adds the rows l, l + 16, ... of the whole
// groups of 16, the lanes are added up pairwise (lane 2 l + lane 2 l + 1, then again, down to
// one), then the rows past the last group in row order.  squares: the same of (x[i] - m)^2.
double total(const double* x, std::size_t n);
double total(const std::int64_t* x, std::size_t n);
double squares(const double* x, std::size_t n, double m);
double squares(const std::int64_t* x, std::size_t n, double m);

// Whether every row of a block of code_counts_two is counted where its code and its 0/1 label
// and prediction say: every code in [0, top) and every label t[i] and prediction p[i] 0 or 1
// (code_targets then gives every row at[i] = 4 codes[i] + 2 [p[i] != 1] + [t[i] != 1] and
// sk[i] = codes[i], and counts no row invalid and no prediction not finite).  Then adds to
// *nonfinite the scores that are not finite and sets *sum to total(score, n); else leaves
// both as they are.  One streaming pass.
bool codes_clean(const std::int64_t* codes, const std::int64_t* t, const std::int64_t* p, const double* score,
                 std::size_t n, std::int64_t top, std::int64_t* nonfinite, double* sum);
bool codes_clean(const std::int64_t* codes, const double* t, const double* p, const double* score, std::size_t n,
                 std::int64_t top, std::int64_t* nonfinite, double* sum);

// The targets of a block of rows of the weighted confusion cells by group (group_confusion),
// one streaming pass without a branch per row: for row i < n with its code k = codes[i] not
// negative and no NaN in its label t[i], prediction p[i] and weight w[i] (w null: weights
// 1), at[i] = cells[q] + 8 k, the address of its group's cell q (tp, fp, fn, tn: 2 [p[i] ==
// 0] + [t[i] == 0]) in that cell's array of doubles, at address cells[q]; at[i] = spare for
// every other row.  True when a code is top or above.
bool confusion_targets(const std::int64_t* codes, const double* t, const double* p, const double* w, std::size_t n,
                       std::int64_t top, const std::uint64_t* cells, std::uint64_t spare, std::uint64_t* at);

}  // namespace qx::lanes
