"""Brute-force partial dependence with one stacked model call per feature or pair.

:func:`partial_dependence` gives what scikit-learn's ``partial_dependence`` gives with
``method="brute"`` and ``kind="average"``: the same checks and refusals, the same grid and
the same averages.  scikit-learn predicts the rows once per grid point; here every grid
point's copy of the rows is stacked into one block (as many per call as the memory budget
allows) and averaged per copy afterwards.

scikit-learn still validates the arguments and builds the grid: its brute-force step is
wrapped once, and inside a call of this module the wrapper predicts the stacked block in
place of the per-point loop.  Outside such a call (any other caller in the process) the
wrapper hands over to scikit-learn's own step unchanged.  Should the step not be found
(another scikit-learn layout), the computation falls back to scikit-learn's routine as it
is, with the same result.
"""

from __future__ import annotations

import threading

import numpy as np
from sklearn.base import is_classifier, is_regressor
from sklearn.inspection import partial_dependence as _sklearn_partial_dependence

from quorix.testsuite.utils.batching import BATCH_BYTES, copy_means, predict_copies, stacked_copies

__all__ = ["partial_dependence"]

try:  # the private step that the wrapper replaces inside this module's calls
    from sklearn.inspection import _partial_dependence as _pd_module

    _BRUTE = _pd_module._partial_dependence_brute
    _RESPONSE = _pd_module._get_response_values
except (ImportError, AttributeError):  # pragma: no cover - other scikit-learn layouts
    _pd_module = _BRUTE = _RESPONSE = None

_state = threading.local()
_install_lock = threading.Lock()


def _stacked_brute(est, grid, features, X, response_method, sample_weight=None):
    """scikit-learn's brute-force step on one stacked block of all grid points."""
    max_bytes = getattr(_state, "max_bytes", None)
    plain = isinstance(X, np.ndarray) and X.ndim == 2 and sample_weight is None
    if max_bytes is None or not plain:
        return _BRUTE(est, grid, features, X, response_method, sample_weight=sample_weight)
    if response_method == "auto":
        response_method = "predict" if is_regressor(est) else ["predict_proba", "decision_function"]
    grid = np.asarray(grid)
    n, n_points = X.shape[0], grid.shape[0]
    columns = np.tile(np.asarray(features, dtype=np.int64), (n_points, 1))

    def build(start, stop):
        return stacked_copies(X, columns[start:stop], values=grid[start:stop])

    def predict(block):
        return _RESPONSE(est, block, response_method=response_method)[0]

    prediction = predict_copies(predict, n_points, n, build, X.itemsize * X.shape[1], max_bytes)
    means = copy_means(prediction, n_points)

    # The shapes scikit-learn's step returns: (targets, points) averages and the
    # per-row predictions of every point.
    predictions = prediction.reshape((n_points, n) + prediction.shape[1:]).T
    if is_regressor(est) and predictions.ndim == 2:
        predictions = predictions.reshape(n, -1)
    elif is_classifier(est) and predictions.shape[0] == 2:
        predictions = predictions[1].reshape(n, -1)
    averaged = np.asarray(means).T
    if averaged.ndim == 1:
        averaged = averaged.reshape(1, -1)
    return averaged, predictions


def _install():
    with _install_lock:
        if _pd_module._partial_dependence_brute is not _stacked_brute:
            _pd_module._partial_dependence_brute = _stacked_brute


def partial_dependence(estimator, X, features, grid_resolution=100, percentiles=(0.05, 0.95),
                       response_method="auto", categorical_features=None, max_bytes=BATCH_BYTES):
    """Average partial dependence of ``features`` (a list of one or two column positions).

    Equal to ``sklearn.inspection.partial_dependence(estimator, X, features=features,
    grid_resolution=..., percentiles=..., response_method=..., categorical_features=...,
    method="brute", kind="average")``: a Bunch with ``grid_values`` and ``average``; its
    errors are scikit-learn's.  All grid points of one call are predicted in stacked
    blocks of at most ``max_bytes``.
    """
    kwargs = dict(features=features, grid_resolution=grid_resolution, percentiles=percentiles,
                  response_method=response_method, categorical_features=categorical_features,
                  method="brute", kind="average")
    if _pd_module is None:  # pragma: no cover - other scikit-learn layouts
        return _sklearn_partial_dependence(estimator, X, **kwargs)
    _install()
    _state.max_bytes = max_bytes
    try:
        return _sklearn_partial_dependence(estimator, X, **kwargs)
    finally:
        _state.max_bytes = None
