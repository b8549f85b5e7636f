"""The package's decision-tree models on scikit-learn.

``QxDecisionTreeRegressor`` and ``QxDecisionTreeClassifier`` build a
``sklearn.tree.DecisionTreeRegressor`` or ``DecisionTreeClassifier`` on every ``fit`` and
keep it as ``estimator``; ``decision_path`` gives the nodes each row passes through.
Further keywords are scikit-learn parameters of the tree.
"""

from __future__ import annotations

from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from quorix.models._library import FIT_DOC, LibraryTreeModel
from quorix.models.base import ModelBaseClassifier, ModelBaseRegressor
from quorix.models.wrappers.builtin.fanova_core import FANOVATreeInterpretBase

__all__ = ["QxDecisionTreeRegressor", "QxDecisionTreeClassifier"]

_PARAMS_DOC = """
    Parameters
    ----------
    max_depth : int, default=3
        Maximum depth of the tree.
    min_samples_leaf : int, default=1
        Fewest training rows in a leaf.
    monotone_constraints : tuple of {-1, 0, 1}, optional
        One monotonicity constraint per feature.
    random_state : int, default=0
        Seed of the tree's random choices.
    name : str, optional
        The name of the model.
    **kwargs
        Further parameters of the scikit-learn tree.
"""


class _QxDecisionTree(LibraryTreeModel):
    _NAMED = ("max_depth", "min_samples_leaf", "monotone_constraints", "random_state", "name")

    def _library_params(self):
        params = dict(max_depth=self.max_depth, min_samples_leaf=self.min_samples_leaf,
                      random_state=self.random_state)
        if self.monotone_constraints is not None:
            params["monotonic_cst"] = [int(v) for v in self.monotone_constraints]
        params.update(self.kwargs)
        return params

    def decision_path(self, X):
        """The nodes each row of X passes through (a sparse row-per-sample indicator matrix)."""
        return self._fitted_estimator().decision_path(X)


class QxDecisionTreeRegressor(RegressorMixin, _QxDecisionTree, FANOVATreeInterpretBase, ModelBaseRegressor):
    __doc__ = "Decision-tree regressor (scikit-learn).\n" + _PARAMS_DOC

    def __init__(self, max_depth=3, min_samples_leaf=1, monotone_constraints=None, random_state=0, name=None,
                 **kwargs):
        self._init_params(locals(), kwargs)

    def _make_estimator(self, params):
        return DecisionTreeRegressor(**params)

    def fit(self, X, y, sample_weight=None):
        return self._fit_regression(X, y, sample_weight)

    fit.__doc__ = FIT_DOC


class QxDecisionTreeClassifier(ClassifierMixin, _QxDecisionTree, FANOVATreeInterpretBase, ModelBaseClassifier):
    __doc__ = "Decision-tree classifier (scikit-learn).\n" + _PARAMS_DOC

    def __init__(self, max_depth=3, min_samples_leaf=1, monotone_constraints=None, random_state=0, name=None,
                 **kwargs):
        self._init_params(locals(), kwargs)

    def _make_estimator(self, params):
        return DecisionTreeClassifier(**params)

    def fit(self, X, y, sample_weight=None):
        return self._fit_classification(X, y, sample_weight)

    fit.__doc__ = FIT_DOC
