"""Permutation importance with stacked model calls.

:func:`permutation_importance` gives what scikit-learn's ``permutation_importance`` gives
when the estimator is scored by its own ``score`` method.  When that method is
scikit-learn's own (R² of ``predict`` for regressors, accuracy of ``predict`` for
classifiers), the permuted copies are built exactly as scikit-learn builds them (one seed
drawn from ``check_random_state(random_state)``; for every column a ``RandomState`` of that
seed shuffling one index array in place, repeat after repeat, each shuffle applied to the
column as the previous repeat left it), stacked with the unpermuted rows and predicted in
as few calls as the memory budget allows, and scored per copy in one pass.  Any other
case (an estimator with a ``score`` of its own, arguments scikit-learn would refuse, a
data frame) is handed to scikit-learn's routine itself, so its result and its errors
stay scikit-learn's.
"""

from __future__ import annotations

import numbers

import numpy as np
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.inspection import permutation_importance as _sklearn_permutation_importance
from sklearn.metrics import accuracy_score, r2_score
from sklearn.utils import Bunch, check_array, check_random_state

from quorix.testsuite.utils.batching import (
    BATCH_BYTES,
    group_means,
    predict_copies,
    split_predictions,
    stacked_copies,
)

__all__ = ["permutation_importance"]

# scikit-learn's own score methods and the metric each one computes on ``predict``.
_MIXIN_METRICS = ((RegressorMixin.score, r2_score), (ClassifierMixin.score, accuracy_score))


def _mixin_metric(estimator):
    score = getattr(type(estimator), "score", None)
    for method, metric in _MIXIN_METRICS:
        if score is method:
            return metric
    return None


def _plain_integer(value, low, high=None):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        return False
    return value >= low and (high is None or value <= high)


def _stackable(estimator, X, y, n_repeats, random_state):
    """True when the stacked computation gives scikit-learn's result for these arguments."""
    if _mixin_metric(estimator) is None or not callable(getattr(estimator, "fit", None)):
        return False
    if hasattr(X, "iloc") or y is None or not _plain_integer(n_repeats, 1):
        return False
    return (random_state is None or isinstance(random_state, np.random.RandomState)
            or _plain_integer(random_state, 0, 2**32 - 1))


def _r2_scores(y, prediction, n_copies, n):
    """R² of every copy's prediction, with r2_score's treatment of zero sums."""
    y = np.asarray(y, dtype=np.float64).ravel()
    denominator = np.sum((y - np.average(y)) ** 2)
    squared = (np.tile(y, n_copies) - prediction) ** 2
    means, counts = group_means(squared, np.repeat(np.arange(n_copies, dtype=np.int64), n), n_copies)
    numerator = means * counts
    scores = np.ones(n_copies)
    valid = (numerator != 0) & (denominator != 0)
    scores[valid] = 1 - numerator[valid] / denominator
    scores[(numerator != 0) & (denominator == 0)] = 0.0
    return scores


def _accuracy_scores(y, prediction, n_copies, n):
    hits = (np.tile(np.asarray(y).ravel(), n_copies) == prediction).astype(np.float64)
    means, _ = group_means(hits, np.repeat(np.arange(n_copies, dtype=np.int64), n), n_copies)
    return means


def _copy_scores(metric, y, prediction, n_copies, n):
    """The metric of every copy; the one-pass forms when the predictions allow them."""
    one_pass = prediction.ndim == 1 and prediction.dtype.kind in "biuf" and np.isfinite(prediction).all()
    if one_pass and metric is r2_score and n >= 2:
        return _r2_scores(y, prediction, n_copies, n)
    if one_pass and metric is accuracy_score and np.asarray(y).dtype.kind in "biuf":
        return _accuracy_scores(y, prediction, n_copies, n)
    return np.array([metric(y, p) for p in split_predictions(prediction, [n] * n_copies)])


def permutation_importance(estimator, X, y, n_repeats=5, random_state=None, max_bytes=BATCH_BYTES):
    """Importance of every column of ``X``: the mean decrease of ``estimator.score``.

    Equal to ``sklearn.inspection.permutation_importance(estimator=estimator, X=X, y=y,
    n_repeats=n_repeats, random_state=random_state)``: a Bunch with ``importances_mean``,
    ``importances_std`` and ``importances`` (features x repeats).
    """
    if not _stackable(estimator, X, y, n_repeats, random_state):
        return _sklearn_permutation_importance(estimator=estimator, X=X, y=y, n_repeats=n_repeats,
                                               random_state=random_state)
    metric = _mixin_metric(estimator)
    X = check_array(X, ensure_all_finite="allow-nan", dtype=None)
    seed = check_random_state(random_state).randint(np.iinfo(np.int32).max + 1)
    n, p = X.shape

    # Row order of the permuted column after each repeat; every column uses the same seed,
    # so the same orders.
    rng = check_random_state(seed)
    shuffle = np.arange(n)
    order = np.arange(n)
    orders = [order]  # the unpermuted copy
    for _ in range(n_repeats):
        rng.shuffle(shuffle)
        order = order[shuffle]
        orders.append(order)
    orders = np.asarray(orders, dtype=np.int64)

    # Copy 0 is X itself; copy 1 + j * n_repeats + r has column j after repeat r.
    n_copies = 1 + p * n_repeats
    columns = np.concatenate([[0], np.repeat(np.arange(p, dtype=np.int64), n_repeats)])
    repeat = np.concatenate([[0], np.tile(np.arange(1, n_repeats + 1), p)])

    def build(start, stop):
        return stacked_copies(X, columns[start:stop], rows=orders[repeat[start:stop]])

    prediction = predict_copies(estimator.predict, n_copies, n, build, X.itemsize * max(p, 1), max_bytes)
    baseline = metric(y, prediction[:n])
    scores = _copy_scores(metric, y, prediction[n:], n_copies - 1, n).reshape(p, n_repeats)
    importances = baseline - scores
    return Bunch(importances_mean=np.mean(importances, axis=1), importances_std=np.std(importances, axis=1),
                 importances=importances)
