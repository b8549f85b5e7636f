"""The constraint table of the data set's tool operations (family "data tools").

Read :mod:`quorix.utils.constraints` for what a table holds and how it is used.  The
operations are named as the data set offers them (``eda_umap``, ``subsample_random``,
``bin_numerical``, ...); the tool classes (``EDAUMAP.run`` and so on) check by the same
rows.  Importing :mod:`quorix.data` declares the table.
"""

from __future__ import annotations

import math
from numbers import Integral

import numpy as np

from quorix.utils.constraints import (
    COLUMN,
    MAX_BINS,
    SEED,
    SPLIT_NAME,
    All,
    Count,
    Real,
    Rule,
    Table,
    _is_real,
    declare,
    refusal,
)

__all__ = ["DATA_TOOLS"]


def _fraction_or_rows(name, value, call):
    what = "a fraction of the rows strictly between 0 and 1, or a positive number of rows (1 or more)"
    if isinstance(value, Integral) and not isinstance(value, (bool, np.bool_)):
        if value < 1:
            raise ValueError(refusal(name, what, value))
        return
    if not (_is_real(value) and 0 < value < 1):
        raise ValueError(refusal(name, what, value))


def _leaves_rows_out(name, value, call):
    """A sample of the split's rows that leaves at least one row out: the draw splits the
    rows in two, and the rows left out must not be none."""
    split = call.value("dataset")
    n = call.rows(split)
    if _is_real(value) and not isinstance(value, Integral):
        taken = math.ceil(value * n)
        if taken >= n:
            raise ValueError(
                "%s must be a fraction of the rows that leaves at least one of the %d rows of the %r split out, "
                "got %r (%d rows)." % (name, n, split, value, taken))
        return
    if value >= n:
        raise ValueError(
            "%s must be a number of rows from 1 to %d (fewer than the %d rows of the %r split), got %d."
            % (name, n - 1, n, split, value))


def _minmax_range(name, value, call):
    pair = (0, 1) if value is None else value
    message = "%s must be a pair (low, high) of finite numbers with low < high, got %r." % (name, pair)
    if not isinstance(pair, (tuple, list)) or len(pair) != 2:
        raise ValueError(message)
    low, high = pair
    if not (all(_is_real(v) for v in pair) and np.isfinite(low) and np.isfinite(high) and low < high):
        raise ValueError(message)


ROWS = Count("rows", none=True)
QUANTILE = Real(0, 1, text="a share from 0 to 1")

DATA_TOOLS = declare(Table(
    family="data tools",
    members=("eda_1d", "eda_2d", "eda_3d", "eda_pca", "eda_umap", "subsample_random", "feature_select_rcit",
             "feature_select_xgbpfi", "feature_select_corr", "detect_outlier_cblof", "detect_outlier_pca",
             "detect_outlier_isolation_forest", "drift_check_test", "impute_missing", "bin_numerical",
             "encode_categorical", "scale_numerical"),
    parameters={
        "dataset": SPLIT_NAME,
        "dataset1": SPLIT_NAME,
        "dataset2": SPLIT_NAME,
        "feature": COLUMN,
        "feature_x": COLUMN,
        "feature_y": COLUMN,
        "feature_z": COLUMN,
        "feature_color": COLUMN,
        "sample_size": ROWS,
        "random_state": SEED,
        "bins": Count("bins", high=MAX_BINS),
        "psi_bins": Count("bins", high=MAX_BINS),
        "n_neighbors": Count("neighbours", low=2),
        "n_components": Count("components", none=True),
        "smoother_order": Count(text="a polynomial order of at least 1, or None", none=True),
        "n_repeats": Count("repeats"),
        "n_clusters": Count("clusters"),
        "n_estimators": Count("trees"),
        "n_fourier": Count("Fourier features"),
        "n_fourier2": Count("Fourier features"),
        "n_forwards": Count("forward steps"),
        # Outlier detection: the quantile of the scores that cuts the outliers off.
        "threshold": QUANTILE,
        "cluster_threshold": QUANTILE,
        "alpha": Real(0, text="a finite number not below 0"),
        "stratify": COLUMN,
        "minmax_range": Rule(_minmax_range, "a pair (low, high) of finite numbers with low < high", none=True),
    },
    operations={
        ("subsample_random", "sample_size"): All(
            Rule(_fraction_or_rows, "a fraction of the rows strictly between 0 and 1, or a positive number of rows "
                 "(1 or more)", number="float"),
            Rule(_leaves_rows_out, "a sample that leaves rows of the split out", data=True)),
        # The selection thresholds compare shares, correlations and p-values.
        ("feature_select_rcit", "threshold"): Real(),
        ("feature_select_xgbpfi", "threshold"): Real(),
        ("feature_select_corr", "threshold"): Real(),
        ("bin_numerical", "bins"): Count("bins", low=2, high=MAX_BINS),
    },
))
