"""Accumulated local effects (ALE) of one feature or of a pair of features.

``ale`` estimates how a model's prediction changes along a feature from the local changes
of the predictions within the cells of a grid over the feature's values, accumulated
over the grid and centred, so that features correlated with it do not distort the curve
(as they do in a partial dependence plot):

- numerical feature: the grid is the feature's distinct quantiles at ``grid_size`` + 1
  equally spaced levels; the rows of interval k (the first interval closed, the others
  open below) are predicted with the feature set to the interval's upper and to its lower
  end, and the mean difference over those rows is the interval's local effect; the
  effects are accumulated from 0 at the lowest grid value and centred so that their
  mean over the rows (each interval counted at its midpoint) is 0;
- categorical feature: the categories in sorted order; the local effect between two
  neighbouring categories is the mean change of the prediction when the rows of either
  category are moved to the other; accumulated from 0 and centred on the rows' mean;
- a pair of numerical features: on the grid of each, the second-order differences of the
  predictions at the four corners of every cell, averaged over the cell's rows (an empty
  cell takes the average of the non-empty cell with the nearest midpoint, each feature
  scaled by its range), accumulated over both grids;
  the two main effects contained in the sum are then removed and the surface centred on
  the rows' mean.

All modified copies of the rows of one computation go to ``predict_func`` in one stacked
call (a data frame with the ``predictors`` columns); the per-interval and per-cell means
are taken in one pass of the native core.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from quorix.testsuite.utils.batching import BATCH_BYTES, group_means, predict_copies, stacked_copies
from quorix.utils.constants import CATEGORICAL

__all__ = ["ale"]


def _grid(x, grid_size):
    return np.unique(np.quantile(x, np.linspace(0, 1, grid_size + 1), method="lower"))


def _interval(x, edges):
    """Interval of every value: k for (edges[k], edges[k + 1]], the first one closed."""
    k = np.searchsorted(edges, x, side="left") - 1
    return np.clip(k, 0, max(len(edges) - 2, 0)).astype(np.int64)


class _Model:
    """The stacked calls of one computation: copies of the rows with some columns changed."""

    def __init__(self, frame, predict_func, predictors, encode_fun):
        self.columns = list(frame.columns)
        self.predictors = list(predictors) if predictors is not None else self.columns
        self.values = frame.to_numpy(dtype=np.float64) if all(
            pd.api.types.is_numeric_dtype(t) for t in frame.dtypes) else frame.to_numpy()
        self.predict_func = predict_func
        self.encode_fun = encode_fun

    def _predict(self, block):
        frame = pd.DataFrame(block, columns=self.columns, copy=False)
        if self.predictors != self.columns:
            frame = frame[self.predictors]
        if self.encode_fun is not None:
            frame = self.encode_fun(frame)
        return np.asarray(self.predict_func(frame)).ravel()

    def copies(self, features, values):
        """Predictions of the copies of the rows with ``features`` set to ``values``
        (copies x features x rows), as a copies x rows matrix."""
        values = np.asarray(values)
        k, m, n = values.shape
        positions = np.array([self.columns.index(f) for f in features], dtype=np.int64)
        columns = np.tile(positions, (k, 1))

        def build(start, stop):
            return stacked_copies(self.values, columns[start:stop], values=values[start:stop], per_row=True)

        row_bytes = self.values.itemsize * max(self.values.shape[1], 1)
        return predict_copies(self._predict, k, n, build, row_bytes, BATCH_BYTES).reshape(k, n)


def _ale_numerical(model, x, feature, grid_size):
    edges = _grid(x, grid_size)
    n_bins = len(edges) - 1
    if n_bins < 1:
        return pd.DataFrame({"eff": [0.0], "size": [0]}, index=pd.Index(edges, name=feature))
    k = _interval(x, edges)
    pred = model.copies([feature], np.stack([[edges[k + 1]], [edges[k]]]))
    local, counts = group_means(pred[0] - pred[1], k, n_bins)
    local = np.where(counts > 0, local, 0.0)
    eff = np.concatenate([[0.0], np.cumsum(local)])
    eff -= np.sum(counts * (eff[:-1] + eff[1:]) / 2) / np.sum(counts)
    return pd.DataFrame({"eff": eff, "size": np.concatenate([[0], counts])}, index=pd.Index(edges, name=feature))


def _ale_categorical(model, x, feature):
    levels, codes = np.unique(x, return_inverse=True)
    codes = codes.astype(np.int64).ravel()
    n_levels = len(levels)
    counts = np.bincount(codes, minlength=n_levels)
    if n_levels < 2:
        return pd.DataFrame({"eff": np.zeros(n_levels), "size": counts}, index=pd.Index(levels, name=feature))
    up = levels[np.minimum(codes + 1, n_levels - 1)]
    down = levels[np.maximum(codes - 1, 0)]
    pred = model.copies([feature], np.stack([[levels[codes]], [up], [down]]))
    # Change across the boundary between level j and j + 1, by the rows of either side.
    pairs = n_levels - 1
    upward, n_up = group_means(pred[1] - pred[0], np.where(codes < pairs, codes, pairs), pairs + 1)
    downward, n_down = group_means(pred[0] - pred[2], np.where(codes > 0, codes - 1, pairs), pairs + 1)
    upward, downward = np.nan_to_num(upward[:pairs]), np.nan_to_num(downward[:pairs])
    n_up, n_down = n_up[:pairs], n_down[:pairs]
    total = n_up + n_down
    local = np.where(total > 0, (upward * n_up + downward * n_down) / np.maximum(total, 1), 0.0)
    eff = np.concatenate([[0.0], np.cumsum(local)])
    eff -= np.sum(counts * eff) / np.sum(counts)
    return pd.DataFrame({"eff": eff, "size": counts}, index=pd.Index(levels, name=feature))


def _fill_empty(local, counts, e1, e2):
    """Empty cells take the mean of the nearest non-empty cell, by the distance of the
    cell midpoints with each feature scaled by its range (the first such cell, column by
    column, on ties)."""
    empty = counts == 0
    if not empty.any() or empty.all():
        return np.where(empty, 0.0, local)

    def midpoints(edges):
        span = edges[-1] - edges[0]
        return (edges[:-1] + edges[1:]) / 2 / (span if span > 0 else 1.0)

    m1, m2 = midpoints(e1), midpoints(e2)
    full = np.argwhere(~empty.T)[:, ::-1]  # non-empty cells (row, column), column by column
    out = local.copy()
    for i, j in np.argwhere(empty):
        d = (m1[full[:, 0]] - m1[i]) ** 2 + (m2[full[:, 1]] - m2[j]) ** 2
        a, b = full[np.argmin(d)]
        out[i, j] = local[a, b]
    return out


def _ale_pair(model, x1, x2, features, grid_size):
    e1, e2 = _grid(x1, grid_size), _grid(x2, grid_size)
    k1, k2 = len(e1) - 1, len(e2) - 1
    if k1 < 1 or k2 < 1:
        return pd.DataFrame(np.zeros((len(e1), len(e2))), index=pd.Index(e1, name=features[0]),
                            columns=pd.Index(e2, name=features[1]))
    b1, b2 = _interval(x1, e1), _interval(x2, e2)
    corners = [(e1[b1 + 1], e2[b2 + 1]), (e1[b1], e2[b2 + 1]), (e1[b1 + 1], e2[b2]), (e1[b1], e2[b2])]
    pred = model.copies(features, np.stack([np.stack(c) for c in corners]))
    second = pred[0] - pred[1] - pred[2] + pred[3]
    local, counts = group_means(second, b1 * k2 + b2, k1 * k2)
    counts = counts.reshape(k1, k2).astype(np.float64)
    local = _fill_empty(local.reshape(k1, k2), counts, e1, e2)

    surface = np.zeros((k1 + 1, k2 + 1))
    surface[1:, 1:] = np.cumsum(np.cumsum(local, axis=0), axis=1)
    # Main effects contained in the accumulated differences, then the centring constant.
    rows, cols = counts.sum(axis=1), counts.sum(axis=0)
    step1 = surface[1:, :] - surface[:-1, :]
    along1 = np.sum(counts * (step1[:, :-1] + step1[:, 1:]) / 2, axis=1) / np.where(rows > 0, rows, 1)
    step2 = surface[:, 1:] - surface[:, :-1]
    along2 = np.sum(counts * (step2[:-1, :] + step2[1:, :]) / 2, axis=0) / np.where(cols > 0, cols, 1)
    surface -= np.concatenate([[0.0], np.cumsum(along1)])[:, None]
    surface -= np.concatenate([[0.0], np.cumsum(along2)])[None, :]
    cells = (surface[:-1, :-1] + surface[:-1, 1:] + surface[1:, :-1] + surface[1:, 1:]) / 4
    surface -= np.sum(counts * cells) / np.sum(counts)
    return pd.DataFrame(surface, index=pd.Index(e1, name=features[0]), columns=pd.Index(e2, name=features[1]))


def ale(X, predict_func, feature, feature_type=None, encode_fun=None, predictors=None, grid_size=20,
        include_CI=False, plot=False):
    """Accumulated local effects of ``feature`` (a list of one or two column names of ``X``).

    Parameters
    ----------
    X : pandas.DataFrame
        The rows the effects are estimated on.
    predict_func : callable
        Maps a data frame of rows (the ``predictors`` columns) to one prediction per row.
    feature : list of str
        One column name, or two for the second-order effect of a pair.
    feature_type : str, default=None
        "categorical" treats a single feature as categorical; None decides by the column's
        values (text is categorical); anything else is numerical.
    encode_fun : callable, default=None
        For a categorical feature, applied to each data frame before ``predict_func``.
    predictors : list of str, default=None
        The columns handed to ``predict_func``, in that order; None means every column.
    grid_size : int, default=20
        The number of quantile intervals of a numerical feature.
    include_CI, plot : bool, default=False
        Accepted for compatibility; no confidence band is computed and nothing is drawn.

    Returns
    -------
    pandas.DataFrame
        One feature: indexed by the grid values (or categories), with the effect "eff" and
        the number of rows "size" of the interval ending at each value (the rows of each
        category).  Two features: the effect surface, indexed by the first feature's grid
        and with the second feature's grid as columns.
    """
    if not isinstance(X, pd.DataFrame):
        raise TypeError("X must be a pandas DataFrame.")
    if not callable(predict_func):
        raise TypeError("predict_func must be callable.")
    features = [feature] if isinstance(feature, str) else list(feature)
    if len(features) not in (1, 2):
        raise ValueError("feature must name one or two columns, got %d." % len(features))
    for f in features:
        if f not in X.columns:
            raise ValueError("feature %r is not a column of X." % (f,))
    if isinstance(grid_size, bool) or not isinstance(grid_size, (int, np.integer)) or grid_size < 1:
        raise ValueError("grid_size must be a positive integer, got %r." % (grid_size,))
    grid_size = int(grid_size)

    if len(features) == 1:
        f = features[0]
        column = X[f]
        categorical = feature_type == CATEGORICAL or (
            feature_type is None and not pd.api.types.is_numeric_dtype(column.dtype))
        keep = column.notna().to_numpy()
        rows = X.loc[keep]
        model = _Model(rows, predict_func, predictors, encode_fun if categorical else None)
        if categorical:
            return _ale_categorical(model, rows[f].to_numpy(), f)
        return _ale_numerical(model, rows[f].to_numpy(dtype=np.float64), f, grid_size)

    keep = X[features].notna().all(axis=1).to_numpy()
    rows = X.loc[keep]
    model = _Model(rows, predict_func, predictors, None)
    return _ale_pair(model, rows[features[0]].to_numpy(dtype=np.float64),
                     rows[features[1]].to_numpy(dtype=np.float64), features, grid_size)
