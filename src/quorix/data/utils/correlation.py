"""Pairwise association of two columns of any type."""

from __future__ import annotations

import numpy as np
import pandas as pd
from scipy import stats

from quorix.utils.calls import compiled
from quorix.utils.constants import CATEGORICAL

__all__ = ["calculate_corr", "theils_u", "correlation_ratio", "xicor"]

_METHODS = ("pearson", "spearman", "kendall", "xicor")


def _entropy(counts):
    p = counts[counts > 0] / counts.sum()
    return float(-(p * np.log(p)).sum())


def _codes(values):
    """Integer codes of the distinct values of a column (numbers or texts)."""
    values = np.asarray(values)
    try:
        return np.unique(values, return_inverse=True)[1].ravel()
    except TypeError:  # values of several kinds: compare their texts
        return np.unique(values.astype(str), return_inverse=True)[1].ravel()


def theils_u(x, y):
    """Uncertainty coefficient U(x | y): the share of the entropy of x explained by y."""
    xc = _codes(x)
    yc = _codes(y)
    h_x = _entropy(np.bincount(xc))
    if h_x == 0:
        return 1.0
    joint = np.zeros((xc.max() + 1, yc.max() + 1))
    np.add.at(joint, (xc, yc), 1.0)
    p_y = joint.sum(axis=0) / joint.sum()
    h_x_given_y = sum(p_y[j] * _entropy(joint[:, j]) for j in range(joint.shape[1]) if p_y[j] > 0)
    return float((h_x - h_x_given_y) / h_x)


def correlation_ratio(categories, values):
    """Correlation ratio eta of a numerical column on a categorical one (0 to 1)."""
    values = np.asarray(values, dtype=np.float64)
    codes = _codes(categories)
    counts = np.bincount(codes).astype(np.float64)
    sums = np.bincount(codes, weights=values)
    means = sums / counts
    total = values.mean()
    between = float((counts * (means - total) ** 2).sum())
    within = float(((values - total) ** 2).sum())
    return float(np.sqrt(between / within)) if within > 0 else np.nan


def xicor(x, y):
    """Chatterjee's rank correlation xi(x, y): how far y is a function of x (no ties correction for x)."""
    x = np.asarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    n = x.size
    if n < 2:
        return np.nan
    order = np.argsort(x, kind="stable")
    y_sorted = y[order]
    r = stats.rankdata(y_sorted, method="max")
    l_ = n - stats.rankdata(y_sorted, method="min") + 1
    denom = 2.0 * float((l_ * (n - l_)).sum())
    if denom == 0:
        return np.nan
    return float(1.0 - n * np.abs(np.diff(r)).sum() / denom)


def _numeric(values):
    values = np.asarray(values)
    if values.dtype.kind in "iufb":
        return values.astype(np.float64)
    return pd.to_numeric(pd.Series(values), errors="coerce").to_numpy(dtype=np.float64)


@compiled
def calculate_corr(data, features, feature_names, feature_types, method="pearson"):
    """Association of a pair of columns as a 2 x 2 frame labelled by the two names.

    Two numerical columns use ``method`` ("pearson", "spearman", "kendall" or "xicor");
    two categorical columns Theil's U; a numerical and a categorical column the
    correlation ratio.  Cell (0, 1) is the association of the first feature with the
    second.  Rows with a missing or infinite cell in either column are left out.
    """
    if method not in _METHODS:
        raise ValueError("Unsupported correlation method: %s" % (method,))
    first, second = features
    names = list(feature_names)
    i, j = names.index(first), names.index(second)
    arr = data.to_numpy() if isinstance(data, pd.DataFrame) else np.asarray(data)
    a, b = arr[:, i], arr[:, j]
    ta, tb = feature_types[i], feature_types[j]
    keep = np.ones(a.shape[0], dtype=bool)
    if ta != CATEGORICAL:
        a = _numeric(a)
        keep &= np.isfinite(a)
    else:
        keep &= ~pd.isna(a)
    if tb != CATEGORICAL:
        b = _numeric(b)
        keep &= np.isfinite(b)
    else:
        keep &= ~pd.isna(b)
    a, b = a[keep], b[keep]
    if a.size < 2:
        ab = ba = np.nan
    elif ta == CATEGORICAL and tb == CATEGORICAL:
        ab, ba = theils_u(a, b), theils_u(b, a)
    elif ta == CATEGORICAL:
        ab = ba = correlation_ratio(a, b)
    elif tb == CATEGORICAL:
        ab = ba = correlation_ratio(b, a)
    else:
        if method == "xicor":
            ab, ba = xicor(a, b), xicor(b, a)
        elif np.std(a) == 0 or np.std(b) == 0:
            ab = ba = np.nan
        else:
            func = {"pearson": stats.pearsonr, "spearman": stats.spearmanr, "kendall": stats.kendalltau}[method]
            ab = ba = float(func(a, b)[0])
    labels = [first, second]
    return pd.DataFrame([[1.0, ab], [ba, 1.0]], index=labels, columns=labels)
