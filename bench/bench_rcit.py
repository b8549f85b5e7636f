"""RCIT: the native kernels against the plain NumPy steps, at equal output.

Three measurements: one conditional test on 10^5 rows with 5 conditioning columns, the
same test on 10^6 rows (time and peak memory), and the whole forward-backward search
on 2 * 10^4 rows and 20 features (the reference search is the same search code calling
the NumPy test).
"""

import os
import re
import sys
import warnings

import numpy as np

HERE = os.path.dirname(__file__)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "data", "feature_selection"))
from _timing import best_of, report  # noqa: E402

import rcit_reference as ref  # noqa: E402
from quorix.data.feature_selection.rcit import FeatureSelectRCIT  # noqa: E402

warnings.filterwarnings("ignore", message="Pathological case")


def conditional_sample(n, dz, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 1))
    z = rng.normal(size=(n, dz))
    y = 0.05 * np.sin(x[:, 0]) + z.sum(axis=1) + rng.normal(size=n)
    return x, y, z


def check_same(ours, theirs, label):
    np.testing.assert_allclose(ours, theirs, rtol=1e-8, atol=1e-8, err_msg=label)


def _status_kb(field):
    with open("/proc/self/status") as f:
        return int(re.search(r"^%s:\s+(\d+) kB" % field, f.read(), re.M).group(1))


def peak_extra_mb(fn):
    """(result, peak resident memory above the current one during fn, in MB), or None
    for the memory where the peak cannot be reset."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak resident size to the current one
        before = _status_kb("VmRSS")
    except OSError:
        return fn(), None
    out = fn()
    return out, (_status_kb("VmHWM") - before) / 1024.0


def search(x, y, test):
    original = FeatureSelectRCIT.rcit
    FeatureSelectRCIT.rcit = staticmethod(test)
    try:
        return FeatureSelectRCIT.fbedk(x, y, threshold=0.01)
    finally:
        FeatureSelectRCIT.rcit = original


def main():
    # One test, 10^5 rows, 5 conditioning columns.
    x, y, z = conditional_sample(100_000, 5)
    ours_t, ours = best_of(lambda: FeatureSelectRCIT.rcit(x, y, z), warmup=True)
    ref_t, theirs = best_of(lambda: ref.rcit(x, y, z))
    check_same(ours, theirs, "rcit 1e5")
    report("rcit  n=100000 z=5", ours_t, ref_t, "numpy")

    # 10^6 rows: time and peak memory.
    x, y, z = conditional_sample(1_000_000, 5, seed=1)
    ours, ours_mb = peak_extra_mb(lambda: best_of(lambda: FeatureSelectRCIT.rcit(x, y, z), repeat=1))
    theirs, ref_mb = peak_extra_mb(lambda: best_of(lambda: ref.rcit(x, y, z), repeat=1))
    check_same(ours[1], theirs[1], "rcit 1e6")
    report("rcit  n=1000000 z=5", ours[0], theirs[0], "numpy")
    if ours_mb is not None:
        print(f"rcit  n=1000000 z=5 peak memory: quorix {ours_mb:8.1f} MB | numpy {ref_mb:8.1f} MB | "
              f"ratio x{ref_mb / max(ours_mb, 1e-9):6.2f}")

    # The search, 2 * 10^4 rows and 20 features.
    rng = np.random.default_rng(2)
    n = 20_000
    X = rng.normal(size=(n, 20))
    target = (X[:, 0] + np.sin(2 * X[:, 1]) + 0.5 * X[:, 2] * X[:, 3] + rng.normal(size=n)).reshape(-1, 1)
    ours_t, ours = best_of(lambda: search(X, target, FeatureSelectRCIT.rcit), repeat=1)
    ref_t, theirs = best_of(lambda: search(X, target, ref.rcit), repeat=1)
    assert ours[0] == theirs[0], (ours[0], theirs[0])
    assert [r["selected"] for r in ours[1]] == [r["selected"] for r in theirs[1]]
    for a, b in zip(ours[1], theirs[1]):
        np.testing.assert_allclose(a["statistic"], b["statistic"], rtol=1e-6, equal_nan=True)
    report(f"fbedk n={n} features=20 ({len(ours[1])} steps)", ours_t, ref_t, "numpy")


if __name__ == "__main__":
    main()
