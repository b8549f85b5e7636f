"""Functional-ANOVA decomposition of tree ensembles with linear leaves.

An extractor (a class derived from ``InterpretLinearTreeBase``) reads one fitted
ensemble into linear leaves (``_leaf_flatting``: boxes of feature bounds, each with a
constant and one coefficient per input column) and regroups them into effect tables on
grids of their bounds (``_leaf_rearrangement``, which fills ``effects_``): on cell k a
main effect of feature j is ``intercept[k] + coef[k] * x_j``, and on cell (k, l) the
interaction of a and b is ``intercept[k, l] + coef1[k, l] * x_a + coef2[k, l] * x_b``.

``fit`` names every interaction in column order (the smaller column first, its grid on
the rows) and, with ``purification``, moves mass the way the constant-leaf trees do:
each interaction's weighted row and column means (the means of the effect over the
sample rows in each cell, weighted by the cell counts) go into the constants of the
main effects of its two features, and each main effect's mean over the rows goes into
the intercept.  The intercept plus every effect stays equal to the ensemble's output,
and every effect has zero mean over the rows.  A missing value gets the effect 0.

Leaves that test three or more features (trees deeper than two) fit no single table:
with ``purification`` they are projected, linear part included, onto pair tables of
their features (weighted least squares over the rows, in the native core), and what no
pair can hold is left out of the effects; its variance over the rows is
``dropped_variance_`` and its share of the variance of the ensemble's output
``dropped_variance_share_``.  Without purification such leaves are refused.
"""

from __future__ import annotations

import numpy as np

from quorix import _native
from quorix.testsuite.interpret.fanova._trees import (LeafBoxes, TreeEffects, as_matrix, check_feature_lists,
                                                     grid_cells, left_out_share, sample_rows)
from quorix.testsuite.interpret.fanova.constants import EFFECT_NAME

__all__ = ["InterpretLinearTreeBase"]

_MAIN, _PAIR = EFFECT_NAME[1], EFFECT_NAME[2]


def _refined(main, grid):
    """``main`` (grid, coef, intercept) on the union of its grid and ``grid``."""
    old_grid, coef, icpt = main
    new_grid = np.union1d(old_grid, grid)
    if new_grid.shape == old_grid.shape:
        return main
    old = np.clip(np.searchsorted(old_grid, new_grid[:-1], side="right") - 1, 0, old_grid.shape[0] - 2)
    return new_grid, coef[old], icpt[old]


def _cells_on(grid, sub_grid):
    """Per cell of ``grid`` (which holds every point of ``sub_grid``), its cell of ``sub_grid``."""
    return np.clip(np.searchsorted(sub_grid, grid[:-1], side="right") - 1, 0, sub_grid.shape[0] - 2)


def _refined_pair(pair, grid1, grid2):
    """``pair`` [grid1, grid2, coef1, coef2, intercept] on the unions of its grids and the given ones."""
    g1, g2 = np.union1d(pair[0], grid1), np.union1d(pair[1], grid2)
    rows, cols = np.ix_(_cells_on(g1, pair[0]), _cells_on(g2, pair[1]))
    return [g1, g2] + [np.ascontiguousarray(a[rows, cols]) for a in pair[2:]]


def _cover(grid, sub_grid, moved):
    """Per cell of ``grid``, the value of ``moved`` on the cell of ``sub_grid`` holding it."""
    start = np.searchsorted(grid, sub_grid[:-1]).astype(np.int64)
    stop = np.searchsorted(grid, sub_grid[1:]).astype(np.int64)
    return _native.tree_box_sum(grid.shape[0] - 1, 0, start, stop,
                                weights=np.ascontiguousarray(moved, dtype=np.float64).reshape(-1, 1))[:, 0]


def _cell_stats(cells, x, n_cells):
    keep = cells >= 0
    count = np.bincount(cells[keep], minlength=n_cells).astype(np.float64)
    total = np.bincount(cells[keep], weights=x[keep], minlength=n_cells)
    mean = np.divide(total, count, out=np.zeros(n_cells), where=count > 0)
    return count, mean


def _linear_values(k, x, icpt, coef):
    safe = np.maximum(k, 0)
    return np.where(k >= 0, icpt[safe] + coef[safe] * np.nan_to_num(x), 0.0)


class InterpretLinearTreeBase:
    """Functional-ANOVA decomposition of a fitted ensemble of linear-leaf trees.

    Parameters
    ----------
    model : object
        The fitted ensemble, kept as ``model``.
    feature_names, feature_types : list
        Name and type of each input column.
    purification : bool, default=True
        Move every interaction's mass into the main effects and their mass into the
        intercept.
    sample_size : int, default=1000
        At most this many rows of ``fit``'s X weight the cells (a seeded draw).

    Building the object reads the leaves (``leaf_nodes_``, with the constant of the
    split-less trees in ``leaf_intercept_``) and regroups them into ``effects_``.  After
    ``fit``, ``dropped_variance_`` and ``dropped_variance_share_`` tell what the effects
    leave out of the leaves that test three or more features (0 without such leaves).
    """

    RIGHT_INCLUDE = True
    # Interaction means left after purification, relative to each table.
    TOLERANCE = 1e-6
    MAX_ITER = 1000
    # Bound of the projection of the leaves that test three or more features (relative
    # to each leaf), as the constant-leaf trees' default.
    PROJECTION_TOLERANCE = 1e-3

    def __init__(self, model, feature_names, feature_types, purification=True, sample_size=1000):
        self.model = model
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.purification = purification
        self.sample_size = sample_size
        leaf_nodes, intercept = self._leaf_flatting()
        self.leaf_nodes_ = leaf_nodes
        self.leaf_intercept_ = intercept
        self.effects_ = {}
        self._leaf_rearrangement()

    def _leaf_flatting(self):
        """(list of linear leaf records, intercept): supplied by each extractor."""
        raise NotImplementedError(f"{type(self).__name__} does not read any trees.")

    def _leaf_rearrangement(self):
        """Fill ``effects_`` from ``leaf_nodes_``: supplied by each extractor."""
        raise NotImplementedError(f"{type(self).__name__} does not regroup leaves.")

    def fit(self, X):
        """Decompose the model on the rows of ``X``; returns the interpreter."""
        X = as_matrix(X)
        names, types = self.feature_names, self.feature_types
        check_feature_lists(names, types, X.shape[1])
        mains, pairs = {}, {}
        for entry in self.effects_.get(_MAIN, {}).values():
            mains[int(entry["fidx"][0])] = (np.asarray(entry["splits"], dtype=np.float64),
                                            np.array(entry["coef"], dtype=np.float64),
                                            np.array(entry["intercept"], dtype=np.float64))
        for entry in self.effects_.get(_PAIR, {}).values():
            a, b = (int(v) for v in entry["fidx"])
            g1, g2 = np.asarray(entry["splits1"], dtype=np.float64), np.asarray(entry["splits2"], dtype=np.float64)
            c1, c2 = np.array(entry["coef1"], dtype=np.float64), np.array(entry["coef2"], dtype=np.float64)
            ic = np.array(entry["intercept"], dtype=np.float64)
            if a > b:
                a, b, g1, g2, c1, c2, ic = b, a, g2, g1, c2.T, c1.T, ic.T
            pairs[(a, b)] = [g1, g2, np.ascontiguousarray(c1), np.ascontiguousarray(c2), np.ascontiguousarray(ic)]
        intercept = float(self.leaf_intercept_)
        sample = sample_rows(X, self.sample_size)
        deep = [leaf for leaf in self.leaf_nodes_ if len(leaf["splits"]) > 2]
        residual, dropped = np.zeros(sample.shape[0]), 0.0
        if deep:
            if not self.purification:
                raise ValueError("Leaf with more than two features; use purification=True.")
            t = self._project(deep, sample)
            intercept += float(t["intercept"])
            residual, dropped = np.asarray(t["residual"]), float(t["dropped_variance"])
            # The projected tables join the regrouped ones, on the unions of their grids.
            for j, sub, values in zip(t["main_feature"], t["main_grid"], t["main_values"]):
                j, zeros = int(j), np.zeros(sub.shape[0] - 1)
                grid, coef, icpt = _refined(mains.get(j, (sub, zeros, zeros)), sub)
                mains[j] = (grid, coef, icpt + np.asarray(values)[_cells_on(grid, sub)])
            for a, b, sub1, sub2, values in zip(t["pair_a"], t["pair_b"], t["pair_grid1"], t["pair_grid2"],
                                                t["pair_values"]):
                a, b, zeros = int(a), int(b), np.zeros((sub1.shape[0] - 1, sub2.shape[0] - 1))
                pe = _refined_pair(pairs.get((a, b), [sub1, sub2, zeros, zeros, zeros]), sub1, sub2)
                rows, cols = np.ix_(_cells_on(pe[0], sub1), _cells_on(pe[1], sub2))
                pe[4] = pe[4] + np.asarray(values)[rows, cols]
                pairs[(a, b)] = pe
        if self.purification:
            for (a, b), (g1, g2, *_) in pairs.items():
                for j, g in ((a, g1), (b, g2)):
                    base = mains.get(j, (g, np.zeros(g.shape[0] - 1), np.zeros(g.shape[0] - 1)))
                    mains[j] = _refined(base, g)
        pair_weights = {}
        for (a, b), pe in pairs.items():
            g1, g2, c1, c2, ic = pe
            R, C = g1.shape[0] - 1, g2.shape[0] - 1
            ka = grid_cells(g1, sample[:, a], self.RIGHT_INCLUDE)
            kb = grid_cells(g2, sample[:, b], self.RIGHT_INCLUDE)
            cells = np.where((ka >= 0) & (kb >= 0), ka * C + kb, -1)
            count, mu_a = _cell_stats(cells, sample[:, a], R * C)
            _, mu_b = _cell_stats(cells, sample[:, b], R * C)
            count = count.reshape(R, C)
            pair_weights[(a, b)] = count
            if not self.purification:
                continue
            mass = ic + c1 * mu_a.reshape(R, C) + c2 * mu_b.reshape(R, C)
            _, rows, cols, _ = _native.tree_purify_pair(np.ascontiguousarray(mass), count, self.TOLERANCE,
                                                        self.MAX_ITER)
            pe[4] = ic - rows[:, None] - cols[None, :]
            for j, g, moved in ((a, g1, rows), (b, g2, cols)):
                grid, coef, icpt = mains[j]
                mains[j] = (grid, coef, icpt + _cover(grid, g, moved))
        effects = TreeEffects(names, types, self.RIGHT_INCLUDE)
        for j in sorted(mains):
            grid, coef, icpt = mains[j]
            count, mu = _cell_stats(grid_cells(grid, sample[:, j], self.RIGHT_INCLUDE), sample[:, j],
                                    grid.shape[0] - 1)
            if self.purification and count.sum() > 0:
                mean = float(np.dot(count, icpt + coef * mu) / count.sum())
                icpt = icpt - mean
                intercept += mean
            effects.add_main(j, grid, icpt, count, coef=coef, intercept=icpt)
        for (a, b) in sorted(pairs):
            g1, g2, c1, c2, ic = pairs[(a, b)]
            effects.add_pair(a, b, g1, g2, ic, pair_weights[(a, b)], coef1=c1, coef2=c2, intercept=ic)
        self._effects = effects
        self.effects_ = effects.table()
        self.intercept_ = intercept
        self.dropped_variance_ = dropped
        self.dropped_variance_share_ = 0.0
        if dropped > 0:
            _, values = effects.all_values(sample, self._evaluate)
            self.dropped_variance_share_ = left_out_share(values.sum(axis=1), residual)
        return self

    def _project(self, leaves, sample):
        """The native projection of leaves of three or more features onto pair tables."""
        boxes = LeafBoxes.from_records(leaves)
        coef = np.array([leaf["coef"] for leaf in leaves], dtype=np.float64).reshape(len(leaves), -1)
        which, feature = np.nonzero(coef)
        offsets = np.concatenate([[0], np.cumsum(np.bincount(which, minlength=len(leaves)))]).astype(np.int64)
        return _native.tree_effects(boxes.offsets, boxes.feature, boxes.lower, boxes.upper, boxes.value, sample,
                                    right_include=self.RIGHT_INCLUDE, purify=True,
                                    tolerance=self.PROJECTION_TOLERANCE, max_iter=self.MAX_ITER,
                                    coef_offsets=offsets,
                                    coef_feature=np.ascontiguousarray(feature, dtype=np.int64),
                                    coef_value=np.ascontiguousarray(coef[which, feature]))

    def _evaluate(self, items, X):
        out = np.empty((X.shape[0], len(items)))
        for col, (kind, key, e) in enumerate(items):
            if kind == "main":
                k = grid_cells(e["splits"], X[:, key], self.RIGHT_INCLUDE)
                out[:, col] = _linear_values(k, X[:, key], e["intercept"], e["coef"])
            else:
                a, b = key
                ka = grid_cells(e["splits1"], X[:, a], self.RIGHT_INCLUDE)
                kb = grid_cells(e["splits2"], X[:, b], self.RIGHT_INCLUDE)
                C = e["splits2"].shape[0] - 1
                k = np.where((ka >= 0) & (kb >= 0), ka * C + kb, -1)
                xa, xb = np.nan_to_num(X[:, a]), np.nan_to_num(X[:, b])
                safe = np.maximum(k, 0)
                v = (e["intercept"].ravel()[safe] + e["coef1"].ravel()[safe] * xa
                     + e["coef2"].ravel()[safe] * xb)
                out[:, col] = np.where(k >= 0, v, 0.0)
        return out

    def _predict_effect(self, fidx, X):
        """One effect at the rows of ``X`` (one column per feature).

        ``fidx`` is a column position (main effect), a list of two positions (their
        interaction, in either order) or an effect name.  An effect the model does not
        have is zero everywhere.
        """
        return self._effects.values(fidx, X, self._evaluate)

    def predict_effects(self, X):
        """(effect names, rows x effects matrix) of every effect in ``effects_``."""
        return self._effects.all_values(X, self._evaluate)

    def predict(self, X):
        """The decomposed output: intercept plus every effect."""
        _, values = self.predict_effects(X)
        return self.intercept_ + values.sum(axis=1)
