/*
 * Connects the tree kernels to Python: trees become leaf boxes, boxes become tables of main and
 * pair effects, and those tables are evaluated on data; box sums, cell lookup and purification of
 * one table can also be called alone. The entry points turn their arrays into typed views and
 * check lengths and offsets up front, because the kernels see only pointers and counts. The
 * kernels run with the GIL released, while Python arrays, dicts and lists are made only when it is
 * held. The views must stay alive until the kernel returns, as the structs passed to it borrow
 * their memory.
 */
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <stdexcept>
#include <string>

#include "arrays.hpp"
#include "parallel.hpp"
#include "trees.hpp"

namespace qx::py {

namespace {

// Copies the whole of v into a new array, so v must hold exactly rows * cols values; the first
// cols of them become row 0.
nb::ndarray<nb::numpy, double> to_matrix(const std::vector<double>& v, std::size_t rows, std::size_t cols) {
    auto out = make_out<double>({rows, cols});
    std::copy(v.begin(), v.end(), out.data);
    return out.array;
}

// Runs fn without the GIL; the kernels' argument errors come back as ValueError.
template <class Fn>
void run_released(Fn&& fn) {
    // The message is kept here and raised after the inner block, when the GIL is held again. An
    // empty string means success, so a kernel error has to carry a message. Exceptions of other
    // types pass through unchanged, and the GIL is taken back during unwinding.
    std::string error;
    {
        nb::gil_scoped_release release;
        try {
            fn();
        } catch (const std::invalid_argument& e) {
            error = e.what();
        } catch (const std::out_of_range& e) {
            error = e.what();
        } catch (const std::domain_error& e) {
            error = e.what();
        }
    }
    if (!error.empty()) throw nb::value_error(error.c_str());
}

// The keys offsets, feature, lower, upper and value are also the argument names of tree_effects,
// so a walk's result can be handed on by name. With offsets [0, 2, 3], leaf 0 owns bounds 0 and 1
// and leaf 1 owns bound 2.
nb::dict boxes_dict(const LeafBoxes& b) {
    nb::dict out;
    out["tree"] = to_array(b.tree);
    out["node"] = to_array(b.node);
    out["value"] = to_array(b.value);
    out["offsets"] = to_array(b.offsets);
    out["feature"] = to_array(b.feature);
    out["lower"] = to_array(b.lower);
    out["upper"] = to_array(b.upper);
    return out;
}

nb::dict tree_walk_py(const AnyArray& offsets_a, const AnyArray& feature_a, const AnyArray& threshold_a,
                      const AnyArray& left_a, const AnyArray& right_a, const AnyArray& value_a,
                      const std::optional<AnyArray>& lr_a, const std::optional<AnyArray>& roots_a,
                      const std::optional<AnyArray>& start_feature_a, const std::optional<AnyArray>& start_lower_a,
                      const std::optional<AnyArray>& start_upper_a) {
    auto offsets = view<std::int64_t>(offsets_a, "offsets", 1);
    // Must come before the subtraction below: with no entries, rows() - 1 would wrap to a huge
    // unsigned count and data[0] would be read from an empty array.
    if (offsets.rows() == 0) throw nb::value_error("offsets must hold at least one entry");
    auto feature = view<std::int64_t>(feature_a, "feature", 1);
    auto threshold = view<double>(threshold_a, "threshold", 1);
    auto left = view<std::int64_t>(left_a, "children_left", 1);
    auto right = view<std::int64_t>(right_a, "children_right", 1);
    auto value = view<double>(value_a, "value", 1);
    const std::size_t n_nodes = feature.rows();
    check_length(threshold.rows(), n_nodes, "threshold", "feature");
    check_length(left.rows(), n_nodes, "children_left", "feature");
    check_length(right.rows(), n_nodes, "children_right", "feature");
    check_length(value.rows(), n_nodes, "value", "feature");
    const std::size_t n_trees = offsets.rows() - 1;
    // For example, offsets [0, 3, 8] with 8 nodes describe two trees, nodes 0 to 2 and nodes 3 to
    // 7. The last entry ties the offsets to the length shared by the node arrays.
    if (offsets.data[0] != 0 || offsets.data[n_trees] != static_cast<std::int64_t>(n_nodes)) {
        throw nb::value_error("offsets must start at 0 and end at the number of nodes");
    }
    auto lr = optional_view<double>(lr_a, "lr", 1);
    auto roots = optional_view<std::int64_t>(roots_a, "roots", 1);
    if (lr) check_length(lr->rows(), n_trees, "lr", "the trees");
    if (roots) check_length(roots->rows(), n_trees, "roots", "the trees");
    std::vector<Bound> start;
    auto sf = optional_view<std::int64_t>(start_feature_a, "start_feature", 1);
    auto sl = optional_view<double>(start_lower_a, "start_lower", 1);
    auto su = optional_view<double>(start_upper_a, "start_upper", 1);
    // The three start arrays are the columns of one list of bounds, so they come all together or
    // not at all. Without them start stays empty.
    if (sf || sl || su) {
        if (!(sf && sl && su)) throw nb::value_error("start_feature, start_lower and start_upper go together");
        check_length(sl->rows(), sf->rows(), "start_lower", "start_feature");
        check_length(su->rows(), sf->rows(), "start_upper", "start_feature");
        for (std::size_t i = 0; i < sf->rows(); ++i) start.push_back({sf->data[i], sl->data[i], su->data[i]});
    }
    // TreeNodes holds borrowed pointers; the views above own or reference the memory and must
    // outlive the walk. A null lr or roots tells the kernel that the argument was not given.
    TreeNodes t;
    t.offsets = offsets.data;
    t.n_trees = n_trees;
    t.feature = feature.data;
    t.threshold = threshold.data;
    t.left = left.data;
    t.right = right.data;
    t.value = value.data;
    t.lr = lr ? lr->data : nullptr;
    t.roots = roots ? roots->data : nullptr;
    LeafBoxes boxes;
    // The result is plain C++ data while the GIL is released; boxes_dict turns it into Python
    // objects only afterwards.
    run_released([&] { boxes = walk_trees(t, start); });
    return boxes_dict(boxes);
}

nb::dict tree_effects_py(const AnyArray& offsets_a, const AnyArray& feature_a, const AnyArray& lower_a,
                         const AnyArray& upper_a, const AnyArray& value_a, const AnyArray& X_a,
                         bool right_include, bool purify, double tolerance, int max_iter,
                         const std::optional<AnyArray>& coef_offsets_a,
                         const std::optional<AnyArray>& coef_feature_a,
                         const std::optional<AnyArray>& coef_value_a) {
    auto offsets = view<std::int64_t>(offsets_a, "offsets", 1);
    if (offsets.rows() == 0) throw nb::value_error("offsets must hold at least one entry");
    auto feature = view<std::int64_t>(feature_a, "feature", 1);
    auto lower = view<double>(lower_a, "lower", 1);
    auto upper = view<double>(upper_a, "upper", 1);
    auto value = view<double>(value_a, "value", 1);
    auto X = view<double>(X_a, "X", 2);
    const std::size_t n_leaves = offsets.rows() - 1;
    check_length(value.rows(), n_leaves, "value", "the leaves");
    check_length(lower.rows(), feature.rows(), "lower", "feature");
    check_length(upper.rows(), feature.rows(), "upper", "feature");
    // A leaf may have no bounds: offsets [0, 2, 2, 5] give three leaves over five bounds, and the
    // middle one is unbounded.
    if (offsets.data[0] != 0 || offsets.data[n_leaves] != static_cast<std::int64_t>(feature.rows())) {
        throw nb::value_error("offsets must start at 0 and end at the number of bounds");
    }
    // Written as a negated comparison so that NaN is rejected too; tolerance < 0 would let it
    // through.
    if (!(tolerance >= 0)) throw nb::value_error("tolerance must be a non-negative number");
    if (max_iter < 1) throw nb::value_error("max_iter must be at least 1");
    BoxesView bv{offsets.data, n_leaves, feature.data, lower.data, upper.data, value.data};
    auto co = optional_view<std::int64_t>(coef_offsets_a, "coef_offsets", 1);
    auto cf = optional_view<std::int64_t>(coef_feature_a, "coef_feature", 1);
    auto cv = optional_view<double>(coef_value_a, "coef_value", 1);
    if (co || cf || cv) {
        if (!(co && cf && cv)) throw nb::value_error("coef_offsets, coef_feature and coef_value go together");
        // n_leaves + 1 is at least 1, so once this length holds the reads of co->data[0] and
        // co->data[n_leaves] below stay inside the array.
        check_length(co->rows(), n_leaves + 1, "coef_offsets", "the leaves plus one");
        check_length(cv->rows(), cf->rows(), "coef_value", "coef_feature");
        if (co->data[0] != 0 || co->data[n_leaves] != static_cast<std::int64_t>(cf->rows())) {
            throw nb::value_error("coef_offsets must start at 0 and end at the number of coefficients");
        }
        // Set only when coefficients were given; otherwise these fields keep the defaults of
        // BoxesView.
        bv.coef_offsets = co->data;
        bv.coef_feature = cf->data;
        bv.coef_value = cv->data;
    }
    EffectSettings s;
    s.right_include = right_include;
    s.purify = purify;
    s.tolerance = tolerance;
    s.max_iter = max_iter;
    EffectTables t;
    run_released([&] { t = build_effects(bv, X.data, X.rows(), X.cols(), s); });
    nb::dict out;
    out["intercept"] = t.intercept;
    out["dropped_variance"] = t.dropped_variance;
    out["residual"] = to_array(t.residual);
    out["main_feature"] = to_array(t.main_feature);
    nb::list mg, mv, mw, g1, g2, pv, pw;
    // Entry m of the grid, values and weight lists belongs to main_feature[m], so the three lists
    // must be filled in the same order.
    for (std::size_t m = 0; m < t.main_feature.size(); ++m) {
        mg.append(to_array(t.main_grid[m]));
        mv.append(to_array(t.main_values[m]));
        mw.append(to_array(t.main_weight[m]));
    }
    for (std::size_t q = 0; q < t.pair_a.size(); ++q) {
        // A grid lists cell edges, so it has one more point than cells: grids of 4 and 3 points
        // give a 3 x 2 table. Both grids must be non-empty, or the unsigned subtraction would
        // wrap.
        const std::size_t rows = t.pair_grid1[q].size() - 1, cols = t.pair_grid2[q].size() - 1;
        g1.append(to_array(t.pair_grid1[q]));
        g2.append(to_array(t.pair_grid2[q]));
        pv.append(to_matrix(t.pair_values[q], rows, cols));
        pw.append(to_matrix(t.pair_weight[q], rows, cols));
    }
    out["main_grid"] = mg;
    out["main_values"] = mv;
    out["main_weight"] = mw;
    out["pair_a"] = to_array(t.pair_a);
    out["pair_b"] = to_array(t.pair_b);
    out["pair_grid1"] = g1;
    out["pair_grid2"] = g2;
    out["pair_values"] = pv;
    out["pair_weight"] = pw;
    return out;
}

// Two points are the least that enclose a cell. Callers rely on this check when they compute
// rows() - 1 as the number of cells.
View<double> checked_grid(const AnyArray& a, const char* name) {
    auto g = view<double>(a, name, 1);
    if (g.rows() < 2) throw nb::value_error((std::string(name) + ": a grid needs at least two points").c_str());
    for (std::size_t i = 1; i < g.rows(); ++i) {
        // The negated test rejects equal neighbours and also NaN, for which every comparison is
        // false.
        if (!(g.data[i - 1] < g.data[i])) {
            throw nb::value_error((std::string(name) + ": grid points must be strictly ascending").c_str());
        }
    }
    return g;
}

nb::ndarray<nb::numpy, std::int64_t> tree_cell_index_py(const AnyArray& grid_a, const AnyArray& x_a,
                                                         bool right_include) {
    // The grid is checked before the GIL is released, because cell_of gets it as a bare pointer
    // and length for each value.
    auto grid = checked_grid(grid_a, "grid");
    auto x = view<double>(x_a, "x", 1);
    auto out = make_out<std::int64_t>({x.rows()});
    {
        nb::gil_scoped_release release;
        for (std::size_t i = 0; i < x.rows(); ++i) out.data[i] = cell_of(grid.data, grid.rows(), x.data[i], right_include);
    }
    return out.array;
}

// The effects of tree_effect_values' arguments, checked against X (n x p), and the views
// they point into (aligned copies of misaligned arrays live as long as these).
struct EffectArgs {
    // Has to live as long as refs is in use, since the pointers in refs lead into the memory these
    // views hold.
    ViewList<double> views;
    // Entry e describes the effect built from grids1[e], grids2[e] and tables[e], and it becomes
    // column e of the values or entry e of the variances.
    std::vector<EffectRef> refs;
};

// Turns the parallel argument lists into one EffectRef per effect. The refs store data pointers
// rather than addresses of View objects, and the views travel with them in the returned struct.
EffectArgs effect_refs(const std::vector<AnyArray>& grids1, const std::vector<AnyArray>& grids2,
                                   const std::vector<AnyArray>& tables, const AnyArray& fa_a, const AnyArray& fb_a,
                                   std::size_t p) {
    auto fa = view<std::int64_t>(fa_a, "fa", 1);
    auto fb = view<std::int64_t>(fb_a, "fb", 1);
    const std::size_t E = grids1.size();
    check_length(grids2.size(), E, "grids2", "grids1");
    check_length(tables.size(), E, "tables", "grids1");
    check_length(fa.rows(), E, "fa", "grids1");
    check_length(fb.rows(), E, "fb", "grids1");
    EffectArgs args;
    for (std::size_t e = 0; e < E; ++e) {
        // g1 is still read after g2 and tb have been added, so ViewList::add must return
        // references that later additions leave valid.
        const View<double>& g1 = args.views.add(checked_grid(grids1[e], "grids1"));
        // An empty second grid marks a main effect, which then expects a 1-D table and null for
        // its second grid.
        const bool pair = grids2[e].size() > 0;
        // A main effect adds an empty view, so that g2 has something to refer to in both cases.
        const View<double>& g2 = pair ? args.views.add(checked_grid(grids2[e], "grids2")) : args.views.add(View<double>{});
        // Grids of 4 and 3 points need 3 * 2 = 6 table cells; a main effect on the 4-point grid
        // needs 3 * 1 = 3.
        const std::size_t cells = (g1.rows() - 1) * (pair ? g2.rows() - 1 : 1);
        const View<double>& tb = args.views.add(tables[e], "tables", pair ? 2 : 1);
        check_length(tb.size(), cells, "tables", "the grid cells");
        auto in_range = [&](std::int64_t f) { return f >= 0 && static_cast<std::size_t>(f) < p; };
        // The index must be checked here because it selects a column of X through a bare pointer.
        // fb is tested for pairs only, so a main effect may carry any placeholder there. Testing f
        // >= 0 first keeps a negative index from being cast to a large unsigned one.
        if (!in_range(fa.data[e]) || (pair && !in_range(fb.data[e]))) {
            throw nb::value_error("an effect's feature is not a column of X");
        }
        args.refs.push_back({g1.data, g1.rows(), pair ? g2.data : nullptr, pair ? g2.rows() : 0, tb.data,
                             fa.data[e], fb.data[e]});
    }
    return args;
}

nb::ndarray<nb::numpy, double> tree_effect_values_py(const std::vector<AnyArray>& grids1,
                                                     const std::vector<AnyArray>& grids2,
                                                     const std::vector<AnyArray>& tables, const AnyArray& fa_a,
                                                     const AnyArray& fb_a, const AnyArray& X_a, bool right_include) {
    auto X = view<double>(X_a, "X", 2);
    const std::size_t n = X.rows(), p = X.cols();
    // args must stay in scope until the kernel is done; keeping only its refs would leave them
    // pointing at views already destroyed.
    const EffectArgs args = effect_refs(grids1, grids2, tables, fa_a, fb_a, p);
    auto out = make_out<double>({n, args.refs.size()});
    {
        nb::gil_scoped_release release;
        effect_values(args.refs, X.data, n, p, right_include, out.data);
    }
    return out.array;
}

nb::ndarray<nb::numpy, double> tree_effect_variances_py(const std::vector<AnyArray>& grids1,
                                                        const std::vector<AnyArray>& grids2,
                                                        const std::vector<AnyArray>& tables, const AnyArray& fa_a,
                                                        const AnyArray& fb_a, const AnyArray& X_a,
                                                        bool right_include) {
    auto X = view<double>(X_a, "X", 2);
    const std::size_t n = X.rows(), p = X.cols();
    const EffectArgs args = effect_refs(grids1, grids2, tables, fa_a, fb_a, p);
    // One value per effect, where tree_effect_values returns n: the kernel gets the same refs and
    // X but needs no n x E array from here.
    auto out = make_out<double>({args.refs.size()});
    {
        nb::gil_scoped_release release;
        effect_variances(args.refs, X.data, n, p, right_include, out.data);
    }
    return out.array;
}

nb::ndarray<nb::numpy, double> tree_box_sum_py(std::int64_t rows, std::int64_t cols, const AnyArray& r0_a,
                                               const AnyArray& r1_a, const std::optional<AnyArray>& c0_a,
                                               const std::optional<AnyArray>& c1_a, const AnyArray& w_a) {
    // Done before the casts to std::size_t below, where -1 would turn into an enormous size.
    if (rows < 0 || cols < 0) throw nb::value_error("rows and cols must be non-negative");
    auto r0 = view<std::int64_t>(r0_a, "start", 1);
    auto r1 = view<std::int64_t>(r1_a, "stop", 1);
    auto w = view<double>(w_a, "weights", 2);
    const std::size_t L = r0.rows(), width = w.cols();
    check_length(r1.rows(), L, "stop", "start");
    check_length(w.rows(), L, "weights", "start");
    // cols == 0 selects the 1-D sum. start2 and stop2 are then optional, and although their type
    // is still checked when given, their values are not used.
    const bool two = cols > 0;
    if (two && !(c0_a && c1_a)) throw nb::value_error("a 2-D sum needs start2 and stop2");
    auto c0 = optional_view<std::int64_t>(c0_a, "start2", 1);
    auto c1 = optional_view<std::int64_t>(c1_a, "stop2", 1);
    // The test above guarantees that both optionals hold a view here, so they can be dereferenced,
    // also inside the kernel call.
    if (two) {
        check_length(c0->rows(), L, "start2", "start");
        check_length(c1->rows(), L, "stop2", "start");
    }
    const std::size_t R = static_cast<std::size_t>(rows), C = static_cast<std::size_t>(cols);
    // Each box carries a row of width weights, summed separately. With weights 10 x 2, rows 4 and
    // cols 3 give a 4 x 3 x 2 result, while cols 0 gives 4 x 2.
    auto out = two ? make_out<double>({R, C, width}) : make_out<double>({R, width});
    run_released([&] {
        if (two) box_sum_2d(R, C, r0.data, r1.data, c0->data, c1->data, w.data, L, width, out.data);
        else box_sum_1d(R, r0.data, r1.data, w.data, L, width, out.data);
    });
    return out.array;
}

nb::tuple tree_purify_pair_py(const AnyArray& table_a, const AnyArray& weight_a, double tolerance, int max_iter) {
    auto table = view<double>(table_a, "table", 2);
    auto weight = view<double>(weight_a, "weight", 2);
    // Both tables go to the kernel with a single R and C, so their shapes must agree exactly.
    if (table.rows() != weight.rows() || table.cols() != weight.cols()) {
        throw nb::value_error("weight must have the shape of table");
    }
    if (!(tolerance >= 0)) throw nb::value_error("tolerance must be a non-negative number");
    if (max_iter < 1) throw nb::value_error("max_iter must be at least 1");
    const std::size_t R = table.rows(), C = table.cols();
    auto out = make_out<double>({R, C});
    auto rm = make_out<double>({R});
    auto cm = make_out<double>({C});
    int sweeps = 0;
    {
        nb::gil_scoped_release release;
        // The kernel works in place on out, so the table is copied first and the caller's array
        // keeps its values.
        std::copy(table.data, table.data + R * C, out.data);
        sweeps = purify_pair(out.data, weight.data, R, C, tolerance, max_iter, rm.data, cm.data);
    }
    // Built after the inner block, since making a Python tuple needs the GIL.
    return nb::make_tuple(out.array, rm.array, cm.array, sweeps);
}

}  // namespace

void bind_trees(nb::module_& m) {
    // The nb::arg entries are matched to the parameters of tree_walk_py by position, so the two
    // lists must change together. The names are what Python callers use as keywords, and they also
    // appear in the error messages above.
    m.def("tree_walk", &tree_walk_py, nb::arg("offsets"), nb::arg("feature"), nb::arg("threshold"),
          nb::arg("children_left"), nb::arg("children_right"), nb::arg("value"), nb::arg("lr") = nb::none(),
          nb::arg("roots") = nb::none(), nb::arg("start_feature") = nb::none(),
          nb::arg("start_lower") = nb::none(), nb::arg("start_upper") = nb::none(),
          "Leaf boxes of trees laid end to end (tree t: nodes offsets[t]..offsets[t+1], children\n"
          "counted from the tree's first node, feature -2 marks a leaf).  The low side (left\n"
          "child, upper bound at the threshold) is walked first; leaves with contradicting\n"
          "bounds are left out.  Returns a dict: tree, node, value (times lr), offsets and the\n"
          "bounds feature, lower, upper of every leaf in compressed rows.");
    // The defaults for tolerance and max_iter are repeated in tree_purify_pair; change both to
    // keep the two calls alike.
    m.def("tree_effects", &tree_effects_py, nb::arg("offsets"), nb::arg("feature"), nb::arg("lower"),
          nb::arg("upper"), nb::arg("value"), nb::arg("X"), nb::arg("right_include") = true,
          nb::arg("purify") = true, nb::arg("tolerance") = 1e-3, nb::arg("max_iter") = 1000,
          nb::arg("coef_offsets") = nb::none(), nb::arg("coef_feature") = nb::none(),
          nb::arg("coef_value") = nb::none(),
          "Main effects and pairwise interactions of leaf boxes, with cell counts of the sample X;\n"
          "with purify, pair means move into the main effects and main means into the intercept.\n"
          "Leaves of three or more features are projected onto pair tables; what the tables leave\n"
          "out is returned per sample row (residual) and as its variance (dropped_variance).  The\n"
          "optional coef_* arrays give such leaves a linear part in compressed rows.");
    m.def("tree_cell_index", &tree_cell_index_py, nb::arg("grid"), nb::arg("x"), nb::arg("right_include") = true,
          "Cell of each value on an ascending grid (clipped to the cells; -1 for NaN).");
    m.def("tree_effect_values", &tree_effect_values_py, nb::arg("grids1"), nb::arg("grids2"), nb::arg("tables"),
          nb::arg("fa"), nb::arg("fb"), nb::arg("X"), nb::arg("right_include") = true,
          "Values of several effects at the rows of X (n x E); an empty grid2 marks a main effect.");
    m.def("tree_effect_variances", &tree_effect_variances_py, nb::arg("grids1"), nb::arg("grids2"),
          nb::arg("tables"), nb::arg("fa"), nb::arg("fb"), nb::arg("X"), nb::arg("right_include") = true,
          "running_variances of the columns of tree_effect_values(...) (E values), without making them.");
    // weights is required although it follows two arguments with defaults, so a 1-D call names it
    // as a keyword or passes None twice before it.
    m.def("tree_box_sum", &tree_box_sum_py, nb::arg("rows"), nb::arg("cols"), nb::arg("start"), nb::arg("stop"),
          nb::arg("start2") = nb::none(), nb::arg("stop2") = nb::none(), nb::arg("weights"),
          "Sums of box weights per grid cell by difference arrays (cols 0: 1-D).");
    m.def("tree_purify_pair", &tree_purify_pair_py, nb::arg("table"), nb::arg("weight"),
          nb::arg("tolerance") = 1e-3, nb::arg("max_iter") = 1000,
          "Mass moving on one pair table: (purified table, row means moved, column means moved, sweeps).");
}

}  // namespace qx::py
