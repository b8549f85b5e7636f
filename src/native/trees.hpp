// Tree-ensemble kernels: walking fitted trees into leaf boxes, accumulating boxes on
// effect grids, and the functional-ANOVA build of main effects and pairwise interactions.
//
// A leaf box is the set of feature bounds that leads from a tree's root to one of its
// leaves, together with the leaf's value.  A box holds one (feature, lower, upper) entry
// per feature that its path tests, in the order in which the path first tests it; an
// open side is infinite.  "right_include" tells how a bound is read: true means a value
// x fits when lower < x <= upper, false when lower <= x < upper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace qx {

// Node arrays of several trees laid end to end; the nodes of tree t are
// [offsets[t], offsets[t + 1]) and every child index counts from the tree's first node.
// A node whose feature is -2 is a leaf.
struct TreeNodes {
    const std::int64_t* offsets = nullptr;  // n_trees + 1
    std::size_t n_trees = 0;
    const std::int64_t* feature = nullptr;
    const double* threshold = nullptr;
    const std::int64_t* left = nullptr;
    const std::int64_t* right = nullptr;
    const double* value = nullptr;
    const double* lr = nullptr;           // weight of each tree, or nullptr for 1
    const std::int64_t* roots = nullptr;  // start node of each tree, or nullptr for 0
};

struct Bound {
    std::int64_t feature;
    double lower, upper;
};

// Leaf boxes in compressed rows: the entries of leaf l are [offsets[l], offsets[l + 1]).
struct LeafBoxes {
    std::vector<std::int64_t> tree, node;
    std::vector<double> value;
    std::vector<std::int64_t> offsets{0};
    std::vector<std::int64_t> feature;
    std::vector<double> lower, upper;
};

// Every reachable leaf of every tree, trees in order, leaves depth first with the low
// side (left child, upper bound at the threshold) first.  `start` are bounds every path
// begins with.  Leaves whose bounds contradict each other (upper < lower) are left out.
// Throws std::invalid_argument for a child index outside its tree or a node reached twice.
LeafBoxes walk_trees(const TreeNodes& t, const std::vector<Bound>& start);

// Sum of box weights per cell by difference arrays and prefix sums.  Box b covers the
// cells [start[b], stop[b]) (rows) and [start2[b], stop2[b]) (columns, 2-D only) and adds
// its `width` weights w[b * width + c]; out is cells (x cols) x width, zeroed by the caller.
void box_sum_1d(std::size_t cells, const std::int64_t* start, const std::int64_t* stop,
                const double* w, std::size_t n_boxes, std::size_t width, double* out);
void box_sum_2d(std::size_t rows, std::size_t cols, const std::int64_t* r0, const std::int64_t* r1,
                const std::int64_t* c0, const std::int64_t* c1, const double* w, std::size_t n_boxes,
                std::size_t width, double* out);

// Cell of x on an ascending grid of m points (m - 1 cells; the ends are usually -inf and
// +inf), clipped to the cells; -1 for NaN.
std::int64_t cell_of(const double* grid, std::size_t m, double x, bool right_include);

// Mass moving on one pair table (rows x cols, row-major) with cell weights: the weighted
// row means go to row_moved and the weighted column means to col_moved, alternately,
// until the largest mean moved in a sweep is at most tol times the table's largest
// absolute value (or max_iter sweeps).  A sweep ends with the column means, so the
// table's weighted mean is zero afterwards.  Returns the number of sweeps.
int purify_pair(double* table, const double* weight, std::size_t rows, std::size_t cols, double tol,
                int max_iter, double* row_moved, double* col_moved);

// The effect tables of a set of leaf boxes.
struct EffectTables {
    double intercept = 0.0;
    double dropped_variance = 0.0;
    // Per sample row, what the tables leave out of the leaves' sum (the parts of the leaves
    // of three or more features that no pair table holds); zeros without such leaves.
    std::vector<double> residual;
    std::vector<std::int64_t> main_feature;
    std::vector<std::vector<double>> main_grid, main_values, main_weight;
    std::vector<std::int64_t> pair_a, pair_b;
    std::vector<std::vector<double>> pair_grid1, pair_grid2, pair_values, pair_weight;
};

struct BoxesView {
    const std::int64_t* offsets;
    std::size_t n_leaves;
    const std::int64_t* feature;
    const double* lower;
    const double* upper;
    const double* value;
    // Optional linear parts (linear-leaf trees): leaf l adds value[l] + sum of
    // coef_value[q] * x[coef_feature[q]] over q in [coef_offsets[l], coef_offsets[l + 1])
    // inside its box.  Only leaves of three or more features may have one.
    const std::int64_t* coef_offsets = nullptr;
    const std::int64_t* coef_feature = nullptr;
    const double* coef_value = nullptr;
};

struct EffectSettings {
    bool right_include = true;
    bool purify = true;
    double tolerance = 1e-3;
    int max_iter = 1000;
};

// Leaves without bounds go to the intercept, leaves of one feature to its main effect and
// leaves of two features to their pair (smaller feature index first).  Each effect lives
// on the grid of the bounds of its own boxes (plus -inf and +inf).  Cell weights are the
// counts of the sample rows X (n x p, row-major; rows missing a value of the effect's
// features are not counted).  With `purify`, leaves of three or more features are first
// projected (weighted least squares over the sample) onto pair tables of their features,
// the rest of them kept per row in residual and counted in dropped_variance (its variance
// over the rows); a linear part of such a leaf is projected with it (a missing value
// counts 0 in it).  Every pair table's weighted row and column
// means then move into the main effects of its two features (mass moving), and every
// main effect's weighted mean into the intercept.  Without it, a leaf of three or more
// features is refused (std::domain_error).
EffectTables build_effects(const BoxesView& boxes, const double* X, std::size_t n, std::size_t p,
                           const EffectSettings& settings);

// One effect table for lookups: a main effect (grid2 == nullptr) reads column fa, a
// pair columns fa and fb; the table is (m1 - 1) [x (m2 - 1)] cells, row-major.
struct EffectRef {
    const double* grid1;
    std::size_t m1;
    const double* grid2;
    std::size_t m2;
    const double* table;
    std::int64_t fa, fb;
};

// Values of every effect at each row of X (out: n x E, row-major); a missing value gives
// 0.  Each row is placed once per feature, on the union of the grids that feature's
// effects use, and every effect reads its cell through a map from that union.
void effect_values(const std::vector<EffectRef>& effects, const double* X, std::size_t n, std::size_t p,
                   bool right_include, double* out);

// The variance of every effect's values at the rows of X (out: E), each with the numbers
// of running_variances on that effect's column of effect_values: the sum of the values
// in row order, then the sum of the squared deviations from their mean in row order.
// Each row is placed on the union grids once; the values are never stored.
void effect_variances(const std::vector<EffectRef>& effects, const double* X, std::size_t n, std::size_t p,
                      bool right_include, double* out);

}  // namespace qx
