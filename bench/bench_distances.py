"""Per-feature distances of two samples (the scores of ``get_data_distance``).

Both samples are ROWS x 20 float64 matrices (ROWS 10^5, 10^6 and 4 x 10^6; a few tied and
missing values).  Peers, on the same number of threads (one feature per thread):
  - PSI: NumPy's histogram formulation with its arithmetic fast path for even edges
    (bucket index by arithmetic, corrected against the edges, one bincount);
  - KS, WD1: the vectorised NumPy forms, the fastest taken: np.sort of both samples
    and searchsorted of their concatenation (SciPy's own road), searchsorted of the
    pooled values merged by a stable sort of the two sorted runs, or the two sorted runs
    merged by a stable argsort with i * n2 - j * n1 by one integer cumsum (no search); WD1
    over a merged order after the pooled standard scaling; and SciPy's ks_2samp / wasserstein_distance,
    what users call, at the smaller sizes; for WD1 also the mean distance of the order
    statistics, which equals it when both samples have the same size (the other columns go
    the merged way);
  - the energy distance: SciPy's pairwise-distance matrices;
  - get_data_distance as a whole (scores and all density charts) against its scores.
"""

import numpy as np
from scipy.spatial.distance import cdist
from scipy.stats import ks_2samp, wasserstein_distance

from _harness import close, compare, copy_bandwidth, header, pmap, sizes
from quorix import _native
from quorix.testsuite.utils import dist_measures as dm

FEATURES = 20
PSI, WD1, KS = 0, 1, 2


def make(rows, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, FEATURES))
    Y = rng.normal(0.05, 1.1, size=(rows, FEATURES))
    X[:, ::5] = np.round(X[:, ::5] * 3)  # features with ties
    X[rng.random(rows) < 0.01, 1] = np.nan  # and missing values
    return X, Y


def _finite(v):
    return v[~np.isnan(v)]


def uniform_edges(x, buckets):
    # The bucket edges of the PSI: percentage points scaled onto the expected range.
    points = np.arange(0, buckets + 1) / buckets * 100
    points = points - np.min(points)
    points /= np.max(points) / (np.max(x) - np.min(x))
    return points + np.min(x)


def np_counts(v, edges):
    """np.histogram(v, edges)[0] by its own fast path for (nearly) even edges: bucket
    index by arithmetic, corrected against the edges, then one bincount."""
    b = len(edges) - 1
    v = v[(v >= edges[0]) & (v <= edges[-1])]
    idx = np.clip(((v - edges[0]) * (b / (edges[-1] - edges[0]))).astype(np.intp), 0, b - 1)
    idx -= v < edges[idx]
    idx += (v >= edges[idx + 1]) & (idx != b - 1)
    return np.bincount(idx, minlength=b)


def psi_from(e, a):
    e = np.where(e == 0, 0.0001, e)
    a = np.where(a == 0, 0.0001, a)
    return np.sum((e - a) * np.log(e / a))


def np_psi(x, y, buckets=10):
    x, y = _finite(x), _finite(y)
    edges = uniform_edges(x, buckets)
    return psi_from(np_counts(x, edges) / len(x), np_counts(y, edges) / len(y))


def _merged(xs, ys):
    # Two sorted runs: NumPy's stable sort merges them in one pass.
    return np.sort(np.concatenate([xs, ys]), kind="stable")


def np_ks(x, y):
    xs, ys = np.sort(_finite(x)), np.sort(_finite(y))
    z = _merged(xs, ys)
    d = np.searchsorted(xs, z, side="right") / len(xs) - np.searchsorted(ys, z, side="right") / len(ys)
    return max(d.max(), -d.min())


def _merge_steps(xs, ys):
    """The two sorted samples merged by a stable argsort (NumPy's timsort merges the two
    sorted runs in one pass): the merged values and t = i * n2 - j * n1 after every value (i,
    j the values of each sample so far) by one integer cumsum."""
    n1, n2 = len(xs), len(ys)
    z = np.concatenate([xs, ys])
    order = np.argsort(z, kind="stable")
    return z[order], np.cumsum(np.where(order < n1, n2, -n1))


def np_ks_cumsum(x, y):
    """KS by the sorted samples merged by a stable argsort and one cumsum, the extremes taken
    at the ends of tied runs."""
    xs, ys = np.sort(_finite(x)), np.sort(_finite(y))
    z, t = _merge_steps(xs, ys)
    end = np.empty(len(z), dtype=bool)
    np.not_equal(z[1:], z[:-1], out=end[:-1])
    end[-1] = True
    te = t[end]
    return max(int(te.max()), -int(te.min()), 0) / (len(xs) * len(ys))


def np_ks_concat(x, y):
    xs, ys = np.sort(_finite(x)), np.sort(_finite(y))
    z = np.concatenate([xs, ys])
    d = np.searchsorted(xs, z, side="right") / len(xs) - np.searchsorted(ys, z, side="right") / len(ys)
    return np.max(np.abs(d))


def np_wd1(x, y):
    x, y = _finite(x), _finite(y)
    pooled = np.concatenate([x, y])
    mean, scale = pooled.mean(), pooled.std()
    xs, ys = np.sort((x - mean) / scale), np.sort((y - mean) / scale)
    z = _merged(xs, ys)
    cx = np.searchsorted(xs, z[:-1], side="right") / len(xs)
    cy = np.searchsorted(ys, z[:-1], side="right") / len(ys)
    return np.sum(np.abs(cx - cy) * np.diff(z))


def np_wd1_cumsum(x, y):
    """WD1 over the merged order of a stable argsort and one integer cumsum (after the pooled
    scaling)."""
    x, y = _finite(x), _finite(y)
    pooled = np.concatenate([x, y])
    mean, scale = pooled.mean(), pooled.std()
    xs, ys = np.sort((x - mean) / scale), np.sort((y - mean) / scale)
    z, t = _merge_steps(xs, ys)
    return np.dot(np.abs(t[:-1]), np.diff(z)) / (len(xs) * len(ys))


def np_wd1_quantiles(x, y):
    """WD1 of samples of equal size: the mean distance of their order statistics (after the
    pooled scaling); other sizes go the merged way."""
    x, y = _finite(x), _finite(y)
    if len(x) != len(y):
        return np_wd1(x, y)
    pooled = np.concatenate([x, y])
    mean, scale = pooled.mean(), pooled.std()
    return np.mean(np.abs(np.sort((x - mean) / scale) - np.sort((y - mean) / scale)))


def scipy_ks(x, y):
    return ks_2samp(_finite(x), _finite(y)).statistic


def scipy_wd1(x, y):
    x, y = _finite(x), _finite(y)
    pooled = np.concatenate([x, y])
    mean, scale = pooled.mean(), pooled.std()
    return wasserstein_distance((x - mean) / scale, (y - mean) / scale)


def per_feature(fn, X, Y):
    return lambda: np.array(pmap(lambda j: fn(X[:, j], Y[:, j]), range(FEATURES)))


def main():
    header("distances per feature, two samples of ROWS x %d" % FEATURES)
    for rows in sizes(100_000, 1_000_000, 4_000_000):
        X, Y = make(rows)
        size = "%.0e x %d" % (rows, FEATURES)
        big = rows > 1_000_000
        repeat = 2 if big else None
        one, many = copy_bandwidth()
        row = compare("PSI uniform", size, lambda: _native.distance_variables(X, Y, FEATURES, PSI, 0, 10),
                      {"numpy histogram": per_feature(np_psi, X, Y)}, repeat=repeat)
        # both samples are read once each (the bytes of X and Y)
        rate = (X.nbytes + Y.nbytes) / row["ours"]
        print("  PSI uniform reads the inputs at %.1f GiB/s: %.0f%% of the all-thread copy rate (%.1f GiB/s; "
              "one thread %.1f GiB/s)" % (rate / 2**30, 100 * rate / many, many / 2**30, one / 2**30))
        peers = {"numpy sort+search": per_feature(np_ks, X, Y), "numpy sort+concat": per_feature(np_ks_concat, X, Y),
                 "numpy sort+argsort merge+cumsum": per_feature(np_ks_cumsum, X, Y)}
        if not big:
            peers["scipy ks_2samp"] = per_feature(scipy_ks, X, Y)
        compare("KS", size, lambda: _native.distance_variables(X, Y, FEATURES, KS), peers, repeat=repeat)
        peers = {"numpy sort+search": per_feature(np_wd1, X, Y),
                 "numpy sort+argsort merge+cumsum": per_feature(np_wd1_cumsum, X, Y),
                 "numpy order statistics": per_feature(np_wd1_quantiles, X, Y)}
        if not big:
            peers["scipy wasserstein"] = per_feature(scipy_wd1, X, Y)
        compare("WD1", size, lambda: _native.distance_variables(X, Y, FEATURES, WD1), peers,
                check=close(1e-9), repeat=repeat)
        compare("PSI quantile", size, lambda: _native.distance_variables(X, Y, FEATURES, PSI, 1, 10),
                {"numpy percentile+histogram": per_feature(np_psi_quantile, X, Y)}, repeat=repeat)
        if rows == 1_000_000:
            # the whole comparison (scores and every density chart) against its scores alone
            compare("get_data_distance", size, lambda: dm.get_data_distance(X, Y)[0],
                    {"its PSI scores alone": lambda: _scores_dict(X, Y)},
                    check=_same_scores, speedup=False, repeat=3,
                    note="ratio = score time / whole time: the charts cost (1 / ratio - 1) x the scores")
        del X, Y

    n = 3000
    rng = np.random.default_rng(1)
    A, B = rng.normal(size=(n, 5)), rng.normal(0.2, 1, size=(n, 5))

    def matrices():
        return 2 * cdist(A, B).mean() - cdist(A, A).mean() - cdist(B, B).mean()

    compare("energy distance", "%d x 5" % n, lambda: dm.energy_dist(A, B), {"scipy cdist": matrices},
            check=close(1e-9))


def _scores_dict(X, Y):
    scores = dm._feature_scores(X, Y, FEATURES, "PSI", "uniform", 10)
    return {"X%d" % j: scores[j] for j in range(FEATURES)}


def _same_scores(a, b):
    assert sorted(a) == sorted(b)
    for k in a:
        assert a[k] == b[k] or (np.isnan(a[k]) and np.isnan(b[k]))


def np_psi_quantile(x, y, buckets=10):
    x, y = _finite(x), _finite(y)
    edges = np.percentile(x, np.arange(0, buckets + 1) / buckets * 100)
    return psi_from(np.histogram(x, edges)[0] / len(x), np.histogram(y, edges)[0] / len(y))


if __name__ == "__main__":
    main()
