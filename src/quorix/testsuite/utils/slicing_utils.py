"""Slice bins: the edges that cut each feature of a split into segments.

``get_slicing_bins`` finds, for every column it is given, the bin edges of a numerical
column (equal widths, equal frequencies, edges given by the caller, or the split points of
a depth-1 XGBoost model fitted on the residuals) and the categories of a categorical one,
with the number of rows in every bin.  :func:`segment_columns` turns such bins into the
segment code of every row for several columns in one pass of the native core.
"""

from __future__ import annotations

from collections.abc import Mapping

import numpy as np
import pandas as pd

from quorix import _native
from quorix.testsuite._rules import BIN_COUNT, BINNING_METHOD
from quorix.utils.calls import compiled
from quorix.utils.constants import CATEGORICAL
from quorix.utils.threads import helper_threads

__all__ = ["get_slicing_bins", "BINNING_METHODS", "check_binning_method", "segment_columns"]

BINNING_METHODS = BINNING_METHOD.options

# Bins of a numerical column that "precompute" finds no edges for.
_DEFAULT_BINS = 10


def check_binning_method(method):
    """Refuse a binning method other than the four known ones, naming the argument."""
    BINNING_METHOD.check("method", method)


# ----------------------------------------------------------------------------------------
# Columns
# ----------------------------------------------------------------------------------------


def _column_list(X, n_columns=None):
    """The columns of ``X`` (a data frame, a 2-D array or a 1-D array) as 1-D arrays."""
    if isinstance(X, pd.DataFrame):
        return [X.iloc[:, j].to_numpy() for j in range(X.shape[1])]
    arr = np.asarray(X)
    if arr.ndim == 1:
        arr = arr.reshape(-1, 1)
    if arr.ndim != 2:
        raise ValueError("X must be a two-dimensional table of rows and columns.")
    return [arr[:, j] for j in range(arr.shape[1])]


def _as_float(column):
    """A column as float64 values; entries that are not numbers become NaN."""
    if column.dtype.kind in "biuf":
        return np.asarray(column, dtype=np.float64)
    if column.dtype.kind in "mM":
        values = column.astype("datetime64[ns]").astype(np.int64).astype(np.float64)
        values[np.isnat(column)] = np.nan
        return values
    return pd.to_numeric(pd.Series(column, dtype=object), errors="coerce").to_numpy(
        dtype=np.float64, na_value=np.nan
    )


def _is_missing(column):
    return pd.isna(pd.Series(column, dtype=object)).to_numpy()


def _categories(column):
    """(sorted distinct non-missing values, numeric flag) of a categorical column."""
    if column.dtype.kind in "biuf":
        values = np.asarray(column, dtype=np.float64)
        return np.unique(values[~np.isnan(values)]), True
    present = column[~_is_missing(column)]
    as_float = _as_float(present)
    if present.size and not np.isnan(as_float).any():
        return np.unique(as_float), True
    uniques = pd.unique(pd.Series(present, dtype=object))
    try:
        cats = sorted(uniques)
    except TypeError:
        cats = sorted(uniques, key=lambda v: (type(v).__name__, str(v)))
    return np.array(cats, dtype=object), False


def _float_matrix(columns):
    """The given float columns as one C-contiguous row-major matrix."""
    if not columns:
        return np.zeros((0, 0))
    return np.ascontiguousarray(np.column_stack(columns), dtype=np.float64)


def _plain_matrix(X):
    """``X`` as the kernel reads it: a float64 matrix of any layout in place, a matrix of
    other numbers converted once (keeping its layout); None for anything else."""
    if isinstance(X, np.ndarray) and X.ndim == 2:
        if X.dtype == np.float64:
            return X
        if X.dtype.kind in "biuf":
            return X.astype(np.float64)
    return None


def _matrix_extremes(source):
    """``(np.fmin.reduce(source, axis=0), np.fmax.reduce(source, axis=0))`` from the native
    core's one parallel pass; NumPy's own where a column's extreme is a zero and the column
    holds zeros of both signs (which of them NumPy returns, and the first edge's label
    shows, depends on its order of reading)."""
    lo, hi, mixed = _native.column_extremes(source)
    if (mixed & ((lo == 0) | (hi == 0))).any():
        lo, hi = np.fmin.reduce(source, axis=0), np.fmax.reduce(source, axis=0)
    return lo, hi


def _kernel_codes(source, positions, float_columns, edges, exact):
    """Segment codes (rows x columns, int8/int16/int32) and per-column row counts from one kernel call.

    ``source`` is a float64 matrix read in place at the column ``positions``, or None to
    read the ``float_columns`` instead.
    """
    if not edges:
        return None, []
    if source is not None:
        x, cols = source, np.asarray(positions, dtype=np.int64)
    else:
        x, cols = _float_matrix(float_columns), np.arange(len(float_columns), dtype=np.int64)
    out = _native.bin_codes(x, cols, [np.ascontiguousarray(e, dtype=np.float64) for e in edges], list(exact))
    counts, start = [], 0
    for e, ex in zip(edges, exact):
        k = len(e) if ex else max(len(e) - 1, 0)
        counts.append(out["counts"][start:start + k])
        start += k
    return out["codes"], counts


# ----------------------------------------------------------------------------------------
# Edges
# ----------------------------------------------------------------------------------------


def _positive_bins(bins):
    BIN_COUNT.check("bins", bins)
    return int(bins)


def _span(values, edges):
    """Edges of a column: a single value (or a single quantile) spans one bin [v, v]."""
    if values.size == 0:
        return np.zeros(0)
    edges = np.asarray(edges, dtype=np.float64)
    if edges.size < 2:
        return np.array([values.min(), values.max()], dtype=np.float64)
    return edges


def _finite_extremes(values):
    """(smallest, largest) finite value of a float column when both extremes of its
    non-missing values are finite (one NaN-skipping pass each, no copy); else None."""
    if values.size == 0:
        return None
    lo, hi = np.fmin.reduce(values), np.fmax.reduce(values)
    if not (np.isfinite(lo) and np.isfinite(hi)):
        return None
    return float(lo), float(hi)


def _uniform_edges(values, bins):
    if values.size == 0:
        return np.zeros(0)
    lo, hi = float(values.min()), float(values.max())
    if lo == hi:
        return np.array([lo, hi])
    return np.linspace(lo, hi, bins + 1)


def _quantile_edges(values, bins):
    if values.size == 0:
        return np.zeros(0)
    return _span(values, np.unique(np.quantile(values, np.linspace(0.0, 1.0, bins + 1))))


def _xgb_split_points(float_columns, residuals, sample_weight, bins, n_estimators):
    """Split thresholds of a depth-1 boosted model on the residuals, per column position."""
    import xgboost

    if residuals is None:
        raise ValueError('method "auto-xgb1" needs the residuals of the model on these rows.')
    target = np.asarray(residuals, dtype=np.float64).ravel()
    x = _float_matrix(float_columns)
    if target.shape[0] != x.shape[0]:
        raise ValueError("residuals must hold one value per row of X.")
    weight = None if sample_weight is None else np.asarray(sample_weight, dtype=np.float64).ravel()
    model = xgboost.XGBRegressor(
        max_depth=1,
        n_estimators=int(n_estimators),
        max_bin=_positive_bins(bins),
        tree_method="hist",
        random_state=0,
        n_jobs=helper_threads(x.shape[0]),
    )
    model.fit(x, target, sample_weight=weight)
    trees = model.get_booster().trees_to_dataframe()
    splits = trees[trees["Feature"] != "Leaf"]
    points = {}
    for name, group in splits.groupby("Feature"):
        points[int(str(name).lstrip("f"))] = group["Split"].to_numpy(dtype=np.float64)
    return points


def _category_edges(cats, numeric):
    """Edges of a categorical column: one bin per category."""
    if not numeric:
        return cats
    if cats.size == 0:
        return np.zeros(0)
    mids = (cats[1:] + cats[:-1]) / 2.0
    return np.concatenate([[cats[0] - 0.5], mids, [cats[-1] + 0.5]])


@compiled
def get_slicing_bins(
    X,
    residuals=None,
    sample_weight=None,
    feature_names=None,
    feature_types=None,
    method: str = "uniform",
    bins=10,
    n_estimators: int = 1000,
):
    """Find the slice bins of every column of ``X``.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_columns)
        The rows to bin (an object array or a data frame may mix text and numbers).
    residuals : array-like of shape (n_samples,), default=None
        Response minus prediction on the same rows; needed by "auto-xgb1" only.
    sample_weight : array-like of shape (n_samples,), default=None
        Row weights of the "auto-xgb1" model.
    feature_names : list of str, default=None
        Name of each column (default "X0", "X1", ...; a data frame's own names).
    feature_types : list of str, default=None
        Type of each column; "categorical" columns get one bin per category, every other
        column numerical bins (default: numeric columns numerical, the others categorical).
    method : {"uniform", "quantile", "precompute", "auto-xgb1"}, default="uniform"
        "uniform": ``bins`` bins of equal width over the finite values; "quantile": the
        distinct quantiles at ``bins`` + 1 equally spaced levels, so at most ``bins`` bins;
        "precompute": the edges given in ``bins`` (a dictionary from column name to edges;
        a numerical column it does not name gets 10 uniform bins); "auto-xgb1": the split
        points of an XGBoost model of depth 1 with ``n_estimators`` trees and ``max_bin`` =
        ``bins``, fitted on the residuals, with the column's minimum and maximum as outer
        ends (a column never split gets one bin).
    bins : int or dict, default=10
        The number of bins, or with "precompute" the edges by column name.
    n_estimators : int, default=1000
        The number of trees of the "auto-xgb1" model.

    Returns
    -------
    bins_dict : dict
        Column name -> ascending bin edges, outer ends included (n edges make n - 1 bins);
        for a categorical column of numbers the midpoints between its sorted categories
        with half a unit beyond both ends (one bin per category), for one of text its sorted
        categories.  A column without any finite value gets no edges.
    counts_dict : dict
        Column name -> the number of rows in each bin (each category), as a series
        indexed by the segment labels ("[a, b)" intervals, the last one closed, or the
        categories as text).
    """
    return slicing_bins(X, residuals, sample_weight, feature_names, feature_types, method, bins, n_estimators)


def slicing_bins(X, residuals=None, sample_weight=None, feature_names=None, feature_types=None,
                 method="uniform", bins=10, n_estimators=1000, counts=True):
    """``get_slicing_bins`` for callers that have checked their arguments; with ``counts``
    false only the edges are found (the row counts, a pass over every row, are None)."""
    BINNING_METHOD.check("method", method)
    if method == "precompute" and not isinstance(bins, Mapping):
        raise ValueError('method "precompute" takes the bin edges as a dictionary from feature name to edges.')
    columns = _column_list(X)
    if feature_names is None:
        if isinstance(X, pd.DataFrame):
            feature_names = [str(c) for c in X.columns]
        else:
            feature_names = ["X%d" % j for j in range(len(columns))]
    feature_names = list(feature_names)
    if len(feature_names) != len(columns):
        raise ValueError("feature_names must name every column of X (%d names for %d columns)."
                         % (len(feature_names), len(columns)))
    if feature_types is None:
        feature_types = [
            "numerical" if c.dtype.kind in "biufmM" or not np.isnan(_as_float(c[~_is_missing(c)])).any()
            else CATEGORICAL
            for c in columns
        ]
    feature_types = list(feature_types)
    if len(feature_types) != len(columns):
        raise ValueError("feature_types must give the type of every column of X.")
    if method in ("uniform", "quantile"):
        bins = _positive_bins(bins)

    edges, exact, numeric_columns = {}, {}, {}
    for j, (name, kind, column) in enumerate(zip(feature_names, feature_types, columns)):
        if kind == CATEGORICAL:
            cats, numeric = _categories(column)
            edges[name] = _category_edges(cats, numeric)
            exact[name] = ("category", cats, numeric, column)
            continue
        numeric_columns[j] = _as_float(column)

    split_points = {}
    if method == "auto-xgb1" and numeric_columns:
        positions = list(numeric_columns)
        points = _xgb_split_points([numeric_columns[j] for j in positions], residuals, sample_weight,
                                   bins, n_estimators)
        split_points = {positions[q]: v for q, v in points.items()}

    source = _plain_matrix(X)
    matrix_extremes = None
    if method == "uniform" and source is not None and numeric_columns and source.shape[0]:
        # the extremes of every column from one pass over the rows
        matrix_extremes = _matrix_extremes(source)
    for j, values_all in numeric_columns.items():
        name = feature_names[j]
        extremes = None
        if matrix_extremes is not None:
            lo, hi = matrix_extremes[0][j], matrix_extremes[1][j]
            extremes = (float(lo), float(hi)) if np.isfinite(lo) and np.isfinite(hi) else None
        elif method == "uniform":
            extremes = _finite_extremes(values_all)
        if extremes is not None:
            lo, hi = extremes
            e = np.array([lo, hi]) if lo == hi else np.linspace(lo, hi, bins + 1)
            edges[name] = e
            continue
        values = values_all[np.isfinite(values_all)]
        if method == "uniform":
            e = _uniform_edges(values, bins)
        elif method == "quantile":
            e = _quantile_edges(values, bins)
        elif method == "precompute":
            given = bins.get(name) if name in bins else None
            if given is None:
                e = _uniform_edges(values, _DEFAULT_BINS)
            else:
                e = np.sort(np.asarray(given, dtype=np.float64).ravel())
        else:
            if values.size == 0:
                e = np.zeros(0)
            else:
                lo, hi = float(values.min()), float(values.max())
                inner = split_points.get(j, np.zeros(0))
                inner = inner[(inner > lo) & (inner <= hi)]
                e = np.unique(np.concatenate([[lo], inner, [hi]]))
                e = _span(values, e)
        edges[name] = e

    if not counts:
        return {n: edges[n] for n in feature_names}, None
    # Row counts of every bin and category, one kernel pass for the numeric columns.
    float_cols, float_pos, float_edges, float_exact, float_names = [], [], [], [], []
    counts = {}
    for j, name in enumerate(feature_names):
        if name in exact:
            _, cats, numeric, column = exact[name]
            if numeric:
                float_cols.append(_as_float(column))
                float_edges.append(cats)
                float_exact.append(True)
            else:
                codes = pd.Categorical(pd.Series(column, dtype=object), categories=list(cats)).codes
                counts[name] = np.bincount(codes[codes >= 0], minlength=len(cats)).astype(np.int64)
                continue
        else:
            float_cols.append(numeric_columns[j])
            float_edges.append(edges[name])
            float_exact.append(False)
        float_pos.append(j)
        float_names.append(name)
    _, kernel_counts = _kernel_codes(source, float_pos, float_cols, float_edges, float_exact)
    counts.update(zip(float_names, kernel_counts))
    labelled = {}
    for name in feature_names:
        if name in exact:
            labels = [category_label(c) for c in exact[name][1]]
        else:
            labels = numeric_labels(edges[name])
        labelled[name] = pd.Series(np.asarray(counts[name], dtype=np.int64), index=labels, name=name)
    return {n: edges[n] for n in feature_names}, labelled


# ----------------------------------------------------------------------------------------
# Segment codes for the slicing tests
# ----------------------------------------------------------------------------------------


def _edge_text(v):
    return "%.4f" % v


def numeric_labels(edges):
    """Interval labels "[a, b)" of the bins of ``edges``, the last one closed "[a, b]"."""
    k = max(len(edges) - 1, 0)
    return [
        "[%s, %s%s" % (_edge_text(edges[i]), _edge_text(edges[i + 1]), "]" if i == k - 1 else ")")
        for i in range(k)
    ]


def _plain(v):
    return v.item() if isinstance(v, np.generic) else v


def category_label(v):
    """A category as segment label: its text, whole numbers without a decimal part."""
    v = _plain(v)
    if isinstance(v, float) and v.is_integer():
        return str(int(v))
    return str(v)


def segment_columns(data, positions, kinds, edges):
    """Segment codes of several columns of the same rows, with their labels.

    ``data`` is a 2-D table of rows, ``positions`` the columns to cut, ``kinds``
    "categorical" or anything else (numerical bins), ``edges`` the bins of numerical
    columns (categorical columns are cut by their own distinct values).  The numeric
    columns are coded in one kernel pass (reading ``data`` in place when it is a float64
    matrix).  Returns one tuple (codes, labels, infos, counts, matrix, column) per column:
    integer codes (-1 for a row in no segment), the segment labels as text, a description of
    every segment, the row count of every segment, and the code matrix and its column the
    codes are a view of (None for codes of their own).
    """
    data = data.to_numpy() if isinstance(data, pd.DataFrame) else np.asarray(data)
    source = _plain_matrix(data)
    out = [None] * len(positions)
    float_cols, float_pos, float_edges, float_exact, slots = [], [], [], [], []
    meta = {}
    for j, (pos, kind) in enumerate(zip(positions, kinds)):
        column = data[:, pos]
        e = edges[j]
        if kind == CATEGORICAL or (e is not None and np.asarray(e).dtype.kind == "O"):
            cats, numeric = _categories(column)
            labels = [category_label(c) for c in cats]
            infos = [{"type": CATEGORICAL, "category": _plain(c)} for c in cats]
            meta[j] = (labels, infos)
            if not numeric:
                codes = pd.Categorical(pd.Series(column, dtype=object), categories=list(cats)).codes
                codes = codes.astype(np.int32)
                counts = np.bincount(codes[codes >= 0], minlength=len(cats)).astype(np.int64)
                out[j] = (codes, labels, infos, counts, None, None)
                continue
            float_edges.append(cats)
            float_exact.append(True)
        else:
            e = np.asarray(e, dtype=np.float64)
            k = max(len(e) - 1, 0)
            infos = [
                {"type": "numerical", "lower": float(e[i]), "upper": float(e[i + 1]),
                 "lower_inclusive": True, "upper_inclusive": i == k - 1}
                for i in range(k)
            ]
            meta[j] = (numeric_labels(e), infos)
            float_edges.append(e)
            float_exact.append(False)
        if source is None:
            float_cols.append(_as_float(column))
        float_pos.append(pos)
        slots.append(j)
    matrix, counts_list = _kernel_codes(source, float_pos, float_cols, float_edges, float_exact)
    for col, (j, counts) in enumerate(zip(slots, counts_list)):
        labels, infos = meta[j]
        out[j] = (matrix[:, col], labels, infos, counts, matrix, col)
    return out
