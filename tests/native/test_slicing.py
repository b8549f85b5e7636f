"""The slicing kernels against NumPy and scikit-learn."""

import warnings

import numpy as np
import pytest
from sklearn.metrics import roc_auc_score

from quorix import _native


@pytest.fixture(scope="module")
def rows():
    rng = np.random.default_rng(11)
    n = 200_003  # several chunks, uneven split
    x = rng.normal(size=(n, 3))
    x[::97, 0] = np.nan
    x[:, 2] = rng.integers(0, 5, size=n)
    codes = np.vstack([rng.integers(-1, 6, size=n), rng.integers(0, 3, size=n)]).astype(np.int32)
    return x, codes


def test_bin_codes_match_searchsorted(rows):
    x, _ = rows
    uneven = np.array([-3.0, -0.2, 0.0, 0.1, 2.5])
    edges = [np.linspace(-1.5, 1.5, 7), np.array([0.0]), np.array([0.0, 1.0, 3.0, 4.0]), uneven]
    out = _native.bin_codes(x, np.array([0, 1, 2, 1]), edges, [False, False, True, False])
    codes, counts = out["codes"].T, out["counts"]
    want0 = np.searchsorted(edges[0][1:-1], x[:, 0], side="right")
    want0[np.isnan(x[:, 0])] = -1
    np.testing.assert_array_equal(codes[0], want0)
    np.testing.assert_array_equal(codes[3], np.searchsorted(uneven[1:-1], x[:, 1], side="right"))
    assert out["codes"].dtype == np.int8  # the narrowest type that holds every column's segments
    fine = np.linspace(-3, 3, 301)
    wide = _native.bin_codes(x, np.array([1]), [fine], [False])["codes"]
    assert wide.dtype == np.int16
    np.testing.assert_array_equal(wide[:, 0], np.clip(np.searchsorted(fine[1:-1], x[:, 1], side="right"), 0, 299))
    assert (codes[1] == -1).all()  # one edge: no bin
    want2 = np.searchsorted(edges[2], x[:, 2])
    want2[~np.isin(x[:, 2], edges[2])] = -1
    np.testing.assert_array_equal(codes[2], want2)
    np.testing.assert_array_equal(counts[:10], np.concatenate([np.bincount(want0[want0 >= 0], minlength=6),
                                                              np.bincount(want2[want2 >= 0], minlength=4)]))


@pytest.mark.parametrize("edges", [
    np.array([-1.0, 1.0]),  # one bin, no inner edge
    np.linspace(-2.0, 2.0, 3),  # one inner edge
    np.linspace(-2.0, 2.0, 19),  # the most inner edges compared in vector lanes
    np.linspace(-2.0, 2.0, 20),  # one more: edge by edge
    np.array([-2.0, -1.0, -1.0, 0.5, 0.5, 0.5, 2.0]),  # repeated inner edges: empty bins
    np.linspace(0.1, 0.7, 11),  # even widths whose edges are not multiples of the width
    np.array([-1e300, 0.0, 1e300]),  # a span past the largest double
    np.array([0.0, 5e-324, 1e-323]),  # widths of the smallest double
])
def test_bin_codes_of_values_on_edges_and_beyond(edges):
    rng = np.random.default_rng(5)
    n = 1_001  # blocks of rows that do not divide the rows
    # the edges, a step of one unit in the last place either side of each, and beyond
    pool = np.concatenate([edges, np.nextafter(edges, -np.inf), np.nextafter(edges, np.inf),
                           [np.nan, np.inf, -np.inf, -5.0, 5.0, 0.0, -0.0]])
    x = rng.choice(pool, size=(n, 2))
    x[:, 1] = rng.normal(size=n)
    # many columns of a row at once, in any order and with the same column twice; beside a
    # column of category values and one of more inner edges than the vector lanes compare
    columns = np.array([1, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0])
    ws = [edges] * len(columns)
    exact = [False] * len(columns)
    ws[4], exact[4] = np.unique(x[:, 0][~np.isnan(x[:, 0])])[:3], True
    ws[6] = np.linspace(-3.0, 3.0, 40)
    _check_bin_codes(x, columns, ws, exact)
    _check_bin_codes(np.tile(x, 5), np.arange(10), [edges] * 10, [False] * 10)  # whole rows, read as they lie


def _check_bin_codes(x, columns, edges, exact):
    out = _native.bin_codes(x, columns, edges, exact)
    start = 0
    for q, j in enumerate(columns):
        e, k = edges[q], len(edges[q]) - (0 if exact[q] else 1)
        if exact[q]:
            want = np.searchsorted(e, x[:, j])
            want[~np.isin(x[:, j], e)] = -1
        else:
            want = np.searchsorted(e[1:-1], x[:, j], side="right")
            want[np.isnan(x[:, j])] = -1
        np.testing.assert_array_equal(out["codes"][:, q], want)
        np.testing.assert_array_equal(out["counts"][start:start + k], np.bincount(want[want >= 0], minlength=k))
        start += k


def test_bin_codes_refuse_bad_edges_and_columns():
    x = np.zeros((3, 2))
    with pytest.raises(ValueError, match="ascending"):
        _native.bin_codes(x, np.array([0]), [np.array([1.0, 0.0])], [False])
    with pytest.raises(ValueError, match="column"):
        _native.bin_codes(x, np.array([2]), [np.array([0.0, 1.0])], [False])


def test_segment_sums_match_numpy(rows):
    x, codes = rows
    n = x.shape[0]
    rng = np.random.default_rng(2)
    values = np.ascontiguousarray(np.vstack([x[:, 1], x[:, 1] ** 2]))
    weights = np.ascontiguousarray(np.vstack([rng.uniform(size=n), (rng.uniform(size=n) < 0.3) * 1.0]))
    for m2_weight in (-1, 1):
        # int8 codes for one sweep, int32 for the other: both code widths are read alike.
        typed = np.ascontiguousarray(codes.T, dtype=np.int8 if m2_weight < 0 else np.int32)
        out = _native.segment_sums(typed, np.array([6, 3]), list(values), list(weights), 0, m2_weight)
        start = 0
        for j, k in enumerate((6, 3)):
            for s in range(k):
                mask = codes[j] == s
                row = start + s
                assert out["count"][row] == mask.sum()
                for g in range(2):
                    w = weights[g][mask]
                    assert out["weight"][row, g] == pytest.approx(w.sum(), rel=1e-12)
                    for v in range(2):
                        assert out["sum"][row, g, v] == pytest.approx((w * values[v][mask]).sum(), rel=1e-11)
                w = np.ones(mask.sum()) if m2_weight < 0 else weights[m2_weight][mask]
                xs = values[0][mask]
                mean = np.average(xs, weights=w)
                assert out["m2"][row] == pytest.approx((w * (xs - mean) ** 2).sum(), rel=1e-10)
            start += k


def test_segment_sums_constant_column_has_zero_spread_and_refuses_bad_codes():
    codes = np.zeros((5, 1), dtype=np.int32)
    out = _native.segment_sums(codes, np.array([2]), [np.full(5, 0.37)], [np.ones(5)], 0, -1)
    assert out["m2"][0] == 0.0 and np.isnan(out["m2"][1]) and out["count"].tolist() == [5, 0]
    with pytest.raises(ValueError, match="segment code"):
        _native.segment_sums(codes + 2, np.array([2]), [np.zeros(5)], [np.ones(5)])


def test_segment_auc_matches_roc_auc(rows):
    x, codes = rows
    n = x.shape[0]
    rng = np.random.default_rng(5)
    scores = np.round(rng.uniform(size=n), 2)  # many ties
    y = (rng.uniform(size=n) < scores).astype(float)
    w = rng.uniform(size=n)
    order = np.argsort(scores, kind="stable")
    out = _native.segment_auc(np.ascontiguousarray(codes.T), np.array([6, 3]), scores, order, y, w)
    start = 0
    for j, k in enumerate((6, 3)):
        for s in range(k):
            mask = codes[j] == s
            got = out["auc"][start + s] / (out["w_pos"][start + s] * out["w_neg"][start + s])
            assert got == pytest.approx(roc_auc_score(y[mask], scores[mask], sample_weight=w[mask]), rel=1e-10)
            assert out["n_pos"][start + s] == (y[mask] == 1).sum()
        start += k


def test_cutoff_sums_match_numpy():
    rng = np.random.default_rng(9)
    n = 50_001
    prob = np.round(rng.uniform(size=n), 3)
    y = (rng.uniform(size=n) < prob).astype(float)
    weights = np.ascontiguousarray(np.vstack([rng.uniform(size=n), np.ones(n)]))
    cutoffs = np.array([0.5, -1.0, 0.25, 0.5, 2.0, prob[7]])
    out = _native.cutoff_sums(prob, np.argsort(prob, kind="stable"), cutoffs, y, weights)
    for i, c in enumerate(cutoffs):
        for g in range(2):
            w = weights[g]
            for side, mask in (("low", prob <= c), ("high", prob > c)):
                assert out[side + "_w"][i, g] == pytest.approx(w[mask].sum(), rel=1e-12, abs=1e-9)
                assert out[side + "_wy"][i, g] == pytest.approx((w * y)[mask].sum(), rel=1e-12, abs=1e-9)
                assert out[side + "_wn"][i, g] == pytest.approx((w * (1 - y))[mask].sum(), rel=1e-12, abs=1e-9)


@pytest.mark.parametrize("threads", [1, 8])
def test_column_extremes_equal_numpy_in_any_layout(threads):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(100_003, 7))
    x[::5, 2] = np.nan
    x[:, 3] = np.nan  # no value at all
    x[:, 4] = np.where(x[:, 4] > 0, 0.0, 1.0)  # zeros of one sign
    x[:, 5] = np.where(x[:, 5] > 0, -0.0, 1.0)
    x[:, 6] = np.where(x[:, 6] > 0, -0.0, 0.0)  # zeros of both signs: marked
    x[7, 1], x[9, 0] = np.inf, -np.inf
    previous = _native.set_max_threads(threads)
    try:
        for a in (x, np.asfortranarray(x), x[::3, ::2], x[:0]):
            lo, hi, mixed = _native.column_extremes(a)
            with np.errstate(all="ignore"), warnings.catch_warnings():
                warnings.simplefilter("ignore")
                want_lo = np.fmin.reduce(a, axis=0) if len(a) else np.full(a.shape[1], np.nan)
                want_hi = np.fmax.reduce(a, axis=0) if len(a) else np.full(a.shape[1], np.nan)
            np.testing.assert_array_equal(lo, want_lo)
            np.testing.assert_array_equal(hi, want_hi)
            plain = ~mixed
            np.testing.assert_array_equal(np.signbit(lo[plain]), np.signbit(want_lo[plain]))
            np.testing.assert_array_equal(np.signbit(hi[plain]), np.signbit(want_hi[plain]))
            assert mixed.tolist() == [bool(len(a)) and c == 6 for c in range(7)][::(2 if a.shape[1] == 4 else 1)]
    finally:
        _native.set_max_threads(previous)
