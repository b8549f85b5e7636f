"""Functional-ANOVA decomposition of tree ensembles with constant leaves.

An extractor (a class derived from ``InterpretConstantTreeBase``) reads one fitted
ensemble into leaves: boxes of feature bounds with the value each leaf adds to the
output.  ``fit`` turns them into an intercept, one main effect per feature and one
interaction per pair of features:

- a leaf without bounds is a constant, a leaf that tests one feature belongs to that
  feature's main effect and a leaf that tests two features to that pair's interaction;
- each effect is a table on the grid of its own leaves' bounds, weighted by the cell
  counts of the rows given to ``fit`` (a seeded draw of ``sample_size`` rows when there
  are more; pairs use joint counts, rows missing a value are not counted);
- with ``purification``, each pair table's weighted row and column means move into the
  main effects of its two features until they fall below ``tolerance`` (relative to the
  table), and then each main effect's weighted mean moves into the intercept.  Nothing
  is dropped: the intercept plus every effect equals the ensemble's output, and every
  effect has zero mean over the rows.  Leaves that test three or more features are
  projected (least squares over the rows) onto pair tables of their features first;
  what no pair can hold is left out, its variance over the rows kept in
  ``dropped_variance_`` and its share of the variance of the ensemble's output in
  ``dropped_variance_share_`` (both 0 without such leaves).
  Without purification such leaves are refused, and the other leaves are added as they
  are.

The effect table ``effects_`` has the kinds "main_effect" and "interaction"; a main
entry holds "fidx" ([j]), "type", "splits" (its grid, -inf and +inf at the ends),
"values" (one per cell), "weights" (cell counts), "coefs" (the values) and
"feature_names_out"; an interaction entry, named "a & b" with a before b in column
order, holds "fidx" ([a, b]), "type" (both types), "splits1", "splits2", "values" (a
cells x cells matrix), "weights", "coefs" (the flattened values) and
"feature_names_out".  A missing value gets the effect 0.
"""

from __future__ import annotations

import numpy as np

from quorix.testsuite.interpret.fanova._trees import (LeafBoxes, TreeEffects, as_matrix, check_feature_lists,
                                                     left_out_share, sample_rows)

__all__ = ["InterpretConstantTreeBase"]


class InterpretConstantTreeBase:
    """Functional-ANOVA decomposition of a fitted ensemble of constant-leaf trees.

    Parameters
    ----------
    model : object
        The fitted ensemble, kept as ``model``.
    feature_names, feature_types : list
        Name and type of each input column.
    purification : bool, default=True
        Move every interaction's mass into the main effects and their mass into the
        intercept.
    tolerance : float, default=0.001
        Bound of the interaction means left after purification, relative to the table.
    sample_size : int, default=1000
        At most this many rows of ``fit``'s X weight the cells (a seeded draw).

    Subclasses supply ``_leaf_flatting`` (the leaf records and an intercept) and the class
    attributes ``RIGHT_INCLUDE`` (True: a value x fits a bound when lower < x <= upper;
    False: lower <= x < upper) and ``FLOAT32`` (True: the library compares its inputs in
    single precision, so every value of X is rounded to float32 before it is placed on a
    grid, while the bounds stay the double-precision numbers the library stored).
    """

    RIGHT_INCLUDE = True
    FLOAT32 = False
    # Factor of every leaf value and of the extractor's intercept (a library's scale).
    value_scale = 1.0

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001,
                 sample_size=1000):
        self.model = model
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.purification = purification
        self.tolerance = tolerance
        self.sample_size = sample_size

    def _leaf_flatting(self):
        """(list of flat leaf records, intercept): supplied by each extractor."""
        raise NotImplementedError(f"{type(self).__name__} does not read any trees.")

    def _leaf_boxes(self):
        """(leaf boxes, intercept) of the model; by default from ``_leaf_flatting``."""
        leaf_nodes, intercept = self._leaf_flatting()
        return LeafBoxes.from_records(leaf_nodes), float(intercept)

    def _read_natively(self, owner):
        # Extractors read their library's own dump in one pass unless a subclass changed
        # how the leaves are flattened.
        return type(self)._leaf_flatting is owner._leaf_flatting

    @property
    def leaf_nodes_(self):
        """The leaf records that ``fit`` decomposed."""
        return self.leaf_boxes_.to_records()

    def _prepare(self, X):
        X = as_matrix(X)
        if self.FLOAT32:
            X = X.astype(np.float32).astype(np.float64)
        return X

    def fit(self, X):
        """Decompose the model on the rows of ``X``; returns the interpreter."""
        X = self._prepare(X)
        names, types = self.feature_names, self.feature_types
        check_feature_lists(names, types, X.shape[1])
        boxes, intercept = self._leaf_boxes()
        if self.value_scale != 1.0:
            boxes.value = boxes.value * self.value_scale
            intercept = intercept * self.value_scale
        sample = sample_rows(X, self.sample_size)
        t = boxes.effects(sample, self.RIGHT_INCLUDE, self.purification, self.tolerance)
        effects = TreeEffects(names, types, self.RIGHT_INCLUDE)
        for j, grid, values, weights in zip(t["main_feature"], t["main_grid"], t["main_values"],
                                            t["main_weight"]):
            effects.add_main(int(j), grid, values, weights)
        for a, b, g1, g2, values, weights in zip(t["pair_a"], t["pair_b"], t["pair_grid1"], t["pair_grid2"],
                                                 t["pair_values"], t["pair_weight"]):
            effects.add_pair(int(a), int(b), g1, g2, values, weights)
        self.leaf_boxes_ = boxes
        self.leaf_intercept_ = intercept
        self._effects = effects
        self.effects_ = effects.table()
        self.intercept_ = float(intercept + t["intercept"])
        self.dropped_variance_ = float(t["dropped_variance"])
        self.dropped_variance_share_ = 0.0
        if self.dropped_variance_ > 0:
            _, values = effects.all_values(sample, effects.evaluate_constant)
            self.dropped_variance_share_ = left_out_share(values.sum(axis=1), t["residual"])
        return self

    def _predict_effect(self, fidx, X):
        """One effect at the rows of ``X`` (one column per feature).

        ``fidx`` is a column position (main effect), a list of two positions (their
        interaction, in either order) or an effect name.  An effect the model does not
        have is zero everywhere.
        """
        return self._effects.values(fidx, self._prepare(X), self._effects.evaluate_constant)

    def predict_effects(self, X):
        """(effect names, rows x effects matrix) of every effect in ``effects_``."""
        return self._effects.all_values(self._prepare(X), self._effects.evaluate_constant)

    def effect_variances(self, fidxs, X):
        """The variance on the rows of ``X`` of each effect of ``fidxs`` (``fidx`` of
        ``_predict_effect`` each): the numbers of ``running_variances`` of their values."""
        return self._effects.constant_variances(list(fidxs), self._prepare(X))

    def predict(self, X):
        """The decomposed output: intercept plus every effect."""
        _, values = self.predict_effects(X)
        return self.intercept_ + values.sum(axis=1)
