"""Distance kernels against a per-feature NumPy / SciPy loop, timed in the same run.

The main case is the numeric part of ``get_data_distance``: one score per feature of two
samples of ROWS x 50 features (default 10^6 rows; QUORIX_BENCH_ROWS=100000 for a quick
run).  The reference computes each feature as the array-library formulation does:
missing values out, then NumPy's histogram PSI, scikit-learn's StandardScaler with
SciPy's wasserstein_distance, or SciPy's ks_2samp.  It also times the energy distance
against the full pairwise-matrix formula.
"""

import os
import time

import numpy as np
import pandas as pd
from scipy.spatial.distance import pdist, squareform
from scipy.stats import ks_2samp, wasserstein_distance
from sklearn.metrics import pairwise_distances
from sklearn.preprocessing import StandardScaler

from quorix import _native
from quorix.testsuite.utils import dist_measures as dm

ROWS = int(os.environ.get("QUORIX_BENCH_ROWS", 1_000_000))
FEATURES = int(os.environ.get("QUORIX_BENCH_FEATURES", 50))


def ref_psi(expected, actual, buckettype="uniform", buckets=10):
    points = np.arange(0, buckets + 1) / buckets * 100
    if buckettype == "uniform":
        points = points - np.min(points)
        points /= np.max(points) / (np.max(expected) - np.min(expected))
        points += np.min(expected)
    elif buckettype == "quantile":
        points = np.stack([np.percentile(expected, p) for p in points])
    e = np.histogram(expected, points)[0] / len(expected)
    a = np.histogram(actual, points)[0] / len(actual)
    e = np.where(e == 0, 0.0001, e)
    a = np.where(a == 0, 0.0001, a)
    return np.sum((e - a) * np.log(e / a))


def ref_distance(x, y, metric, psi_method):
    x = x[~pd.isna(x)]
    y = y[~pd.isna(y)]
    if metric == "PSI":
        return ref_psi(x, y, psi_method)
    if metric == "WD1":
        scaler = StandardScaler().fit(np.hstack([x, y]).reshape(-1, 1))
        return wasserstein_distance(scaler.transform(x.reshape(-1, 1)).ravel(),
                                    scaler.transform(y.reshape(-1, 1)).ravel())
    return ks_2samp(x, y).statistic


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def report(label, ours, ref, diff):
    print(f"{label:<34} ours {ours:8.3f} s   reference {ref:8.3f} s   ratio {ref / ours:7.1f}x"
          f"   max |diff| {diff:.1e}")


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(ROWS, FEATURES))
    Y = rng.normal(0.05, 1.1, size=(ROWS, FEATURES))
    X[:, ::5] = np.round(X[:, ::5] * 3)  # some features with ties
    X[rng.random(ROWS) < 0.01, 1] = np.nan  # and some missing values
    print(f"get_data_distance scores: {ROWS} rows x {FEATURES} features per sample, "
          f"{_native_threads()} threads")
    for metric, method in [("PSI", "uniform"), ("PSI", "quantile"), ("WD1", "uniform"), ("KS", "uniform")]:
        ours, t_ours = timed(lambda: dm._feature_scores(X, Y, FEATURES, metric, method, 10))
        ref, t_ref = timed(lambda: np.array(
            [ref_distance(X[:, j], Y[:, j], metric, method) for j in range(FEATURES)]))
        report(f"{metric} ({method})" if metric == "PSI" else metric, t_ours, t_ref,
               np.max(np.abs(ours - ref)))

    n = min(ROWS, 3000)
    A, B = rng.normal(size=(n, 5)), rng.normal(0.2, 1, size=(n, 5))

    def full_matrices():
        dxx = squareform(pdist(A))
        dyy = squareform(pdist(B))
        return 2 * pairwise_distances(A, B).mean() - dxx.mean() - dyy.mean()

    e, t_ours = timed(lambda: dm.energy_dist(A, B))
    re, t_ref = timed(full_matrices)
    report(f"energy_dist ({n} x 5 each)", t_ours, t_ref, abs(e - re))
    a1, b1 = X[:, 2:3].copy(), Y[:, 2:3].copy()
    a1 = a1[~np.isnan(a1[:, 0])]
    n1 = min(len(a1), 3000)
    e1, t_ours = timed(lambda: dm.energy_dist(a1, b1))
    re1, t_ref = timed(lambda: 2 * pairwise_distances(a1[:n1], b1[:n1]).mean()
                       - squareform(pdist(a1[:n1])).mean() - squareform(pdist(b1[:n1])).mean())
    print(f"energy_dist one column: {len(a1)} + {len(b1)} rows sort-based in {t_ours:.3f} s; "
          f"full matrices need {t_ref:.3f} s for only {n1} + {n1} rows")


def _native_threads():
    return os.environ.get("QUORIX_NUM_THREADS") or os.cpu_count()


if __name__ == "__main__":
    main()
