"""The package's gradient-boosting models on XGBoost.

``QxXGBRegressor`` and ``QxXGBClassifier`` build an ``xgboost.XGBRegressor`` or
``xgboost.XGBClassifier`` from their parameters on every ``fit`` and keep it as
``estimator``.  Every parameter has a default; keyword arguments beyond the named ones
are XGBoost parameters, reported by ``get_params`` and accepted by ``set_params`` (so
``sklearn.base.clone`` and the tuners keep them).  The regressor fits one multi-output
model when ``y`` has several columns.
"""

from __future__ import annotations

import numpy as np
import xgboost
from sklearn.base import ClassifierMixin, RegressorMixin

from quorix.models._common import target_array, weight_array
from quorix.models._library import LibraryTreeModel
from quorix.models.base import ModelBaseClassifier, ModelBaseRegressor, _as_float_matrix
from quorix.utils.threads import bound_library_threads

__all__ = ["QxXGBRegressor", "QxXGBClassifier"]

_FANOVA_MODULE = "quorix.models.wrappers.builtin.fanova_core"


def _interpretation_bases():
    # The functional-ANOVA tree mixin (``extract_model_info``, ``interpret``) sits between
    # the scikit-learn mixin and the model base of both classes below; it reads the fitted
    # library model from ``estimator`` and the booster from ``get_booster()``.  Until that
    # module is part of the installed package the models are built without it; any other
    # import failure (one of its own dependencies, a circular import) is reported.
    try:
        from quorix.models.wrappers.builtin.fanova_core import FANOVATreeInterpretBase
    except ModuleNotFoundError as exc:
        if exc.name != _FANOVA_MODULE:
            raise
        return ()
    return (FANOVATreeInterpretBase,)


_INTERPRETATION_BASES = _interpretation_bases()

# XGBoost's names for its thread count
_THREAD_NAMES = ("n_jobs", "nthread")

_NAMED = ("n_estimators", "max_depth", "learning_rate", "monotone_constraints", "random_state", "name")


def _library_constraints(value):
    # XGBoost reads a constraint vector as the text "(1,0,-1)"; mappings and texts go as
    # given.
    if value is None or isinstance(value, (str, dict)):
        return value
    return "(" + ",".join(str(int(v)) for v in value) + ")"


_target = target_array
_weights = weight_array


class _QxXGBParams(LibraryTreeModel):
    """Parameter handling shared by both models (named parameters plus XGBoost extras)."""

    _NAMED = _NAMED

    def _library_params(self):
        params = dict(
            n_estimators=self.n_estimators,
            max_depth=self.max_depth,
            learning_rate=self.learning_rate,
            random_state=self.random_state,
        )
        if self.monotone_constraints is not None:
            params["monotone_constraints"] = _library_constraints(self.monotone_constraints)
        params.update(self.kwargs)
        return bound_library_threads(params, _THREAD_NAMES)

    def get_booster(self):
        """The fitted XGBoost booster."""
        return self._fitted_estimator().get_booster()


class QxXGBRegressor(RegressorMixin, _QxXGBParams, *_INTERPRETATION_BASES, ModelBaseRegressor):
    """Gradient-boosted trees regressor (XGBoost).

    Parameters
    ----------
    n_estimators : int, default=100
        Number of boosting rounds.
    max_depth : int, default=3
        Maximum depth of each tree.
    learning_rate : float, default=0.3
        Shrinkage of each tree.
    monotone_constraints : tuple of {-1, 0, 1}, optional
        One monotonicity constraint per feature.
    random_state : int, default=0
        Seed of XGBoost's random numbers.
    name : str, optional
        The name of the model.
    **kwargs
        Further XGBoost parameters.  Without a thread count (``n_jobs`` or ``nthread``)
        a fit uses what the process may use (``quorix.utils.threads.model_threads``).

    Examples
    --------
    >>> model = QxXGBRegressor(n_estimators=50, max_depth=2).fit(X, y)
    >>> model.predict(X)             # one value per row
    >>> QxXGBRegressor().fit(X, Y3)   # Y3 with 3 columns: predict gives (n, 3)
    """

    def __init__(self, n_estimators=100, max_depth=3, learning_rate=0.3, monotone_constraints=None,
                 random_state=0, name=None, **kwargs):
        self._init_params(locals(), kwargs)

    def fit(self, X, y, sample_weight=None):
        """Fit the model.

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            Training data.
        y : array-like, shape (n_samples,) or (n_samples, n_outputs)
            Target values; several columns give one multi-output model.
        sample_weight : array-like, shape (n_samples,), default=None
            Sample weights.

        Returns
        -------
        self : QxXGBRegressor
        """
        X = _as_float_matrix(X)
        y = _target(y).astype(np.float64)
        if y.ndim not in (1, 2) or y.shape[0] != X.shape[0]:
            raise ValueError("X, y and sample_weight must have the same number of rows.")
        sw = _weights(sample_weight, X.shape[0])
        params = self._library_params()
        if y.ndim == 2:
            params.setdefault("multi_strategy", "one_output_per_tree")
        estimator = xgboost.XGBRegressor(**params)
        estimator.fit(X, y, sample_weight=sw)
        self.estimator = estimator
        self.n_features_in_ = X.shape[1]
        self.n_outputs_ = 1 if y.ndim == 1 else y.shape[1]
        self.is_fitted_ = True
        return self

    def _predict(self, X):
        return self._fitted_estimator().predict(_as_float_matrix(X))


class QxXGBClassifier(ClassifierMixin, _QxXGBParams, *_INTERPRETATION_BASES, ModelBaseClassifier):
    """Gradient-boosted trees classifier (XGBoost).

    Parameters
    ----------
    n_estimators : int, default=100
        Number of boosting rounds.
    max_depth : int, default=3
        Maximum depth of each tree.
    learning_rate : float, default=0.3
        Shrinkage of each tree.
    monotone_constraints : tuple of {-1, 0, 1}, optional
        One monotonicity constraint per feature.
    random_state : int, default=0
        Seed of XGBoost's random numbers.
    name : str, optional
        The name of the model.
    **kwargs
        Further XGBoost parameters.  Without a thread count (``n_jobs`` or ``nthread``)
        a fit uses what the process may use (``quorix.utils.threads.model_threads``).

    Examples
    --------
    >>> model = QxXGBClassifier(n_estimators=50).fit(X, y)
    >>> model.predict_proba(X)[:, 1]   # probability of the second class
    """

    def __init__(self, n_estimators=100, max_depth=3, learning_rate=0.3, monotone_constraints=None,
                 random_state=0, name=None, **kwargs):
        self._init_params(locals(), kwargs)

    def fit(self, X, y, sample_weight=None):
        """Fit the model.

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            Training data.
        y : array-like, shape (n_samples,) or (n_samples, 1)
            Class labels (any sortable labels; they become ``classes_``).
        sample_weight : array-like, shape (n_samples,), default=None
            Sample weights.

        Returns
        -------
        self : QxXGBClassifier
        """
        return self._fit_classification(X, y, sample_weight)

    def _make_estimator(self, params):
        return xgboost.XGBClassifier(**params)

    def _predict_proba(self, X):
        return self._fitted_estimator().predict_proba(_as_float_matrix(X))
