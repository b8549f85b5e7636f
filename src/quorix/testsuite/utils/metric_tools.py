"""Prediction functions and NaN-safe metric scorers shared by the tests.

``get_predict_func`` picks, once, the function that turns a feature matrix into the
model output a test scores: the prediction for regression, the class-1 probability or
its clipped log-odds for binary classification.  ``get_scorer_funcs`` resolves a metric
name to the triple (sign, scorer, prediction function); the scorers return NaN instead
of raising when the metric cannot be computed.
"""

from __future__ import annotations

import numpy as np
from sklearn.metrics import (
    accuracy_score,
    brier_score_loss,
    f1_score,
    log_loss,
    mean_absolute_error,
    mean_squared_error,
    r2_score,
    roc_auc_score,
)

from quorix.utils.calls import compiled
from quorix.utils.constants import CLASSIFICATION, REGRESSION
from quorix.utils.helper import safe_execute

__all__ = [
    "get_predict_func",
    "safe_mean_absolute_error",
    "safe_mean_squared_error",
    "safe_accuracy_score",
    "safe_r2_score",
    "safe_f1_score",
    "safe_roc_auc_score",
    "safe_log_loss",
    "safe_brier_score_loss",
    "get_scorer_funcs",
]

_NO_PREDICT_FUNC = "Model does not have function predict_proba or decision_function."

# Bounds of the class-1 probability before its log-odds are taken.
_CLIP_LOW = 1e-05
_CLIP_HIGH = 0.99999


def _has_attribute(obj, name):
    # A lookup that fails in any way (not only with AttributeError) counts as absent.
    try:
        getattr(obj, name)
    except Exception:
        return False
    return True


def _make_predict(model):
    @compiled
    def get_predict(X):
        return model.predict(X)

    return get_predict


def _make_predict_proba(model):
    @compiled
    def get_predict_proba(X):
        return model.predict_proba(X)[:, 1]

    return get_predict_proba


def _make_decision_function(model):
    @compiled
    def get_decision_function(X):
        p = np.clip(model.predict_proba(X)[:, 1], _CLIP_LOW, _CLIP_HIGH)
        return np.log(p / (1 - p))

    return get_decision_function


def _make_model_decision_function(model):
    # For classifiers that score by a decision function only (no probabilities).
    @compiled
    def get_model_decision_function(X):
        return np.asarray(model.decision_function(X), dtype=np.float64).ravel()

    return get_model_decision_function


@compiled
def get_predict_func(model, task_type, response_method: str = "auto"):
    """Return the function that maps a feature matrix to the model output to score.

    Regression: the model's ``predict``.  Classification: with "auto" the class-1
    probability when the model has ``predict_proba``, else its own ``decision_function``
    as a 1-D float array; with "predict_proba" the class-1 probability; with
    "decision_function" the log-odds of the class-1 probability clipped to
    [1e-05, 0.99999].  The returned function keeps a reference to the model and looks
    its method up at every call.
    """
    if task_type == REGRESSION:
        return _make_predict(model)
    if task_type == CLASSIFICATION:
        if response_method == "auto":
            if _has_attribute(model, "predict_proba"):
                return _make_predict_proba(model)
            if _has_attribute(model, "decision_function"):
                return _make_model_decision_function(model)
            raise ValueError(_NO_PREDICT_FUNC)
        if response_method == "decision_function":
            return _make_decision_function(model)
        if response_method == "predict_proba":
            return _make_predict_proba(model)
        raise ValueError(_NO_PREDICT_FUNC)
    raise ValueError(
        "Unknown task type %r; expected %r or %r." % (task_type, REGRESSION, CLASSIFICATION)
    )


# The scorers: each converts both inputs to float and calls its metric; any failure of
# the conversion or of the metric gives NaN.  The true values and the predictions are
# handed over by position, so a renamed keyword of the metric (y_prob -> y_proba, ...)
# can never turn every score into NaN.


@compiled
@safe_execute(np.nan)
def safe_mean_absolute_error(y, prediction, sample_weight=None):
    return mean_absolute_error(y.astype(float), prediction.astype(float), sample_weight=sample_weight)


@compiled
@safe_execute(np.nan)
def safe_mean_squared_error(y, prediction, sample_weight=None):
    return mean_squared_error(y.astype(float), prediction.astype(float), sample_weight=sample_weight)


@compiled
@safe_execute(np.nan)
def safe_accuracy_score(y, prediction, sample_weight=None):
    return accuracy_score(y.astype(float), prediction.astype(float), sample_weight=sample_weight)


@compiled
@safe_execute(np.nan)
def safe_r2_score(y, prediction, sample_weight=None):
    return r2_score(y.astype(float), prediction.astype(float), sample_weight=sample_weight)


@compiled
@safe_execute(np.nan)
def safe_f1_score(y, prediction, sample_weight=None):
    return f1_score(y.astype(float), prediction.astype(float), sample_weight=sample_weight)


def _column(a):
    a = np.asarray(a)
    if a.ndim == 2 and a.shape[1] == 1:
        a = a[:, 0]
    return a if a.ndim == 1 else None


def _plain_binary_auc(y, prediction, sample_weight):
    """ROC AUC of 0/1 labels and finite scores from one sort in the native core.

    None outside that plain case (other labels, one class only, non-finite values,
    negative weights, scores of several columns): scikit-learn then decides.  The
    result is the weighted share of (positive, negative) pairs ordered right, ties
    counting one half, which is the area under scikit-learn's ROC curve.
    """
    y, p = _column(y), _column(prediction)
    if y is None or p is None or len(y) != len(p) or y.dtype.kind not in "biuf" or p.dtype.kind not in "biuf":
        return None
    y = np.ascontiguousarray(y, dtype=np.float64)
    p = np.ascontiguousarray(p, dtype=np.float64)
    w = None
    if sample_weight is not None:
        w = _column(sample_weight)
        if w is None or len(w) != len(y) or w.dtype.kind not in "biuf":
            return None
        w = np.ascontiguousarray(w, dtype=np.float64)
        if not (np.all(np.isfinite(w)) and np.all(w >= 0)):
            return None
    positive = y == 1
    if not (np.all(positive | (y == 0)) and positive.any() and not positive.all()
            and np.all(np.isfinite(p))):
        return None
    from quorix import _native

    st = _native.segment_auc(np.zeros((len(y), 1), dtype=np.int8), np.ones(1, dtype=np.int64), p,
                             _native.argsort(p), y, w)
    den = st["w_pos"][0] * st["w_neg"][0]
    return float(st["auc"][0] / den) if den > 0 else None


@compiled
@safe_execute(np.nan)
def safe_roc_auc_score(y, prediction, sample_weight=None):
    fast = _plain_binary_auc(y, prediction, sample_weight)
    if fast is not None:
        return fast
    return roc_auc_score(y.astype(float), prediction.astype(float), sample_weight=sample_weight)


@compiled
@safe_execute(np.nan)
def safe_log_loss(y, prediction, sample_weight=None):
    return log_loss(y.astype(float), prediction.astype(float), sample_weight=sample_weight, labels=[0, 1])


@compiled
@safe_execute(np.nan)
def safe_brier_score_loss(y, prediction, sample_weight=None):
    return brier_score_loss(y.astype(float), prediction.astype(float), sample_weight=sample_weight)


# name -> (sign, scorer, prediction from "predict" or from the class-1 probability)
_SCORERS = {
    "MSE": (-1, safe_mean_squared_error, "predict"),
    "MAE": (-1, safe_mean_absolute_error, "predict"),
    "R2": (1, safe_r2_score, "predict"),
    "ACC": (1, safe_accuracy_score, "predict"),
    "AUC": (1, safe_roc_auc_score, "proba"),
    "F1": (1, safe_f1_score, "predict"),
    "LogLoss": (-1, safe_log_loss, "proba"),
    "Brier": (-1, safe_brier_score_loss, "proba"),
}


@compiled
def get_scorer_funcs(estimator, score_name):
    """Resolve a metric name to (score_sign, scoring_func, predict_func).

    "MSE", "MAE", "R2", "ACC" and "F1" score the estimator's ``predict``; "AUC",
    "LogLoss" and "Brier" score the class-1 probability.  The sign is +1 where a
    larger value is better and -1 where a smaller one is.
    """
    entry = _SCORERS.get(score_name) if isinstance(score_name, str) else None
    if entry is None:
        raise ValueError("Invalid metric name encountered.")
    sign, scorer, source = entry
    if source == "predict":
        predict_func = estimator.predict
    else:
        predict_func = get_predict_func(
            model=estimator, task_type=CLASSIFICATION, response_method="predict_proba"
        )
    return sign, scorer, predict_func
