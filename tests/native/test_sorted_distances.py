"""KS and WD1 of large samples (the value-bucket engine) and the streaming PSI against
SciPy / NumPy, on the cases that stress them.

Tolerances: KS equals SciPy's statistic to 1e-12 (it is a difference of counts over
sizes); WD1 equals the scaled SciPy distance to 1e-12 relative (the pooled scale is
summed in another order).  PSI is bit for bit NumPy's histogram formulation.
"""

import numpy as np
import pytest
from scipy import stats

from quorix import _native

from .test_distances import ref_psi, ref_wd1

PSI, WD1, KS = 0, 1, 2
N = 20_000  # both samples together pass the engine's threshold


def _case(name, rng):
    n, m = N, N // 2 + 7
    if name == "normal":
        return rng.normal(size=n), rng.normal(0.2, 1.3, size=m)
    if name == "ties":
        return np.round(rng.normal(size=n) * 2), np.round(rng.normal(size=m) * 2)
    if name == "few values":
        return rng.integers(0, 3, n).astype(float), rng.integers(1, 4, m).astype(float)
    if name == "constant one":
        return np.full(n, 1.5), rng.normal(size=m)
    if name == "constant both":
        return np.full(n, 2.0), np.full(m, 2.0)
    if name == "heavy tails":
        return rng.lognormal(0, 3, n), -rng.lognormal(0, 3, m)
    if name == "outliers":
        x = rng.normal(size=n)
        x[:3] = [1e300, -1e300, 1e-300]
        return x, rng.normal(size=m)
    if name == "signed zeros":
        x = np.where(rng.random(n) < 0.5, 0.0, -0.0)
        return x, rng.integers(-1, 2, m).astype(float)
    if name == "disjoint":
        return rng.normal(size=n), rng.normal(size=m) + 100
    if name == "one value beside many":
        return rng.normal(size=n), np.array([0.25])
    if name == "sizes at the exact limit":
        return rng.normal(size=10_000), rng.normal(0.1, 1, size=9_999)
    if name == "nan":
        x, y = rng.normal(size=n), rng.normal(size=m)
        x[rng.random(n) < 0.3] = np.nan
        y[:50] = np.nan
        return x, y
    if name == "same distribution, many buckets":  # a small statistic: most buckets are sorted
        return rng.normal(size=200_000), rng.normal(size=150_001)
    if name == "far from zero":  # WD1 takes bucket sums less a reference: their precision
        return 1e6 + rng.normal(size=200_000), 1e6 + rng.normal(0.3, 0.8, size=100_003)
    if name == "shifted, equal sizes":  # WD1: nearly every bucket keeps one sign and is not sorted
        return rng.normal(size=100_000), rng.normal(0.5, 1, size=100_000)
    if name == "one extreme reached twice":  # the first position of the extreme counts
        return np.repeat([0.0, 1.0, 2.0, 3.0], n // 4), np.repeat([0.5, 2.5], [m // 2, m - m // 2])
    raise KeyError(name)


CASES = ["normal", "ties", "few values", "constant one", "constant both", "heavy tails", "outliers",
         "signed zeros", "disjoint", "one value beside many", "sizes at the exact limit", "nan",
         "same distribution, many buckets", "far from zero", "shifted, equal sizes", "one extreme reached twice"]


def _matrix(*cols):
    n = max(len(c) for c in cols)
    out = np.full((n, len(cols)), np.nan)
    for j, c in enumerate(cols):
        out[: len(c), j] = c
    return out


def _kernel(x, y, metric, bucketing=0, buckets=10):
    # Two variables: the case and a plain normal one, so the engine works on a group.
    rng = np.random.default_rng(1)
    X = np.column_stack([x, rng.normal(size=len(x))])
    Y = np.column_stack([y, rng.normal(size=len(y))])
    return _native.distance_variables(X, Y, 2, metric, bucketing, buckets)[0]


@pytest.mark.parametrize("case", CASES)
def test_ks_matches_scipy(case):
    x, y = _case(case, np.random.default_rng(CASES.index(case)))
    want = stats.ks_2samp(x[~np.isnan(x)], y[~np.isnan(y)]).statistic
    assert _kernel(x, y, KS) == pytest.approx(want, rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("case", [c for c in CASES if c not in ("outliers",)])
def test_wd1_matches_scipy(case):
    x, y = _case(case, np.random.default_rng(CASES.index(case)))
    want = ref_wd1(x[~np.isnan(x)], y[~np.isnan(y)])
    assert _kernel(x, y, WD1) == pytest.approx(want, rel=1e-12, abs=1e-15)


def test_ks_with_infinities_and_wd1_refusing_them():
    rng = np.random.default_rng(3)
    x, y = rng.normal(size=N), rng.normal(size=N)
    x[:10], y[:3] = np.inf, -np.inf
    assert _kernel(x, y, KS) == pytest.approx(stats.ks_2samp(x, y).statistic, rel=1e-12)
    with pytest.raises(ValueError, match="infinity"):
        _kernel(x, y, WD1)


def test_empty_samples_after_missing_values():
    x, y = np.full(N, np.nan), np.random.default_rng(4).normal(size=N)
    assert np.isnan(_kernel(x, y, KS))
    with pytest.raises(ValueError, match="Distribution can't be empty."):
        _kernel(x, y, WD1)


@pytest.mark.parametrize("metric", [KS, WD1])
def test_scratch_reused_by_other_shapes_keeps_results(metric):
    # The engine's counts, positions and kept values live in scratch blocks reused from call
    # to call: a call after one of other sizes, columns and values gives its own results.
    rng = np.random.default_rng(5)
    first = rng.normal(size=(200_000, 4)), rng.normal(0.1, 1.2, size=(180_000, 4))
    first[0][:, 1] = np.round(first[0][:, 1] * 3)
    other = rng.exponential(size=(150_000, 7)) * 1e3, rng.exponential(1.1, size=(260_000, 7)) * 1e3
    other[0][rng.random(150_000) < 0.2, 3] = np.nan
    want = _native.distance_variables(*first, 4, metric)
    for j in range(4):
        x, y = first[0][:, j], first[1][:, j]
        ref = stats.ks_2samp(x, y).statistic if metric == KS else ref_wd1(x, y)
        assert want[j] == pytest.approx(ref, rel=1e-12), j
    _native.distance_variables(*other, 7, metric)
    assert _native.distance_variables(*first, 4, metric).tobytes() == want.tobytes()


@pytest.mark.parametrize("bucketing, name", [(0, "uniform"), (1, "quantile"), (2, "other")])
@pytest.mark.parametrize("rows", [300, 140_000])  # the larger one selects quantiles from brackets
def test_streaming_psi_is_numpys(bucketing, name, rows):
    rng = np.random.default_rng(rows + bucketing)
    X = np.column_stack([rng.normal(size=rows) * 30 + 50, np.round(rng.normal(size=rows)),
                         np.full(rows, 7.0), rng.exponential(size=rows)])
    Y = np.column_stack([rng.normal(size=rows // 2) * 30 + 55, np.round(rng.normal(size=rows // 2)),
                         rng.normal(size=rows // 2), rng.exponential(size=rows // 2) * 1.1])
    X[rng.random(rows) < 0.05, 3] = np.nan
    X[:2, 0] = [np.inf, -np.inf]  # this column goes the per-column way
    for buckets in (1, 10, 33):
        got = _native.distance_variables(X, Y, 4, PSI, bucketing, buckets)
        for j in range(4):
            x, y = X[:, j], Y[:, j]
            with np.errstate(all="ignore"):
                want = ref_psi(x[~np.isnan(x)], y[~np.isnan(y)], name, buckets)
            assert got[j] == want or (np.isnan(got[j]) and np.isnan(want)), (j, buckets)
