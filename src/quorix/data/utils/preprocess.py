"""Row cleaning and a numeric encoding of raw feature tables for the data tools."""

from __future__ import annotations

import numpy as np
import pandas as pd

from quorix.data.utils.checks import check_inf, check_nan
from quorix.utils.calls import compiled
from quorix.utils.constants import CATEGORICAL

__all__ = ["clean_nan_inf", "preprocess_data"]


@compiled
def clean_nan_inf(array, clean_features=None):
    """The rows of a 2-D array with no missing and no infinite cell in the listed columns.

    ``clean_features`` lists column positions (None: every column).  All columns are kept
    at their positions and the rows keep their order.
    """
    arr = np.asarray(array)
    if arr.ndim != 2:
        raise ValueError("array must be two-dimensional.")
    cols = list(range(arr.shape[1])) if clean_features is None else list(clean_features)
    if not cols or arr.shape[0] == 0:
        return arr
    part = arr[:, cols]
    bad = check_nan(part) | check_inf(part)
    return arr[~bad.any(axis=1)]


def _sorted_categories(values):
    values = list(pd.unique(values[~check_nan(values)]))
    try:
        return sorted(values)
    except TypeError:
        return sorted(values, key=lambda v: (type(v).__name__, str(v)))


@compiled
def preprocess_data(X, feature_types=None):
    """Encode a raw feature table as a float matrix, one column per input column.

    Categorical columns become ordinal codes of their sorted categories (an unseen
    category codes as -1), numerical columns are standardised with the mean and standard
    deviation of ``X``; missing cells take the column mean (numerical, so 0 after
    standardising) or the most frequent code (categorical).

    Returns
    -------
    matrix : ndarray of float64
    transform : callable
        Maps raw rows laid out like ``X`` to the same numeric layout.
    """
    raw = np.asarray(X, dtype=object) if not isinstance(X, pd.DataFrame) else X.to_numpy(dtype=object)
    if raw.ndim == 1:
        raw = raw.reshape(-1, 1)
    n_cols = raw.shape[1]
    types = list(feature_types) if feature_types is not None else [None] * n_cols
    if len(types) != n_cols:
        raise ValueError("feature_types has %d entries for %d columns." % (len(types), n_cols))
    encoders = []
    for j in range(n_cols):
        col = raw[:, j]
        if types[j] == CATEGORICAL:
            cats = _sorted_categories(col)
            codes = {v: float(i) for i, v in enumerate(cats)}
            coded = np.array([codes.get(v, -1.0) if not pd.isna(v) else np.nan for v in col], dtype=np.float64)
            valid = coded[~np.isnan(coded)]
            fill = float(np.bincount(valid.astype(np.int64)).argmax()) if valid.size else 0.0
            encoders.append(("cat", codes, fill))
        else:
            values = pd.to_numeric(pd.Series(col), errors="coerce").to_numpy(dtype=np.float64)
            finite = values[np.isfinite(values)]
            mean = float(finite.mean()) if finite.size else 0.0
            std = float(finite.std()) if finite.size else 1.0
            encoders.append(("num", mean, std if std > 0 else 1.0))

    def transform(rows):
        data = np.asarray(rows, dtype=object) if not isinstance(rows, pd.DataFrame) else rows.to_numpy(dtype=object)
        if data.ndim == 1:
            data = data.reshape(1, -1)
        if data.shape[1] != n_cols:
            raise ValueError("Expected rows of %d columns, got %d." % (n_cols, data.shape[1]))
        out = np.empty(data.shape, dtype=np.float64)
        for k, enc in enumerate(encoders):
            col = data[:, k]
            if enc[0] == "cat":
                codes, fill = enc[1], enc[2]
                out[:, k] = [fill if pd.isna(v) else codes.get(v, -1.0) for v in col]
            else:
                mean, std = enc[1], enc[2]
                values = pd.to_numeric(pd.Series(col), errors="coerce").to_numpy(dtype=np.float64)
                values = np.where(np.isfinite(values), values, mean)
                out[:, k] = (values - mean) / std
        return out

    return transform(raw), transform
