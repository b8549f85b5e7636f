"""Forest leaf distances and k-medoids on the native core, against their references.

Leaf distances: ROWS rows x 2000 references x 100 trees of a fitted random forest
(default 2 * 10^4 rows), ours against scikit-learn's pairwise_distances(metric="hamming")
and a chunked NumPy broadcast; all three must give the same matrix.

k-medoids: m = 2000 points, k = 10, on a tie-free (Euclidean) distance matrix, our
"pam" against the `kmedoids` package's "pam" and "fastpam1", both started from BUILD;
the medoids must agree.  Prints times and ratios reference / ours (above 1: ours faster).
"""

import os

import kmedoids
import numpy as np
from sklearn.ensemble import RandomForestRegressor
from sklearn.metrics import pairwise_distances

from _timing import best_of
from quorix.testsuite.utils import proximity as px

ROWS = int(os.environ.get("QUORIX_BENCH_PROXIMITY_ROWS", 20_000))
REFS, TREES, M, K = 2000, 100, 2000, 10


def line(label, ours, ref, ref_name, note=""):
    print(f"{label:<30} quorix {ours * 1e3:9.1f} ms | {ref_name:<22} {ref * 1e3:9.1f} ms | "
          f"ratio x{ref / ours:6.1f} {note}")


def numpy_hamming(a, b, chunk=256):
    out = np.empty((len(a), len(b)))
    for s in range(0, len(a), chunk):
        out[s:s + chunk] = (a[s:s + chunk, None, :] != b[None, :, :]).mean(axis=2)
    return out


def bench_leaf_distances():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(ROWS, 10))
    response = np.abs(X[:, 0] * X[:, 1]) + rng.normal(scale=0.1, size=ROWS)
    forest = RandomForestRegressor(n_estimators=TREES, max_depth=5, random_state=0, n_jobs=4).fit(X, response)
    leaves = forest.apply(X)
    ref = leaves[rng.choice(ROWS, REFS, replace=False)]
    print(f"leaf distances: {ROWS} rows x {REFS} references x {TREES} trees")
    t_ours, ours = best_of(lambda: px.leaf_distances(leaves, ref), warmup=True)
    t_np, ref_np = best_of(lambda: numpy_hamming(leaves, ref), repeat=1)
    t_sk, ref_sk = best_of(lambda: pairwise_distances(leaves, ref, metric="hamming"), repeat=1)
    same = np.array_equal(ours, ref_sk) and np.array_equal(ours, ref_np)
    line("  n x m matrix", t_ours, t_np, "chunked NumPy", "equal" if same else "DIFFERENT")
    line("  n x m matrix", t_ours, t_sk, "pairwise_distances", "equal" if same else "DIFFERENT")
    print(f"  best reference ratio x{min(t_np, t_sk) / t_ours:.1f}")


def bench_kmedoids():
    rng = np.random.default_rng(1)
    centres = rng.normal(scale=4.0, size=(K, 5))
    points = centres[rng.integers(0, K, M)] + rng.normal(size=(M, 5))
    D = pairwise_distances(points)
    print(f"k-medoids: m = {M}, k = {K}, Euclidean distances (no ties), BUILD start")
    t_ours, ours = best_of(lambda: px.kmedoids(D, K, "pam"), warmup=True)
    refs = {}
    for name, fn in (("kmedoids pam", kmedoids.pam), ("kmedoids fastpam1", kmedoids.fastpam1)):
        t_ref, fit = best_of(lambda fn=fn: fn(D, K, max_iter=1000, init="build"), repeat=1)
        refs[name] = t_ref
        same = sorted(fit.medoids.tolist()) == sorted(ours.tolist())
        line("  pam", t_ours, t_ref, name, "same medoids" if same else "DIFFERENT medoids")
    t_alt, _ = best_of(lambda: px.kmedoids(D, K, "alternate"))
    print(f"  quorix alternate {t_alt * 1e3:.1f} ms; best reference ratio x{min(refs.values()) / t_ours:.1f}")


def main():
    bench_leaf_distances()
    bench_kmedoids()


if __name__ == "__main__":
    main()
