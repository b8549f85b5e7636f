"""Split-conformal calibration and evaluation on the native core, against NumPy and MAPIE.

Calibration and evaluation samples of 2 x 10^5 and 10^6 rows each, on the same quantile
predictions (regression) and class-1 probabilities (classification):
 - ours: the reliability test's conformal operations (correction / threshold, then
   bounds, coverage and widths, or prediction sets);
 - NumPy: the same algorithm in array operations (the reference our kernels must equal),
   on one thread (NumPy's own element-wise and selection loops do not use more);
 - the public result of the classification side: ``_run_classifier`` then
   ``_eval_classifier`` (the prediction sets as a list of Python sets, coverage, size)
   against NumPy's sets built by the cheapest road (four set objects indexed by code);
 - MAPIE: ConformalizedQuantileRegressor (prefit) and SplitConformalClassifier ("lac")
   on estimators that return the same predictions.  MAPIE's quantile is one order
   statistic away from ours, so coverage and mean width agree to about 1e-3, not exactly:
   its times are printed beside the rows, not checked.
"""

import warnings

import numpy as np
from mapie.classification import SplitConformalClassifier
from mapie.regression import ConformalizedQuantileRegressor
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin

from _harness import close, compare, fmt_time, header, interleaved, sizes
from quorix import _native
from quorix.testsuite.diagnose.reliability import ReliabilityTest as RT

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



def numpy_set_list(codes):
    """The list of prediction sets from the set codes, by the cheapest road."""
    table = np.empty(4, dtype=object)
    for k, v in enumerate(({0}, {1}, {0, 1}, set())):
        table[k] = v
    return table[codes].tolist()


def numpy_public(cal, ev):
    q = np.quantile(np.abs(cal[0] - cal[1]), 1 - ALPHA)
    y, p = ev
    member = np.stack([np.abs(0 - p), np.abs(1 - p)], axis=1) <= q
    codes = np.where(member[:, 0], np.where(member[:, 1], 2, 0), np.where(member[:, 1], 1, 3))
    return numpy_set_list(codes), member[np.arange(len(y)), y.astype(int)], member.sum(axis=1)


def ours_public(cal, ev):
    q = RT._run_classifier(cal[0], cal[1], ALPHA)
    return RT._eval_classifier(q, ev[0], ev[1])


def same_sets(a, b):
    assert a[0] == b[0], "different prediction sets"
    close()(a[1:], b[1:])


def mapie_note(fn, ours_fn):
    t_mapie, t_ours = interleaved([fn, ours_fn], 3)
    return "MAPIE %s (x%.1f of ours)" % (fmt_time(t_mapie), t_mapie / t_ours)


def main():
    warnings.simplefilter("ignore")
    header("split-conformal calibration and evaluation")
    rng = np.random.default_rng(0)
    for rows in sizes(200_000, 1_000_000):
        size = "%.0e + %.0e rows" % (rows, rows)
        cal, ev = regression_sample(rng, rows), regression_sample(rng, rows)
        note = mapie_note(lambda: mapie_regression(cal, ev), lambda: ours_regression(cal, ev)) if rows <= 200_000 else None
        compare("conformal regression", size, lambda: ours_regression(cal, ev),
                {"numpy": lambda: numpy_regression(cal, ev)}, note=note)
        cal, ev = classification_sample(rng, rows), classification_sample(rng, rows)
        note = mapie_note(lambda: mapie_classification(cal, ev), lambda: ours_classification(cal, ev)) \
            if rows <= 200_000 else None
        compare("conformal sets (kernels)", size, lambda: ours_classification(cal, ev),
                {"numpy": lambda: numpy_classification(cal, ev)}, note=note)
    for rows in sizes(500_000):
        cal, ev = classification_sample(rng, rows), classification_sample(rng, rows)
        compare("ReliabilityTest sets (public)", "%.0e + %.0e rows" % (rows, rows), lambda: ours_public(cal, ev),
                {"numpy + 4 shared sets": lambda: numpy_public(cal, ev)}, check=same_sets, memory=False)


if __name__ == "__main__":
    main()
