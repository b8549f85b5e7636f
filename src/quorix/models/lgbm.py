"""The package's gradient-boosting models on LightGBM.

``QxLGBMRegressor`` and ``QxLGBMClassifier`` build a ``lightgbm.LGBMRegressor`` or
``lightgbm.LGBMClassifier`` on every ``fit`` and keep it as ``estimator``.  Every
parameter has a default; further keywords are LightGBM parameters (``get_params``
reports them and ``set_params`` accepts them).  ``linear_tree=True`` gives trees with
linear leaves.  LightGBM's messages are off (``verbose=-1``) unless set.
"""

from __future__ import annotations

import lightgbm
from sklearn.base import ClassifierMixin, RegressorMixin

from quorix.models._library import FIT_DOC, LibraryTreeModel
from quorix.models.base import ModelBaseClassifier, ModelBaseRegressor
from quorix.models.wrappers.builtin.fanova_core import FANOVATreeInterpretBase
from quorix.utils.threads import bound_library_threads

__all__ = ["QxLGBMRegressor", "QxLGBMClassifier"]

# LightGBM's names for its thread count
_THREAD_NAMES = ("n_jobs", "num_threads", "num_thread", "nthread", "nthreads")

_PARAMS_DOC = """
    Parameters
    ----------
    n_estimators : int, default=100
        Number of boosting rounds.
    max_depth : int, default=-1
        Maximum depth of each tree (-1: no limit).
    num_leaves : int, default=31
        Maximum number of leaves of each tree.
    learning_rate : float, default=0.1
        Shrinkage of each tree.
    linear_tree : bool, default=False
        Fit a linear model in every leaf.
    monotone_constraints : tuple of {-1, 0, 1}, optional
        One monotonicity constraint per feature.
    random_state : int, default=0
        Seed of LightGBM's random numbers.
    name : str, optional
        The name of the model.
    **kwargs
        Further LightGBM parameters.  Without a thread count (``n_jobs`` or one of
        LightGBM's other names for it) a fit uses what the process may use
        (``quorix.utils.threads.model_threads``).
"""


class _QxLGBM(LibraryTreeModel):
    _NAMED = ("n_estimators", "max_depth", "num_leaves", "learning_rate", "linear_tree", "monotone_constraints",
              "random_state", "name")

    def _library_params(self):
        params = dict(n_estimators=self.n_estimators, max_depth=self.max_depth, num_leaves=self.num_leaves,
                      learning_rate=self.learning_rate, linear_tree=self.linear_tree,
                      random_state=self.random_state)
        if self.monotone_constraints is not None:
            params["monotone_constraints"] = [int(v) for v in self.monotone_constraints]
        if not {"verbose", "verbosity"} & set(self.kwargs):
            params["verbose"] = -1
        params.update(self.kwargs)
        return bound_library_threads(params, _THREAD_NAMES)


class QxLGBMRegressor(RegressorMixin, _QxLGBM, FANOVATreeInterpretBase, ModelBaseRegressor):
    __doc__ = "Gradient-boosted trees regressor (LightGBM).\n" + _PARAMS_DOC

    def __init__(self, n_estimators=100, max_depth=-1, num_leaves=31, learning_rate=0.1, linear_tree=False,
                 monotone_constraints=None, random_state=0, name=None, **kwargs):
        self._init_params(locals(), kwargs)

    def _make_estimator(self, params):
        return lightgbm.LGBMRegressor(**params)

    def fit(self, X, y, sample_weight=None):
        return self._fit_regression(X, y, sample_weight)

    fit.__doc__ = FIT_DOC


class QxLGBMClassifier(ClassifierMixin, _QxLGBM, FANOVATreeInterpretBase, ModelBaseClassifier):
    __doc__ = "Gradient-boosted trees classifier (LightGBM).\n" + _PARAMS_DOC

    def __init__(self, n_estimators=100, max_depth=-1, num_leaves=31, learning_rate=0.1, linear_tree=False,
                 monotone_constraints=None, random_state=0, name=None, **kwargs):
        self._init_params(locals(), kwargs)

    def _make_estimator(self, params):
        return lightgbm.LGBMClassifier(**params)

    def fit(self, X, y, sample_weight=None):
        return self._fit_classification(X, y, sample_weight)

    fit.__doc__ = FIT_DOC
