"""Leaves of fitted LightGBM models, constant or linear, regrouped into effect tables."""

from __future__ import annotations

import numpy as np

from quorix import _native
from quorix.testsuite.interpret.fanova.constants import EFFECT_NAME
from quorix.testsuite.interpret.fanova.tree_linear.base import InterpretLinearTreeBase
from quorix.testsuite.interpret.fanova.tree_linear.utils import search_nodes_lgbm

__all__ = ["InterpretLGBMLinear"]

_NONE = "none"


def _grid(bounds):
    points = [v for b in bounds for v in b.values()]
    return np.unique(np.concatenate([np.asarray(points, dtype=np.float64), [-np.inf, np.inf]]))


def _cells(grid, bounds):
    start = np.searchsorted(grid, [b["lower"] for b in bounds])
    stop = np.searchsorted(grid, [b["upper"] for b in bounds])
    return start.astype(np.int64), np.maximum(stop, start).astype(np.int64)


class InterpretLGBMLinear(InterpretLinearTreeBase):
    def __init__(self, model, feature_names, feature_types, purification=True, sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, sample_size=sample_size)

    def _leaf_flatting(self):
        intercept = 0
        leaf_nodes = []
        trees = self.model.booster_.dump_model()["tree_info"]
        for tree in trees:
            leaves = search_nodes_lgbm(tree["tree_structure"], rule={}, lr=tree["shrinkage"],
                                       n_features=self.model.n_features_in_)
            for leaf in list(leaves):
                # A tree without splits is a constant: it belongs to the intercept.
                if leaf["splits"]:
                    leaf_nodes.append(leaf)
                else:
                    intercept += leaf["intercept"]
        return leaf_nodes, intercept

    def _leaf_rearrangement(self):
        # Leaves that test more than two features belong to no single table: the base
        # projects them onto pairs of their features when it is fitted.
        if len(self.leaf_nodes_) == 0:
            return
        leaves = [leaf for leaf in self.leaf_nodes_ if len(leaf["splits"]) <= 2]
        rows = [list(leaf["splits"]) + [_NONE] * max(0, 2 - len(leaf["splits"])) for leaf in leaves]
        pairs = np.sort(np.array(rows, dtype=str).reshape(len(rows), 2), axis=1)
        groups, position = np.unique(pairs, axis=0, return_inverse=True)
        position = np.asarray(position).ravel()
        names = self.feature_names
        main_effects, interactions = {}, {}
        for g, row in enumerate(groups):
            k1, k2 = row[0], row[1]
            members = [leaves[i] for i in np.flatnonzero(position == g)]
            if k2 == _NONE:
                j = int(k1[1:])
                bounds = [leaf["splits"][k1] for leaf in members]
                grid = _grid(bounds)
                start, stop = _cells(grid, bounds)
                weights = np.array([[leaf["coef"][j], leaf["intercept"]] for leaf in members], dtype=np.float64)
                sums = _native.tree_box_sum(grid.shape[0] - 1, 0, start, stop, weights=weights)
                main_effects[names[j]] = {"fidx": [j], "splits": grid, "coef": sums[:, 0].copy(),
                                          "intercept": sums[:, 1].copy()}
            else:
                a, b = int(k1[1:]), int(k2[1:])
                bounds1 = [leaf["splits"][k1] for leaf in members]
                bounds2 = [leaf["splits"][k2] for leaf in members]
                grid1, grid2 = _grid(bounds1), _grid(bounds2)
                r0, r1 = _cells(grid1, bounds1)
                c0, c1 = _cells(grid2, bounds2)
                weights = np.array([[leaf["coef"][a], leaf["coef"][b], leaf["intercept"]] for leaf in members],
                                   dtype=np.float64)
                sums = _native.tree_box_sum(grid1.shape[0] - 1, grid2.shape[0] - 1, r0, r1, c0, c1,
                                            weights=weights)
                interactions[names[a] + " & " + names[b]] = {
                    "fidx": [a, b], "splits1": grid1, "splits2": grid2, "coef1": sums[:, :, 0].copy(),
                    "coef2": sums[:, :, 1].copy(), "intercept": sums[:, :, 2].copy()}
        self.effects_[EFFECT_NAME[1]] = main_effects
        self.effects_[EFFECT_NAME[2]] = interactions
