/*
 * Gives Python the kernels that cut rows into segments and summarise them: column extremes,
 * binning into codes, sums, AUC and row order per segment, and sums on both sides of cut-offs.
 * bin_codes_py produces a code matrix; the three segment wrappers take such a matrix through
 * with_codes, which picks the integer type. Inputs are checked and outputs allocated with the GIL
 * held, the kernel runs through run_released, and the results are packed once the GIL is back. The
 * segment wrappers size their outputs by the sum of n_segments over the codings.
 */
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "arrays.hpp"
#include "slicing.hpp"

namespace qx::py {

namespace {

// Rows of a 2-D float64 (rows x n) array as column pointers, checked against n.
std::vector<const double*> row_pointers(const View<double>& a, std::size_t n, const char* name) {
    // With no rows there is nothing to point at, so the width is not checked and the result is
    // empty. Otherwise row r starts at r * shape[1]: a 2 x 5 array gives data and data + 5. The
    // pointers borrow from the view, which must outlive them.
    if (a.shape[0] > 0) check_length(a.shape[1], n, name, "codes");
    std::vector<const double*> out;
    out.reserve(a.shape[0]);
    for (std::size_t r = 0; r < a.shape[0]; ++r) out.push_back(a.data + r * a.shape[1]);
    return out;
}

// Runs fn without the GIL and turns two standard exceptions into a Python ValueError; by default
// nanobind would report std::out_of_range as IndexError. Other exceptions pass through, and
// unwinding takes the GIL back. fn must not touch Python objects.
template <class Fn>
void run_released(Fn&& fn) {
    nb::gil_scoped_release release;
    try {
        fn();
    } catch (const std::out_of_range& e) {
        // The GIL is taken back before the Python-facing exception is built, because the release
        // above is still in force inside the handler.
        nb::gil_scoped_acquire acquire;
        throw nb::value_error(e.what());
    } catch (const std::invalid_argument& e) {
        nb::gil_scoped_acquire acquire;
        throw nb::value_error(e.what());
    }
}

// Works in two passes over the columns: the first checks the edges and adds up the segments to
// size counts, the second finds the largest segment count, which decides the integer type of
// codes. A generic lambda then allocates codes in that type and runs the kernel.
nb::dict bin_codes_py(const AnyArray& x_a, const AnyArray& columns_a,
                      const std::vector<AnyArray>& edges_a, const std::vector<bool>& exact_v) {
    // Type and dimensions are checked by hand because x may have any strides, which are passed on
    // to the kernel.
    if (x_a.dtype() != nb::dtype<double>() || x_a.ndim() != 2) {
        throw nb::type_error(("x: expected a 2-D float64 array, got " + describe(x_a)).c_str());
    }
    // Must stay in scope until the kernel returns, since x_data points into it.
    const Aligned x_al = aligned(x_a);
    const double* x_data = static_cast<const double*>(x_al.data);
    // An axis of length 0 or 1 is not stepped along, so its stride is set to 0 whatever the array
    // reports.
    const std::int64_t rs = x_a.shape(0) > 1 ? x_al.strides[0] : 0;
    const std::int64_t cs = x_a.shape(1) > 1 ? x_al.strides[1] : 0;
    auto columns = view<std::int64_t>(columns_a, "columns", 1);
    const std::size_t n = x_a.shape(0), p = x_a.shape(1), f = columns.rows();
    // Both lists are indexed by column position j below, so their lengths must equal f.
    if (edges_a.size() != f) throw nb::value_error("edges: one array per column is needed");
    if (exact_v.size() != f) throw nb::value_error("exact: one flag per column is needed");
    ViewList<double> edges;  // (kept for the whole call)
    std::vector<std::size_t> n_edges;
    // std::vector<bool> packs its flags into bits and has no bool pointer to offer, so they are
    // copied into a plain array for the kernel.
    std::unique_ptr<bool[]> exact(new bool[f > 0 ? f : 1]);
    std::size_t total = 0;
    for (std::size_t j = 0; j < f; ++j) {
        const View<double>& e = edges.add(edges_a[j], "edges", 1);
        // Written as a negated <= so that a NaN next to another edge is rejected too, as
        // comparisons with NaN are false. Equal neighbours pass.
        for (std::size_t q = 1; q < e.rows(); ++q)
            if (!(e.data[q - 1] <= e.data[q])) throw nb::value_error("edges must be ascending");
        n_edges.push_back(e.rows());
        exact[j] = exact_v[j];
        // Category values give one segment each, bin edges one fewer than their number: 4 values
        // make 4 segments, 4 edges make 3 bins, and 0 or 1 edge makes none. The test for >= 2 also
        // keeps the unsigned subtraction from wrapping at 0.
        total += exact_v[j] ? e.rows() : (e.rows() >= 2 ? e.rows() - 1 : 0);
    }
    std::int64_t max_k = 0;
    for (std::size_t j = 0; j < f; ++j) {
        const std::size_t ne = n_edges[j];
        // Must follow the same rule as the sum above. Columns with 3, 200 and 12 segments give
        // 200, and the code matrix has one type for the three.
        max_k = std::max<std::int64_t>(max_k, exact_v[j] ? ne : (ne >= 2 ? ne - 1 : 0));
    }
    auto counts = make_out<std::int64_t>({total});
    nb::dict out;
    // The value of tag is unused; its type alone sets the element type of codes. counts is int64
    // in each case, so it is allocated once outside.
    auto fill = [&](auto tag) {
        using C = decltype(tag);
        auto codes = make_out<C>({n, f});
        run_released([&] {
            bin_codes(x_data, n, p, rs, cs, columns.data, f, edges.pointers(), n_edges.data(), exact.get(),
                      codes.data, counts.data);
        });
        out["codes"] = codes.array;
    };
    // The cases must agree with the byte widths code_bytes returns; a width other than 1 or 2
    // falls to int32.
    switch (code_bytes(max_k)) {
        case 1: fill(std::int8_t{}); break;
        case 2: fill(std::int16_t{}); break;
        default: fill(std::int32_t{}); break;
    }
    out["counts"] = counts.array;
    return out;
}

// Takes x with its own strides, as bin_codes_py does, so a transposed or sliced array needs no C
// order. The three outputs have one entry per column.
nb::tuple column_extremes_py(const AnyArray& x_a) {
    if (x_a.dtype() != nb::dtype<double>() || x_a.ndim() != 2) {
        throw nb::type_error(("x: expected a 2-D float64 array, got " + describe(x_a)).c_str());
    }
    const Aligned x_al = aligned(x_a);
    const std::size_t n = x_a.shape(0), p = x_a.shape(1);
    // As in bin_codes_py, an axis that is not stepped along gets stride 0.
    const std::int64_t rs = n > 1 ? x_al.strides[0] : 0;
    const std::int64_t cs = p > 1 ? x_al.strides[1] : 0;
    auto lo = make_out<double>({p});
    auto hi = make_out<double>({p});
    auto mixed = make_out<bool>({p});
    run_released([&] {
        column_extremes(static_cast<const double*>(x_al.data), n, p, rs, cs, lo.data, hi.data, mixed.data);
    });
    return nb::make_tuple(lo.array, hi.array, mixed.array);
}

// A checked view of the code matrix (rows x codings, int8, int16 or int32), handed to `fn`
// as a typed pointer.
template <class Fn>
void with_codes(const AnyArray& a, std::size_t& n, std::size_t& f, Fn&& fn) {
    if (a.ndim() != 2)
        throw nb::type_error(("codes: expected a 2-D int8, int16 or int32 array, got " + describe(a)).c_str());
    // The callers hand their kernels a bare pointer with n and f but no strides, so the rows must
    // lie one after another.
    if (!c_contiguous(a)) throw nb::value_error("codes: expected a C-contiguous array");
    // Set before fn is called: the callers' lambdas capture n and f by reference and read them at
    // once.
    n = a.shape(0);
    f = a.shape(1);
    // Keeps the memory behind the typed pointer alive while fn runs; fn must not store the
    // pointer.
    const Aligned al = aligned(a);
    // fn is compiled for the three pointer types, so it has to be generic. An unsupported type,
    // such as int64, ends in the last branch without fn having run.
    if (a.dtype() == nb::dtype<std::int8_t>()) {
        fn(static_cast<const std::int8_t*>(al.data));
    } else if (a.dtype() == nb::dtype<std::int16_t>()) {
        fn(static_cast<const std::int16_t*>(al.data));
    } else if (a.dtype() == nb::dtype<std::int32_t>()) {
        fn(static_cast<const std::int32_t*>(al.data));
    } else {
        throw nb::type_error(("codes: expected a 2-D int8, int16 or int32 array, got " + describe(a)).c_str());
    }
}

nb::dict segment_sums_py(const AnyArray& codes_a, const AnyArray& n_segments_a,
                         const std::vector<AnyArray>& values_a, const std::vector<AnyArray>& weights_a,
                         std::int64_t m2_value, std::int64_t m2_weight) {
    nb::dict out;
    std::size_t n = 0, f = 0;
    // n and f are still 0 at this point; with_codes fills them in before it enters the lambda.
    // Results leave the lambda through out.
    with_codes(codes_a, n, f, [&](const auto* codes) {
        // a private copy: the sizes checked here are the sizes the kernel works with
        const auto n_segments = private_copy(view<std::int64_t>(n_segments_a, "n_segments", 1));
        check_length(n_segments.rows(), f, "n_segments", "the codings of codes");
        const ViewList<double> vcols(values_a, "values", 1, n, "codes");
        const ViewList<double> wcols(weights_a, "weights", 1, n, "codes");
        const std::size_t v = vcols.size(), k = wcols.size();
        std::size_t total = 0;
        for (std::size_t j = 0; j < f; ++j) {
            // The sign is tested before the cast, which would turn -1 into a huge size. Counts of
            // 3, 0 and 4 give a total of 7; a coding without segments is allowed.
            if (n_segments.data[j] < 0) throw nb::value_error("n_segments must be non-negative");
            total = checked_sum(total, static_cast<std::size_t>(n_segments.data[j]), "the segments of all codings");
        }
        auto count = make_out<std::int64_t>({total});
        auto weight = make_out<double>({total, k});
        // Crosses the weight vectors with the value columns: 7 segments, 2 weights and 3 values
        // take 42 entries. Without weights k is 0, so weight and sum are empty while count keeps
        // its 7.
        auto sum = make_out<double>({total, k, v});
        // A negative m2_value, the default, switches the squared deviations off: m2 then has
        // length 0 and its key is left out of the dict.
        const bool with_m2 = m2_value >= 0;
        auto m2 = make_out<double>({with_m2 ? total : 0});
        run_released([&] {
            // The output pointers are matched by position, and weight, sum and m2 share a type, so
            // a swapped pair would still compile.
            segment_sums(codes, n, f, n_segments.data, vcols.pointers(), v, wcols.pointers(), k, m2_value,
                         m2_weight, {count.data, weight.data, sum.data, m2.data});
        });
        out["count"] = count.array;
        out["weight"] = weight.array;
        out["sum"] = sum.array;
        if (with_m2) out["m2"] = m2.array;
    });
    return out;
}

nb::dict segment_auc_py(const AnyArray& codes_a, const AnyArray& n_segments_a,
                        const AnyArray& scores_a, const AnyArray& order_a, const AnyArray& y_a,
                        const std::optional<AnyArray>& w_a) {
    nb::dict out;
    std::size_t n = 0, f = 0;
    with_codes(codes_a, n, f, [&](const auto* codes) {
        // a private copy: the sizes checked here are the sizes the kernel works with
        const auto n_segments = private_copy(view<std::int64_t>(n_segments_a, "n_segments", 1));
        auto scores = view<double>(scores_a, "scores", 1);
        auto order = view<std::int64_t>(order_a, "order", 1);
        auto y = view<double>(y_a, "y", 1);
        // Stays empty when no weights are given; the length check below then has nothing to look
        // at.
        auto w = optional_view<double>(w_a, "weights", 1);
        check_length(n_segments.rows(), f, "n_segments", "the codings of codes");
        check_length(scores.rows(), n, "scores", "codes");
        check_length(order.rows(), n, "order", "codes");
        check_length(y.rows(), n, "y", "codes");
        if (w) check_length(w->rows(), n, "weights", "codes");
        // Sizes the five outputs, which share one index over the segments of the codings.
        std::size_t total = 0;
        for (std::size_t j = 0; j < f; ++j) {
            if (n_segments.data[j] < 0) throw nb::value_error("n_segments must be non-negative");
            total = checked_sum(total, static_cast<std::size_t>(n_segments.data[j]), "the segments of all codings");
        }
        auto auc = make_out<double>({total});
        auto w_pos = make_out<double>({total});
        auto w_neg = make_out<double>({total});
        auto n_pos = make_out<std::int64_t>({total});
        auto n_neg = make_out<std::int64_t>({total});
        run_released([&] {
            // Omitted weights reach the kernel as a null pointer. The outputs go by position:
            // three of double, then two of int64.
            segment_auc(codes, n, f, n_segments.data, scores.data, order.data, y.data,
                        w ? w->data : nullptr,
                        {auc.data, w_pos.data, w_neg.data, n_pos.data, n_neg.data});
        });
        out["auc"] = auc.array;
        out["w_pos"] = w_pos.array;
        out["w_neg"] = w_neg.array;
        out["n_pos"] = n_pos.array;
        out["n_neg"] = n_neg.array;
    });
    return out;
}

nb::tuple segment_order_py(const AnyArray& codes_a, const AnyArray& n_segments_a) {
    // Filled inside the lambda, where the arrays are created, and cast back to a tuple at the end.
    nb::object result;
    std::size_t n = 0, f = 0;
    with_codes(codes_a, n, f, [&](const auto* codes) {
        // a private copy: the sizes checked here are the sizes the kernel works with
        const auto n_segments = private_copy(view<std::int64_t>(n_segments_a, "n_segments", 1));
        check_length(n_segments.rows(), f, "n_segments", "the codings of codes");
        std::size_t total = 0;
        for (std::size_t j = 0; j < f; ++j) {
            if (n_segments.data[j] < 0) throw nb::value_error("n_segments must be non-negative");
            total = checked_sum(total, static_cast<std::size_t>(n_segments.data[j]), "the segments of all codings");
        }
        // One row per coding, so the axes are swapped against codes, which has one column per
        // coding.
        auto order = make_out<std::int64_t>({f, n}, false);
        // A coding with s segments needs s + 1 bounds, hence one extra entry per coding: counts of
        // 3, 0 and 4 take 4 + 1 + 5 = 10.
        auto bounds = make_out<std::int64_t>({total + f});
        run_released([&] { segment_order(codes, n, f, n_segments.data, order.data, bounds.data); });
        result = nb::make_tuple(order.array, bounds.array);
    });
    return nb::cast<nb::tuple>(result);
}

// Splits the rows at each cut-off. With prob 0.2, 0.5, 0.7, y 0, 1, 1, unit weights and cut-off
// 0.5, the first two rows are low: low_w = 2, low_wy = 1, low_wn = 1, and high_w = 1, high_wy = 1,
// high_wn = 0.
nb::dict cutoff_sums_py(const AnyArray& prob_a, const AnyArray& order_a, const AnyArray& cutoffs_a,
                        const AnyArray& y_a, const AnyArray& weights_a) {
    auto prob = view<double>(prob_a, "prob", 1);
    auto order = view<std::int64_t>(order_a, "order", 1);
    auto cutoffs = view<double>(cutoffs_a, "cutoffs", 1);
    auto y = view<double>(y_a, "y", 1);
    auto weights = view<double>(weights_a, "weights", 2);
    // prob sets the row count for order, y and the width of weights; cutoffs has a length of its
    // own.
    const std::size_t n = prob.rows(), m = cutoffs.rows();
    check_length(order.rows(), n, "order", "prob");
    check_length(y.rows(), n, "y", "prob");
    // Weights come in as k x rows, one vector per row, while the outputs are m x k. These pointers
    // refer to the weights view, so both must outlive the kernel call.
    const std::vector<const double*> wcols = row_pointers(weights, n, "weights");
    const std::size_t k = wcols.size();
    auto low_w = make_out<double>({m, k});
    auto low_wy = make_out<double>({m, k});
    auto low_wn = make_out<double>({m, k});
    auto high_w = make_out<double>({m, k});
    auto high_wy = make_out<double>({m, k});
    auto high_wn = make_out<double>({m, k});
    run_released([&] {
        // Six pointers of one type are matched by position, the low side first, each side as w,
        // wy, wn.
        cutoff_sums(prob.data, order.data, n, cutoffs.data, m, y.data, wcols.data(), k,
                    {low_w.data, low_wy.data, low_wn.data, high_w.data, high_wy.data,
                     high_wn.data});
    });
    nb::dict out;
    out["low_w"] = low_w.array;
    out["low_wy"] = low_wy.array;
    out["low_wn"] = low_wn.array;
    out["high_w"] = high_w.array;
    out["high_wy"] = high_wy.array;
    out["high_wn"] = high_wn.array;
    return out;
}

}  // namespace

void bind_slicing(nb::module_& m) {
    m.def("column_extremes", &column_extremes_py, nb::arg("x"),
          "(lo, hi, mixed_zeros): np.fmin.reduce(x, axis=0) and np.fmax.reduce(x, axis=0) of a 2-D "
          "float64 array of any layout (NaN left out; NaN for a column of NaN only), on the thread "
          "pool; mixed_zeros marks the columns with zeros of both signs, whose zero extremes may "
          "differ from NumPy's in their sign.");
    m.def("bin_codes", &bin_codes_py, nb::arg("x"), nb::arg("columns"), nb::arg("edges"),
          nb::arg("exact"),
          "Segment codes of several columns of a float64 matrix (any strides) in one pass.\n\n"
          "columns: int64 column positions; edges: one ascending float64 array per column;\n"
          "exact: per column, False for bin edges (code = number of interior edges <= value,\n"
          "fewer than two edges: no bin) or True for category values (code = position, -1 when\n"
          "absent).  NaN gets -1.  Returns a dict: codes (rows x columns, the narrowest of int8,\n"
          "int16, int32 that holds every column's segments) and counts\n"
          "(int64 rows per segment, the segments of all columns one after another).");
    // The defaults of -1 go with the sign test in segment_sums_py: without m2_value the dict has
    // no m2.
    m.def("segment_sums", &segment_sums_py, nb::arg("codes"), nb::arg("n_segments"),
          nb::arg("values"), nb::arg("weights"), nb::arg("m2_value") = -1,
          nb::arg("m2_weight") = -1,
          "Weighted sums per segment of several codings of the same rows at once.\n\n"
          "codes: int8/int16/int32 (rows x codings), negative = no segment; n_segments: int64 per coding;\n"
          "values: list of v float64 arrays; weights: list of k float64 arrays (one value per row).  Returns a dict: count\n"
          "(S,), weight (S, k), sum (S, k, v) and, with m2_value >= 0, m2 (S,): the weighted\n"
          "squared deviations of that value column from its segment mean (weights: vector\n"
          "m2_weight, or 1 when negative).  S is the total number of segments.");
    m.def("segment_auc", &segment_auc_py, nb::arg("codes"), nb::arg("n_segments"),
          nb::arg("scores"), nb::arg("order"), nb::arg("y"), nb::arg("weights") = nb::none(),
          "ROC AUC statistics per segment from one ascending order of the scores.\n\n"
          "codes: int8/int16/int32 (rows x codings), negative = no segment.\n"
          "Returns a dict of arrays over all segments: auc (weighted concordant pairs, ties one\n"
          "half), w_pos, w_neg (class weight sums), n_pos, n_neg (class row counts).");
    m.def("segment_order", &segment_order_py, nb::arg("codes"), nb::arg("n_segments"),
          "The rows of every segment of several codings by one counting sort.\n\n"
          "codes: int8/int16/int32 (rows x codings), negative = no segment; n_segments: int64 per\n"
          "coding.  Returns (order, bounds): order (codings x rows, int64), whose row j lists the\n"
          "coded rows of coding j segment after segment, ascending within each (the tail past\n"
          "the coded rows is unspecified); bounds (int64, n_segments[j] + 1 entries per coding,\n"
          "the codings one after another): where each segment starts and the last one ends.");
    m.def("cutoff_sums", &cutoff_sums_py, nb::arg("prob"), nb::arg("order"), nb::arg("cutoffs"),
          nb::arg("y"), nb::arg("weights"),
          "Sums of w, w*y and w*(1-y) over the rows at or below and above each cut-off.\n\n"
          "order sorts prob ascending; weights: float64 (k x rows).  Returns a dict of (m, k)\n"
          "arrays: low_w, low_wy, low_wn (prob <= cut-off) and high_w, high_wy, high_wn.");
}

}  // namespace qx::py
