"""Summary statistics of a table and of its columns, as plain records.

``analyze_overview`` describes a whole table; ``analyze_numerical``,
``analyze_categorical``, ``analyze_mixed`` and ``analyze_date`` describe one column of
their type.  Each returns a new dictionary with fixed keys in a fixed order; nothing is
rounded or formatted.  Shares ("(%)", "percentage") are fractions from 0 to 1.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from quorix.data.utils.checks import check_duplicate, check_inf, check_nan, is_numeric
from quorix.utils.calls import compiled
from quorix.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL

__all__ = [
    "analyze_overview",
    "analyze_numerical",
    "analyze_categorical",
    "analyze_mixed",
    "analyze_date",
]

_LEVELS = (0.0, 0.25, 0.5, 0.75, 1.0)
_QUANTILE_KEYS = ("min", "25%", "median", "75%", "max")


def _numeric_summary(values):
    """Mean, population std, the five quantiles and the distinct count of float values.

    An empty set gives NaN for the moments and quantiles and 0 distinct values.
    """
    values = np.asarray(values, dtype=np.float64).ravel()
    if values.size == 0:
        moments = {"unique": 0, "mean": np.nan, "std": np.nan}
        quantiles = dict.fromkeys(_QUANTILE_KEYS, np.nan)
    else:
        q = np.quantile(values, q=_LEVELS)
        moments = {
            "unique": int(np.unique(values).size),
            "mean": float(np.mean(values)),
            "std": float(np.std(values)),
        }
        quantiles = {k: float(v) for k, v in zip(_QUANTILE_KEYS, q)}
    return moments, quantiles


def _category_summary(values):
    category, counts = np.unique(values, return_counts=True)
    counts = counts.astype(np.int64)
    total = counts.sum()
    percentage = counts / total if total else counts.astype(np.float64)
    return category, counts, percentage


@compiled
def analyze_overview(data, feature_types=None):
    """Overview record of a table: size, columns per type, duplicated rows, missing and infinite cells."""
    is_nan = check_nan(data)
    is_inf = check_inf(data)
    data_duplicated = check_duplicate(data)
    types = list(feature_types) if feature_types is not None else []
    n_cells = is_nan.size
    return {
        "samples": int(data.shape[0]),
        "features": int(data.shape[1]),
        "numerical": sum(1 for t in types if t == NUMERICAL),
        "categorical": sum(1 for t in types if t == CATEGORICAL),
        "mixed": sum(1 for t in types if t == MIXED),
        "date": sum(1 for t in types if t == DATE),
        "duplicated": int(data_duplicated.shape[0]),
        "missing cells": int(is_nan.sum()),
        "missing cells (%)": float(is_nan.mean()) if n_cells else 0.0,
        "infinite cells": int(is_inf.sum()),
        "infinite cells (%)": float(is_inf.mean()) if n_cells else 0.0,
    }


@compiled
def analyze_numerical(name, data):
    """Numerical record of one column: missing and infinite counts, moments and quantiles."""
    is_inf = check_inf(data).ravel()
    is_nan = check_nan(data).ravel()
    cells = np.asarray(data).ravel()
    finite = cells[~is_nan & ~is_inf].astype(np.float64)
    moments, quantiles = _numeric_summary(finite)
    record = {
        "type": NUMERICAL,
        "name": name,
        "missing": int(is_nan.sum()),
        "inf": int(is_inf.sum()),
    }
    record.update(moments)
    record.update(quantiles)
    return record


def _top_categories(record, category, counts):
    # Largest count first; among equal counts the later category comes first
    # (a stable ascending sort, reversed).
    order = np.argsort(counts, kind="stable")[::-1]
    for rank, pos in enumerate(order[:3], start=1):
        record["top%d" % rank] = category[pos]
        record["top%d-counts" % rank] = int(counts[pos])


@compiled
def analyze_categorical(name, data):
    """Categorical record of one column: categories with counts and shares, and the top three."""
    isnan = check_nan(data).ravel()
    cells = np.asarray(data).ravel()
    category, counts, percentage = _category_summary(cells[~isnan])
    record = {
        "type": CATEGORICAL,
        "name": name,
        "missing": int(isnan.sum()),
        "unique": int(category.size),
        "categories": category,
        "counts": counts,
        "percentage": percentage,
    }
    _top_categories(record, category, counts)
    return record


@compiled
def analyze_mixed(name, data):
    """Mixed record of one column: numeric statistics of its numeric cells, categories of the rest."""
    df = pd.DataFrame(np.asarray(data, dtype=object).reshape(-1, 1), columns=[name])
    is_inf = check_inf(df).ravel()
    is_nan = check_nan(df).ravel()
    df_notna = df[~is_nan & ~is_inf]
    column = df_notna.iloc[:, 0]
    non_numeric = column.apply(lambda v: bool(pd.notna(v) and not is_numeric(v))).to_numpy(dtype=bool)
    cells = column.to_numpy(dtype=object)
    numerical_values = cells[~non_numeric].astype(np.float64)
    # Texts such as "inf" or "nan" read as numbers but are neither flagged infinite nor
    # missing (text cells never are); like the numerical record, the statistics take the
    # finite values only.
    numerical_values = numerical_values[np.isfinite(numerical_values)]
    categorical_values = cells[non_numeric]
    moments, quantiles = _numeric_summary(numerical_values)
    if categorical_values.size:
        category, counts, percentage = _category_summary(categorical_values)
    else:
        category = np.array([], dtype=object)
        counts = np.array([], dtype=np.int64)
        percentage = np.array([], dtype=np.float64)
    record = {
        "type": MIXED,
        "name": name,
        "missing": int(is_nan.sum()),
        "inf": int(is_inf.sum()),
    }
    record.update(moments)
    record.update(quantiles)
    record.update({"categories": category, "counts": counts, "percentage": percentage})
    return record


@compiled
def analyze_date(name, data):
    """Date record of one column: unreadable or missing entries, distinct dates and their range."""
    if isinstance(data, (np.ndarray, pd.DataFrame)):
        data = pd.Series(np.asarray(data).ravel(), name=name)
    converted = pd.Series(pd.to_datetime(data, errors="coerce"))
    is_nan = converted.isna()
    data_valid = converted[~is_nan]
    record = {"type": DATE, "name": name, "missing": int(is_nan.sum())}
    if data_valid.empty:
        record.update({"unique": 0, "min": None, "max": None, "range_days": None})
        return record
    min_date = data_valid.min()
    max_date = data_valid.max()
    record.update(
        {
            "unique": int(len(data_valid.unique())),
            "min": min_date,
            "max": max_date,
            "range_days": int((max_date - min_date).days),
        }
    )
    return record
