import numpy as np
import pytest

from quorix import _native

RNG = np.random.default_rng(0)


@pytest.mark.parametrize(
    "values",
    [
        RNG.normal(size=1),
        RNG.normal(size=2),
        RNG.normal(size=101),
        RNG.integers(0, 4, size=50).astype(float),  # ties
        np.array([1.0, np.inf]),  # NumPy's interpolation turns inf - inf into NaN
        np.array([-np.inf, 0.0, 2.0]),
        np.array([0.5, np.nan, 1.0]),
        # large samples are narrowed in parallel before the selection
        RNG.normal(size=70000),
        np.sort(RNG.normal(size=70000)),
        RNG.integers(0, 3, size=100000).astype(float),
        np.concatenate([RNG.normal(size=80000), [np.nan]]),
        np.concatenate([RNG.normal(size=80000), [np.inf] * 900, [-np.inf] * 900]),
        # a period of the sample's stride: the spread sample sees one value (the band misses)
        np.tile(RNG.normal(size=25), 8192),
    ],
)
def test_quantile_equals_numpy_linear_quantile(values):
    for q in [0.0, 1e-6, 0.1, 0.25, 1 / 3, 0.5, 0.9, 0.999, 1 - 1e-7, 1.0]:
        with np.errstate(invalid="ignore"):
            expected = np.quantile(values, q)
        np.testing.assert_array_equal(_native.conformal_quantile(values, q), expected)


@pytest.mark.parametrize(
    "values, q, error, message",
    [
        (np.ones(3), 1.5, ValueError, "Quantiles must be in the range"),
        (np.ones(3), -0.1, ValueError, "Quantiles must be in the range"),
        (np.ones(3), np.nan, ValueError, "Quantiles must be in the range"),
        (np.ones(0), 0.5, IndexError, "out of bounds"),
    ],
)
def test_quantile_refusals_follow_numpy(values, q, error, message):
    with pytest.raises(error, match=message):
        np.quantile(values, q)
    with pytest.raises(error, match=message):
        _native.conformal_quantile(values, q)


def test_set_labels_index_like_numpy():
    prob = np.array([0.1, 0.9, 0.5])
    codes, width, covered = _native.prediction_sets(prob, 0.2, np.array([0, -1, -2]))
    assert codes.tolist() == [0, 1, 3] and width.tolist() == [1, 1, 0]
    assert covered.tolist() == [True, True, False]  # -1 and -2 count from the end
    assert _native.prediction_sets(prob, 0.2)[2] is None
    with pytest.raises(IndexError, match="index 2 is out of bounds for axis 1 with size 2"):
        _native.prediction_sets(prob, 0.2, np.array([0, 2, 5]))


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize(
    "labels",
    [
        np.array([0.0, 1.0, -1.0, -2.0, 0.5, -0.5, 1.9, -1.5, -2.9, -0.0, 0.99, -1.0]),
        np.array([0.0, 1.0, 2.0]),  # no class index: the integer labels' road and its error
        np.array([0.0, np.nan, 1.0]),
        np.array([-3.0, 0.0, 1.0]),
        np.array([np.inf, 0.0, 0.0]),
    ],
)
def test_float_labels_cover_as_their_integer_cast(labels, threads):
    from quorix.testsuite.diagnose.reliability import ReliabilityTest as RT

    n = 70_001  # several chunks; the labels repeat
    prob = RNG.uniform(size=n)
    y = np.resize(labels, n)
    previous = _native.set_max_threads(threads)
    try:
        with np.errstate(invalid="ignore"):
            as_int = y.astype(int)
        if np.all((as_int >= -2) & (as_int <= 1)):
            codes, width, covered = _native.prediction_sets(prob, 0.45, y)
            expected = _native.prediction_sets(prob, 0.45, as_int)
            for got, want in zip((codes, width, covered), expected):
                np.testing.assert_array_equal(got, want)
            np.testing.assert_array_equal(RT._set_codes(0.45, prob, y)[2], expected[2])
        else:
            assert _native.prediction_sets(prob, 0.45, y)[2] is None
            member = np.stack([np.abs(0 - prob), np.abs(1 - prob)], axis=1) <= 0.45
            with pytest.raises(IndexError) as numpy_error:
                member[np.arange(n), as_int]
            with pytest.raises(IndexError, match=str(numpy_error.value).split(" is ")[0]), \
                    np.errstate(invalid="ignore"):
                RT._set_codes(0.45, prob, y)
    finally:
        _native.set_max_threads(previous)


@pytest.mark.parametrize("n", [50, 70000, 200000])
@pytest.mark.parametrize("alpha", [0.0, 0.05, 0.1, 0.5, 0.999])
def test_conformal_thresholds_equal_their_numpy_forms(n, alpha):
    rng = np.random.default_rng(n)
    scale = 0.5 + np.abs(rng.normal(size=n))
    r = rng.normal(size=n) * scale
    ql, qh = -1.5 * scale, 1.6 * scale
    level = min((1 - alpha) * (n + 1) / n, 1)
    scores = np.vstack([(r - ql) * -1, (r - qh) * 1]).max(axis=0)
    assert _native.cqr_correction(r, ql, qh, alpha) == np.quantile(scores, level)
    y = (rng.uniform(size=n) < 0.4).astype(float)
    p = rng.uniform(size=n)
    assert _native.set_threshold(y, p, alpha) == np.quantile(np.abs(y - p), 1 - alpha)


@pytest.mark.parametrize("threads", [1, 8])
def test_set_list_shares_the_sets_and_takes_their_references(threads):
    import gc
    import sys

    sets = (set(), {1}, {0}, {0, 1})
    codes = RNG.integers(0, 4, 300_001).astype(np.uint8)
    before = [sys.getrefcount(s) for s in sets]
    previous = _native.set_max_threads(threads)
    try:
        got = _native.set_list(codes, sets)
        assert gc.is_tracked(got)  # (it holds containers)
        assert len(got) == len(codes) and all(got[i] is sets[c] for i, c in enumerate(codes[:1000].tolist()))
        after = [sys.getrefcount(s) for s in sets]
        assert [a - b for a, b in zip(after, before)] == np.bincount(codes, minlength=4).tolist()
        del got
        assert [sys.getrefcount(s) for s in sets] == before
        bad = codes.copy()
        bad[-1] = 4
        with pytest.raises(IndexError, match="names no set of 4"):
            _native.set_list(bad, sets)
        assert [sys.getrefcount(s) for s in sets] == before
    finally:
        _native.set_max_threads(previous)
