"""Leaves of fitted CatBoost models."""

from __future__ import annotations

import numpy as np

from quorix.testsuite.interpret.fanova._readers import read_catboost
from quorix.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase

__all__ = ["InterpretCATBoost"]

_SEPARATOR = ", bin="


class InterpretCATBoost(InterpretConstantTreeBase):
    """Functional-ANOVA decomposition of a CatBoost model of symmetric trees.

    Every level of a CatBoost tree tests one split for all its nodes; leaf j lies above
    the border of level k when bit k of j is set (x > border), so a bound's threshold
    belongs to the low side (``RIGHT_INCLUDE`` True).  Split points are snapped to the
    model's own borders.  Trees without splits go to the intercept; the model's scale and
    bias are not applied here.
    """

    RIGHT_INCLUDE = True
    FLOAT32 = False

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001,
                 sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, tolerance=tolerance, sample_size=sample_size)

    def _leaf_flatting(self):
        model = self.model
        position, intercept, leaf_nodes = 0, 0, []
        leaf_values = model.get_leaf_values()
        leaf_counts = model._object._get_tree_leaf_counts()
        for i in range(model.tree_count_):
            n_leaves = int(leaf_counts[i])
            values = leaf_values[position:position + n_leaves]
            split_features = [int(s.split(_SEPARATOR)[0]) for s in model._get_tree_splits(i, None)]
            split_points = [float(s.split(_SEPARATOR)[1]) for s in model._get_tree_splits(i, None)]
            borders = []
            for f, point in zip(split_features, split_points):
                candidates = np.asarray(model.get_borders()[f], dtype=np.float64)
                borders.append(float(candidates[np.argmin(np.abs(candidates - point))]))
            position += n_leaves
            width = int(np.log2(n_leaves))
            for j in range(n_leaves):
                splits, valid = {}, True
                bits = format(j, "0" + str(width) + "b")[::-1]
                for k, (f, border) in enumerate(zip(split_features, borders)):
                    b = splits.setdefault("f" + str(f), {"upper": np.inf, "lower": -np.inf})
                    if bits[k] == "0":
                        b["upper"] = min(b["upper"], border)
                    else:
                        b["lower"] = max(b["lower"], border)
                    if b["upper"] < b["lower"]:
                        valid = False
                if not valid:
                    continue
                if not splits:
                    intercept += values[j]
                else:
                    leaf_nodes.append({"splits": splits, "values": float(values[j])})
        return leaf_nodes, intercept

    def _leaf_boxes(self):
        if not self._read_natively(InterpretCATBoost):
            return super()._leaf_boxes()
        return read_catboost(self.model)
