"""The package's gradient-boosting models on CatBoost.

``QxCatBoostRegressor`` and ``QxCatBoostClassifier`` build a ``catboost.CatBoostRegressor``
or ``catboost.CatBoostClassifier`` on every ``fit`` and keep it as ``estimator``.  Every
parameter has a default; further keywords are CatBoost parameters.  CatBoost writes no
files and prints nothing unless told to (``allow_writing_files``, ``verbose``/``silent``).
"""

from __future__ import annotations

import catboost
from sklearn.base import ClassifierMixin, RegressorMixin

from quorix.models._library import FIT_DOC, LibraryTreeModel
from quorix.models.base import ModelBaseClassifier, ModelBaseRegressor
from quorix.models.wrappers.builtin.fanova_core import FANOVATreeInterpretBase
from quorix.utils.threads import bound_library_threads

__all__ = ["QxCatBoostRegressor", "QxCatBoostClassifier"]

_PARAMS_DOC = """
    Parameters
    ----------
    n_estimators : int, default=100
        Number of boosting rounds (CatBoost's iterations).
    max_depth : int, default=6
        Depth of each symmetric tree.
    learning_rate : float, optional
        Shrinkage of each tree (CatBoost chooses one when None).
    monotone_constraints : tuple of {-1, 0, 1}, optional
        One monotonicity constraint per feature.
    random_state : int, default=0
        Seed of CatBoost's random numbers.
    name : str, optional
        The name of the model.
    **kwargs
        Further CatBoost parameters.  Without a thread count (``thread_count``) a fit
        uses what the process may use (``quorix.utils.threads.model_threads``).
"""

# CatBoost refuses a parameter given under two of its names.
_ALIASES = {
    "n_estimators": ("iterations", "num_boost_round", "num_trees"),
    "max_depth": ("depth",),
    "learning_rate": ("eta",),
    "random_state": ("random_seed",),
}
# CatBoost's names for its thread count
_THREAD_NAMES = ("thread_count",)
_VERBOSITY = {"verbose", "silent", "logging_level", "verbose_eval"}


class _QxCatBoost(LibraryTreeModel):
    _NAMED = ("n_estimators", "max_depth", "learning_rate", "monotone_constraints", "random_state", "name")

    def _library_params(self):
        params = {}
        for key in ("n_estimators", "max_depth", "learning_rate", "random_state"):
            value = getattr(self, key)
            if value is not None and not set(_ALIASES[key]) & set(self.kwargs):
                params[key] = value
        if self.monotone_constraints is not None:
            params["monotone_constraints"] = [int(v) for v in self.monotone_constraints]
        if not _VERBOSITY & set(self.kwargs):
            params["verbose"] = False
        params.setdefault("allow_writing_files", False)
        params.update(self.kwargs)
        return bound_library_threads(params, _THREAD_NAMES, key="thread_count")


class QxCatBoostRegressor(RegressorMixin, _QxCatBoost, FANOVATreeInterpretBase, ModelBaseRegressor):
    __doc__ = "Gradient-boosted symmetric trees regressor (CatBoost).\n" + _PARAMS_DOC

    def __init__(self, n_estimators=100, max_depth=6, learning_rate=None, monotone_constraints=None,
                 random_state=0, name=None, **kwargs):
        self._init_params(locals(), kwargs)

    def _make_estimator(self, params):
        return catboost.CatBoostRegressor(**params)

    def fit(self, X, y, sample_weight=None):
        return self._fit_regression(X, y, sample_weight)

    fit.__doc__ = FIT_DOC


class QxCatBoostClassifier(ClassifierMixin, _QxCatBoost, FANOVATreeInterpretBase, ModelBaseClassifier):
    __doc__ = "Gradient-boosted symmetric trees classifier (CatBoost).\n" + _PARAMS_DOC

    def __init__(self, n_estimators=100, max_depth=6, learning_rate=None, monotone_constraints=None,
                 random_state=0, name=None, **kwargs):
        self._init_params(locals(), kwargs)

    def _make_estimator(self, params):
        return catboost.CatBoostClassifier(**params)

    def fit(self, X, y, sample_weight=None):
        return self._fit_classification(X, y, sample_weight)

    fit.__doc__ = FIT_DOC
