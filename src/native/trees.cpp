/*
 * Turns tree ensembles into additive effects of one and two features, and evaluates such effects
 * on rows of data. walk_trees lists the leaves as boxes of feature bounds. build_effects sorts
 * boxes by their number of features, has project_leaf spread the larger ones over pairs, sums them
 * on grids and, if asked, uses purify_pair to move means from pairs into single features and from
 * there into the intercept. effect_values and effect_variances then read finished tables through
 * an EffectPlan, which places a row once per feature. The grids start at -inf and end at +inf when
 * make_grid builds them, and cell_of sets which edge of a cell belongs to it.
 */
#include "trees.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <utility>

#include "parallel.hpp"
#include "scratch.hpp"

namespace qx {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// A node whose feature has this value is a leaf; walk_one then reads its value and not its
// children.
constexpr std::int64_t kLeaf = -2;

// Narrows the bounds of `feature` in `path`; false when the path can no longer be taken.
bool narrow(std::vector<Bound>& path, std::int64_t feature, bool low_side, double threshold) {
    // A path holds one entry per feature, so repeated splits on a feature tighten the same bounds.
    // The low side can only lower the upper bound and the high side can only raise the lower one.
    Bound* b = nullptr;
    for (auto& e : path) {
        if (e.feature == feature) {
            b = &e;
            break;
        }
    }
    if (b == nullptr) {
        path.push_back({feature, -kInf, kInf});
        b = &path.back();
    }
    if (low_side) {
        b->upper = std::min(b->upper, threshold);
    } else {
        b->lower = std::max(b->lower, threshold);
    }
    // Equal bounds still count as open here. Such a box has no width: it covers no grid cells in
    // build_effects, and project_leaf returns early on it.
    return !(b->upper < b->lower);
}

// Appends one leaf to the flat arrays. The bounds must go in before the offset, since the offset
// is the end of this leaf's bounds: after leaves with 2 and 3 bounds the last offset is 5. A leaf
// with an empty path repeats the previous end.
void emit_leaf(LeafBoxes& out, std::int64_t tree, std::int64_t node, double value,
               const std::vector<Bound>& path) {
    out.tree.push_back(tree);
    out.node.push_back(node);
    out.value.push_back(value);
    for (const auto& b : path) {
        out.feature.push_back(b.feature);
        out.lower.push_back(b.lower);
        out.upper.push_back(b.upper);
    }
    out.offsets.push_back(static_cast<std::int64_t>(out.feature.size()));
}

// Walks one tree depth first with an explicit stack, so a deep tree cannot exhaust the call stack.
// Each item owns the bounds gathered on its way down, beginning with `start`. Node numbers and
// child links count from the tree's own first node, and g turns them into positions in the shared
// arrays. Missing roots mean node 0, and missing weights mean 1.
void walk_one(const TreeNodes& t, std::size_t ti, const std::vector<Bound>& start, LeafBoxes& out) {
    const std::int64_t first = t.offsets[ti], last = t.offsets[ti + 1];
    const std::string where = "tree " + std::to_string(ti);
    if (last < first) throw std::invalid_argument(where + ": offsets must not decrease");
    const std::int64_t n_nodes = last - first;
    if (n_nodes == 0) return;
    const std::int64_t root = t.roots ? t.roots[ti] : 0;
    if (root < 0 || root >= n_nodes) throw std::invalid_argument(where + ": start node outside the tree");
    const double weight = t.lr ? t.lr[ti] : 1.0;
    struct Item {
        std::int64_t node;
        std::vector<Bound> path;
    };
    std::vector<Item> stack;
    stack.push_back({root, start});
    std::int64_t visits = 0;
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        // A proper tree hands out each node at most once, so more visits than nodes proves a
        // repeated link. The limit also ends the walk when the links form a cycle.
        if (++visits > n_nodes) {
            throw std::invalid_argument(where + ": its child links revisit nodes, so it is not a tree");
        }
        const std::int64_t g = first + item.node;
        const std::int64_t f = t.feature[g];
        if (f == kLeaf) {
            emit_leaf(out, static_cast<std::int64_t>(ti), item.node, t.value[g] * weight, item.path);
            continue;
        }
        const std::int64_t l = t.left[g], r = t.right[g];
        if (l < 0 || l >= n_nodes || r < 0 || r >= n_nodes) {
            throw std::invalid_argument(where + ": node " + std::to_string(item.node) +
                                        " has a child outside the tree");
        }
        const double thr = t.threshold[g];
        // The copy must be taken before item.path is narrowed in place for the low side; otherwise
        // the high side would inherit the low side's upper bound.
        std::vector<Bound> high = item.path;
        const bool high_ok = narrow(high, f, false, thr);
        const bool low_ok = narrow(item.path, f, true, thr);
        // The low side is walked first: push it last.
        if (high_ok) stack.push_back({r, std::move(high)});
        if (low_ok) stack.push_back({l, std::move(item.path)});
    }
}

// Position of a value known to be on the grid.
std::int64_t grid_pos(const std::vector<double>& grid, double v) {
    // The first point not below v is v itself, so on the grid -inf, 1, 3, +inf the value 3 gives
    // 2. The result serves as a cell index for a lower bound and as an exclusive end for an upper
    // bound.
    return std::lower_bound(grid.begin(), grid.end(), v) - grid.begin();
}

// A value v that holds between lo and hi of one feature. Whether an edge belongs to the box is
// settled later, when rows are placed by cell_of.
struct Box1 {
    double lo, hi, v;
};
// The same for two features; add_box2 puts the bounds of the feature with the smaller number
// first.
struct Box2 {
    double lo1, hi1, lo2, hi2, v;
};

// Orders the two features so that a pair has one key whichever way a leaf lists it, and swaps the
// bounds along with them. Features 7 and 2 become a = 2, b = 7. Equal features come out with a ==
// b, which build_effects uses to reject the leaf.
void add_box2(std::vector<Box2>& boxes, std::int64_t fa, std::int64_t fb, double loa, double hia,
              double lob, double hib, double v, std::int64_t& a, std::int64_t& b) {
    if (fa < fb) {
        a = fa, b = fb;
        boxes.push_back({loa, hia, lob, hib, v});
    } else {
        a = fb, b = fa;
        boxes.push_back({lob, hib, loa, hia, v});
    }
}

// Gives sorted, distinct points with both infinities at the ends, so even a list without finite
// points has one cell. The points 3, -inf, 1, 3 become -inf, 1, 3, +inf, which make three cells.
std::vector<double> make_grid(std::vector<double> points) {
    std::vector<double> grid;
    grid.reserve(points.size() + 2);
    grid.push_back(-kInf);
    for (double v : points) {
        if (std::isnan(v)) throw std::invalid_argument("leaf bounds must not be NaN");
        if (std::isfinite(v)) grid.push_back(v);
    }
    grid.push_back(kInf);
    std::sort(grid.begin(), grid.end());
    grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
    return grid;
}

// One leaf of k >= 3 features, projected by weighted least squares onto pair tables of
// its features over the coarse cells that its own bounds cut.  A linear leaf adds
// value + sum of coef_value * x[coef_feature] inside its box.
struct HighOrderLeaf {
    // feature, lower and upper run in parallel: entry i bounds feature[i].
    std::vector<std::int64_t> feature;
    std::vector<double> lower, upper;
    double value;
    // Empty for a constant leaf. These features need not be among those that bound the box.
    std::vector<std::int64_t> coef_feature;
    std::vector<double> coef_value;
};

// The pair boxes of one leaf, with fa[q] < fb[q] naming the features of boxes[q]. Each leaf has
// its own, so parallel tasks share none and build_effects can merge them in leaf order.
struct Projection {
    // pair boxes: features and bounds
    std::vector<std::int64_t> fa, fb;
    std::vector<Box2> boxes;
};

// Splits one leaf into pair tables and adds what they fail to explain to `residual`, row by row.
// Rows are first grouped into coarse cells, so the fitting loop costs time by distinct cells and
// not by rows. The caller must have checked the features against p and the bounds for NaN.
// `residual` is added to, not reset, because several leaves share it.
void project_leaf(const HighOrderLeaf& leaf, const double* X, std::size_t n, std::size_t p,
                  bool right_include, double tol, int max_iter, Projection& out, double* residual) {
    const std::size_t k = leaf.feature.size();
    // A feature has at most three coarse cells, and 3^40 is about 1.2e19, which still fits the
    // 64-bit cell key (limit about 1.8e19); 3^41 would not.
    if (k > 40) throw std::domain_error("a leaf tests more than 40 features");
    for (std::size_t i = 0; i < k; ++i) {
        if (!(leaf.lower[i] < leaf.upper[i])) return;  // an empty box holds no value anywhere
    }
    // Cut points of each feature: -inf, the finite bounds, +inf.
    std::vector<std::vector<double>> cuts(k);
    // inside[i] is the coarse cell that lies within the leaf's bounds. Bounds 1 and 3 give the
    // cuts -inf, 1, 3, +inf with radix 3 and inside 1; with no lower bound the cuts are -inf, 3,
    // +inf with radix 2 and inside 0.
    std::vector<std::size_t> inside(k), radix(k);
    for (std::size_t i = 0; i < k; ++i) {
        auto& c = cuts[i];
        c.push_back(-kInf);
        if (std::isfinite(leaf.lower[i])) c.push_back(leaf.lower[i]);
        if (std::isfinite(leaf.upper[i])) c.push_back(leaf.upper[i]);
        c.push_back(kInf);
        inside[i] = std::isfinite(leaf.lower[i]) ? 1 : 0;
        radix[i] = c.size() - 1;
    }
    // Coarse cell of every sample row.
    std::vector<std::pair<std::uint64_t, std::size_t>> keys;
    keys.reserve(n);
    for (std::size_t r = 0; r < n; ++r) {
        std::uint64_t key = 0, stride = 1;
        bool ok = true;
        for (std::size_t i = 0; i < k; ++i) {
            const double x = X[r * p + static_cast<std::size_t>(leaf.feature[i])];
            // A row that lacks one of the leaf's features gets no cell, so it adds no weight and
            // no residual for this leaf. The test must come before cell_of, whose -1 would spoil
            // the unsigned key.
            if (std::isnan(x)) {
                ok = false;
                break;
            }
            // A mixed-radix number with feature 0 as the lowest digit: cells 2 and 1 with radixes
            // 3 and 2 give 2 + 3 * 1 = 5.
            key += stride * static_cast<std::uint64_t>(cell_of(cuts[i].data(), cuts[i].size(), x, right_include));
            stride *= radix[i];
        }
        if (ok) keys.push_back({key, r});
    }
    if (keys.empty()) return;
    // Brings rows of one cell together, which the grouping below depends on. Ties go by row
    // number, so the order is fixed.
    std::sort(keys.begin(), keys.end());
    const bool linear = !leaf.coef_feature.empty();
    auto row_value = [&](std::size_t r) {
        double v = leaf.value;
        for (std::size_t q = 0; q < leaf.coef_feature.size(); ++q) {
            const double x = X[r * p + static_cast<std::size_t>(leaf.coef_feature[q])];
            // A missing value drops its own term and keeps the rest of the sum.
            if (!std::isnan(x)) v += leaf.coef_value[q] * x;
        }
        return v;
    };
    // Distinct cells with their counts and digits.
    std::vector<std::uint64_t> cell_key;
    std::vector<double> weight;
    // Indexed by position in the sorted keys, not by row number; keys[q].second leads back to the
    // row.
    std::vector<std::size_t> row_cell(keys.size());
    for (std::size_t q = 0; q < keys.size(); ++q) {
        if (cell_key.empty() || cell_key.back() != keys[q].first) {
            cell_key.push_back(keys[q].first);
            weight.push_back(0.0);
        }
        weight.back() += 1.0;
        row_cell[q] = cell_key.size() - 1;
    }
    const std::size_t D = cell_key.size();
    std::vector<std::uint8_t> digit(D * k), in_box(D);
    std::vector<double> resid(D);
    for (std::size_t d = 0; d < D; ++d) {
        std::uint64_t key = cell_key[d];
        bool in = true;
        for (std::size_t i = 0; i < k; ++i) {
            // Undoes the key: 5 with radixes 3 and 2 gives 5 % 3 = 2, then 5 / 3 = 1 and 1 % 2 =
            // 1.
            digit[d * k + i] = static_cast<std::uint8_t>(key % radix[i]);
            key /= radix[i];
            in = in && digit[d * k + i] == inside[i];
        }
        in_box[d] = in ? 1 : 0;
        // The target of the fit is the leaf's value inside the box and 0 outside it. From here on
        // resid holds the part of it that the pair tables do not yet cover.
        resid[d] = in ? leaf.value : 0.0;
    }
    // A linear leaf varies within its box: the cells hold the mean of its rows' values,
    // and what varies around that mean stays in the rows' residuals.
    std::vector<double> start;
    if (linear) {
        std::fill(resid.begin(), resid.end(), 0.0);
        for (std::size_t q = 0; q < keys.size(); ++q) {
            if (in_box[row_cell[q]]) resid[row_cell[q]] += row_value(keys[q].second);
        }
        for (std::size_t d = 0; d < D; ++d) resid[d] /= weight[d];
        // Kept because the fit changes resid, while the last loop needs the original cell means.
        start = resid;
    }
    // Gauss-Seidel over the pair tables (each at most 3 x 3).
    struct PairTable {
        std::size_t i, j;
        double cell[9];
    };
    // One table for each pair i < j, so a leaf of three features has 3 and one of four has 6. The
    // entry for digits a and b sits at a * 3 + b, even where a radix is below 3.
    std::vector<PairTable> tables;
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = i + 1; j < k; ++j) tables.push_back({i, j, {0, 0, 0, 0, 0, 0, 0, 0, 0}});
    // Makes the stopping test relative to the size of the values. When it is 0 there is nothing to
    // fit and the tables stay zero.
    double scale = linear ? 0.0 : std::abs(leaf.value);
    if (linear) {
        for (double v : resid) scale = std::max(scale, std::abs(v));
    }
    if (scale > 0) {
        double num[9], den[9];
        for (int it = 0; it < max_iter; ++it) {
            double largest = 0.0;
            for (auto& t : tables) {
                std::fill(num, num + 9, 0.0);
                std::fill(den, den + 9, 0.0);
                for (std::size_t d = 0; d < D; ++d) {
                    const std::size_t c = digit[d * k + t.i] * 3 + digit[d * k + t.j];
                    num[c] += weight[d] * resid[d];
                    den[c] += weight[d];
                }
                double delta[9];
                for (int c = 0; c < 9; ++c) {
                    // The weighted mean is the least-squares step for this table with the others
                    // held fixed. Weights 1 and 3 with residuals 2 and 0 give 2 / 4 = 0.5, leaving
                    // 1.5 and -0.5, whose weighted sum is 0. Entries without rows stay 0.
                    delta[c] = den[c] > 0 ? num[c] / den[c] : 0.0;
                    t.cell[c] += delta[c];
                    largest = std::max(largest, std::abs(delta[c]));
                }
                for (std::size_t d = 0; d < D; ++d) {
                    // Subtracted before the next table is handled, so that table fits just what is
                    // left and no amount is counted twice.
                    resid[d] -= delta[digit[d * k + t.i] * 3 + digit[d * k + t.j]];
                }
            }
            if (largest <= tol * scale) break;
        }
    }
    // Turns nonzero entries back into boxes between the leaf's own cuts, so they can join the
    // boxes of true two-feature leaves.
    for (const auto& t : tables) {
        for (std::size_t a = 0; a < radix[t.i]; ++a) {
            for (std::size_t b = 0; b < radix[t.j]; ++b) {
                const double v = t.cell[a * 3 + b];
                if (v == 0.0) continue;
                std::int64_t fa, fb;
                add_box2(out.boxes, leaf.feature[t.i], leaf.feature[t.j], cuts[t.i][a], cuts[t.i][a + 1],
                         cuts[t.j][b], cuts[t.j][b + 1], v, fa, fb);
                out.fa.push_back(fa);
                out.fb.push_back(fb);
            }
        }
    }
    for (std::size_t q = 0; q < keys.size(); ++q) {
        const std::size_t d = row_cell[q], r = keys[q].second;
        residual[r] += resid[d];
        // Adds back how the row differs from its cell mean. With a row value of 5, a cell mean of
        // 4 and tables that explain 3.5, resid is 0.5 and the row gets 0.5 + 1 = 1.5, which is 5 -
        // 3.5.
        if (linear && in_box[d]) residual[r] += row_value(r) - start[d];
    }
}

}  // namespace

// Walks the trees in parallel, each into its own part, and joins the parts in tree order, so the
// leaves come out in the same order for any number of threads. `start` gives bounds that hold
// before the first split.
LeafBoxes walk_trees(const TreeNodes& t, const std::vector<Bound>& start) {
    const Threads threads = Threads::current();
    std::vector<LeafBoxes> parts(t.n_trees);
    parallel_for(threads, t.n_trees, [&](std::size_t ti) { walk_one(t, ti, start, parts[ti]); }, 4);
    LeafBoxes out;
    for (auto& part : parts) {
        // Must be read before the part's features are appended. With 5 bounds already in out, a
        // part offset of 2 becomes 7.
        const std::int64_t base = static_cast<std::int64_t>(out.feature.size());
        out.tree.insert(out.tree.end(), part.tree.begin(), part.tree.end());
        out.node.insert(out.node.end(), part.node.begin(), part.node.end());
        out.value.insert(out.value.end(), part.value.begin(), part.value.end());
        for (std::size_t i = 1; i < part.offsets.size(); ++i) out.offsets.push_back(base + part.offsets[i]);
        out.feature.insert(out.feature.end(), part.feature.begin(), part.feature.end());
        out.lower.insert(out.lower.end(), part.lower.begin(), part.lower.end());
        out.upper.insert(out.upper.end(), part.upper.begin(), part.upper.end());
    }
    return out;
}

// Adds weighted boxes to a row of cells in time that grows with boxes plus cells, not with the
// cells the boxes cover. A box enters as +w at its start and -w at its exclusive stop, and a
// running sum fills the cells between. On four cells, a box from 1 to 3 with weight 2 gives 0, 2,
// 2, 0. `width` independent weights per box are summed side by side.
void box_sum_1d(std::size_t cells, const std::int64_t* start, const std::int64_t* stop,
                const double* w, std::size_t n_boxes, std::size_t width, double* out) {
    // The spare entry takes the -w of boxes that stop at the last cell.
    std::vector<double> diff((cells + 1) * width, 0.0);
    for (std::size_t b = 0; b < n_boxes; ++b) {
        const std::int64_t s = start[b], e = stop[b];
        if (s < 0 || e < s || e > static_cast<std::int64_t>(cells)) {
            throw std::out_of_range("box " + std::to_string(b) + " covers cells outside the grid");
        }
        // For an empty box s equals e and the two updates cancel.
        for (std::size_t c = 0; c < width; ++c) {
            diff[s * width + c] += w[b * width + c];
            diff[e * width + c] -= w[b * width + c];
        }
    }
    for (std::size_t c = 0; c < width; ++c) {
        double run = 0.0;
        for (std::size_t k = 0; k < cells; ++k) {
            run += diff[k * width + c];
            out[k * width + c] = run;
        }
    }
}

// The two-dimensional form of box_sum_1d. A box marks its four corners with alternating signs, and
// a prefix sum over rows and columns restores it. The stops r1 and c1 are exclusive, so the work
// array has one spare row and one spare column. A box outside the grid throws before anything is
// written to out.
void box_sum_2d(std::size_t rows, std::size_t cols, const std::int64_t* r0, const std::int64_t* r1,
                const std::int64_t* c0, const std::int64_t* c1, const double* w, std::size_t n_boxes,
                std::size_t width, double* out) {
    const std::size_t R = rows + 1, C = cols + 1;
    std::vector<double> diff(R * C * width, 0.0);
    auto at = [&](std::int64_t r, std::int64_t c, std::size_t q) -> double& {
        return diff[(static_cast<std::size_t>(r) * C + static_cast<std::size_t>(c)) * width + q];
    };
    for (std::size_t b = 0; b < n_boxes; ++b) {
        if (r0[b] < 0 || r1[b] < r0[b] || r1[b] > static_cast<std::int64_t>(rows) || c0[b] < 0 ||
            c1[b] < c0[b] || c1[b] > static_cast<std::int64_t>(cols)) {
            throw std::out_of_range("box " + std::to_string(b) + " covers cells outside the grid");
        }
        for (std::size_t q = 0; q < width; ++q) {
            const double v = w[b * width + q];
            at(r0[b], c0[b], q) += v;
            at(r0[b], c1[b], q) -= v;
            at(r1[b], c0[b], q) -= v;
            at(r1[b], c1[b], q) += v;
        }
    }
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            for (std::size_t q = 0; q < width; ++q) {
                // The entries above and to the left are finished sums by now because of the
                // row-major order. Both contain the diagonal block, so it is taken off once. For a
                // box of value 5 on cell (0, 0), cell (0, 1) gets -5 + 5 = 0 and cell (1, 1) gets
                // 5 + 0 + 0 - 5 = 0.
                double v = at(r, c, q);
                if (r > 0) v += at(r - 1, c, q);
                if (c > 0) v += at(r, c - 1, q);
                if (r > 0 && c > 0) v -= at(r - 1, c - 1, q);
                at(r, c, q) = v;
                out[(r * cols + c) * width + q] = v;
            }
        }
    }
}

// Finds the cell of x by binary search, or -1 when x is NaN or the grid has no cell. On the grid
// -inf, 1, 3, +inf the value 1 falls in cell 0 with right_include, where cells own their right
// edge, and in cell 1 without it. Clamping keeps values at or beyond the ends in the first or last
// cell.
std::int64_t cell_of(const double* grid, std::size_t m, double x, bool right_include) {
    if (std::isnan(x) || m < 2) return -1;
    const double* pos = right_include ? std::lower_bound(grid, grid + m, x) : std::upper_bound(grid, grid + m, x);
    std::int64_t k = static_cast<std::int64_t>(pos - grid) - 1;
    if (k < 0) k = 0;
    if (k > static_cast<std::int64_t>(m) - 2) k = static_cast<std::int64_t>(m) - 2;
    return k;
}

// Removes weighted row and column means from a table in turn until they are small, and returns the
// sweeps used. Throughout, entry (r, c) plus row_moved[r] plus col_moved[c] equals the original
// entry up to rounding. With equal weights, the rows 1, 3 and 5, 7 have means 2 and 6, then
// columns -1 and 1, and the table is zero. Reaching max_iter returns the table as it then stands,
// without an error.
int purify_pair(double* table, const double* weight, std::size_t rows, std::size_t cols, double tol,
                int max_iter, double* row_moved, double* col_moved) {
    std::fill(row_moved, row_moved + rows, 0.0);
    std::fill(col_moved, col_moved + cols, 0.0);
    double scale = 0.0;
    for (std::size_t i = 0; i < rows * cols; ++i) scale = std::max(scale, std::abs(table[i]));
    if (scale == 0.0 || rows == 0 || cols == 0) return 0;
    std::vector<double> row_w(rows, 0.0), col_w(cols, 0.0);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            row_w[r] += weight[r * cols + c];
            col_w[c] += weight[r * cols + c];
        }
    std::vector<double> col_sum(cols);
    int sweeps = 0;
    while (sweeps < max_iter) {
        ++sweeps;
        double largest = 0.0;
        for (std::size_t r = 0; r < rows; ++r) {
            // A row without weight has no mean and keeps its values.
            if (!(row_w[r] > 0)) continue;
            double s = 0.0;
            for (std::size_t c = 0; c < cols; ++c) s += weight[r * cols + c] * table[r * cols + c];
            const double mean = s / row_w[r];
            if (mean == 0.0) continue;
            // Cells of zero weight shift too, which keeps the sum of table and moved parts intact
            // across the row.
            for (std::size_t c = 0; c < cols; ++c) table[r * cols + c] -= mean;
            row_moved[r] += mean;
            largest = std::max(largest, std::abs(mean));
        }
        // Computed after the row step, on the changed table. Removing column means can bring row
        // means back, hence the repeated sweeps.
        std::fill(col_sum.begin(), col_sum.end(), 0.0);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) col_sum[c] += weight[r * cols + c] * table[r * cols + c];
        for (std::size_t c = 0; c < cols; ++c) {
            if (!(col_w[c] > 0)) continue;
            const double mean = col_sum[c] / col_w[c];
            if (mean == 0.0) continue;
            for (std::size_t r = 0; r < rows; ++r) table[r * cols + c] -= mean;
            col_moved[c] += mean;
            largest = std::max(largest, std::abs(mean));
        }
        if (largest <= tol * scale) break;
    }
    return sweeps;
}

// Builds the tables in stages: leaves are checked and sorted by feature count, larger leaves
// become pair boxes, grids are made from the bounds, values and row counts are filled in parallel,
// and means are moved. The order matters, since the grids must know each pair box and the moving
// of means needs finished counts. Without purify the function returns before the moving stage.
EffectTables build_effects(const BoxesView& boxes, const double* X, std::size_t n, std::size_t p,
                           const EffectSettings& s) {
    const Threads threads = Threads::current();
    EffectTables out;
    // Ordered maps, so effects come out in ascending feature order. The later stages keep pointers
    // to the stored vectors, so nothing may be added to the maps once the grids are being made.
    std::map<std::int64_t, std::vector<Box1>> mains;
    std::map<std::pair<std::int64_t, std::int64_t>, std::vector<Box2>> pairs;
    std::vector<HighOrderLeaf> high;
    out.residual.assign(n, 0.0);
    auto check_feature = [&](std::int64_t f) {
        if (f < 0 || static_cast<std::size_t>(f) >= p) {
            throw std::invalid_argument("leaf feature " + std::to_string(f) + " is not a column of X");
        }
    };
    for (std::size_t l = 0; l < boxes.n_leaves; ++l) {
        const std::int64_t b = boxes.offsets[l], e = boxes.offsets[l + 1];
        if (e < b) throw std::invalid_argument("leaf offsets must not decrease");
        const double v = boxes.value[l];
        for (std::int64_t q = b; q < e; ++q) {
            check_feature(boxes.feature[q]);
            if (std::isnan(boxes.lower[q]) || std::isnan(boxes.upper[q])) {
                throw std::invalid_argument("leaf bounds must not be NaN");
            }
        }
        const std::int64_t k = e - b;
        std::int64_t cb = 0, ce = 0;
        if (boxes.coef_offsets) {
            cb = boxes.coef_offsets[l];
            ce = boxes.coef_offsets[l + 1];
            if (ce < cb) throw std::invalid_argument("coefficient offsets must not decrease");
            for (std::int64_t q = cb; q < ce; ++q) {
                check_feature(boxes.coef_feature[q]);
                if (!std::isfinite(boxes.coef_value[q])) throw std::invalid_argument("coefficients must be finite");
            }
            if (ce > cb && k < 3) {
                throw std::invalid_argument("only leaves of three or more features may have a linear part");
            }
        }
        // A leaf without bounds holds for the whole space and belongs to the intercept.
        if (k == 0) {
            out.intercept += v;
        } else if (k == 1) {
            mains[boxes.feature[b]].push_back({boxes.lower[b], boxes.upper[b], v});
        } else if (k == 2) {
            std::int64_t a, c;
            std::vector<Box2> tmp;
            add_box2(tmp, boxes.feature[b], boxes.feature[b + 1], boxes.lower[b], boxes.upper[b],
                     boxes.lower[b + 1], boxes.upper[b + 1], v, a, c);
            if (a == c) throw std::invalid_argument("a leaf lists one feature twice");
            pairs[{a, c}].push_back(tmp[0]);
        } else {
            if (!s.purify) throw std::domain_error("Leaf with more than two features; use purification=True.");
            HighOrderLeaf h;
            h.value = v;
            for (std::int64_t q = b; q < e; ++q) {
                h.feature.push_back(boxes.feature[q]);
                h.lower.push_back(boxes.lower[q]);
                h.upper.push_back(boxes.upper[q]);
            }
            for (std::int64_t q = cb; q < ce; ++q) {
                // With zero coefficients dropped, a leaf whose coefficients are all zero counts as
                // constant in project_leaf.
                if (boxes.coef_value[q] == 0.0) continue;
                h.coef_feature.push_back(boxes.coef_feature[q]);
                h.coef_value.push_back(boxes.coef_value[q]);
            }
            high.push_back(std::move(h));
        }
    }

    // Leaves of three or more features: their pair parts join the pair tables.
    if (!high.empty()) {
        std::vector<Projection> proj(high.size());
        const std::size_t chunks = chunk_count(threads, high.size(), 8);
        // One vector per chunk, as leaves of different chunks may add to the same row. This takes
        // chunks * n doubles until the block ends.
        std::vector<std::vector<double>> resid(chunks, std::vector<double>(n, 0.0));
        parallel_chunks(threads, high.size(), chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
                project_leaf(high[i], X, n, p, s.right_include, s.tolerance, std::min(s.max_iter, 200), proj[i],
                             resid[c].data());
            }
        });
        for (const auto& pr : proj)
            for (std::size_t q = 0; q < pr.boxes.size(); ++q) pairs[{pr.fa[q], pr.fb[q]}].push_back(pr.boxes[q]);
        if (n > 0) {
            std::vector<double>& total = out.residual;
            for (const auto& r : resid)
                for (std::size_t i = 0; i < n; ++i) total[i] += r[i];
            // The variance is taken around the mean, so a constant offset in the residuals does
            // not count as dropped.
            double mean = 0.0;
            for (double v : total) mean += v;
            mean /= static_cast<double>(n);
            double var = 0.0;
            for (double v : total) var += (v - mean) * (v - mean);
            out.dropped_variance = var / static_cast<double>(n);
        }
    }

    // Grids.  A main effect's grid also holds the bounds of its feature's pairs, so that
    // the pairs' means can move into it cell by cell.
    std::map<std::int64_t, std::vector<double>> main_points;
    for (const auto& [f, bx] : mains) {
        auto& pts = main_points[f];
        for (const auto& q : bx) {
            pts.push_back(q.lo);
            pts.push_back(q.hi);
        }
    }
    // This also gives a main effect to features that occur in pairs alone; it starts at zero and
    // receives the means moved out of the pairs.
    if (s.purify) {
        for (const auto& [key, bx] : pairs) {
            auto& pa = main_points[key.first];
            auto& pb = main_points[key.second];
            for (const auto& q : bx) {
                pa.push_back(q.lo1);
                pa.push_back(q.hi1);
                pb.push_back(q.lo2);
                pb.push_back(q.hi2);
            }
        }
    }
    const std::size_t M = main_points.size(), P = pairs.size();
    out.main_feature.reserve(M);
    std::vector<const std::vector<Box1>*> main_boxes;
    for (auto& [f, pts] : main_points) {
        out.main_feature.push_back(f);
        out.main_grid.push_back(make_grid(std::move(pts)));
        auto it = mains.find(f);
        main_boxes.push_back(it == mains.end() ? nullptr : &it->second);
    }
    std::vector<const std::vector<Box2>*> pair_boxes;
    for (const auto& [key, bx] : pairs) {
        out.pair_a.push_back(key.first);
        out.pair_b.push_back(key.second);
        std::vector<double> p1, p2;
        for (const auto& q : bx) {
            p1.push_back(q.lo1);
            p1.push_back(q.hi1);
            p2.push_back(q.lo2);
            p2.push_back(q.hi2);
        }
        out.pair_grid1.push_back(make_grid(std::move(p1)));
        out.pair_grid2.push_back(make_grid(std::move(p2)));
        pair_boxes.push_back(&bx);
    }
    // Sized before the parallel part so that a task fills its own slots and no outer vector grows
    // meanwhile.
    out.main_values.resize(M);
    out.main_weight.resize(M);
    out.pair_values.resize(P);
    out.pair_weight.resize(P);

    // Accumulation and cell counts, one effect per task.
    parallel_for(threads, M + P, [&](std::size_t task) {
        // Tasks 0 to M - 1 are main effects, and the rest are pairs, counted from M.
        if (task < M) {
            const auto& grid = out.main_grid[task];
            const std::size_t cells = grid.size() - 1;
            auto& values = out.main_values[task];
            values.assign(cells, 0.0);
            if (main_boxes[task]) {
                const auto& bx = *main_boxes[task];
                std::vector<std::int64_t> st(bx.size()), en(bx.size());
                std::vector<double> w(bx.size());
                for (std::size_t q = 0; q < bx.size(); ++q) {
                    st[q] = grid_pos(grid, bx[q].lo);
                    // Bounds in reverse order give an empty range here. With lo at position 3 and
                    // hi at 1 the box runs from 3 to 3, where box_sum_1d would throw on 3 to 1.
                    en[q] = std::max(st[q], grid_pos(grid, bx[q].hi));
                    w[q] = bx[q].v;
                }
                box_sum_1d(cells, st.data(), en.data(), w.data(), bx.size(), 1, values.data());
            }
            auto& weight = out.main_weight[task];
            weight.assign(cells, 0.0);
            const std::size_t f = static_cast<std::size_t>(out.main_feature[task]);
            for (std::size_t r = 0; r < n; ++r) {
                const std::int64_t k = cell_of(grid.data(), grid.size(), X[r * p + f], s.right_include);
                // Rows with a missing value are counted in no cell, so they carry no weight in the
                // means below.
                if (k >= 0) weight[k] += 1.0;
            }
        } else {
            const std::size_t t = task - M;
            const auto& g1 = out.pair_grid1[t];
            const auto& g2 = out.pair_grid2[t];
            const std::size_t rows = g1.size() - 1, cols = g2.size() - 1;
            const auto& bx = *pair_boxes[t];
            std::vector<std::int64_t> r0(bx.size()), r1(bx.size()), c0(bx.size()), c1(bx.size());
            std::vector<double> w(bx.size());
            for (std::size_t q = 0; q < bx.size(); ++q) {
                r0[q] = grid_pos(g1, bx[q].lo1);
                r1[q] = std::max(r0[q], grid_pos(g1, bx[q].hi1));
                c0[q] = grid_pos(g2, bx[q].lo2);
                c1[q] = std::max(c0[q], grid_pos(g2, bx[q].hi2));
                w[q] = bx[q].v;
            }
            auto& values = out.pair_values[t];
            values.assign(rows * cols, 0.0);
            box_sum_2d(rows, cols, r0.data(), r1.data(), c0.data(), c1.data(), w.data(), bx.size(), 1,
                       values.data());
            auto& weight = out.pair_weight[t];
            weight.assign(rows * cols, 0.0);
            const std::size_t fa = static_cast<std::size_t>(out.pair_a[t]);
            const std::size_t fb = static_cast<std::size_t>(out.pair_b[t]);
            for (std::size_t r = 0; r < n; ++r) {
                const std::int64_t ka = cell_of(g1.data(), g1.size(), X[r * p + fa], s.right_include);
                const std::int64_t kb = cell_of(g2.data(), g2.size(), X[r * p + fb], s.right_include);
                // A row counts for a pair when both values are present.
                if (ka >= 0 && kb >= 0) weight[ka * cols + kb] += 1.0;
            }
        }
    });

    if (!s.purify) return out;

    // Mass moving: pairs into mains, then mains into the intercept.
    std::vector<std::vector<double>> row_moved(P), col_moved(P);
    parallel_for(threads, P, [&](std::size_t t) {
        const std::size_t rows = out.pair_grid1[t].size() - 1, cols = out.pair_grid2[t].size() - 1;
        row_moved[t].assign(rows, 0.0);
        col_moved[t].assign(cols, 0.0);
        purify_pair(out.pair_values[t].data(), out.pair_weight[t].data(), rows, cols, s.tolerance, s.max_iter,
                    row_moved[t].data(), col_moved[t].data());
    });
    std::map<std::int64_t, std::size_t> main_index;
    for (std::size_t m = 0; m < M; ++m) main_index[out.main_feature[m]] = m;
    // Adds the amounts moved out of a pair to the finer grid of a main effect. The main grid
    // contains each point of the pair grid, so a pair cell covers whole main cells: the cell from
    // 1 to 5 on the main grid -inf, 1, 3, 5, +inf goes to cells 1 and 2.
    auto move_into = [&](std::int64_t f, const std::vector<double>& grid, const std::vector<double>& moved) {
        const std::size_t m = main_index.at(f);
        const auto& mg = out.main_grid[m];
        auto& mv = out.main_values[m];
        for (std::size_t c = 0; c < moved.size(); ++c) {
            if (moved[c] == 0.0) continue;
            const std::int64_t b = grid_pos(mg, grid[c]), e = grid_pos(mg, grid[c + 1]);
            for (std::int64_t k = b; k < e; ++k) mv[k] += moved[c];
        }
    };
    // Runs on one thread because pairs that share a feature add to the same main table.
    for (std::size_t t = 0; t < P; ++t) {
        move_into(out.pair_a[t], out.pair_grid1[t], row_moved[t]);
        move_into(out.pair_b[t], out.pair_grid2[t], col_moved[t]);
    }
    // Centres the main effects last, when they already hold what the pairs gave up. Taking the
    // mean off the table and adding it to the intercept leaves their sum unchanged; a feature with
    // no counted rows is left as it is.
    for (std::size_t m = 0; m < M; ++m) {
        auto& mv = out.main_values[m];
        const auto& w = out.main_weight[m];
        double sw = 0.0, swv = 0.0;
        for (std::size_t k = 0; k < mv.size(); ++k) {
            sw += w[k];
            swv += w[k] * mv[k];
        }
        if (!(sw > 0)) continue;
        const double mean = swv / sw;
        for (auto& v : mv) v -= mean;
        out.intercept += mean;
    }
    return out;
}

namespace {

// The union grid of every feature some effect reads, and for each effect the map from the
// cells of that union to the cells of its own grids: a row is placed once per feature.
struct EffectPlan {
    std::vector<std::int64_t> features;      // the columns read, ascending
    std::vector<std::vector<double>> fine;   // their union grids
    std::vector<std::size_t> sa, sb;         // per effect: the slots of fa and fb
    // map1[q] goes with grid1 and map2[q] with grid2; map2[q] stays empty for an effect of one
    // feature.
    std::vector<std::vector<std::int64_t>> map1, map2;

    // Merges the grids that effects use for the same feature and records how merged cells map
    // back. Each grid must be sorted and have at least two points. A null grid2 marks an effect of
    // one feature, whose sb entry stays 0 and must not be read.
    explicit EffectPlan(const std::vector<EffectRef>& effects) {
        const std::size_t E = effects.size();
        std::map<std::int64_t, std::vector<double>> fine_points;
        for (const auto& e : effects) {
            auto& a = fine_points[e.fa];
            a.insert(a.end(), e.grid1, e.grid1 + e.m1);
            if (e.grid2) {
                auto& b = fine_points[e.fb];
                b.insert(b.end(), e.grid2, e.grid2 + e.m2);
            }
        }
        std::map<std::int64_t, std::size_t> slot;
        for (auto& [f, pts] : fine_points) {
            std::sort(pts.begin(), pts.end());
            pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
            slot[f] = features.size();
            features.push_back(f);
            fine.push_back(std::move(pts));
        }
        // Cell of an effect's own grid for each cell of the union grid.
        auto cell_map = [&](const double* grid, std::size_t m, std::size_t s) {
            const auto& u = fine[s];
            std::vector<std::int64_t> map(u.size() - 1);
            for (std::size_t k = 0; k + 1 < u.size(); ++k) {
                // Each own grid point is also in the union, so a union cell lies within one own
                // cell and its left edge decides which, whatever right_include says. With the own
                // grid -inf, 3, +inf and the union -inf, 1, 3, +inf the map is 0, 0, 1.
                std::int64_t c = static_cast<std::int64_t>(std::upper_bound(grid, grid + m, u[k]) - grid) - 1;
                map[k] = std::min<std::int64_t>(std::max<std::int64_t>(c, 0), static_cast<std::int64_t>(m) - 2);
            }
            return map;
        };
        sa.assign(E, 0);
        sb.assign(E, 0);
        map1.resize(E);
        map2.resize(E);
        for (std::size_t q = 0; q < E; ++q) {
            const auto& e = effects[q];
            sa[q] = slot[e.fa];
            map1[q] = cell_map(e.grid1, e.m1, sa[q]);
            if (e.grid2) {
                sb[q] = slot[e.fb];
                map2[q] = cell_map(e.grid2, e.m2, sb[q]);
            }
        }
    }
};

// cell_of without branches on the comparisons (the same cells): the grids are short and
// the rows many, so the search's mispredicted jumps would be most of the work.
inline std::int64_t cell_of_flat(const double* grid, std::size_t m, double x, bool right_include) {
    // At least two points are needed below, since base is read after the loop.
    if (std::isnan(x) || m < 2) return -1;
    // the first point >= x (right_include) or > x, as lower_bound / upper_bound find it
    const double* base = grid;
    // The point sought stays within base to base + len. len shrinks by half whether or not base
    // moves, so the number of steps depends on the grid size alone. For x = 2 on -inf, 1, 3, +inf
    // without right_include, base goes to 2 and stays there, which gives cell 1.
    std::size_t len = m;
    if (right_include) {
        while (len > 1) {
            const std::size_t half = len / 2;
            base = base[half - 1] < x ? base + half : base;
            len -= half;
        }
        base += *base < x ? 1 : 0;
    } else {
        while (len > 1) {
            const std::size_t half = len / 2;
            base = base[half - 1] <= x ? base + half : base;
            len -= half;
        }
        base += *base <= x ? 1 : 0;
    }
    std::int64_t k = static_cast<std::int64_t>(base - grid) - 1;
    if (k < 0) k = 0;
    if (k > static_cast<std::int64_t>(m) - 2) k = static_cast<std::int64_t>(m) - 2;
    return k;
}

// The variances of the effects from the union cells of the rows, a column of `Code`
// (cell + 1; 0 for a missing value) per feature.
template <class Code>
void variances_from_cells(const std::vector<EffectRef>& effects, const EffectPlan& plan, const double* X,
                          std::size_t n, std::size_t p, bool right_include, double* out) {
    // Works in two stages: the rows are coded in blocks, then each effect reads the finished codes
    // of its one or two features. n must not be 0, because the variance divides by it. Missing
    // values count as 0 and stay in n.
    const Threads threads = Threads::current();
    const std::size_t E = effects.size(), F = plan.features.size();
    ScratchBlock block(F * n * sizeof(Code));
    Code* cells = block.as<Code>();
    constexpr std::size_t kRows = 2048;
    // Rounded up so that the last, shorter block is included: 5000 rows need 3 blocks.
    parallel_for(threads, (n + kRows - 1) / kRows, [&](std::size_t k) {
        const std::size_t b = k * kRows, e = std::min(n, b + kRows);
        for (std::size_t s = 0; s < F; ++s) {
            const double* grid = plan.fine[s].data();
            const std::size_t m = plan.fine[s].size();
            const double* x = X + static_cast<std::size_t>(plan.features[s]);
            Code* dst = cells + s * n;
            for (std::size_t r = b; r < e; ++r) {
                // The shift by 1 turns the -1 of a missing value into 0, so an unsigned code can
                // hold it.
                dst[r] = static_cast<Code>(cell_of_flat(grid, m, x[r * p], right_include) + 1);
            }
        }
    });
    parallel_tasks(threads, E, [&](std::size_t, std::size_t q) {
        const EffectRef& eff = effects[q];
        const Code* ca = cells + plan.sa[q] * n;
        // the two passes of running_variances over the values, each value looked up anew
        auto variance = [&](auto value) {
            double sum = 0.0;
            for (std::size_t i = 0; i < n; ++i) sum += value(i);
            const double mean = sum / static_cast<double>(n);
            double squares = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double d = value(i) - mean;
                squares += d * d;
            }
            return squares / static_cast<double>(n);
        };
        if (!eff.grid2) {
            // the value of every union cell, 0 for a missing value first
            std::vector<double> lut(plan.map1[q].size() + 1, 0.0);
            for (std::size_t c = 0; c < plan.map1[q].size(); ++c) lut[c + 1] = eff.table[plan.map1[q][c]];
            out[q] = variance([&](std::size_t i) { return lut[ca[i]]; });
        } else {
            const Code* cb = cells + plan.sb[q] * n;
            const std::int64_t width = static_cast<std::int64_t>(eff.m2) - 1;
            std::vector<std::int64_t> ra(plan.map1[q].size() + 1, 0), rb(plan.map2[q].size() + 1, 0);
            // Row offsets are multiplied out in advance, so that reading a pair's value takes one
            // addition.
            for (std::size_t c = 0; c < plan.map1[q].size(); ++c) ra[c + 1] = plan.map1[q][c] * width;
            for (std::size_t c = 0; c < plan.map2[q].size(); ++c) rb[c + 1] = plan.map2[q][c];
            out[q] = variance([&](std::size_t i) {
                const Code a = ca[i], b = cb[i];
                // The test cannot be dropped, as ra[0] and rb[0] are 0 and would lead to the
                // table's first row or column.
                return (a == 0 || b == 0) ? 0.0 : eff.table[ra[a] + rb[b]];
            });
        }
    });
}

}  // namespace

// Writes an n by E block, row by row, with one column per effect; a missing value in an effect's
// feature gives 0. Rows go through in blocks of 1024, each with its own cell buffer, so tasks
// write to separate parts of out. Cells are found once per feature and row, and then translated to
// the effects' own grids by the plan's maps.
void effect_values(const std::vector<EffectRef>& effects, const double* X, std::size_t n, std::size_t p,
                   bool right_include, double* out) {
    const Threads threads = Threads::current();
    const std::size_t E = effects.size();
    const EffectPlan plan(effects);
    const auto& fine = plan.fine;
    const auto& features = plan.features;
    const auto& sa = plan.sa;
    const auto& sb = plan.sb;
    const auto& map1 = plan.map1;
    const auto& map2 = plan.map2;
    const std::size_t F = features.size();
    const std::size_t block = 1024;
    parallel_for(threads, (n + block - 1) / block, [&](std::size_t k) {
        const std::size_t b = k * block, e = std::min(n, b + block), rows = e - b;
        std::vector<std::int64_t> cells(rows * F);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t s = 0; s < F; ++s)
                cells[r * F + s] = cell_of(fine[s].data(), fine[s].size(),
                                           X[(b + r) * p + static_cast<std::size_t>(features[s])], right_include);
        for (std::size_t r = 0; r < rows; ++r) {
            const std::int64_t* rc = cells.data() + r * F;
            double* dst = out + (b + r) * E;
            for (std::size_t q = 0; q < E; ++q) {
                const auto& eff = effects[q];
                const std::int64_t c1 = rc[sa[q]];
                if (!eff.grid2) {
                    dst[q] = c1 < 0 ? 0.0 : eff.table[map1[q][c1]];
                } else {
                    const std::int64_t c2 = rc[sb[q]];
                    // The pair table is row-major with m2 - 1 cells per row: with m2 = 4, cell (2,
                    // 1) is at 2 * 3 + 1 = 7.
                    dst[q] = (c1 < 0 || c2 < 0) ? 0.0 : eff.table[map1[q][c1] * (eff.m2 - 1) + map2[q][c2]];
                }
            }
        }
    });
}

// Gives one variance per effect over the n rows without storing the effect values. Having no rows
// yields zeros, which also spares the helper a division by 0.
void effect_variances(const std::vector<EffectRef>& effects, const double* X, std::size_t n, std::size_t p,
                      bool right_include, double* out) {
    const std::size_t E = effects.size();
    if (n == 0 || E == 0) {
        std::fill(out, out + E, 0.0);
        return;
    }
    const EffectPlan plan(effects);
    // The widest union grid sets the code size: g points make g - 1 cells and so the codes 0 to g
    // - 1. The smaller type halves the memory for codes.
    std::size_t widest = 0;
    for (const auto& g : plan.fine) widest = std::max(widest, g.size());
    // cells + 1 fit 16 bits on grids of fewer than 65536 points
    if (widest < 65536) {
        variances_from_cells<std::uint16_t>(effects, plan, X, n, p, right_include, out);
    } else {
        variances_from_cells<std::uint32_t>(effects, plan, X, n, p, right_include, out);
    }
}

}  // namespace qx
