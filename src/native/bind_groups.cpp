/*
 * Binds the grouped counting kernels to Python: moments, confusion counts and weighted sums by
 * group code or by weight vector, and fairness metrics derived from such counts. The wrappers view
 * and check their arrays, allocate outputs, run the kernel without the GIL and pack the results
 * into dicts or tuples. Kernels receive raw pointers into views and local variables, so these have
 * to outlive the call. For the fairness metrics, code_sets prepares the sets and code_counts or
 * code_counts_two the counts, and code_set_values combines both.
 */
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "arrays.hpp"
#include "groups.hpp"

namespace qx::py {

namespace {

// The measured choices of the kernels' one-thread and many-thread paths (their results do not
// depend on the thread count).
PathChoice moments_path("group_moments"), confusion_path("group_confusion"), sums_path("weighted_sums"),
    cells_path("weighted_confusion"), fairness_path("fairness_sums"), counts_path("code_counts"),
    counts_two_path("code_counts_two");

// Has to run before the count is cast to std::size_t for the output shapes, where -1 would turn
// into an enormous size. Zero is allowed and gives empty outputs.
std::int64_t checked_groups(std::int64_t n_groups) {
    if (n_groups < 0) throw nb::value_error("n_groups must be non-negative");
    return n_groups;
}

// Values and weights are both optional and independent of each other; the row count comes from the
// codes, and whichever of the two is present has to match it.
nb::dict group_moments_py(const AnyArray& codes_a, std::int64_t n_groups,
                          const std::optional<AnyArray>& values_a,
                          const std::optional<AnyArray>& weights_a, double ddof) {
    checked_groups(n_groups);
    auto codes = view<std::int64_t>(codes_a, "codes", 1);
    auto values = optional_view<double>(values_a, "values", 1);
    auto weights = optional_view<double>(weights_a, "weights", 1);
    const std::size_t n = codes.rows();
    if (values) check_length(values->rows(), n, "values", "codes");
    if (weights) check_length(weights->rows(), n, "weights", "codes");
    const std::size_t g = static_cast<std::size_t>(n_groups);
    auto count = make_out<std::int64_t>({g});
    auto weight = make_out<double>({g});
    auto sum = make_out<double>({g});
    auto mean = make_out<double>({g});
    auto var = make_out<double>({g});
    {
        nb::gil_scoped_release release;
        try {
            measured(moments_path, n, [&] {
                // A null pointer tells the kernel that the column is absent. The braces fill the
                // output struct by position, so their order has to follow its fields.
                group_moments(codes.data, n, values ? values->data : nullptr, weights ? weights->data : nullptr,
                              n_groups, ddof, {count.data, weight.data, sum.data, mean.data, var.data});
            });
        } catch (const std::out_of_range& e) {
            // A std::out_of_range from the kernel becomes a Python ValueError. The GIL is taken
            // for building it, given up as this scope ends, and taken back by `release`, so the
            // error leaves the function with the GIL held.
            nb::gil_scoped_acquire acquire;
            throw nb::value_error(e.what());
        }
    }
    nb::dict out;
    out["count"] = count.array;
    out["weight"] = weight.array;
    out["sum"] = sum.array;
    out["mean"] = mean.array;
    out["var"] = var.array;
    return out;
}

// Labels and predictions are read as float64 here, unlike in weighted_confusion_py, which also has
// an int64 road.
nb::dict group_confusion_py(const AnyArray& codes_a, std::int64_t n_groups, const AnyArray& y_true_a,
                            const AnyArray& y_pred_a, const std::optional<AnyArray>& weights_a) {
    checked_groups(n_groups);
    auto codes = view<std::int64_t>(codes_a, "codes", 1);
    auto y_true = view<double>(y_true_a, "y_true", 1);
    auto y_pred = view<double>(y_pred_a, "y_pred", 1);
    auto weights = optional_view<double>(weights_a, "weights", 1);
    const std::size_t n = codes.rows();
    check_length(y_true.rows(), n, "y_true", "codes");
    check_length(y_pred.rows(), n, "y_pred", "codes");
    if (weights) check_length(weights->rows(), n, "weights", "codes");
    const std::size_t g = static_cast<std::size_t>(n_groups);
    auto tp = make_out<double>({g});
    auto fp = make_out<double>({g});
    auto fn = make_out<double>({g});
    auto tn = make_out<double>({g});
    {
        nb::gil_scoped_release release;
        try {
            measured(confusion_path, n, [&] {
                // The output pointers are matched by position: swapping fp and fn here would
                // compile and silently exchange the two counts.
                group_confusion(codes.data, n, y_true.data, y_pred.data, weights ? weights->data : nullptr, n_groups,
                                {tp.data, fp.data, fn.data, tn.data});
            });
        } catch (const std::out_of_range& e) {
            nb::gil_scoped_acquire acquire;
            throw nb::value_error(e.what());
        }
    }
    nb::dict out;
    out["tp"] = tp.array;
    out["fp"] = fp.array;
    out["fn"] = fn.array;
    out["tn"] = tn.array;
    return out;
}

// The views of a list of 1-D float64 weight vectors, each of length n (kept for the whole call).
ViewList<double> weight_columns(const std::vector<AnyArray>& weights_a, std::size_t n) {
    // Checking the length here lets the kernels use one n for all the weight vectors they are
    // given.
    return ViewList<double>(weights_a, "weights", 1, n, "values");
}

// An exact dtype test: int32 or bool arrays are not int64 and take the float64 road of the
// callers.
bool is_int64(const AnyArray& a) { return a.dtype() == nb::dtype<std::int64_t>(); }

// Two 1-D arrays read alike (labels and predictions): both int64 (ints), else both float64.
struct ArrayPair {
    // Says which optionals are filled: i0 and i1 when true, f0 and f1 when false. A default
    // ArrayPair has false and four empty optionals, which fairness_sums_py uses for missing
    // labels. Callers unpack the struct by position, so moving a field would rebind their names
    // without a compile error.
    bool ints = false;
    std::optional<View<double>> f0, f1;
    std::optional<View<std::int64_t>> i0, i1;
};

// One int64 array beside one of another dtype is not enough for the integer road: both then go
// through view<double>. The names serve only the error messages.
ArrayPair array_pair(const AnyArray& a, const char* a_name, const AnyArray& b, const char* b_name) {
    ArrayPair p;
    p.ints = is_int64(a) && is_int64(b);
    if (p.ints) {
        p.i0 = view<std::int64_t>(a, a_name, 1);
        p.i1 = view<std::int64_t>(b, b_name, 1);
    } else {
        p.f0 = view<double>(a, a_name, 1);
        p.f1 = view<double>(b, b_name, 1);
    }
    return p;
}

// Values may be int64 or float64, and the kernel is called with the matching pointer type, so
// integers are not converted to a float64 array first.
nb::dict weighted_sums_py(const AnyArray& values_a, const std::vector<AnyArray>& weights_a, bool spread) {
    const bool ints = is_int64(values_a);
    std::optional<View<double>> fvalues;
    std::optional<View<std::int64_t>> ivalues;
    if (ints) {
        ivalues = view<std::int64_t>(values_a, "values", 1);
    } else {
        fvalues = view<double>(values_a, "values", 1);
    }
    // Only the optional chosen by `ints` is filled, so reads of the two have to be guarded by it,
    // here and in the kernel call.
    const std::size_t n = ints ? ivalues->rows() : fvalues->rows();
    const ViewList<double> cols = weight_columns(weights_a, n);
    const std::size_t k = cols.size();
    auto weight = make_out<double>({k});
    auto sum = make_out<double>({k});
    // Both start as NaN and are returned only with `spread`; the kernel writes them through the
    // pointers in `out`.
    double mean = std::numeric_limits<double>::quiet_NaN(), m2 = mean;
    {
        nb::gil_scoped_release release;
        const WeightedSumsOut out{weight.data, sum.data, &mean, &m2};
        // The work is rows times weight vectors, but at least the rows: without weights, 1000 rows
        // still count as 1000 and not as 0, as the values may have to be passed over for mean and
        // m2. Three vectors give 3000.
        measured(sums_path, n * std::max<std::size_t>(k, 1), [&] {
            if (ints) {
                weighted_sums(ivalues->data, n, cols.pointers(), k, spread, out);
            } else {
                weighted_sums(fvalues->data, n, cols.pointers(), k, spread, out);
            }
        });
    }
    nb::dict out;
    out["weight"] = weight.array;
    out["sum"] = sum.array;
    if (spread) {
        out["mean"] = mean;
        out["m2"] = m2;
    }
    return out;
}

// The outputs of weighted confusion counts under k weight vectors, and their dict.
struct CellsOut {
    // Allocates Python arrays, so it has to run while the GIL is held; the callers build it before
    // they release the GIL.
    explicit CellsOut(std::size_t k)
        : tp(make_out<double>({k})), fp(make_out<double>({k})), fn(make_out<double>({k})),
          tn(make_out<double>({k})), nonfinite(make_out<std::int64_t>({k})) {}
    // The result points into this object, `invalid` included, so the CellsOut has to stay in place
    // and alive until the kernel is done.
    WeightedConfusionOut out() { return {tp.data, fp.data, fn.data, tn.data, &invalid, nonfinite.data}; }
    // Call it after the kernel and with the GIL held: `invalid` is converted to a Python number at
    // this moment, so a later change would not show in the dict.
    nb::dict dict() const {
        nb::dict d;
        d["tp"] = tp.array;
        d["fp"] = fp.array;
        d["fn"] = fn.array;
        d["tn"] = tn.array;
        d["invalid"] = invalid;
        d["nonfinite"] = nonfinite.array;
        return d;
    }
    Out<double> tp, fp, fn, tn;
    // Per weight vector, whereas `invalid` is a single count, since it depends on the labels and
    // predictions and not on the weights.
    Out<std::int64_t> nonfinite;
    std::int64_t invalid = 0;
};

nb::dict weighted_confusion_py(const AnyArray& y_true_a, const AnyArray& y_pred_a,
                               const std::vector<AnyArray>& weights_a) {
    // Labels and predictions are both float64 or both int64.
    auto [ints, ft, fp_, it, ip] = array_pair(y_true_a, "y_true", y_pred_a, "y_pred");
    // The views not chosen by `ints` are empty optionals, so the row count has to come from the
    // matching pair.
    const std::size_t n = ints ? it->rows() : ft->rows();
    check_length(ints ? ip->rows() : fp_->rows(), n, "y_pred", "y_true");
    const ViewList<double> cols = weight_columns(weights_a, n);
    const std::size_t k = cols.size();
    CellsOut cells(k);
    {
        nb::gil_scoped_release release;
        // Copied pointers only; the counts themselves land in `cells`, from which the dict is made
        // once the GIL is back.
        const WeightedConfusionOut out = cells.out();
        measured(cells_path, n * std::max<std::size_t>(k, 1), [&] {
            if (ints) {
                weighted_confusion(it->data, ip->data, n, cols.pointers(), k, out);
            } else {
                weighted_confusion(ft->data, fp_->data, n, cols.pointers(), k, out);
            }
        });
    }
    return cells.dict();
}

nb::dict fairness_sums_py(const std::vector<AnyArray>& values_a, const std::vector<bool>& spread,
                          const std::optional<AnyArray>& y_true_a, const std::optional<AnyArray>& y_pred_a,
                          const std::vector<AnyArray>& weights_a) {
    // spread[c] is read for the value columns below without a further check.
    if (spread.size() != values_a.size()) throw nb::value_error("spread needs one entry per value column");
    // With exactly one of the two given, the code below would read an empty optional, as it tests
    // only y_true.
    if (y_true_a.has_value() != y_pred_a.has_value()) throw nb::value_error("y_true and y_pred go together");
    // (the value columns' views, kept for the whole call)
    ViewList<double> fv;
    ViewList<std::int64_t> iv;
    // One descriptor per value column. The loop below sets either `ints` or `reals` in it, which
    // allows int64 and float64 columns in the same call.
    std::vector<SumsColumn> columns(values_a.size());
    std::size_t n = 0;
    // A separate flag, because 0 is a valid length: an empty first column has to make a later
    // column of 5 rows fail instead of passing the role of first column on to it.
    bool have_n = false;
    // The first column seen sets n and the following ones are compared with it. With columns of
    // 100 and 90 rows, the second raises. Without value columns, y_true sets n.
    auto length = [&](std::size_t rows, const char* name) {
        if (have_n) {
            check_length(rows, n, name, "the first column");
        } else {
            n = rows;
            have_n = true;
        }
    };
    for (std::size_t c = 0; c < values_a.size(); ++c) {
        // The dtype is decided per column. The view goes into the list that keeps it alive, and
        // only its raw pointer and row count are used from the returned reference.
        if (is_int64(values_a[c])) {
            const View<std::int64_t>& v = iv.add(values_a[c], "values", 1);
            columns[c].ints = v.data;
            length(v.rows(), "values");
        } else {
            const View<double>& v = fv.add(values_a[c], "values", 1);
            columns[c].reals = v.data;
            length(v.rows(), "values");
        }
        columns[c].spread = spread[c];
    }
    // labels and predictions both float64 or both int64
    auto [ints, ft, fp_, it, ip] = y_true_a ? array_pair(*y_true_a, "y_true", *y_pred_a, "y_pred") : ArrayPair{};
    // Runs after the value columns, so labels are measured against them, and before
    // weight_columns, which needs the final n. With neither columns nor labels, n stays 0.
    if (y_true_a) {
        length(ints ? it->rows() : ft->rows(), "y_true");
        length(ints ? ip->rows() : fp_->rows(), "y_pred");
    }
    const ViewList<double> cols = weight_columns(weights_a, n);
    const std::size_t k = cols.size(), m = columns.size();
    std::vector<Out<double>> weight, sum;
    // m2 starts as a copy of mean, so both hold m NaNs. Their size is final here, which keeps the
    // addresses taken below valid.
    std::vector<double> mean(m, std::numeric_limits<double>::quiet_NaN()), m2 = mean;
    std::vector<WeightedSumsOut> sums;
    for (std::size_t c = 0; c < m; ++c) {
        weight.push_back(make_out<double>({k}));
        sum.push_back(make_out<double>({k}));
    }
    // A loop of its own, after `weight` and `sum` have stopped growing: the kernel gets the
    // buffers of the finished outputs, plus the addresses of this column's mean and m2.
    for (std::size_t c = 0; c < m; ++c) sums.push_back({weight[c].data, sum[c].data, &mean[c], &m2[c]});
    // Made even without labels, so that the kernel has a valid output struct to point to; the dict
    // is then simply not returned.
    CellsOut cells(k);
    {
        nb::gil_scoped_release release;
        const WeightedConfusionOut out = cells.out();
        measured(fairness_path, n * std::max<std::size_t>(k, 1), [&] {
            // Without labels `ints` is false, so that case takes the branch below, where null
            // label pointers are passed instead of reading the empty optionals.
            if (ints) {
                fairness_sums(columns.data(), m, it->data, ip->data, n, cols.pointers(), k, sums.data(), &out);
            } else {
                fairness_sums(columns.data(), m, y_true_a ? ft->data : nullptr, y_true_a ? fp_->data : nullptr, n,
                              cols.pointers(), k, sums.data(), &out);
            }
        });
    }
    // Follows the order of the input columns. mean and m2 appear only for columns that asked for
    // spread, so a reader of the dict has to expect them to be missing.
    nb::list per_column;
    for (std::size_t c = 0; c < m; ++c) {
        nb::dict d;
        d["weight"] = weight[c].array;
        d["sum"] = sum[c].array;
        if (spread[c]) {
            d["mean"] = mean[c];
            d["m2"] = m2[c];
        }
        per_column.append(d);
    }
    nb::dict out;
    out["sums"] = per_column;
    // nb::object is named outright to give both branches of the conditional a common type.
    out["cells"] = y_true_a ? nb::object(cells.dict()) : nb::none();
    return out;
}

// Like group_moments_py but unweighted, and with optional labels that add confusion cells. The
// integer road needs both arrays to be int64; int64 values beside float64 labels go through
// view<double>.
nb::dict code_counts_py(const AnyArray& codes_a, std::int64_t n_codes, const AnyArray& values_a,
                        const std::optional<AnyArray>& labels_a, bool strict, bool spread) {
    checked_groups(n_codes);
    auto codes = view<std::int64_t>(codes_a, "codes", 1);
    const std::size_t n = codes.rows();
    // values and labels are both int64 or both float64 (no labels: values of either)
    const bool ints = is_int64(values_a) && (!labels_a || is_int64(*labels_a));
    // fv and fl belong to the float64 road, iv and il to the int64 one; the label views stay empty
    // without labels.
    std::optional<View<double>> fv, fl;
    std::optional<View<std::int64_t>> iv, il;
    if (ints) {
        iv = view<std::int64_t>(values_a, "values", 1);
        if (labels_a) il = view<std::int64_t>(*labels_a, "labels", 1);
    } else {
        fv = view<double>(values_a, "values", 1);
        if (labels_a) fl = view<double>(*labels_a, "labels", 1);
    }
    check_length(ints ? iv->rows() : fv->rows(), n, "values", "codes");
    if (labels_a) check_length(ints ? il->rows() : fl->rows(), n, "labels", "codes");
    const std::size_t g = static_cast<std::size_t>(n_codes);
    auto rows = make_out<std::int64_t>({g});
    auto sum = make_out<double>({g});
    // One row of four cells per code. It is allocated and handed to the kernel with or without
    // labels, but enters the dict only with them.
    auto cells = make_out<double>({g, 4});
    std::int64_t invalid = 0, nonfinite = 0;
    double mean = 0.0, m2 = 0.0;
    {
        nb::gil_scoped_release release;
        try {
            CodeCountsOut out{rows.data, sum.data, cells.data, &invalid, &nonfinite};
            // Mean and m2 are requested by setting their pointers; without spread these fields
            // keep their defaults and the two locals are not returned.
            if (spread) {
                out.mean = &mean;
                out.m2 = &m2;
            }
            measured(counts_path, n, [&] {
                if (ints) {
                    // g is the count already checked to be non-negative. Whether a code at or
                    // above it raises is left to the kernel through `strict`, and its exception is
                    // turned into a ValueError below.
                    code_counts(codes.data, n, g, iv->data, labels_a ? il->data : nullptr, strict, out);
                } else {
                    code_counts(codes.data, n, g, fv->data, labels_a ? fl->data : nullptr, strict, out);
                }
            });
        } catch (const std::out_of_range& e) {
            nb::gil_scoped_acquire acquire;
            throw nb::value_error(e.what());
        }
    }
    nb::dict out;
    out["rows"] = rows.array;
    out["sum"] = sum.array;
    if (labels_a) out["cells"] = cells.array;
    out["invalid"] = invalid;
    out["nonfinite"] = nonfinite;
    if (spread) {
        out["mean"] = mean;
        out["m2"] = m2;
    }
    return out;
}

// code_counts(codes, n_codes, pred, labels, strict) and code_counts(codes, n_codes, score,
// None, strict, spread) from one pass: the tuple of both dicts.
nb::tuple code_counts_two_py(const AnyArray& codes_a, std::int64_t n_codes, const AnyArray& pred_a,
                             const AnyArray& labels_a, const AnyArray& score_a, bool strict, bool spread) {
    checked_groups(n_codes);
    auto codes = view<std::int64_t>(codes_a, "codes", 1);
    const std::size_t n = codes.rows();
    // The predictions are named "values" in errors, matching the argument name of code_counts, so
    // both calls report a bad array alike.
    auto [ints, fp, fl, ip, il] = array_pair(pred_a, "values", labels_a, "labels");
    // Scores have only a float64 road, whatever type the predictions and labels have.
    auto score = view<double>(score_a, "scores", 1);
    check_length(ints ? ip->rows() : fp->rows(), n, "values", "codes");
    check_length(ints ? il->rows() : fl->rows(), n, "labels", "codes");
    check_length(score.rows(), n, "scores", "codes");
    const std::size_t g = static_cast<std::size_t>(n_codes);
    auto rows = make_out<std::int64_t>({g});
    auto sum = make_out<double>({g});
    auto cells = make_out<double>({g, 4});
    auto s_rows = make_out<std::int64_t>({g});
    auto s_sum = make_out<double>({g});
    std::int64_t invalid = 0, nonfinite = 0, s_invalid = 0, s_nonfinite = 0;
    double mean = 0.0, m2 = 0.0;
    {
        nb::gil_scoped_release release;
        try {
            CodeCountsOut out{rows.data, sum.data, cells.data, &invalid, &nonfinite};
            // The null pointer stands for the confusion cells: the scores are counted without
            // labels, so they have none.
            CodeCountsOut s_out{s_rows.data, s_sum.data, nullptr, &s_invalid, &s_nonfinite};
            // Spread concerns the scores alone; the first result gets neither mean nor m2.
            if (spread) {
                s_out.mean = &mean;
                s_out.m2 = &m2;
            }
            measured(counts_two_path, n, [&] {
                if (ints) {
                    code_counts_two(codes.data, n, g, ip->data, il->data, score.data, strict, out, s_out);
                } else {
                    code_counts_two(codes.data, n, g, fp->data, fl->data, score.data, strict, out, s_out);
                }
            });
        } catch (const std::out_of_range& e) {
            nb::gil_scoped_acquire acquire;
            throw nb::value_error(e.what());
        }
    }
    // The two dicts have the keys that separate code_counts calls would give: the first has cells,
    // the second has none, and has mean and m2 only with spread.
    nb::dict first, second;
    first["rows"] = rows.array;
    first["sum"] = sum.array;
    first["cells"] = cells.array;
    first["invalid"] = invalid;
    first["nonfinite"] = nonfinite;
    second["rows"] = s_rows.array;
    second["sum"] = s_sum.array;
    second["invalid"] = s_invalid;
    second["nonfinite"] = s_nonfinite;
    if (spread) {
        second["mean"] = mean;
        second["m2"] = m2;
    }
    return nb::make_tuple(first, second);
}

// The values of the fairness metrics `kinds` ("AIR", "PR", "RR", "SMD") of the pairs of code
// sets (flat, lengths) from counts by code: (values: kinds x pairs float64, warnings: int64,
// one entry a kind).
nb::tuple code_set_values_py(const AnyArray& flat_a, const AnyArray& lengths_a, const std::vector<std::string>& kinds,
                             bool favorable_zero, const std::optional<AnyArray>& rows_a,
                             const std::optional<AnyArray>& sum_a, const std::optional<AnyArray>& cells_a,
                             const std::optional<AnyArray>& score_rows_a, const std::optional<AnyArray>& score_sum_a,
                             double spread) {
    // the codes and lengths are checked and then read again: private copies
    auto flat = private_copy(view<std::int64_t>(flat_a, "flat", 1));
    // Both arrays are checked below and then used by the kernel without the GIL. With copies, a
    // change to the caller's arrays in between cannot undo the checks.
    auto lengths = private_copy(view<std::int64_t>(lengths_a, "lengths", 1));
    const std::size_t n_sets = lengths.rows();
    // Sets at even positions are the protected sides and the ones after them the references, so an
    // odd count would leave a set without a partner.
    if (n_sets % 2) throw nb::value_error("lengths: expected a (protected, reference) pair of sets each");
    std::vector<SetValueKind> ks;
    // Record which inputs the requested kinds need: SMD needs the score counts, the other kinds
    // need rows, sum and cells. Inputs that no requested kind needs may be None and are not
    // compared in length.
    bool counts = false, scores = false;
    for (const auto& k : kinds) {
        if (k == "AIR") ks.push_back(SetValueKind::AIR);
        else if (k == "PR") ks.push_back(SetValueKind::PR);
        else if (k == "RR") ks.push_back(SetValueKind::RR);
        else if (k == "SMD") ks.push_back(SetValueKind::SMD);
        else throw nb::value_error(("kinds: unknown metric " + k).c_str());
        (ks.back() == SetValueKind::SMD ? scores : counts) = true;
    }
    auto rows = optional_view<std::int64_t>(rows_a, "rows", 1);
    auto sum = optional_view<double>(sum_a, "sum", 1);
    auto cells = optional_view<double>(cells_a, "cells", 2);
    auto score_rows = optional_view<std::int64_t>(score_rows_a, "score_rows", 1);
    auto score_sum = optional_view<double>(score_sum_a, "score_sum", 1);
    if (counts && !(rows && sum && cells)) throw nb::value_error("AIR, PR and RR need rows, sum and cells");
    if (scores && !(score_rows && score_sum)) throw nb::value_error("SMD needs score_rows and score_sum");
    // The largest std::size_t means that no length has been taken yet; zero cannot serve, as it is
    // a possible length of the counts.
    std::size_t n_codes = std::numeric_limits<std::size_t>::max();
    // The first array given sets n_codes and is then compared with itself; later arrays have to
    // match it. With both groups in use, the score counts are thus held to the length of `rows`.
    auto same = [&](std::size_t got, const char* name) {
        if (n_codes == std::numeric_limits<std::size_t>::max()) n_codes = got;
        check_length(got, n_codes, name, "the first counts");
    };
    if (counts) {
        same(rows->rows(), "rows");
        same(sum->rows(), "sum");
        same(cells->rows(), "cells");
        if (cells->cols() != 4) throw nb::value_error("cells: expected 4 columns");
    }
    if (scores) {
        same(score_rows->rows(), "score_rows");
        same(score_sum->rows(), "score_sum");
    }
    // Replaces the marker when no kind was asked for, so that it is not mistaken for a real number
    // of codes.
    if (!counts && !scores) n_codes = 0;
    std::size_t total = 0;
    for (std::size_t j = 0; j < n_sets; ++j) {
        // Tested before the cast, which would make a negative length a huge positive one. The sum
        // is overflow-checked too: a wrapped total could equal the size of `flat` while single
        // sets reach far beyond it.
        if (lengths.data[j] < 0) throw nb::value_error("lengths: expected non-negative lengths");
        total = checked_sum(total, static_cast<std::size_t>(lengths.data[j]), "lengths");
    }
    check_length(flat.rows(), total, "flat", "the sum of lengths");
    // Without kinds there are no counts to index, so the codes need no range check, and n_codes of
    // 0 would refuse any non-negative one.
    if (!ks.empty()) {
        for (std::size_t i = 0; i < total; ++i) {
            // Negative codes pass, as they are left out of the sums. With n_codes of 5, codes -1
            // and 4 pass and 5 raises. The sign is tested first because the comparison is
            // unsigned.
            if (flat.data[i] >= 0 && static_cast<std::uint64_t>(flat.data[i]) >= n_codes) {
                throw nb::value_error(("flat: code " + std::to_string(flat.data[i]) + " is not below " +
                                       std::to_string(n_codes))
                                          .c_str());
            }
        }
    }
    // One row per requested kind in the given order, repeats included, and one column per pair: 6
    // sets make 3 columns.
    auto out = make_out<double>({ks.size(), n_sets / 2});
    auto warnings = make_out<std::int64_t>({ks.size()});
    SetValuesIn in{flat.data, lengths.data, n_sets};
    // Only the groups that a requested kind uses are filled in, because the optionals of the other
    // group may be empty.
    if (counts) {
        in.rows = rows->data;
        in.sum = sum->data;
        in.cells = cells->data;
    }
    if (scores) {
        in.score_rows = score_rows->data;
        in.score_sum = score_sum->data;
    }
    in.spread = spread;
    in.favorable_zero = favorable_zero;
    {
        nb::gil_scoped_release release;
        code_set_values(in, ks.data(), ks.size(), out.data, warnings.data);
    }
    return nb::make_tuple(out.array, warnings.array);
}

// Appends int(x) of every entry of `side` (a list or tuple read in place, any other
// iterable iterated) to `out`; false with the Python error set when an entry fails.
bool append_ints(PyObject* side, std::vector<std::int64_t>& out) {
    // Converts one entry without taking over its reference. Exact ints are read directly; other
    // objects go through int(), so 3.7 becomes 3 and True becomes 1.
    auto add = [&](PyObject* x) {
        long long v;
        if (PyLong_CheckExact(x)) {
            v = PyLong_AsLongLong(x);
        } else {
            // Returns a new reference, which has to be dropped once the value is read, whether or
            // not that read succeeded.
            PyObject* as_int = PyNumber_Long(x);
            if (!as_int) return false;
            v = PyLong_AsLongLong(as_int);
            Py_DECREF(as_int);
        }
        // -1 is both a valid code and the error result of PyLong_AsLongLong, so only the error
        // indicator tells them apart. An int too large for long long ends here with an
        // OverflowError set.
        if (v == -1 && PyErr_Occurred()) return false;
        out.push_back(static_cast<std::int64_t>(v));
        return true;
    };
    // Exact types only: a subclass may define its own iteration, which reading the items in place
    // would skip. The items read here are borrowed, so they are not released, unlike those of the
    // iterator below.
    if (PyList_CheckExact(side) || PyTuple_CheckExact(side)) {
        const Py_ssize_t len = PySequence_Fast_GET_SIZE(side);
        PyObject** items = PySequence_Fast_ITEMS(side);
        for (Py_ssize_t i = 0; i < len; ++i) {
            if (!add(items[i])) return false;
        }
        return true;
    }
    PyObject* it = PyObject_GetIter(side);
    if (!it) return false;
    while (PyObject* x = PyIter_Next(it)) {
        const bool ok = add(x);
        Py_DECREF(x);
        if (!ok) {
            Py_DECREF(it);
            return false;
        }
    }
    Py_DECREF(it);
    // PyIter_Next returns null both at the end and on failure, so the error indicator decides
    // which one it was.
    return !PyErr_Occurred();
}

// The code sets of groups given as (protected codes, reference codes) pairs: every side,
// pair after pair, as its distinct codes (int(x) of each entry) in ascending order, one
// after another, and how many codes each side has.
nb::tuple code_sets_py(nb::handle pairs) {
    // All sides share one flat vector, and `lengths` says where each ends. This is the layout
    // code_set_values expects, and two lengths per pair give it the even count it checks for.
    std::vector<std::int64_t> flat, lengths;
    PyObject* it = PyObject_GetIter(pairs.ptr());
    if (!it) throw nb::python_error();
    // The Python references in this function are raw, so a failure is carried in `ok` to the
    // releases below instead of being thrown from inside the loop.
    bool ok = true;
    while (ok) {
        PyObject* pair = PyIter_Next(it);
        if (!pair) break;
        for (Py_ssize_t side = 0; side < 2 && ok; ++side) {
            // May return null, for instance when a pair has fewer than two entries; the error is
            // then already set, append_ints is skipped, and Py_XDECREF accepts the null. Entries
            // after the second are not looked at.
            PyObject* codes = PySequence_GetItem(pair, side);
            // Marks where this side begins, so that sorting and removing duplicates leave the
            // earlier sides alone. With flat at 1, 4 and a side of 3, 1, 3, the tail is sorted to
            // 1, 3, 3 and cut to 1, 3: flat becomes 1, 4, 1, 3 and the length 2 is added.
            const std::size_t start = flat.size();
            ok = codes != nullptr && append_ints(codes, flat);
            Py_XDECREF(codes);
            if (ok) {
                // std::unique removes only neighbouring duplicates, so the sort has to come first.
                std::sort(flat.begin() + static_cast<std::ptrdiff_t>(start), flat.end());
                flat.erase(std::unique(flat.begin() + static_cast<std::ptrdiff_t>(start), flat.end()), flat.end());
                // An empty side is recorded with length 0, which keeps the sides aligned in pairs.
                lengths.push_back(static_cast<std::int64_t>(flat.size() - start));
            }
        }
        Py_DECREF(pair);
    }
    Py_DECREF(it);
    // Covers both a failed entry and an outer iterator that stopped with an error, which leaves
    // `ok` true. nb::python_error takes over the error that is set.
    if (!ok || PyErr_Occurred()) throw nb::python_error();
    return nb::make_tuple(to_array(flat), to_array(lengths));
}

}  // namespace

// The nb::arg entries are matched to the C++ parameters by position, so a parameter added or moved
// in a wrapper needs the same change here; otherwise keywords and defaults would go to the wrong
// parameter.
void bind_groups(nb::module_& m) {
    m.def("group_moments", &group_moments_py, nb::arg("codes"), nb::arg("n_groups"),
          nb::arg("values") = nb::none(), nb::arg("weights") = nb::none(), nb::arg("ddof") = 0.0,
          "Per-group row counts, weight sums, weighted sums, means and variances.\n\n"
          "codes: int64 group code per row (negative = no group); values, weights: float64 or None.\n"
          "Rows with a NaN value or weight are skipped.  Returns a dict of arrays of length n_groups:\n"
          "count, weight, sum, mean, var (var = M2 / (weight - ddof)).");
    m.def("group_confusion", &group_confusion_py, nb::arg("codes"), nb::arg("n_groups"),
          nb::arg("y_true"), nb::arg("y_pred"), nb::arg("weights") = nb::none(),
          "Weighted binary confusion counts per group (labels are positive when non-zero).\n\n"
          "Returns a dict of float64 arrays tp, fp, fn, tn of length n_groups.");
    m.def("weighted_sums", &weighted_sums_py, nb::arg("values"), nb::arg("weights"),
          nb::arg("spread") = false,
          "Weight sums and weighted sums of values under each of several weight vectors.\n\n"
          "values: 1-D float64 or int64; weights: list of 1-D float64 arrays of the same length.\n"
          "NaN propagates (nothing is skipped).  Returns a dict: weight, sum (float64 arrays,\n"
          "one entry per weight vector) and, with spread=True, mean and m2 (sum of squared\n"
          "deviations) of the unweighted values.");
    // `strict` is on by default here and in code_counts; the two defaults should change together,
    // as the docstring promises the same results as separate calls.
    m.def("code_counts_two", &code_counts_two_py, nb::arg("codes"), nb::arg("n_codes"), nb::arg("values"),
          nb::arg("labels"), nb::arg("scores"), nb::arg("strict") = true, nb::arg("spread") = false,
          "(code_counts(codes, n_codes, values, labels, strict), code_counts(codes, n_codes, scores,\n"
          "None, strict, spread)) from one pass over the rows, each dict what its own call gives\n"
          "(scores: float64).");
    // The count arrays default to None because which ones are needed depends on `kinds`; the
    // wrapper checks this at run time.
    m.def("code_set_values", &code_set_values_py, nb::arg("flat"), nb::arg("lengths"), nb::arg("kinds"),
          nb::arg("favorable_zero"), nb::arg("rows").none() = nb::none(), nb::arg("sum").none() = nb::none(),
          nb::arg("cells").none() = nb::none(), nb::arg("score_rows").none() = nb::none(),
          nb::arg("score_sum").none() = nb::none(), nb::arg("spread") = 0.0,
          "The values of the fairness metrics kinds (\"AIR\", \"PR\", \"RR\", \"SMD\") of the pairs of\n"
          "code sets (flat, lengths: as code_sets gives them) from counts by code: rows, sum and\n"
          "cells of code_counts with labels (AIR, PR, RR), score_rows and score_sum of the scores'\n"
          "counts (SMD, with spread: the scores' standard deviation).  A set's statistics are the\n"
          "sums over its codes from left to right (negative codes left out).  Returns (values:\n"
          "kinds x pairs float64, warnings: int64, per kind the sets with rows whose precision or\n"
          "recall is 0 / 0 and set to 0).");
    m.def("code_counts", &code_counts_py, nb::arg("codes"), nb::arg("n_codes"), nb::arg("values"),
          nb::arg("labels").none() = nb::none(), nb::arg("strict") = true, nb::arg("spread") = false,
          "Counts by group code (int64, negative: none; at or above n_codes: an error, or with\n"
          "strict=False none) in one pass: rows and sum of the values\n"
          "per code and, with labels, the confusion cells tp, fp, fn, tn (n_codes x 4) of labels\n"
          "and values coded 0/1.  values and labels: both int64 or both float64.  Returns a\n"
          "dict: rows, sum, cells (with labels), invalid (coded rows whose label or value is\n"
          "not 0 or 1) and nonfinite (non-finite values among all rows); with spread=True also\n"
          "mean and m2 of all values, as weighted_sums(values, [], True) gives them.");
    m.def("fairness_sums", &fairness_sums_py, nb::arg("values"), nb::arg("spread"),
          nb::arg("y_true").none() = nb::none(), nb::arg("y_pred").none() = nb::none(), nb::arg("weights"),
          "weighted_sums of every value column (list of 1-D float64 or int64; spread: one bool each)\n"
          "and weighted_confusion of y_true, y_pred (or None) under the same weight vectors, from\n"
          "one pass over the rows where it can (the same numbers as those calls, bit for bit).\n"
          "Returns a dict: sums (one weighted_sums dict per column) and cells (a\n"
          "weighted_confusion dict, or None).");
    m.def("code_sets", &code_sets_py, nb::arg("pairs"),
          "The code sets of (protected codes, reference codes) pairs: (codes, lengths), every\n"
          "side pair after pair as its distinct codes (int(x) of each entry) in ascending order,\n"
          "one after another (int64), and the number of codes of each side (int64).");
    m.def("weighted_confusion", &weighted_confusion_py, nb::arg("y_true"), nb::arg("y_pred"),
          nb::arg("weights"),
          "Weighted confusion counts of 0/1 labels under each of several weight vectors.\n\n"
          "y_true, y_pred: 1-D, both float64 or both int64; weights: list of 1-D float64.\n"
          "Returns a dict: tp, fp, fn, tn (float64 arrays, one entry per weight vector),\n"
          "invalid (rows whose label or prediction is not exactly 0 or 1) and nonfinite\n"
          "(int64 array: non-finite weights per vector); the counts hold only when both are 0.");
}

}  // namespace qx::py
