"""Every kernel that takes arrays, fed the layouts NumPy allows: arrays whose data is not
aligned for their type (a view at an odd byte offset, np.frombuffer at an offset, a field of
a packed record), arrays with gaps between their elements, and float32 in place of float64.

A misaligned array is read from an aligned copy that lives for the whole call (lists of
arrays included: the copy of each entry must outlive the kernel's run, not the loop that
made it), so the result is the aligned one, bit for bit.  A layout or type a kernel does
not read gives a clear error naming the argument, never numbers read from the wrong place;
a kernel that reads it gives the result of the same values in the plain layout."""

import numpy as np
import pytest

from quorix import _native

N = 3000
rng = np.random.default_rng(51)


def real(*shape):
    """Normal values that float32 holds exactly (so float32 inputs carry the same numbers)."""
    return rng.normal(size=shape).astype(np.float32).astype(np.float64)


def ints(low, high, *shape, dtype=np.int64):
    return rng.integers(low, high, size=shape).astype(dtype)


X, Y = real(N, 4), real(N, 4) + 0.25
V, W = real(N), np.abs(real(N)) + 0.5
W2 = np.abs(real(N))
CODES = ints(-1, 6, N)
LABEL, PRED = ints(0, 2, N).astype(np.float64), ints(0, 2, N).astype(np.float64)
PROB = rng.random(N).astype(np.float32).astype(np.float64)
SEG = ints(-1, 5, N, 2, dtype=np.int16)  # (int16: a code matrix that can be misaligned)
SIZES = np.array([5, 5], dtype=np.int64)
EDGES = [np.array([-1.0, -0.25, 0.0, 0.5, 1.5]), np.array([-2.0, 0.0, 2.0]), np.array([-1.0, 0.0, 1.0])]
ORDER = np.argsort(PROB, kind="stable").astype(np.int64)


def _tree():
    """One tree: f0 <= 0 a leaf, else f1 <= 0.5 two leaves."""
    return (np.array([0, 5]), np.array([0, -2, 1, -2, -2]), np.array([0.0, 0.0, 0.5, 0.0, 0.0]),
            np.array([1, -1, 3, -1, -1]), np.array([2, -1, 4, -1, -1]), np.array([0.0, 1.0, 0.0, 2.0, 3.0]))


TREE = _tree()
BOXES = _native.tree_walk(*TREE)
BOX_ARGS = tuple(BOXES[k] for k in ("offsets", "feature", "lower", "upper", "value"))
GRIDS = ([np.array([-3.0, -0.5, 0.0, 3.0]), np.array([-3.0, 0.0, 3.0])],
         [np.zeros(0), np.array([-3.0, 0.25, 3.0])], [real(3), real(2, 2)],
         np.array([0, 1]), np.array([-1, 2]))
BINS = _native.glmtree_bins(X, 16)
PREP_FLAGS = np.array([0, 1, 0, 0], dtype=np.uint8)
XC = X.copy()
XC[:, 1] = np.round(XC[:, 1])  # a categorical column
PREP = _native.prep_fit(XC, PREP_FLAGS)
RCIT = [X[:, :1].copy(), X[:, 1:3].copy(), X[:, 3:].copy(),
        real(3, 1), rng.random(3), real(2, 2), rng.random(2), real(4, 1), rng.random(4)]
RCIT_MEAN, RCIT_SD, _ = _native.rcit_feature_moments(*RCIT)
DIST = np.abs(X[:40, None, 0] - X[None, :40, 0])
ITEMS = list(range(N))
COUNTS, SCORE_COUNTS = _native.code_counts_two(CODES, 6, PRED, LABEL, V, True, True)

def coded_order(order, bounds):
    """segment_order's rows of both codings (its tail past the coded rows is unspecified)."""
    return order[0, :bounds[5]], order[1, :bounds[11]], bounds


# name: (kernel, its arguments). Arrays, and arrays inside lists, take the layouts under test.
KERNELS = {
    "argsort": (_native.argsort, (V,)),
    "bin_codes": (_native.bin_codes, (X, np.array([0, 2, 3]), EDGES, [False, False, True])),
    "class_codes": (_native.class_codes, (np.round(V), ints(0, N, 500), np.array([-1.0, 0.0, 1.0]))),
    "code_counts": (lambda *a: _native.code_counts(*a, True, True), (CODES, 6, PRED, LABEL)),
    "code_counts (scores)": (lambda c, s: _native.code_counts(c, 6, s, None, True, True), (CODES, V)),
    "code_counts_two": (lambda c, p, l, s: _native.code_counts_two(c, 6, p, l, s, True, True),
                        (CODES, PRED.astype(np.int64), LABEL.astype(np.int64), V)),
    "code_set_values": (lambda f, n, r, s, c, sr, ss: _native.code_set_values(f, n, ["AIR", "PR", "RR", "SMD"],
                                                                               False, r, s, c, sr, ss, 1.5),
                        (np.array([1, 2, -1, 0, 3, 5, 4]), np.array([2, 2, 2, 1]), COUNTS["rows"], COUNTS["sum"],
                         COUNTS["cells"], SCORE_COUNTS["rows"], SCORE_COUNTS["sum"])),
    "code_sets": (lambda a, b: _native.code_sets([(a, b)]), (np.array([3, 1, 2]), np.array([0]))),
    "column_extremes": (_native.column_extremes, (X,)),
    "conformal_quantile": (lambda v: _native.conformal_quantile(v, 0.3), (V,)),
    "cqr_correction": (lambda *a: _native.cqr_correction(*a, 0.1), (V, X[:, 0].copy(), X[:, 1].copy())),
    "cqr_intervals": (lambda *a: _native.cqr_intervals(*a, 0.5), (V, X[:, 0].copy(), X[:, 1].copy(), Y[:, 0].copy())),
    "cutoff_sums": (_native.cutoff_sums, (PROB, ORDER, np.array([0.1, 0.5, 0.9]), LABEL, np.vstack([W, W2]))),
    "distance_variables PSI": (lambda x, y: _native.distance_variables(x, y, 4, 0, 1, 10), (X, Y)),
    "distance_variables WD1": (lambda x, y: _native.distance_variables(x, y, 4, 1), (X, Y)),
    "distance_variables KS": (lambda x, y: _native.distance_variables(x, y, 4, 2), (X, Y)),
    "distinct_at_most": (lambda c: _native.distinct_at_most(c, 10), (np.round(V),)),
    "distinct_counts": (_native.distinct_counts, ([np.round(V), CODES],)),
    "distinct_counts_whole": (lambda c: _native.distinct_counts_whole(c, 10), ([np.round(V), CODES, V],)),
    "energy_distance": (_native.energy_distance, (X[:300], Y[:200])),
    "fairness_sums": (lambda v, t, p, w: _native.fairness_sums(v, [True, False, True], t, p, w),
                      ([V, PRED.astype(np.int64), W], LABEL, PRED, [W, W2, 1 - W2])),
    "finite_rows": (_native.finite_rows, (X, np.array([0, 3]))),
    "gather_columns": (_native.gather_columns, ([V, CODES, X[:, 2].copy()], ints(0, N, 700))),
    "glmtree_bins": (lambda x: _native.glmtree_bins(x, 16), (X,)),
    "glmtree_predict": (_native.glmtree_predict, (X, np.array([0, -1]), np.array([0.1, 0.0]), real(2, 2, 4),
                                                  real(2, 2), np.array([0.5, 0.25]))),
    "glmtree_split": (lambda *a: _native.glmtree_split(*a, 0.1, 10, True), (X, BINS[2], BINS[0], BINS[1], V, W)),
    "group_confusion": (lambda c, t, p, w: _native.group_confusion(c, 6, t, p, w), (CODES, LABEL, PRED, W)),
    "group_moments": (lambda c, v, w: _native.group_moments(c, 6, v, w, 1.0), (CODES, V, W)),
    "grouped_densities": (lambda x, c, t: _native.grouped_densities(x, c, 3, 64, t),
                          (V, CODES, np.array([0, 1, 2, -1, 0, 1]))),
    "kde_grid": (lambda x, g, w: _native.kde_grid(x, g, 0.3, w), (V, np.linspace(-4, 4, 64), W)),
    "kmedoids": (lambda d: _native.kmedoids(d, 3), (DIST,)),
    "leaf_hamming": (_native.leaf_hamming, (ints(0, 4, 40, 7), ints(0, 4, 15, 7))),
    "line_extremes": (_native.line_extremes, (V, np.linspace(0, N, 31).astype(np.int64))),
    "pooled_columns": (_native.pooled_columns, (X, Y, np.array([3, 0]))),
    "prediction_sets": (lambda p, l: _native.prediction_sets(p, 0.6, l), (PROB, LABEL.astype(np.int64))),
    "prep_fit": (_native.prep_fit, (XC, PREP_FLAGS)),
    "prep_transform": (_native.prep_transform, (XC, PREP_FLAGS) + tuple(PREP)),
    "psi_variables": (lambda e, a: _native.psi_variables(e, a, 1, 10), (X, Y)),
    "rcit_feature_moments": (_native.rcit_feature_moments, tuple(RCIT)),
    "rcit_median_distance": (lambda a: _native.rcit_median_distance(a, 200), (X[:, :2].copy(),)),
    "rcit_residual_moment": (_native.rcit_residual_moment, tuple(RCIT) + (RCIT_MEAN, RCIT_SD, real(4, 3), real(4, 2))),
    "running_variances": (_native.running_variances, ([V, W, X[:, 1].copy()],)),
    "sample_densities": (lambda x, y, c: _native.sample_densities(x, y, c, 64), (X, Y, np.array([1, 2]))),
    "segment_auc": (_native.segment_auc, (SEG, SIZES, PROB, ORDER, LABEL, W)),
    "segment_lists": (lambda c: _native.segment_lists(c, 1, 5, ITEMS), (SEG,)),
    "segment_lists_many": (lambda c, j, s: _native.segment_lists_many(c, j, s, ITEMS), (SEG, np.array([1, 0]), SIZES)),
    "segment_order": (lambda c, s: coded_order(*_native.segment_order(c, s)), (SEG, SIZES)),
    "segment_sums": (lambda c, s, v, w: _native.segment_sums(c, s, v, w, 1, 0), (SEG, SIZES, [V, W, PROB], [W, W2])),
    "set_list": (lambda c: _native.set_list(c, ("a", "b", "c")), (ints(0, 3, N, dtype=np.uint8),)),
    "set_threshold": (lambda y, p: _native.set_threshold(y, p, 0.1), (LABEL, PROB)),
    "stack_gather": (_native.stack_gather, (X, np.array([[0], [2]]), ints(0, N, 2, 1, N))),
    "stack_set": (_native.stack_set, (X, np.array([[0, 1], [2, 3]]), real(2, 2))),
    "take_list": (lambda p: _native.take_list(ITEMS, p), (ints(0, N, 500),)),
    "to_lists": (_native.to_lists, (X, ints(0, N, 300))),
    "transposed_block": (lambda a, b, c: _native.transposed_block([[a, b], [c, c[:, :1]]]),
                         (X, Y[:, :1].copy(), X[:40, :4].copy())),
    "tree_box_sum": (lambda r0, r1, c0, c1, w: _native.tree_box_sum(6, 5, r0, r1, c0, c1, weights=w),
                     (np.array([0, 1, 2]), np.array([3, 6, 4]), np.array([0, 2, 1]), np.array([5, 3, 2]), real(3, 2))),
    "tree_cell_index": (lambda g, x: _native.tree_cell_index(g, x, True), (np.array([-np.inf, -0.5, 0.5, np.inf]), V)),
    "tree_effect_values": (lambda *a: _native.tree_effect_values(*a, True), GRIDS + (X,)),
    "tree_effect_variances": (lambda *a: _native.tree_effect_variances(*a, True), GRIDS + (X,)),
    "tree_effects": (lambda *a: _native.tree_effects(*a, purify=True, tolerance=1e-9), BOX_ARGS + (X,)),
    "tree_purify_pair": (lambda t, w: _native.tree_purify_pair(t, w, 1e-9, 100), (real(4, 5), np.abs(real(4, 5)))),
    "tree_walk": (lambda *a: _native.tree_walk(*a[:6], lr=a[6]), TREE + (np.array([0.5]),)),
    "weighted_confusion": (_native.weighted_confusion, (LABEL, PRED, [W, W2, 1 - W2])),
    "weighted_sums": (lambda v, w: _native.weighted_sums(v, w, True), (V, [W, W2, 1 - W2])),
}


# ----------------------------------------------------------------------- layouts

def at_byte_offset(a):
    """A copy of ``a`` one byte past an aligned address: a uint8 buffer viewed as ``a``'s type."""
    out = np.zeros(a.nbytes + 1, np.uint8)[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


def from_buffer(a):
    """A copy of ``a`` read by np.frombuffer at an odd offset of a bytes buffer."""
    buf = bytearray(a.nbytes + 3)
    out = np.frombuffer(buf, dtype=a.dtype, count=a.size, offset=3).reshape(a.shape)
    out[...] = a
    return out


def record_field(a):
    """``a`` as a field at byte 1 of packed records twice its item size (so that NumPy's
    strides, in whole items, describe it): misaligned, with a gap after every item."""
    item = a.dtype.itemsize
    rec = np.dtype({"names": ["pad", "v"], "formats": ["u1", a.dtype], "offsets": [0, 1], "itemsize": 2 * item})
    out = np.zeros(a.size, rec)["v"].reshape(a.shape) if a.ndim else np.zeros((), rec)["v"]
    out[...] = a
    return out


def strided(a):
    """``a`` with a gap after every element of its first axis (the same values)."""
    if a.ndim == 0 or a.shape[0] == 0:
        return a
    out = np.zeros((2 * a.shape[0],) + a.shape[1:], a.dtype)[::2]
    out[...] = a
    return out


def as_float32(a):
    return a.astype(np.float32) if a.dtype == np.float64 else a


def can_misalign(a):
    return a.dtype.itemsize > 1 and a.size > 0


def over_arrays(args, fn, where=None):
    """``args`` with ``fn`` applied to its arrays (``where``: only the argument at that
    position, a list's arrays all together)."""
    def walk(x):
        if isinstance(x, np.ndarray):
            return fn(x)
        if isinstance(x, list) and any(isinstance(e, (np.ndarray, list)) for e in x):
            return [walk(e) for e in x]
        return x
    return tuple(walk(a) if where is None or k == where else a for k, a in enumerate(args))


def array_positions(args):
    return [k for k, a in enumerate(args)
            if isinstance(a, np.ndarray) or (isinstance(a, list) and any(isinstance(e, np.ndarray) for e in a))]


def same(got, want, where=""):
    """The same result: arrays (NaN equal to NaN), numbers, lists, tuples and dicts of them."""
    if isinstance(want, dict):
        assert list(got) == list(want), where
        for k in want:
            same(got[k], want[k], "%s[%r]" % (where, k))
    elif isinstance(want, (list, tuple)):
        assert type(got) is type(want) and len(got) == len(want), where
        for k, (g, w) in enumerate(zip(got, want)):
            same(g, w, "%s[%d]" % (where, k))
    else:
        np.testing.assert_array_equal(np.asarray(got), np.asarray(want), err_msg=where)


# ----------------------------------------------------------------------- tests

WANT = {}


def want(name):
    if name not in WANT:
        kernel, args = KERNELS[name]
        WANT[name] = kernel(*args)
    return WANT[name]


@pytest.mark.parametrize("layout", [at_byte_offset, from_buffer], ids=["byte offset", "frombuffer"])
@pytest.mark.parametrize("name", sorted(KERNELS))
def test_misaligned_arrays_give_the_aligned_result(name, layout):
    kernel, args = KERNELS[name]
    moved = over_arrays(args, lambda a: layout(a) if can_misalign(a) else a)
    same(kernel(*moved), want(name))
    # and each array alone (a list's entries together)
    for k in array_positions(args):
        same(kernel(*over_arrays(args, lambda a: layout(a) if can_misalign(a) else a, k)), want(name),
             "argument %d" % k)


def _equal_or_refused(name, args, refusal):
    """The kernel's result on ``args`` is the plain layout's, or the call is refused with a
    clear error of the kind ``refusal`` (a TypeError or ValueError from the binding's own
    checks: nanobind's generic message names no argument)."""
    kernel = KERNELS[name][0]
    try:
        got = kernel(*args)
    except (TypeError, ValueError) as exc:
        text = str(exc)
        assert "incompatible function arguments" not in text, text
        assert any(r in text for r in refusal), text
        return False
    same(got, want(name))
    return True


@pytest.mark.parametrize("name", sorted(KERNELS))
def test_record_fields_and_gaps_are_read_as_they_are_or_refused(name):
    _, args = KERNELS[name]
    for k in array_positions(args):
        _equal_or_refused(name, over_arrays(args, strided, k), ["C-contiguous", "contiguous"])
        _equal_or_refused(name, over_arrays(args, lambda a: record_field(a) if can_misalign(a) else a, k),
                          ["C-contiguous", "contiguous", "aligned"])


@pytest.mark.parametrize("name", sorted(KERNELS))
def test_float32_is_read_as_its_values_or_refused(name):
    _, args = KERNELS[name]
    for k in array_positions(args):
        _equal_or_refused(name, over_arrays(args, as_float32, k), ["float64", "dtype", "float32"])


def test_packed_records_without_whole_item_strides_are_refused():
    # a field of 9-byte records: NumPy's strides in whole items cannot describe it
    rec = np.zeros(N, np.dtype([("pad", "u1"), ("v", "f8")]))
    rec["v"] = W
    with pytest.raises(TypeError):
        _native.weighted_sums(V, [rec["v"]])
    np.testing.assert_array_equal(_native.weighted_sums(V, [np.ascontiguousarray(rec["v"])])["sum"],
                                  _native.weighted_sums(V, [W])["sum"])


@pytest.mark.parametrize("rows", [1000, 100_000])
def test_lists_of_misaligned_vectors_stay_alive_for_the_call(rows):
    # three misaligned weight vectors: each one's aligned copy must live until the kernel is
    # done (a copy freed at the end of its loop turn gave [3000, 3000, 3000] for
    # [1000, 2000, 3000], and a crash at 1e5 rows)
    ws = []
    for k in range(3):
        w = np.zeros(rows * 8 + 1, np.uint8)[1:].view(np.float64)
        w[:] = k + 1
        ws.append(w)
    x = np.ones(rows)
    got = _native.weighted_sums(x, ws, True)
    np.testing.assert_array_equal(got["weight"], [rows, 2 * rows, 3 * rows])
    np.testing.assert_array_equal(got["sum"], [rows, 2 * rows, 3 * rows])
    cells = _native.weighted_confusion(x, x, ws)
    np.testing.assert_array_equal(cells["tp"], [rows, 2 * rows, 3 * rows])
    sums = _native.fairness_sums([x], [False], x, x, ws)
    np.testing.assert_array_equal(sums["sums"][0]["sum"], [rows, 2 * rows, 3 * rows])
    np.testing.assert_array_equal(sums["cells"]["tp"], [rows, 2 * rows, 3 * rows])
    codes = np.zeros((rows, 1), np.int8)
    seg = _native.segment_sums(codes, np.array([1]), ws, ws)
    np.testing.assert_array_equal(seg["weight"][0], [rows, 2 * rows, 3 * rows])
    np.testing.assert_array_equal(seg["sum"][0], rows * np.outer([1, 2, 3], [1, 2, 3]))


# ----------------------------------------------------------------------- through the library

LAYOUTS = {"byte offset": at_byte_offset, "frombuffer": from_buffer, "record field": record_field,
           "gaps": strided, "float32": as_float32}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_fairness_metrics_read_their_vectors_in_any_layout(layout):
    # the memberships, labels, predictions and scores as a caller may hold them: the same
    # metrics as from plain float64 vectors
    from quorix.testsuite.utils import fairness_tools as ft

    move = LAYOUTS[layout]
    metrics = ["AIR", "SMD", "PR", "RR"]
    of = {"AIR": PRED, "SMD": V, "PR": PRED, "RR": PRED}
    groups = {"g%d" % g: {"by_weights": None, "protected": (CODES == g).astype(float),
                          "reference": (CODES == 0).astype(float)} for g in range(1, 6)}
    want = ft.calculate_metrics(metrics, LABEL, of, groups)
    moved = {g: {k: move(v) if isinstance(v, np.ndarray) else v for k, v in e.items()} for g, e in groups.items()}
    same(ft.calculate_metrics(metrics, move(LABEL), {m: move(a) for m, a in of.items()}, moved), want)
    pairs = {"g%d" % g: ([g], [0]) for g in range(1, 6)}
    want = ft.calculate_metrics_by_codes(metrics, LABEL, of, CODES, pairs)
    same(ft.calculate_metrics_by_codes(metrics, move(LABEL), {m: move(a) for m, a in of.items()}, move(CODES),
                                       pairs), want)


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_segment_codes_read_the_matrix_and_edges_in_any_layout(layout):
    from quorix.testsuite.utils.slicing_utils import segment_columns

    move = LAYOUTS[layout]
    kinds = ["numerical"] * 3
    want = segment_columns(X, [0, 2, 3], kinds, EDGES)
    got = segment_columns(move(X), [0, 2, 3], kinds, [move(e) for e in EDGES])
    for g, w in zip(got, want):
        same(g[0], w[0])  # the codes
        same(g[3], w[3])  # the rows of every segment
        assert g[1] == w[1]  # the labels
