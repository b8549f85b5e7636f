"""Split-conformal calibration and evaluation on the native core, against MAPIE and NumPy.

ROWS calibration and ROWS evaluation rows (default 10^6 each), on the same quantile
predictions (regression) and class-1 probabilities (classification):
 - ours: the reliability test's conformal operations (correction / threshold, then
   bounds, coverage and widths, or prediction sets);
 - NumPy: the same algorithm in array operations (the reference our kernels must equal);
 - MAPIE: ConformalizedQuantileRegressor (prefit) and SplitConformalClassifier ("lac")
   on estimators that return the same predictions.
MAPIE's quantile is one order statistic away from ours, so coverage and mean width agree
to about 1e-3, not exactly; ours and NumPy's agree to 1e-12.  Prints times and ratios
reference / ours (above 1: ours is faster).
"""

import os
import warnings

import numpy as np
from mapie.classification import SplitConformalClassifier
from mapie.regression import ConformalizedQuantileRegressor
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin

from _timing import best_of
from quorix import _native
from quorix.testsuite.diagnose.reliability import ReliabilityTest as RT

ROWS = int(os.environ.get("QUORIX_BENCH_CONFORMAL_ROWS", 1_000_000))
ALPHA = 0.1


class Column(RegressorMixin, BaseEstimator):
    """A fitted regressor whose prediction is one column of X."""

    def __init__(self, j=0):
        self.j = j

    def fit(self, X, y=None):
        self.fitted_ = True
        return self

    def predict(self, X):
        return np.asarray(X)[:, self.j]


class Probability(ClassifierMixin, BaseEstimator):
    """A fitted binary classifier whose class-1 probability is the first column of X."""

    def fit(self, X, y=None):
        self.classes_ = np.array([0, 1])
        return self

    def predict_proba(self, X):
        p = np.asarray(X)[:, 0]
        return np.column_stack([1 - p, p])

    def predict(self, X):
        return (np.asarray(X)[:, 0] > 0.5).astype(int)


def line(label, ours, ref, ref_name, note=""):
    print(f"{label:<26} quorix {ours * 1e3:8.1f} ms | {ref_name:<8} {ref * 1e3:9.1f} ms | "
          f"ratio x{ref / ours:6.1f} {note}")


def regression_sample(rng, n):
    x = rng.normal(size=n)
    pred = 2 * x
    scale = 0.5 + np.abs(x)
    y = pred + rng.normal(scale=scale)
    # quantile predictions of the residual (roughly right, so the correction is small)
    return y, pred, -1.5 * scale, 1.6 * scale


def numpy_regression(cal, ev):
    y, pred, ql, qh = cal
    r = y - pred
    scores = np.vstack([(r - ql) * -1, (r - qh) * 1]).max(axis=0)
    n = len(r)
    ratio = min((1 - ALPHA) * (n + 1) / n, 1)
    qval = np.quantile(scores, ratio)
    y, pred, ql, qh = ev
    low = pred + ql - qval
    high = pred + qh + qval
    cov = (high - y >= 0) & (low - y <= 0)
    return qval, cov, np.abs(high - low)


def ours_regression(cal, ev):
    y, pred, ql, qh = cal
    qval = _native.cqr_correction(y - pred, ql, qh, ALPHA)
    y, pred, ql, qh = ev
    _, _, cov, width = _native.cqr_intervals(pred, ql, qh, y, qval)
    return qval, cov, width


def mapie_regression(cal, ev):
    y, pred, ql, qh = cal
    X_cal = np.column_stack([pred + ql, pred + qh, pred])
    mapie = ConformalizedQuantileRegressor([Column(0).fit(None), Column(1).fit(None), Column(2).fit(None)],
                                           confidence_level=1 - ALPHA, prefit=True)
    mapie.conformalize(X_cal, y)
    y, pred, ql, qh = ev
    _, pis = mapie.predict_interval(np.column_stack([pred + ql, pred + qh, pred]), symmetric_correction=True)
    low, high = pis[:, 0, 0], pis[:, 1, 0]
    return None, (low <= y) & (y <= high), high - low


def bench_regression(rng):
    cal, ev = regression_sample(rng, ROWS), regression_sample(rng, ROWS)
    t_ours, (q_ours, cov, width) = best_of(lambda: ours_regression(cal, ev), warmup=True)
    t_np, (q_np, cov_np, width_np) = best_of(lambda: numpy_regression(cal, ev))
    t_mapie, (_, cov_m, width_m) = best_of(lambda: mapie_regression(cal, ev))
    exact = abs(q_ours - q_np) <= 1e-12 and np.array_equal(cov, cov_np) and np.allclose(width, width_np, 0, 1e-12)
    print(f"regression intervals: {ROWS} calibration + {ROWS} evaluation rows, alpha {ALPHA}")
    line("  calibrate + evaluate", t_ours, t_np, "NumPy", "equal" if exact else "DIFFERENT")
    line("  calibrate + evaluate", t_ours, t_mapie, "MAPIE")
    print(f"    coverage: quorix {cov.mean():.5f}  MAPIE {cov_m.mean():.5f} | mean width: quorix "
          f"{width.mean():.5f}  MAPIE {width_m.mean():.5f}")
    return min(t_np, t_mapie) / t_ours


def classification_sample(rng, n):
    y = (rng.uniform(size=n) < 0.4).astype(float)
    p = np.clip(0.35 * y + rng.beta(2, 3, size=n), 0, 1)
    return y, p


def numpy_classification(cal, ev):
    q = np.quantile(np.abs(cal[0] - cal[1]), 1 - ALPHA)
    y, p = ev
    sets = np.stack([np.abs(0 - p), np.abs(1 - p)], axis=1) <= q
    return q, sets[np.arange(len(y)), y.astype(int)], sets.sum(axis=1)


def ours_classification(cal, ev):
    q = RT._run_classifier(cal[0], cal[1], ALPHA)
    codes, width, cov = RT._set_codes(q, ev[1], ev[0])
    return q, cov, width


def mapie_classification(cal, ev):
    mapie = SplitConformalClassifier(Probability().fit(None), confidence_level=1 - ALPHA,
                                     conformity_score="lac", prefit=True)
    mapie.conformalize(cal[1].reshape(-1, 1), cal[0].astype(int))
    _, sets = mapie.predict_set(ev[1].reshape(-1, 1))
    sets = sets[:, :, 0]
    return None, sets[np.arange(len(ev[0])), ev[0].astype(int)], sets.sum(axis=1)


def bench_classification(rng):
    cal, ev = classification_sample(rng, ROWS), classification_sample(rng, ROWS)
    t_ours, (q_ours, cov, width) = best_of(lambda: ours_classification(cal, ev), warmup=True)
    t_np, (q_np, cov_np, width_np) = best_of(lambda: numpy_classification(cal, ev))
    t_mapie, (_, cov_m, width_m) = best_of(lambda: mapie_classification(cal, ev))
    exact = q_ours == q_np and np.array_equal(cov, cov_np) and np.array_equal(width, width_np)
    print(f"classification sets: {ROWS} calibration + {ROWS} evaluation rows, alpha {ALPHA}")
    line("  calibrate + evaluate", t_ours, t_np, "NumPy", "equal" if exact else "DIFFERENT")
    line("  calibrate + evaluate", t_ours, t_mapie, "MAPIE")
    print(f"    coverage: quorix {cov.mean():.5f}  MAPIE {cov_m.mean():.5f} | mean set size: quorix "
          f"{width.mean():.5f}  MAPIE {width_m.mean():.5f}")
    t_sets, _ = best_of(lambda: RT._eval_classifier(q_ours, ev[0], ev[1]))
    print(f"    with the prediction sets as Python sets (the test's value): {t_sets * 1e3:.1f} ms")
    return min(t_np, t_mapie) / t_ours


def main():
    warnings.simplefilter("ignore")
    rng = np.random.default_rng(0)
    reg = bench_regression(rng)
    clf = bench_classification(rng)
    print(f"  best reference ratio: regression x{reg:.1f}, classification x{clf:.1f}")


if __name__ == "__main__":
    main()
