"""Row cleaning and a numeric encoding of raw feature tables for the data tools."""

from __future__ import annotations

import numpy as np
import pandas as pd

from quorix import _native
from quorix.data.utils.checks import check_inf, check_nan
from quorix.utils.calls import compiled
from quorix.utils.constants import CATEGORICAL

__all__ = ["clean_nan_inf", "preprocess_data"]


def _finite_mask(column):
    """True for the cells of one column that are neither missing nor infinite."""
    kind = column.dtype.kind
    if kind in "fc":
        return np.isfinite(column)
    if kind in "iubmMSU":
        # Integers, booleans, texts and dates have no infinite value; NaT is missing.
        return ~np.isnat(column) if kind in "mM" else np.ones(column.shape, dtype=bool)
    keep = ~np.asarray(pd.isna(column), dtype=bool)
    # Object cells: only numbers can be infinite.  Comparing the present cells with
    # infinity runs in C (text compares unequal); the few candidates are then confirmed
    # cell by cell, so that only real numbers count.
    present = np.flatnonzero(keep)
    values = column[present]
    candidates = present[(values == np.inf) | (values == -np.inf)]
    if candidates.size:
        keep[candidates] = ~check_inf(column[candidates])
    return keep


@compiled
def clean_nan_inf(array, clean_features=None):
    """The rows of a 2-D array with no missing and no infinite cell in the listed columns.

    ``clean_features`` lists column positions (None: every column).  All columns are kept
    at their positions and the rows keep their order.  Missing cells are None, NaN, NaT and
    ``pd.NA``; only numeric cells can be infinite (text and dates never are).
    """
    arr = np.asarray(array)
    if arr.ndim != 2:
        raise ValueError("array must be two-dimensional.")
    cols = list(range(arr.shape[1])) if clean_features is None else list(clean_features)
    if not cols or arr.shape[0] == 0:
        return arr
    positions = np.asarray(cols)
    if arr.dtype == np.float64 and arr.flags.c_contiguous and positions.dtype.kind in "iu":
        positions = positions.astype(np.int64)
        positions[positions < 0] += arr.shape[1]
        keep = _native.finite_rows(arr, positions).view(bool)
    elif arr.dtype.kind in "fc":
        keep = np.isfinite(arr[:, cols]).all(axis=1)
    else:
        keep = np.ones(arr.shape[0], dtype=bool)
        for j in cols:
            keep &= _finite_mask(arr[:, j])
    return arr[keep]


def _sorted_categories(values):
    values = list(pd.unique(values[~check_nan(values)]))
    try:
        return sorted(values)
    except TypeError:
        return sorted(values, key=lambda v: (type(v).__name__, str(v)))


_EXACT_INT = 2**53  # integers up to this size are exact as float64


def _numeric_matrix(X):
    """X as a C-contiguous float64 matrix when every cell is a number that float64 holds
    exactly (real dtypes, booleans, integers below 2**53); None otherwise."""
    if isinstance(X, pd.DataFrame):
        dtypes = list(X.dtypes)
        if not all(isinstance(d, np.dtype) and d.kind in "biuf" for d in dtypes):
            return None
        arr = X.to_numpy()
    elif isinstance(X, np.ndarray):
        arr = X
    else:
        return None
    kind = arr.dtype.kind
    if kind not in "biuf":
        return None
    if kind in "iu" and arr.dtype.itemsize > 4 and arr.size:
        if np.abs(arr).max() >= _EXACT_INT or (kind == "i" and arr.min() == np.iinfo(arr.dtype).min):
            return None
    return np.ascontiguousarray(arr, dtype=np.float64)


class _Encoding:
    """The fitted encoding of ``preprocess_data``: per column a kind, a centre and a scale.

    Numerical columns hold their mean and standard deviation, categorical ones their
    sorted categories and fill code.  A fit on a numeric matrix runs in the native core,
    and so does every later transform of a numeric matrix; other inputs take the cell by
    cell path, which gives the same numbers.
    """

    def __init__(self, raw, types):
        n_cols = raw.shape[1]
        self.n_cols = n_cols
        self.is_cat = np.array([t == CATEGORICAL for t in types], dtype=np.uint8)
        numeric = _numeric_matrix(raw)
        self.native = numeric is not None
        if self.native:
            self.center, self.scale, self.cat_values, self.cat_offsets = _native.prep_fit(numeric, self.is_cat)
            self._codes = None
            return
        self.center = np.zeros(n_cols)
        self.scale = np.ones(n_cols)
        self._codes = []
        data = raw.to_numpy(dtype=object) if isinstance(raw, pd.DataFrame) else np.asarray(raw, dtype=object)
        for j in range(n_cols):
            col = data[:, j]
            if self.is_cat[j]:
                cats = _sorted_categories(col)
                codes = {v: float(i) for i, v in enumerate(cats)}
                coded = np.array([codes.get(v, -1.0) if not pd.isna(v) else np.nan for v in col], dtype=np.float64)
                valid = coded[~np.isnan(coded)]
                self.center[j] = float(np.bincount(valid.astype(np.int64)).argmax()) if valid.size else 0.0
                self._codes.append(codes)
            else:
                values = pd.to_numeric(pd.Series(col), errors="coerce").to_numpy(dtype=np.float64)
                finite = values[np.isfinite(values)]
                if finite.size and finite.min() == finite.max():
                    # A constant column: its rounded mean could differ from the value by
                    # an ulp and make a tiny deviation the scale; it encodes as 0.
                    self.center[j] = float(finite[0])
                elif finite.size:
                    std = float(finite.std())
                    self.center[j] = float(finite.mean())
                    self.scale[j] = std if std > 0 else 1.0
                self._codes.append(None)

    def codes(self, j):
        if self._codes is None:
            self._codes = [
                {float(v): float(i) for i, v in enumerate(self.cat_values[self.cat_offsets[k] : self.cat_offsets[k + 1]])}
                if self.is_cat[k]
                else None
                for k in range(self.n_cols)
            ]
        return self._codes[j]

    def transform(self, rows):
        if isinstance(rows, pd.DataFrame):
            data = rows
            ndim = 2
            width = rows.shape[1]
        else:
            data = np.asarray(rows) if isinstance(rows, np.ndarray) else np.asarray(rows, dtype=object)
            if data.ndim == 1:
                data = data.reshape(1, -1)
            ndim, width = data.ndim, data.shape[1] if data.ndim == 2 else None
        if ndim != 2 or width != self.n_cols:
            raise ValueError("Expected rows of %d columns, got %s." % (self.n_cols, width))
        if self.native:
            numeric = _numeric_matrix(data)
            if numeric is not None:
                return _native.prep_transform(
                    numeric, self.is_cat, self.center, self.scale, self.cat_values, self.cat_offsets
                )
        data = data.to_numpy(dtype=object) if isinstance(data, pd.DataFrame) else np.asarray(data, dtype=object)
        out = np.empty(data.shape, dtype=np.float64)
        for k in range(self.n_cols):
            col = data[:, k]
            if self.is_cat[k]:
                codes, fill = self.codes(k), self.center[k]
                out[:, k] = [fill if pd.isna(v) else codes.get(v, -1.0) for v in col]
            else:
                mean, std = self.center[k], self.scale[k]
                values = pd.to_numeric(pd.Series(col), errors="coerce").to_numpy(dtype=np.float64)
                values = np.where(np.isfinite(values), values, mean)
                out[:, k] = (values - mean) / std
        return out


@compiled
def preprocess_data(X, feature_types=None):
    """Encode a raw feature table as a float matrix, one column per input column.

    Categorical columns become ordinal codes of their sorted categories (an unseen
    category codes as -1), numerical columns are standardised with the mean and standard
    deviation of their finite values in ``X`` (a constant column encodes as 0); missing
    cells take the column mean (numerical, so 0 after standardising) or the most frequent
    code (categorical).  A numeric matrix is encoded by the native core.

    Returns
    -------
    matrix : ndarray of float64
    transform : callable
        Maps raw rows laid out like ``X`` to the same numeric layout.
    """
    if isinstance(X, pd.DataFrame):
        raw = X
    else:
        raw = X if isinstance(X, np.ndarray) else np.asarray(X, dtype=object)
        if raw.ndim == 1:
            raw = raw.reshape(-1, 1)
    n_cols = raw.shape[1]
    types = list(feature_types) if feature_types is not None else [None] * n_cols
    if len(types) != n_cols:
        raise ValueError("feature_types has %d entries for %d columns." % (len(types), n_cols))
    encoding = _Encoding(raw, types)

    def transform(rows):
        return encoding.transform(rows)

    return transform(raw), transform
