"""Leaves of fitted scikit-learn gradient-boosting models."""

from __future__ import annotations

import numpy as np

from quorix.testsuite.interpret.fanova._readers import sklearn_tree_arrays
from quorix.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase
from quorix.testsuite.interpret.fanova.tree_constant.utils import search_nodes

__all__ = ["InterpretGBDT", "InterpretGBDTRegressor", "InterpretGBDTClassifier"]


class InterpretGBDT(InterpretConstantTreeBase):
    """Functional-ANOVA decomposition of gradient boosting: initial score plus shrunk trees.

    scikit-learn sends a row to the low child when float32(x) <= threshold, so values are
    rounded to single precision before they are placed on the grids (``FLOAT32``).
    """

    RIGHT_INCLUDE = True
    FLOAT32 = True

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001,
                 sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, tolerance=tolerance, sample_size=sample_size)

    def _init_score(self):
        raise NotImplementedError

    def _walk_trees(self):
        leaf_nodes = []
        for est in np.asarray(self.model.estimators_).flatten():
            t = est.tree_
            tree = {"value": t.value, "feature": t.feature, "threshold": t.threshold,
                    "children_left": t.children_left, "children_right": t.children_right}
            leaf_nodes.extend(list(search_nodes(tree=tree, node_id=0, rule={}, lr=self.model.learning_rate)))
        return leaf_nodes

    def _native_boxes(self, owner):
        if not self._read_natively(owner):
            return InterpretConstantTreeBase._leaf_boxes(self)
        intercept = self._init_score()
        trees = np.asarray(self.model.estimators_).flatten()
        return sklearn_tree_arrays(trees, self.model.learning_rate).walk(), float(intercept)


class InterpretGBDTRegressor(InterpretGBDT):
    """Gradient-boosting regressor: starts from the initial estimator's constant."""

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001,
                 sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, tolerance=tolerance, sample_size=sample_size)

    def _init_score(self):
        return np.asarray(self.model.init_.constant_).flatten()[0]

    def _leaf_flatting(self):
        intercept = self._init_score()
        return self._walk_trees(), intercept

    def _leaf_boxes(self):
        return self._native_boxes(InterpretGBDTRegressor)


class InterpretGBDTClassifier(InterpretGBDT):
    """Gradient-boosting classifier: starts from the log-odds of the class-1 prior."""

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001,
                 sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, tolerance=tolerance, sample_size=sample_size)

    def _init_score(self):
        p = self.model.init_.class_prior_[1]
        return np.log(p / (1 - p))

    def _leaf_flatting(self):
        intercept = self._init_score()
        return self._walk_trees(), intercept

    def _leaf_boxes(self):
        return self._native_boxes(InterpretGBDTClassifier)
