"""Distance kernels of the native core against NumPy / SciPy references."""

import warnings

import numpy as np
import pytest
from scipy import stats
from scipy.spatial.distance import cdist
from sklearn.preprocessing import StandardScaler

from quorix import _native

PSI, WD1, KS = 0, 1, 2
UNIFORM, QUANTILE, PERCENT = 0, 1, 2
BUCKETINGS = {"uniform": UNIFORM, "quantile": QUANTILE, "other": PERCENT}


# ----------------------------------------------------------------------- references

def ref_psi(expected, actual, buckettype="uniform", buckets=10):
    """PSI written with NumPy, the array-library form the kernel must reproduce."""
    points = np.arange(0, buckets + 1) / buckets * 100
    if buckettype == "uniform":
        points = points - np.min(points)
        points /= np.max(points) / (np.max(expected) - np.min(expected))
        points += np.min(expected)
    elif buckettype == "quantile":
        points = np.stack([np.percentile(expected, p) for p in points])
    e = np.histogram(expected, points)[0] / len(expected)
    a = np.histogram(actual, points)[0] / len(actual)
    terms = []
    for ei, ai in zip(e, a):
        if ai == 0:
            ai = 0.0001
        if ei == 0:
            ei = 0.0001
        terms.append((ei - ai) * np.log(ei / ai))
    return np.sum(terms)


def ref_wd1(x, y):
    scaler = StandardScaler().fit(np.hstack([x, y]).reshape(-1, 1))
    return stats.wasserstein_distance(
        scaler.transform(x.reshape(-1, 1)).ravel(), scaler.transform(y.reshape(-1, 1)).ravel()
    )


def ref_energy(x, y):
    """Mean pairwise distances over full matrices (self-pairs included)."""
    return 2 * cdist(x, y).mean() - cdist(x, x).mean() - cdist(y, y).mean()


def col(v):
    return np.ascontiguousarray(v, dtype=np.float64).reshape(-1, 1)


def kernel(x, y, metric, bucketing=UNIFORM, buckets=10):
    return _native.distance_variables(col(x), col(y), 1, metric, bucketing, buckets)[0]


def same(a, b):
    return a == b or (np.isnan(a) and np.isnan(b))


# ----------------------------------------------------------------------- samples

def _samples():
    rng = np.random.default_rng(7)
    return {
        "normal": (rng.normal(size=300), rng.normal(0.3, 1.4, size=250)),
        "ties": (rng.integers(0, 5, 200).astype(float), rng.integers(0, 7, 180).astype(float)),
        "constant expected": (np.full(50, 2.0), rng.integers(0, 4, 60).astype(float)),
        "constant both": (np.full(5, 1.0), np.full(8, 1.0)),
        "single values": (np.array([1.0]), np.array([3.0])),
        "skewed, offset": (rng.exponential(size=400) * 1e3 + 1e6, rng.exponential(size=90) * 1e3 + 1e6),
        "disjoint": (np.array([0.0, 1.0]), np.array([5.0, 5.0])),
        "tiny": (np.array([3.0, 1.0, 2.0]), np.array([2.0])),
    }


SAMPLES = _samples()


# ----------------------------------------------------------------------- PSI

@pytest.mark.parametrize("case", sorted(SAMPLES))
@pytest.mark.parametrize("buckettype", sorted(BUCKETINGS))
def test_psi_is_bit_identical_to_numpy(case, buckettype):
    x, y = SAMPLES[case]
    # Bucket counts around NumPy's pairwise-sum block sizes (8 and 128).
    for buckets in (1, 3, 7, 8, 10, 17, 128, 129, 300):
        with np.errstate(all="ignore"):
            want = ref_psi(x, y, buckettype, buckets)
        got = kernel(x, y, PSI, BUCKETINGS[buckettype], buckets)
        direct = _native.psi_variables(col(x), col(y), BUCKETINGS[buckettype], buckets)[0]
        assert same(got, want) and same(direct, want), (buckets, got, want)


def test_psi_random_samples_bit_identical():
    rng = np.random.default_rng(11)
    for _ in range(60):
        x = rng.normal(size=rng.integers(1, 500)) * rng.uniform(0.1, 100)
        y = rng.normal(rng.uniform(-1, 1), 1, size=rng.integers(1, 500)) * rng.uniform(0.1, 100)
        for buckettype, code in BUCKETINGS.items():
            b = int(rng.integers(1, 40))
            assert kernel(x, y, PSI, code, b) == ref_psi(x, y, buckettype, b)


@pytest.mark.parametrize(
    "x, y",
    [
        ([1.0, np.nan, 2.0, 3.0], [1.0, 2.0, np.nan]),
        ([1.0, np.inf, 2.0], [1.0, 2.0, np.inf]),
        ([-np.inf, 1.0, 2.0], [1.0, 2.0]),
        ([np.nan, np.nan, np.nan], [1.0, np.nan]),
    ],
    ids=["nan", "inf", "-inf", "all nan"],
)
def test_psi_without_dropping_nan_follows_numpy(x, y):
    # The direct PSI keeps NaN in the sizes and never counts it, as NumPy's histogram.
    x, y = np.array(x), np.array(y)
    for buckettype, code in BUCKETINGS.items():
        with np.errstate(all="ignore"):
            want = ref_psi(x, y, buckettype)
        assert same(_native.psi_variables(col(x), col(y), code, 10)[0], want)


def test_psi_empty_samples():
    e, a = np.arange(5.0), np.zeros(0)
    assert np.isnan(kernel(e, a, PSI, UNIFORM))  # empty actual: 0 / 0 shares
    with pytest.raises(ValueError, match="zero-size array"):
        kernel(a, e, PSI, UNIFORM)
    with pytest.raises(IndexError, match="out of bounds"):
        kernel(a, e, PSI, QUANTILE)
    assert np.isnan(kernel(a, e, PSI, PERCENT))
    with pytest.raises(ValueError, match="buckets"):
        kernel(e, e, PSI, UNIFORM, 0)


def test_psi_variables_by_columns_and_rows():
    rng = np.random.default_rng(3)
    e, a = rng.normal(size=(80, 4)), rng.normal(0.2, 1, size=(60, 5))
    by_col = _native.psi_variables(e, a[:, :4].copy(), UNIFORM, 10)
    assert np.array_equal(by_col, [ref_psi(e[:, j], a[:, j]) for j in range(4)])
    # extra columns of `actual` are not used
    assert np.array_equal(_native.psi_variables(e, a, UNIFORM, 10), by_col)
    rows = _native.psi_variables(e.T.copy(), a[:, :4].T.copy(), QUANTILE, 7, True)
    assert np.array_equal(rows, [ref_psi(e[:, j], a[:, j], "quantile", 7) for j in range(4)])


# ----------------------------------------------------------------------- KS, WD1

@pytest.mark.parametrize("case", sorted(SAMPLES))
def test_ks_and_wd1_match_scipy(case):
    x, y = SAMPLES[case]
    assert kernel(x, y, KS) == stats.ks_2samp(x, y).statistic
    assert kernel(x, y, WD1) == pytest.approx(ref_wd1(x, y), rel=1e-12, abs=1e-15)


def test_ks_statistic_exact_and_asymptotic_sizes():
    rng = np.random.default_rng(5)
    # Both at most 10000: the statistic is the exact rational; above: the raw one.
    for n1, n2 in [(30, 45), (500, 500), (10000, 7), (20000, 300), (12001, 15000)]:
        x, y = rng.normal(size=n1), rng.normal(0.05, 1, size=n2)
        assert kernel(x, y, KS) == stats.ks_2samp(x, y).statistic


def test_wd1_random_samples():
    rng = np.random.default_rng(8)
    for _ in range(30):
        x = rng.standard_t(3, size=rng.integers(1, 3000)) * 50 + 7
        y = rng.standard_t(3, size=rng.integers(1, 3000)) * 40
        assert kernel(x, y, WD1) == pytest.approx(ref_wd1(x, y), rel=1e-12)


def test_infinite_values_under_ks_and_wd1():
    x, y = np.array([1.0, np.inf, 2.0, -np.inf]), np.array([0.5, 3.0])
    assert kernel(x, y, KS) == stats.ks_2samp(x, y).statistic
    with pytest.raises(ValueError, match="infinity"):  # as StandardScaler refuses it
        kernel(x, y, WD1)


def test_empty_samples_under_ks_and_wd1():
    assert np.isnan(kernel(np.zeros(0), np.arange(3.0), KS))
    with pytest.raises(ValueError, match="Distribution can't be empty."):
        kernel(np.arange(3.0), np.zeros(0), WD1)


# ----------------------------------------------------------------------- feature matrix

def test_distance_variables_drops_nan_per_column_and_matches_single_calls():
    rng = np.random.default_rng(9)
    X, Y = rng.normal(size=(500, 12)), rng.normal(0.1, 1.2, size=(400, 12))
    X[rng.random(X.shape) < 0.1] = np.nan
    Y[rng.random(Y.shape) < 0.2] = np.nan
    X[:, 3] = np.round(X[:, 3])  # ties
    Y[:, 6] *= 50  # beyond the percentage points
    for metric in (PSI, WD1, KS):
        # infinite edges under PSI are counted column by column (WD1 refuses infinity)
        X[7, 5] = 0.5 if metric == WD1 else np.inf
        for bucketing in (UNIFORM, QUANTILE, PERCENT) if metric == PSI else (UNIFORM,):
            got = _native.distance_variables(X, Y, 10, metric, bucketing, 10)
            assert got.shape == (10,)
            for j in range(10):
                x, y = X[:, j][~np.isnan(X[:, j])], Y[:, j][~np.isnan(Y[:, j])]
                assert same(got[j], kernel(x, y, metric, bucketing))
            if metric == PSI:
                with np.errstate(all="ignore"):
                    want = [ref_psi(X[:, j][~np.isnan(X[:, j])], Y[:, j][~np.isnan(Y[:, j])],
                                    ["uniform", "quantile", "other"][bucketing]) for j in range(10)]
                assert all(same(g, w) for g, w in zip(got, want))


@pytest.mark.parametrize("buckets", [1, 3, 10, 16, 17, 40])
def test_streamed_psi_counts_values_on_the_edges_as_numpy(buckets):
    # the streaming counts of every bucket count (up to 16 by comparing every value with
    # every edge, beyond it by finding each value's slot), integers on the edges, infinite
    # and missing values, row blocks and vector lanes with remainders
    rng = np.random.default_rng(buckets)
    X = rng.integers(0, 2 * buckets + 1, size=(3001, 9)).astype(float)
    Y = rng.integers(-2, 2 * buckets + 4, size=(2503, 9)).astype(float)
    X[:, 4] = rng.normal(size=len(X))
    X[rng.random(X.shape) < 0.05] = np.nan
    Y[rng.random(Y.shape) < 0.05] = np.nan
    Y[::97, 2], Y[::89, 3] = np.inf, -np.inf
    for bucketing in (UNIFORM, QUANTILE, PERCENT):
        got = _native.distance_variables(X, Y, 9, PSI, bucketing, buckets)
        with np.errstate(all="ignore"):
            want = [ref_psi(X[:, j][~np.isnan(X[:, j])], Y[:, j][~np.isnan(Y[:, j])],
                            ["uniform", "quantile", "other"][bucketing], buckets) for j in range(9)]
        assert all(same(g, w) for g, w in zip(got, want)), (bucketing, got, want)


def test_distance_variables_reports_first_failing_column():
    X = np.array([[1.0, np.nan, np.nan], [2.0, np.nan, np.nan]])
    Y = np.ones((2, 3))
    # columns 1 and 2 have an empty expected sample; column 1's error is the one raised
    with pytest.raises(ValueError, match="zero-size"):
        _native.distance_variables(X, Y, 3, PSI, UNIFORM, 10)
    with pytest.raises(IndexError):
        _native.distance_variables(X, Y, 3, PSI, QUANTILE, 10)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: _native.distance_variables(np.ones((3, 2)), np.ones((3, 2)), 3, PSI), ValueError),
        (lambda: _native.distance_variables(np.ones((3, 2)), np.ones((3, 2)), 2, 5), ValueError),
        (lambda: _native.distance_variables(np.ones((3, 2), np.float32), np.ones((3, 2)), 2, PSI), TypeError),
        (lambda: _native.distance_variables(np.ones((3, 4))[:, ::2], np.ones((3, 2)), 2, PSI), ValueError),
        (lambda: _native.energy_distance(np.ones((2, 2)), np.ones((2, 3))), ValueError),
        (lambda: _native.energy_distance(np.ones((0, 2)), np.ones((2, 2))), ValueError),
    ],
    ids=["too many vars", "metric code", "dtype", "not contiguous", "energy cols", "energy empty"],
)
def test_boundary_refusals(call, error):
    with pytest.raises(error):
        call()


# ----------------------------------------------------------------------- energy

@pytest.mark.parametrize("case", sorted(SAMPLES))
def test_energy_one_column_matches_scipy(case):
    x, y = SAMPLES[case]
    want = stats.energy_distance(x, y) ** 2
    assert _native.energy_distance(col(x), col(y)) == pytest.approx(want, rel=1e-12, abs=1e-12)


def test_energy_several_columns_matches_full_matrices():
    rng = np.random.default_rng(4)
    for n, m, d in [(1, 1, 2), (1, 5, 3), (37, 50, 2), (300, 211, 5)]:
        x, y = rng.normal(size=(n, d)), rng.normal(0.4, 1, size=(m, d))
        want = ref_energy(x, y)
        scale = cdist(x, y).mean()  # the terms whose difference the result is
        assert _native.energy_distance(x, y) == pytest.approx(want, abs=1e-12 * scale)
    x = rng.normal(size=(20, 3))
    assert _native.energy_distance(x, x) == pytest.approx(0.0, abs=1e-12)
    x[4, 1] = np.nan
    assert np.isnan(_native.energy_distance(x, rng.normal(size=(5, 3))))


def test_energy_one_column_random():
    rng = np.random.default_rng(12)
    for _ in range(20):
        x = rng.normal(size=(rng.integers(1, 2000), 1))
        y = rng.normal(0.2, 2, size=(rng.integers(1, 2000), 1))
        want = stats.energy_distance(x.ravel(), y.ravel()) ** 2
        assert _native.energy_distance(x, y) == pytest.approx(want, rel=1e-12)


def test_presorted_samples_give_the_same_results():
    rng = np.random.default_rng(13)
    x, y = np.round(rng.normal(size=5000), 2), rng.normal(0.1, 1, size=4000)
    xs, ys = col(np.sort(x)), col(np.sort(y))
    for metric, bucketing in [(PSI, UNIFORM), (PSI, QUANTILE), (KS, UNIFORM)]:
        assert _native.distance_variables(xs, ys, 1, metric, bucketing, 10, True)[0] == \
            kernel(x, y, metric, bucketing)
    # the pooled mean is summed in another order
    assert _native.distance_variables(xs, ys, 1, WD1, UNIFORM, 10, True)[0] == \
        pytest.approx(kernel(x, y, WD1), rel=1e-12)


@pytest.mark.parametrize("share_continuous", [0.0, 0.1], ids=["few distinct", "many distinct"])
def test_large_samples_with_ties(share_continuous):
    # Large samples with few distinct values are counted by hashing; a sample that only
    # looks discrete falls back to sorting.  Both must give the reference results.
    rng = np.random.default_rng(21)
    n, m = 60000, 45000
    x = rng.integers(0, 12, n).astype(float)
    y = rng.integers(2, 15, m).astype(float) * -1.0 + 14.0
    x[: int(n * share_continuous)] = rng.normal(size=int(n * share_continuous))
    x[:5] = -0.0
    for buckettype, code in [("uniform", UNIFORM), ("quantile", QUANTILE)]:
        assert kernel(x, y, PSI, code) == ref_psi(x, y, buckettype)
    assert kernel(x, y, KS) == stats.ks_2samp(x, y).statistic
    assert kernel(x, y, WD1) == pytest.approx(ref_wd1(x, y), rel=1e-12)
    assert _native.energy_distance(col(x), col(y)) == pytest.approx(stats.energy_distance(x, y) ** 2, rel=1e-12)
