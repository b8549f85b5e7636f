"""Leaves of fitted XGBoost models."""

from __future__ import annotations

import numpy as np

from quorix.testsuite.interpret.fanova._readers import XGB_SHIFT, read_xgboost
from quorix.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase
from quorix.testsuite.interpret.fanova.tree_constant.utils import search_nodes

__all__ = ["InterpretXGBoot"]


def _positions(index, ids, what):
    pos = index.get_indexer(ids)
    if np.any(pos < 0):
        missing = np.asarray(ids)[pos < 0][0]
        raise KeyError(f"{what} {missing!r} is not a node of the tree dump.")
    return pos


class InterpretXGBoot(InterpretConstantTreeBase):
    """Functional-ANOVA decomposition of an XGBoost model (regressor or classifier).

    The model's booster is read through its table dump; XGBoost sends a value below the
    split value to its "Yes" child, so a bound's threshold belongs to the high side
    (``RIGHT_INCLUDE`` False), and every split value is lowered by 1e-7.  Trees that are a
    single leaf go to the intercept; the library's base score is not added here.
    """

    RIGHT_INCLUDE = False
    FLOAT32 = False

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001,
                 sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, tolerance=tolerance, sample_size=sample_size)

    def _leaf_flatting(self):
        leaf_nodes = []
        booster = self.model.get_booster()
        df = booster.trees_to_dataframe().set_index("ID")
        is_leaf = df["Yes"].isna().to_numpy()
        df["is_leaf"] = is_leaf
        df["value"] = df["Gain"]
        split_features = df["Feature"].to_numpy()[~is_leaf]
        names = booster.feature_names
        if names is None:
            cols = np.array([int(f[1:]) for f in split_features], dtype=np.int64)
        else:
            names = list(names)
            cols = np.array([names.index(f) for f in split_features], dtype=np.int64)
        features = np.full(len(df), -2, dtype=np.int64)
        features[~is_leaf] = cols
        df["features"] = features
        df["thresholds"] = np.where(is_leaf, -2.0, df["Split"].to_numpy(dtype=np.float64)) - XGB_SHIFT
        roots = _positions(df.index, df["Tree"].astype(str) + "-0", "Root")
        df["root_index"] = roots
        left = np.full(len(df), -2, dtype=np.int64)
        right = np.full(len(df), -2, dtype=np.int64)
        left[~is_leaf] = _positions(df.index, df["Yes"].to_numpy()[~is_leaf], "Child") - roots[~is_leaf]
        right[~is_leaf] = _positions(df.index, df["No"].to_numpy()[~is_leaf], "Child") - roots[~is_leaf]
        df["children_left"] = left
        df["children_right"] = right
        df = df.set_index("Tree")
        leaf_rows = (df["Feature"] == "Leaf").to_numpy()
        node0 = (df["Node"] == 0).to_numpy()
        tree_of_row = df.index.to_numpy()
        columns = [df[c].to_numpy() for c in ("value", "features", "thresholds", "children_left", "children_right")]
        for tree in dict.fromkeys(tree_of_row[leaf_rows & ~node0]):
            rows = tree_of_row == tree
            arrays = dict(zip(("value", "feature", "threshold", "children_left", "children_right"),
                              (c[rows] for c in columns)))
            leaf_nodes.extend(search_nodes(tree=arrays, node_id=0, rule={}, lr=1.0))
        intercept = df["Gain"].to_numpy()[leaf_rows & node0].sum() if np.any(leaf_rows & node0) else 0
        return leaf_nodes, intercept

    def _leaf_boxes(self):
        if not self._read_natively(InterpretXGBoot):
            return super()._leaf_boxes()
        return read_xgboost(self.model.get_booster())
