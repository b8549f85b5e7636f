import pickle

import numpy as np
import pytest

from quorix import _native


def reference_moments(codes, n_groups, values, weights, ddof=0.0):
    out = {k: [] for k in ("count", "weight", "sum", "mean", "var")}
    w_all = np.ones(len(codes)) if weights is None else weights
    for g in range(n_groups):
        keep = (codes == g) & ~np.isnan(w_all) & ~np.isnan(values)
        w, x = w_all[keep], values[keep]
        W = w.sum()
        mean = (w * x).sum() / W if keep.any() and W != 0 else np.nan
        var = (w * (x - mean) ** 2).sum() / (W - ddof) if keep.any() and W - ddof > 0 else np.nan
        for k, v in zip(out, (keep.sum(), W, (w * x).sum(), mean, var)):
            out[k].append(v)
    return {k: np.array(v, dtype=float) for k, v in out.items()}


@pytest.mark.parametrize("n, n_groups, ddof", [(0, 3, 0.0), (17, 4, 0.0), (200_003, 37, 1.0)])
@pytest.mark.parametrize("weighted", [False, True])
def test_group_moments_match_numpy(n, n_groups, ddof, weighted):
    rng = np.random.default_rng(n + n_groups)
    codes = rng.integers(-1, n_groups - 1, n).astype(np.int64)  # the last group stays empty; -1 is no group
    values = rng.normal(3.0, 2.0, n)
    values[rng.random(n) < 0.05] = np.nan
    weights = None
    if weighted:
        weights = rng.random(n) * 3
        weights[rng.random(n) < 0.05] = np.nan
    got = _native.group_moments(codes, n_groups, values, weights, ddof)
    ref = reference_moments(codes, n_groups, values, weights, ddof)
    for key in ref:
        np.testing.assert_allclose(got[key], ref[key], rtol=1e-10, atol=1e-9, equal_nan=True, err_msg=key)
    assert got["count"].dtype == np.int64 and got["count"][-1] == 0 and np.isnan(got["mean"][-1])


def test_group_moments_counts_only_and_variance_stability():
    codes = np.array([0, 0, 1, 1, 1], dtype=np.int64)
    got = _native.group_moments(codes, 2, None, np.array([1.0, np.nan, 2.0, 2.0, 0.5]))
    np.testing.assert_array_equal(got["count"], [1, 3])
    np.testing.assert_allclose(got["weight"], [1.0, 4.5])
    assert np.isnan(got["mean"]).all()
    # Large offset: a sum-of-squares formula would lose the variance entirely.
    x = 1e9 + np.array([1.0, 2.0, 3.0, 4.0] * 50_000)
    got = _native.group_moments(np.zeros(len(x), dtype=np.int64), 1, x, None, 1.0)
    np.testing.assert_allclose(got["var"], np.var(x, ddof=1), rtol=1e-9)


@pytest.mark.parametrize("threads", [1, 8])
def test_many_groups_on_reused_scratch_match_bincount(threads):
    # large scratch blocks go from one call to the next: each call must start from zeros;
    # many groups are summed block by block on several threads, on one in row order, tile of
    # rows by tile (rows outside every group, rows with a NaN); either way every cell adds its
    # rows in row order, as the bincount does, so the sums are equal bit for bit
    rng = np.random.default_rng(5)
    previous = _native.set_max_threads(threads)
    try:
        _many_groups_match_bincount(rng)
    finally:
        _native.set_max_threads(previous)


def _many_groups_match_bincount(rng):
    for n, g in ((1_000_000, 100_000), (600_000, 30_000), (1_000_000, 100_000), (300_000, 80_000), (9, 20_000)):
        codes = rng.integers(0, g, n).astype(np.int64)
        y = rng.integers(0, 2, n)
        p = rng.integers(0, 2, n)
        w = rng.random(n)
        pf = p.astype(float)
        pf[::97] = np.nan
        outside = np.arange(n) % 89 == 5
        coded = np.where(outside, -1, codes)
        got = _native.group_confusion(coded, g, y.astype(float), pf, w)
        keep = ~outside & ~np.isnan(pf)
        cells = np.bincount((codes * 4 + 2 * (1 - p) + (1 - y))[keep], weights=w[keep], minlength=4 * g).reshape(g, 4)
        for k, name in enumerate(("tp", "fp", "fn", "tn")):
            np.testing.assert_allclose(got[name], cells[:, k], rtol=1e-12)
            assert got[name].tobytes() == cells[:, k].tobytes(), name
        # without weights: the rows of every cell
        got = _native.group_confusion(coded, g, y.astype(float), pf)
        cells = np.bincount((codes * 4 + 2 * (1 - p) + (1 - y))[keep], minlength=4 * g).reshape(g, 4)
        for k, name in enumerate(("tp", "fp", "fn", "tn")):
            np.testing.assert_array_equal(got[name], cells[:, k].astype(float))
        with pytest.raises(ValueError, match="group code %d is not below n_groups=%d" % (g, g)):
            _native.group_confusion(np.append(coded, g), g, np.ones(n + 1), np.ones(n + 1))
        moments = _native.group_moments(codes, g, w)
        np.testing.assert_array_equal(moments["count"], np.bincount(codes, minlength=g))
        np.testing.assert_allclose(moments["sum"], np.bincount(codes, weights=w, minlength=g), rtol=1e-12)


def test_group_confusion_matches_numpy():
    rng = np.random.default_rng(1)
    n, g = 100_001, 5
    codes = rng.integers(-1, g, n).astype(np.int64)
    y = rng.integers(0, 2, n).astype(float)
    p = rng.integers(0, 2, n).astype(float)
    p[:10] = np.nan
    w = rng.random(n)
    got = _native.group_confusion(codes, g, y, p, w)
    ok = ~np.isnan(p)
    for k in range(g):
        m = (codes == k) & ok
        assert got["tp"][k] == pytest.approx(w[m & (y == 1) & (p == 1)].sum())
        assert got["fp"][k] == pytest.approx(w[m & (y == 0) & (p == 1)].sum())
        assert got["fn"][k] == pytest.approx(w[m & (y == 1) & (p == 0)].sum())
        assert got["tn"][k] == pytest.approx(w[m & (y == 0) & (p == 0)].sum())


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(codes=np.zeros(3)), TypeError, "codes: expected a 1-D int64 array, got float64"),
        (dict(codes=np.zeros((2, 2), dtype=np.int64)), TypeError, "expected a 1-D int64 array"),
        (dict(values=np.zeros(2)), ValueError, "values has length 2 but codes has length 3"),
        (dict(values=np.zeros(6)[::2]), ValueError, "C-contiguous"),
        (dict(codes=np.array([0, 5, 1], dtype=np.int64)), ValueError, "group code 5 is not below n_groups=3"),
        (dict(n_groups=-1), ValueError, "n_groups must be non-negative"),
    ],
)
def test_group_moments_rejects_bad_arrays(kwargs, exc, message):
    args = dict(codes=np.zeros(3, dtype=np.int64), n_groups=3, values=np.zeros(3))
    args.update(kwargs)
    with pytest.raises(exc, match=message):
        _native.group_moments(**args)


def test_read_only_arrays_are_read_in_place():
    codes = np.array([0, 1, 1], dtype=np.int64)
    values = np.array([1.0, 2.0, 4.0])
    for a in (codes, values):
        a.flags.writeable = False
    got = _native.group_moments(codes, 2, values)
    np.testing.assert_allclose(got["mean"], [1.0, 3.0])
    sums = _native.weighted_sums(values, [values])
    assert sums["sum"][0] == pytest.approx(21.0)


@pytest.mark.parametrize("ints", [False, True])
def test_code_counts_match_numpy(ints):
    rng = np.random.default_rng(9)
    n, g = 150_001, 7
    codes = rng.integers(-1, g + 2, n).astype(np.int64)  # codes past n_codes count nowhere
    values = rng.integers(0, 2, n)
    labels = rng.integers(0, 2, n)
    if not ints:
        values, labels = values.astype(float), labels.astype(float)
    out = _native.code_counts(codes, g, values, labels, False)
    plain = _native.code_counts(codes, g, values.astype(float) * 2.5, None, False)
    for k in range(g):
        sel = codes == k
        v, t = values[sel], labels[sel]
        assert out["rows"][k] == plain["rows"][k] == sel.sum()
        assert out["sum"][k] == v.sum() and plain["sum"][k] == 2.5 * v.sum()
        assert list(out["cells"][k]) == [((v == 1) & (t == 1)).sum(), ((v == 1) & (t == 0)).sum(),
                                         ((v == 0) & (t == 1)).sum(), ((v == 0) & (t == 0)).sum()]
    assert out["invalid"] == 0 and out["nonfinite"] == 0 and "cells" not in plain


def test_code_counts_flags_and_refusals():
    codes = np.array([0, 1, 1, -1], dtype=np.int64)
    out = _native.code_counts(codes, 2, np.array([1.0, 2.0, np.nan, np.inf]), np.array([1.0, 0.0, 1.0, 1.0]))
    assert out["invalid"] == 2 and out["nonfinite"] == 2  # 2.0 and NaN are no 0/1 value
    with pytest.raises(ValueError, match="not below n_groups=1"):
        _native.code_counts(codes, 1, np.zeros(4))


@pytest.mark.parametrize("n, g", [(0, 3), (1000, 10), (1_000_000, 1000), (1_000_000, 100_000), (3_000_001, 10)])
@pytest.mark.parametrize("ints", [False, True])
def test_code_counts_spread_is_that_of_weighted_sums(n, g, ints):
    # from the counting pass where the chunks agree, from a pass of its own where not: the same bits
    rng = np.random.default_rng(n + g)
    values = rng.integers(-5, 5, n).astype(np.int64) if ints else rng.normal(size=n)
    got = _native.code_counts(rng.integers(-1, g, n).astype(np.int64), g, values, None, False, spread=True)
    want = _native.weighted_sums(values, [], True)
    np.testing.assert_array_equal([got["mean"], got["m2"]], [want["mean"], want["m2"]])
    assert "m2" not in _native.code_counts(np.zeros(3, dtype=np.int64), 1, np.ones(3))


def test_large_outputs_are_their_own_and_start_from_zeros():
    # large outputs come from blocks that earlier outputs gave back when they were freed
    g = 300_000
    rng = np.random.default_rng(9)
    busy = rng.integers(0, g, 1_000_000).astype(np.int64)
    kept = _native.code_counts(busy, g, np.ones(busy.size, dtype=np.int64), None)
    want = np.bincount(busy, minlength=g)
    for _ in range(3):
        _native.code_counts(busy, g, np.ones(busy.size, dtype=np.int64), None)  # made and freed
        one = _native.code_counts(np.zeros(5, dtype=np.int64), g, np.ones(5, dtype=np.int64), None)
        assert one["rows"][0] == 5 and not one["rows"][1:].any() and not one["sum"][1:].any()
    np.testing.assert_array_equal(kept["rows"], want)  # an output alive is never handed out again


@pytest.mark.parametrize("n", [0, 5, 70_001, 1_000_003])
@pytest.mark.parametrize("ints", [False, True])
def test_fairness_sums_are_those_of_the_separate_kernels(n, ints):
    # one pass for the sums of several columns and the confusion cells: every number is the
    # one of weighted_sums and weighted_confusion, bit for bit (blocks of rows, converted
    # integer inputs and a non-finite weight included)
    rng = np.random.default_rng(n)
    weights = [rng.random(n), (rng.random(n) < 0.5).astype(float), rng.random(n)]
    if n > 3:
        weights[2][n // 2] = np.nan
    label, score = rng.integers(0, 2, n), rng.normal(size=n)
    y, pred = rng.integers(0, 2, n), rng.integers(0, 2, n)
    if not ints:
        y, pred = y.astype(float), pred.astype(float)
    out = _native.fairness_sums([label, score], [False, True], y, pred, weights)
    want = [_native.weighted_sums(label, weights), _native.weighted_sums(score, weights, True)]
    assert pickle.dumps(out["sums"]) == pickle.dumps(want)
    assert pickle.dumps(out["cells"]) == pickle.dumps(_native.weighted_confusion(y, pred, weights))
    assert _native.fairness_sums([score], [True], None, None, weights)["cells"] is None


@pytest.mark.parametrize("case", ["signed zeros", "infinite weight", "sums overflow", "labels not 0/1",
                                  "one column", "three columns"])
@pytest.mark.parametrize("ints", [False, True])
def test_fairness_sums_keep_the_bits_of_the_separate_kernels(case, ints):
    # the one pass counts the cells of 0/1 labels under bit masks where it can and by the
    # definition elsewhere: the numbers stay those of the separate kernels, bit for bit, for
    # weights of either sign (zeros of both signs), a weight or a weight sum that is not
    # finite (the cells of its chunk counted again) and labels outside 0/1 in some chunks
    n = 200_003
    rng = np.random.default_rng(7)
    members = (rng.random(n) < 0.3).astype(float)
    weights = [members, 1.0 - members, rng.normal(size=n)]
    label, score = rng.integers(0, 2, n), rng.normal(size=n)
    y, pred = rng.integers(0, 2, n), rng.integers(0, 2, n)
    columns = [label, score]
    if case == "signed zeros":
        weights[2][::3] = -0.0
        weights.append(-members)
    elif case == "infinite weight":
        weights[0][n // 3] = np.inf
        weights[1][n - 2] = -np.inf  # in the last rows: after the last whole group of lanes
    elif case == "sums overflow":
        weights.append(np.where(members > 0, 1e308, 0.0))  # finite weights, a sum that is not
    elif case == "labels not 0/1":
        y[1000:1010] = 2
        pred[n - 1] = -1
    elif case == "one column":
        columns = [score]
    else:
        columns = [label, score, rng.integers(-5, 5, n)]
    if not ints:
        y, pred = y.astype(float), pred.astype(float)
    spread = [c is score for c in columns]
    out = _native.fairness_sums(columns, spread, y, pred, weights)
    want = [_native.weighted_sums(c, weights, s) for c, s in zip(columns, spread)]
    assert pickle.dumps(out["sums"]) == pickle.dumps(want)
    assert pickle.dumps(out["cells"]) == pickle.dumps(_native.weighted_confusion(y, pred, weights))


def _two_and_each(codes, n_codes, pred, labels, score, threads):
    """On ``threads`` threads: the cells and the scores' sums counted in one pass, and each
    counted alone."""
    previous = _native.set_max_threads(threads)
    try:
        return (_native.code_counts_two(codes, n_codes, pred, labels, score, False, spread=True),
                (_native.code_counts(codes, n_codes, pred, labels, False),
                 _native.code_counts(codes, n_codes, score, None, False, spread=True)))
    finally:
        _native.set_max_threads(previous)


@pytest.mark.parametrize("n_codes", [3, 1000, 200_000])
@pytest.mark.parametrize("ints", [True, False])
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("odd", ["in every block", "in a few blocks", "none"])
def test_code_counts_two_equal_two_passes(n_codes, ints, threads, odd):
    # one pass for the cells of predictions and labels and for the sums and spread of the
    # scores: each dict what its own pass gives, bit for bit, whatever the chunks of either,
    # and whether a block of rows holds rows in no group, beyond n_codes or not 0/1 (counted by
    # their targets) or none (counted straight from the inputs)
    rng = np.random.default_rng(n_codes)
    n = 300_001
    pred, labels = rng.integers(0, 2, n), rng.integers(0, 2, n)
    if odd == "in every block":
        codes = rng.integers(-1, n_codes + 2, n)  # some rows in no group, some beyond n_codes
        pred[::1001] = 2  # not 0/1
    else:
        codes = rng.integers(0, n_codes, n)
        if odd == "in a few blocks":
            codes[[5, 70_000]] = -1
            codes[150_000] = n_codes + 1
            pred[200_000] = 2
            labels[n - 1] = -1
    score = rng.normal(size=n)
    score[::777] = np.inf
    if not ints:
        pred, labels = pred.astype(float), labels.astype(float)
    (cells, scores), (want_cells, want_scores) = _two_and_each(codes, n_codes, pred, labels, score, threads)
    for got, want in ((cells, want_cells), (scores, want_scores)):
        assert got.keys() == want.keys()
        for key in want:
            assert np.array_equal(got[key], want[key], equal_nan=True), key
    if codes.max() >= n_codes:
        with pytest.raises(ValueError, match="not below"):
            _native.code_counts_two(codes, n_codes, pred, labels, score, True)
    with pytest.raises(ValueError, match="length"):
        _native.code_counts_two(codes, n_codes, pred, labels, score[:-1], False)


@pytest.mark.parametrize("case", ["one cell of one code", "sums past the largest double", "scores -0.0"])
@pytest.mark.parametrize("ints", [True, False])
@pytest.mark.parametrize("threads", [1, 8])
def test_code_counts_two_long_chunks_and_finite_scores(case, ints, threads):
    # chunks of 100,000 rows (many codes): a code's cell holding every row of them stays exact;
    # scores that are all finite count none as not finite, even when their sums are not
    n, n_codes = 300_001, 200_000
    rng = np.random.default_rng(3)
    codes = rng.integers(0, n_codes, n)
    pred, labels = rng.integers(0, 2, n), rng.integers(0, 2, n)
    score = rng.normal(size=n)
    if case == "one cell of one code":
        codes[:] = 7
        pred[:] = 1
        labels[:] = 1
    elif case == "sums past the largest double":
        score[:] = 1.5e308
        score[::3] = -1.7e308
    else:
        score[:] = -0.0
    if not ints:
        pred, labels = pred.astype(float), labels.astype(float)
    (cells, scores), (want_cells, want_scores) = _two_and_each(codes, n_codes, pred, labels, score, threads)
    assert scores["nonfinite"] == 0 and cells["invalid"] == 0
    if case == "one cell of one code":
        assert cells["cells"][7].tolist() == [n, 0, 0, 0] and cells["rows"][7] == n
    assert np.array_equal(cells["cells"], np.bincount(4 * codes + 3 - 2 * np.asarray(pred, np.int64)
                                                      - np.asarray(labels, np.int64),
                                                      minlength=4 * n_codes).reshape(-1, 4))
    for got, want in ((cells, want_cells), (scores, want_scores)):
        assert got.keys() == want.keys()
        for key in want:
            assert pickle.dumps(got[key]) == pickle.dumps(want[key]), key


def _set_values_reference(kinds, flat, lengths, favorable_label, counts, scores, spread):
    """The values as the fairness tools make them from the counts in NumPy, metric by metric."""
    from quorix.testsuite.utils import fairness_tools as ft

    out = []
    for m in kinds:
        c = scores if m == "SMD" else counts
        totals = ft._code_set_totals(ft._by_codes_columns(m, c, favorable_label), flat, lengths)
        if m == "SMD":
            w, s_ = totals[:, 0], totals[:, 1]
            means = ft._quotients(s_, w, w > 0, np.nan)
            pro, ref = means[0::2], means[1::2]
            diff = (pro - ref) if favorable_label != 0 else (ref - pro)
            out.append(diff / spread * 100 if spread > 0 else np.full(len(lengths) // 2, np.nan))
        else:
            out.append(ft._by_codes_values(m, c, None, flat, lengths, favorable_label, totals))
    return np.array(out).reshape(len(kinds), len(lengths) // 2)


@pytest.mark.parametrize("sets", ["one code each", "several, empty and negative", "long tails", "no pairs"])
@pytest.mark.parametrize("favorable_label", [1, 0])
@pytest.mark.parametrize("spread", [1.75, 0.0, np.nan])
@pytest.mark.parametrize("counts_of", ["random", "no predicted or true positives"])
def test_code_set_values_equal_numpy_forms(sets, favorable_label, spread, counts_of):
    # the values of AIR, PR, RR and SMD of pairs of code sets from the counts by code, bit for
    # bit those of the sums over the sets and the quotients in NumPy (left-to-right sums,
    # NaN for empty sets and zero denominators, 0 for a rate of 0 / 0, one warning each)
    import warnings

    rng = np.random.default_rng(7)
    n_codes = 50
    pred, labels = rng.integers(0, 2, 5000), rng.integers(0, 2, 5000)
    codes = rng.integers(-1, n_codes, 5000)
    if counts_of != "random":
        pred[codes < 10] = 0  # codes 0-9: no predicted positives
        labels[(codes >= 10) & (codes < 20)] = 0  # 10-19: no true positives
        pred[codes == 20] = labels[codes == 20] = 1 - favorable_label  # 20: all negatives
    score = rng.normal(size=5000) * 1e3 + rng.normal(size=5000) * 1e-3
    counts, score_counts = _native.code_counts_two(codes, n_codes + 5, pred, labels, score, True, True)
    if sets == "one code each":
        groups = {i: ([i], [(i + 7) % (n_codes + 5)]) for i in range(n_codes + 5)}
    elif sets == "several, empty and negative":
        groups = {i: (list(rng.integers(-3, n_codes + 5, rng.integers(0, 5))), list(rng.integers(0, 12, rng.integers(0, 3))))
                  for i in range(60)}
        groups["empty"] = ([], [-2])
    elif sets == "long tails":
        groups = {i: (list(range(i, n_codes, 3)), list(range(0, n_codes - i))) for i in range(8)}
    else:
        groups = {}
    flat, lengths = _native.code_sets(groups.values())
    kinds = ["SMD", "RR", "AIR", "PR", "RR"]
    with warnings.catch_warnings(record=True) as want_warnings:
        warnings.simplefilter("always")
        want = _set_values_reference(kinds, flat, lengths, favorable_label, counts, score_counts, spread)
    got, undefined = _native.code_set_values(flat, lengths, kinds, favorable_label == 0, counts["rows"], counts["sum"],
                                             counts["cells"], score_counts["rows"], score_counts["sum"], spread)
    assert got.dtype == np.float64 and got.shape == want.shape
    assert np.array_equal(got.view(np.int64), want.view(np.int64))
    assert undefined.sum() == len(want_warnings)
    assert undefined[[0, 2]].tolist() == [0, 0] and undefined[1] == undefined[4]
    if counts_of != "random" and sets == "one code each":  # (code 20 has neither)
        assert undefined[1] > 0 and undefined[3] > 0


@pytest.mark.parametrize("args, error", [
    (dict(lengths=np.array([1, 1, 1])), "pair of sets"),
    (dict(lengths=np.array([2, -1])), "non-negative"),
    (dict(lengths=np.array([1, 2])), "sum of lengths"),
    (dict(flat=np.array([0, 6])), "not below"),
    (dict(kinds=["AIR", "XX"]), "unknown metric"),
    (dict(cells=None), "need rows, sum and cells"),
    (dict(score_sum=None), "SMD needs"),
    (dict(sum=np.zeros(5)), "length"),
    (dict(cells=np.zeros((6, 3))), "4 columns"),
])
def test_code_set_values_refuses_inconsistent_inputs(args, error):
    call = dict(flat=np.array([0, 5]), lengths=np.array([1, 1]), kinds=["AIR", "PR", "SMD"], favorable_zero=False,
                rows=np.ones(6, np.int64), sum=np.ones(6), cells=np.ones((6, 4)), score_rows=np.ones(6, np.int64),
                score_sum=np.ones(6), spread=1.0)
    call.update(args)
    with pytest.raises(ValueError, match=error):
        _native.code_set_values(**call)
