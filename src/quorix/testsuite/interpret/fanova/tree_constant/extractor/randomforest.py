"""Leaves of fitted scikit-learn random forests."""

from __future__ import annotations

from quorix.testsuite.interpret.fanova._readers import class_one_share, sklearn_tree_arrays
from quorix.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase
from quorix.testsuite.interpret.fanova.tree_constant.utils import search_nodes

__all__ = ["InterpretRF", "InterpretRFRegressor", "InterpretRFClassifier"]


def _tree_dict(t, value):
    return {"value": value, "feature": t.feature, "threshold": t.threshold,
            "children_left": t.children_left, "children_right": t.children_right}


class InterpretRF(InterpretConstantTreeBase):
    """Functional-ANOVA decomposition of a random forest: the mean of its trees.

    scikit-learn sends a row to the low child when float32(x) <= threshold, so values are
    rounded to single precision before they are placed on the grids (``FLOAT32``).
    """

    RIGHT_INCLUDE = True
    FLOAT32 = True

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001,
                 sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, tolerance=tolerance, sample_size=sample_size)

    def _walk_forest(self, values):
        # Every tree, weighted by one over the number of trees; ``values`` gives a tree's
        # node values.
        leaf_nodes = []
        trees = self.model.estimators_
        for est in trees:
            leaves = search_nodes(tree=_tree_dict(est.tree_, values(est.tree_)), node_id=0, rule={},
                                  lr=1.0 / len(trees))
            leaf_nodes.extend(list(leaves))
        return leaf_nodes, 0


class InterpretRFRegressor(InterpretRF):
    """Random-forest regressor: each tree weighs one over the number of trees."""

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001,
                 sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, tolerance=tolerance, sample_size=sample_size)

    def _leaf_flatting(self):
        return self._walk_forest(lambda t: t.value)

    def _leaf_boxes(self):
        if not self._read_natively(InterpretRFRegressor):
            return super()._leaf_boxes()
        trees = self.model.estimators_
        return sklearn_tree_arrays(trees, 1.0 / max(len(trees), 1)).walk(), 0.0


class InterpretRFClassifier(InterpretRF):
    """The unwrapper for RandomForest Classifier is different from other unwrappers, as it is on the proba level."""

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001,
                 sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, tolerance=tolerance, sample_size=sample_size)

    def _leaf_flatting(self):
        return self._walk_forest(lambda t: class_one_share(t.value))

    def _leaf_boxes(self):
        if not self._read_natively(InterpretRFClassifier):
            return super()._leaf_boxes()
        trees = self.model.estimators_
        return sklearn_tree_arrays(trees, 1.0 / max(len(trees), 1), class_one_share).walk(), 0.0
