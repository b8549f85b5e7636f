"""Distances between two samples of one variable and the feature-by-feature comparison
of two data samples.

Every distance score of the package comes from :func:`_calculate_distance_metric`
("PSI", "WD1" or "KS"); :func:`get_data_distance` applies it to every feature of two
data samples at once and draws the comparison charts.  The per-feature arithmetic runs
in the native core (``quorix._native``): one kernel call over a whole feature matrix,
parallel over the features, with the results of the NumPy / SciPy formulation of each
distance (PSI bucket for bucket, the KS statistic and its SciPy p-value, Wasserstein-1
after pooled standard scaling, the energy distance without pairwise matrices).
"""

from __future__ import annotations

import math
import warnings

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp, kstwo
from sklearn.preprocessing import OrdinalEncoder

import qxcharts
import qxcharts.builders
import qxcharts.kde
from quorix import _native
from quorix.testsuite.utils.cells import NonFiniteCellsWarning, describe_cells, non_finite_cells
from quorix.utils.calls import compiled
from quorix.utils.constants import CATEGORICAL, NUMERICAL

try:  # SciPy's own exact two-sample KS probability, so p-values equal ks_2samp's
    from scipy.stats._stats_py import _attempt_exact_2kssamp
except ImportError:  # pragma: no cover - other SciPy layouts: ks_2samp is called instead
    _attempt_exact_2kssamp = None

try:
    from scipy.stats._axis_nan_policy import SmallSampleWarning
except ImportError:  # pragma: no cover
    SmallSampleWarning = RuntimeWarning

__all__ = ["ecdf", "energy_dist", "get_data_distance"]

# Codes of the native kernels.
_METRICS = {"PSI": 0, "WD1": 1, "KS": 2}
_BUCKETING = {"uniform": 0, "quantile": 1}  # any other name: the percentage points (2)
_KS_EXACT_MAX_N = 10000  # ks_2samp's automatic choice of the exact p-value


def _not_supported(distance_metric):
    return ValueError("Distance metric `%s` is not supported." % (distance_metric,))


def _bucketing(buckettype):
    return _BUCKETING.get(buckettype, 2)


# The most buckets a PSI is computed with: each bucket costs an edge and two counts per
# variable (and per worker), so a count far beyond any sample's resolution would only
# exhaust memory.
MAX_BUCKETS = 1_000_000


class EmptySampleError(ValueError, IndexError):
    """A sample without values where a measure needs at least one (an IndexError too, as
    the empty array's own failure was)."""


def _count(buckets, name):
    """The number of PSI buckets, refused naming ``name`` when no PSI can be made with it."""
    if not 1 <= buckets <= MAX_BUCKETS:
        raise ValueError("%s must be a number of buckets from 1 to %d, got %r." % (name, MAX_BUCKETS, buckets))
    return buckets


def _any_count(buckets):
    # KS and WD1 never read the count: any integer passes, clipped to the kernels' range.
    return min(max(buckets, 0), 1 << 62)


def _refuse_empty_expected(expected, name, missing_removed=False):
    if expected.size == 0:
        raise EmptySampleError(
            "%s has no values%s: the PSI takes its bucket edges from %s, which needs at "
            "least one value." % (name, " other than missing ones" if missing_removed else "",
                                  "the expected sample" if name == "expected" else name + ", the expected sample")
        )


def _real_kind(dtype):
    return dtype.kind in "iuf"


@compiled
def ecdf(a):
    # NumPy's unique (a vectorised sort) beats a native pass here at every size.
    values, counts = np.unique(np.asarray(a).ravel(), return_counts=True)
    if values.size == 0:
        raise EmptySampleError("a has no values: an empirical distribution function needs at least one value.")
    cum = np.cumsum(counts)
    return values, cum / cum[-1]


@compiled
def energy_dist(X, Y):
    """Calculate the energy distance between two samples.

    Parameters
    ----------
    X : np.ndarray
        First sample, one row per observation (n by d).
    Y : np.ndarray
        Second sample, one row per observation (m by d).

    Returns
    -------
    float
        Two times the mean Euclidean distance between the rows of X and of Y, minus the
        mean distance within X and the mean distance within Y (every mean over all
        pairs, the self-pairs included).
    """
    x = np.asarray(X, dtype=np.float64)
    y = np.asarray(Y, dtype=np.float64)
    if x.ndim != 2 or y.ndim != 2:
        raise ValueError("A 2-dimensional array must be passed.")
    return np.float64(_native.energy_distance(np.ascontiguousarray(x), np.ascontiguousarray(y)))


def _as_values(a, name):
    arr = np.asarray(a)
    if arr.dtype.kind == "c":
        raise TypeError("%s: complex values are not supported." % name)
    try:
        return np.ascontiguousarray(arr, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise TypeError("%s must hold real numbers: %s" % (name, exc)) from None


def _psi_one(expected, actual, bucketing, buckets):
    buckets = _count(buckets, "buckets")
    e = _as_values(expected, "expected").reshape(-1, 1)
    _refuse_empty_expected(e, "expected")
    a = _as_values(actual, "actual").reshape(-1, 1)
    return np.float64(_native.psi_variables(e, a, bucketing, buckets, False)[0])


@compiled
def _calculate_psi(expected, actual, buckettype: str = "uniform", buckets: int = 10, axis: int = 0):
    """Calculate the PSI (population stability index) across all variables

    Parameters
    ----------
    expected : np.ndarray
        The expected (reference) sample: one variable (1-D) or several (2-D).
    actual : np.ndarray
        The actual sample, laid out like ``expected``.
    buckettype : str, default="uniform"
        Placement of the bucket edges: "uniform" (equal width over the range of the
        expected sample) or "quantile" (percentiles of the expected sample).  Any other
        name uses the percentage points 0, 100 / buckets, ..., 100 themselves as edges.
    buckets : int, default=10
        Number of buckets.
    axis : int, default=0
        For 2-D input: 0 when the variables are the columns, 1 when they are the rows.

    Returns
    -------
    float or np.ndarray
        The PSI of one variable, or one PSI per variable.
    """
    bucketing = _bucketing(buckettype)
    _count(buckets, "buckets")
    e = np.asarray(expected)
    if e.ndim == 1:
        return _psi_one(e, actual, bucketing, buckets)
    if e.ndim != 2:
        raise ValueError("expected must be a one- or two-dimensional array.")
    if axis not in (0, 1):
        raise ValueError("axis must be 0 (variables in columns) or 1 (variables in rows).")
    k = e.shape[1] if axis == 0 else e.shape[0]
    if k == 1:
        # One variable: all its values, however the array is shaped.
        return _psi_one(e, actual, bucketing, buckets)
    a = np.asarray(actual)
    if a.ndim != 2:
        raise IndexError(
            "too many indices for array: array is %d-dimensional, but 2 were indexed" % a.ndim
        )
    available = a.shape[1] if axis == 0 else a.shape[0]
    if available < k:
        raise IndexError(
            "index %d is out of bounds for axis %d with size %d" % (available, 1 - axis, available)
        )
    ev = _as_values(e, "expected")
    if e.shape[axis] == 0:
        _refuse_empty_expected(np.zeros(0), "expected")
    av = _as_values(a, "actual")
    return _native.psi_variables(ev, av, bucketing, buckets, axis == 1)


def _missing_out(values):
    arr = np.asarray(values)
    if arr.ndim == 0:
        arr = arr.reshape(1)
    return arr[~pd.isna(arr)]


def _ordinal_codes(x, y):
    """Values that are not numbers become their positions among the sorted pooled values."""
    pooled = np.hstack([x, y])
    if np.issubdtype(pooled.dtype, np.number):
        return x, y
    encoder = OrdinalEncoder().fit(pooled.reshape(-1, 1))

    def codes(v):
        # Each sample is coded as an array of the pooled element type, so that a numeric
        # sample beside an object one is looked up among the same categories.
        if v.size == 0:
            return np.zeros(0)
        return encoder.transform(v.astype(pooled.dtype, copy=False).reshape(-1, 1)).ravel()

    return codes(x), codes(y)


def _ks_pvalue(statistic, n1, n2, x, y):
    """The p-value ks_2samp (two-sided, automatic method) gives for this statistic."""
    if min(n1, n2) == 0:
        warnings.warn(
            "One or more sample arguments is too small; all returned values will be NaN. "
            "See documentation for sample size requirements.",
            SmallSampleWarning,
            stacklevel=3,
        )
        return np.float64(np.nan)
    if _attempt_exact_2kssamp is None:  # pragma: no cover
        return np.float64(ks_2samp(x, y).pvalue)
    prob = None
    if max(n1, n2) <= _KS_EXACT_MAX_N:
        success, _, prob = _attempt_exact_2kssamp(n1, n2, math.gcd(n1, n2), statistic, "two-sided")
        if not success:
            warnings.warn(
                "ks_2samp: Exact calculation unsuccessful. Switching to method=asymp.",
                RuntimeWarning,
                stacklevel=3,
            )
            prob = None
    if prob is None:
        m, n = sorted([float(n1), float(n2)], reverse=True)
        en = m * n / (m + n)
        prob = kstwo.sf(statistic, np.round(en))
    return np.float64(np.clip(prob, 0, 1))


def _ks_pvalue_shown(statistic, n1, n2, x, y, decimals):
    """The p-value of ``_ks_pvalue`` where it matters at ``decimals`` decimals, else 0.0.

    In the asymptotic case the p-value is the tail of the one-sample distribution of the
    statistic at the effective sample size N (``kstwo.sf``, a sum over N terms: a quarter of
    a second at N = 2.4e5).  The Dvoretzky-Kiefer-Wolfowitz inequality (Massart's constant)
    bounds that tail by 2 exp(-2 N d^2); where the bound is a hundredth of the smallest step
    shown or less, the p-value shows as zero, and zero is what is given without the sum."""
    if max(n1, n2) > _KS_EXACT_MAX_N and min(n1, n2) > 0 and np.isfinite(statistic):
        m, n = sorted([float(n1), float(n2)], reverse=True)
        size = float(np.round(m * n / (m + n)))
        if size >= 1 and 2.0 * math.exp(-2.0 * size * float(statistic) ** 2) <= 10.0 ** -(decimals + 2):
            return np.float64(0.0)
    return _ks_pvalue(statistic, n1, n2, x, y)


def ks_shown(X, Y, decimals):
    """``_calculate_distance_metric(X, Y, distance_metric="KS")`` for a p-value that is shown at
    ``decimals`` decimals: the same statistic, the p-value of ``_ks_pvalue_shown``."""
    return _distance(X, Y, "KS", "uniform", 10, pvalue_decimals=decimals)


def _psi_count(distance_metric, psi_bins):
    return _count(psi_bins, "psi_bins") if distance_metric == "PSI" else _any_count(psi_bins)


def _prepared_pair(X, Y):
    x, y = _ordinal_codes(_missing_out(X), _missing_out(Y))
    return _as_values(x, "X"), _as_values(y, "Y")


def _distance(X, Y, distance_metric, psi_method, psi_bins, pvalue_decimals=None):
    metric = _METRICS.get(distance_metric)
    if metric is None:
        raise _not_supported(distance_metric)
    buckets = _psi_count(distance_metric, psi_bins)
    x, y = _prepared_pair(X, Y)
    if distance_metric == "PSI" and x.size == 0:
        _refuse_empty_expected(x, "X", missing_removed=True)
    score = np.float64(
        _native.distance_variables(
            x.reshape(-1, 1), y.reshape(-1, 1), 1, metric, _bucketing(psi_method), buckets
        )[0]
    )
    p_value = None
    if distance_metric == "KS":
        p_value = _ks_pvalue(score, x.size, y.size, x, y) if pvalue_decimals is None else \
            _ks_pvalue_shown(score, x.size, y.size, x, y, pvalue_decimals)
    return score, p_value


@compiled
def _calculate_distance_metric(
    X, Y, distance_metric: str = "PSI", psi_method: str = "uniform", psi_bins: int = 10
):
    """Calculate distance metric of two sample dataset

    Parameters
    ----------
    X : np.ndarray
        First sample of one variable (1-D); the expected sample of "PSI".
    Y : np.ndarray
        Second sample of the same variable (1-D).
    distance_metric : str, default="PSI"
        The distance metric for comparing the worst samples and the remaining samples.
        One of "PSI" (population stability index), "WD1" (first Wasserstein distance
        after standard scaling of the pooled values) and "KS" (two-sample
        Kolmogorov-Smirnov statistic).
    psi_method : str, default="uniform"
        Bucket placement, "uniform" or "quantile"; used for "PSI" only.
    psi_bins : int, default=10
        Number of buckets; used for "PSI" only.

    Returns
    -------
    tuple
        (metric_score, p_value): the distance, and the KS p-value (None for "PSI" and
        "WD1").  Missing values are removed first; values that are not numbers are
        compared by their ordinal codes among the pooled values.
    """
    return _distance(X, Y, distance_metric, psi_method, psi_bins)


def _feature_scores(X, Y, n_features, distance_metric, psi_method, psi_bins):
    """Distance of column j of X and of Y for j < n_features, as _calculate_distance_metric."""
    if n_features > X.shape[1]:
        raise IndexError(
            "index %d is out of bounds for axis 1 with size %d" % (X.shape[1], X.shape[1])
        )
    metric = _METRICS[distance_metric]
    if _real_kind(X.dtype) and _real_kind(Y.dtype):
        # Numbers only: one kernel call over all features (missing values are NaN here).
        return _native.distance_variables(
            np.ascontiguousarray(X, dtype=np.float64),
            np.ascontiguousarray(Y, dtype=np.float64),
            n_features,
            metric,
            _bucketing(psi_method),
            _psi_count(distance_metric, psi_bins),
        )
    scores = np.zeros(n_features)
    for j in range(n_features):
        scores[j] = _distance(X[:, j], Y[:, j], distance_metric, psi_method, psi_bins)[0]
    return scores


def _sample_labels(x_name, y_name, n_x, n_y):
    """Which sample each pooled row comes from, coded once instead of as n texts."""
    codes = np.repeat(np.array([0, 1], dtype=np.int8), [n_x, n_y])
    if x_name != y_name:
        try:
            return pd.Categorical.from_codes(codes, categories=[x_name, y_name])
        except (TypeError, ValueError):
            pass  # names a categorical cannot hold (None, NaN, 1 beside 1.0): plain objects
    names = np.empty(2, dtype=object)
    names[0], names[1] = x_name, y_name
    return names[codes]


def _sample_curves(X, Y, columns, labels, x_name, y_name):
    """{column: the density curves of its two samples} for the listed columns of two
    float64 row-major samples, computed for all of them in one native call without
    pooling them; {} for other samples or for names that label both samples alike (one
    group).  Columns the call leaves out are pooled and drawn one by one."""
    if not (columns and isinstance(labels, pd.Categorical) and _label_text(x_name) != _label_text(y_name)):
        return {}
    if not (X.dtype == np.float64 and Y.dtype == np.float64 and X.flags.c_contiguous and Y.flags.c_contiguous):
        return {}
    found = qxcharts.kde.sample_densities(X, Y, columns, qxcharts.builders.KDE_GRID_SIZE)
    return {j: c for j, c in zip(columns, found) if c is not None}


def _label_text(name):
    # the text that names a density group in the charts
    return str(name.item() if isinstance(name, np.generic) else name)


def _pooled_numeric(X, Y, columns, group=8):
    """(column, pooled float values) for the listed columns: column j of X followed by
    column j of Y, a few columns at a time from one pass over the rows (float64 samples),
    else column by column."""
    if X.dtype == np.float64 and Y.dtype == np.float64 and X.flags.c_contiguous and Y.flags.c_contiguous:
        block = None  # one buffer for every group: the next group is made once this one is drawn
        for g0 in range(0, len(columns), group):
            cols = columns[g0:g0 + group]
            block = _native.pooled_columns(X, Y, np.asarray(cols, dtype=np.int64), block)
            yield from zip(cols, block)
        return
    for j in columns:
        yield j, np.hstack([X[:, j], Y[:, j]]).astype(float)


def _category_shares(column, categories):
    values, counts = np.unique(column, return_counts=True)
    shares = np.zeros(len(categories))
    if len(values):
        shares[np.searchsorted(categories, values)] = counts / len(column)
    return shares


def _missing_columns(sample, isna):
    """Which columns hold only missing values: blocks of rows of growing size are read
    until every column has shown a value."""
    pending = np.arange(sample.shape[1])
    start, step = 0, 256
    while pending.size and start < sample.shape[0]:
        block = sample[start:start + step][:, pending]
        pending = pending[np.asarray(isna(block)).all(axis=0)]
        start += step
        step *= 2
    empty = np.zeros(sample.shape[1], dtype=bool)
    empty[pending] = True
    return empty


def _check_samples(X, Y, feature_names):
    """Each sample needs rows, and each feature a value that is not missing in each sample."""
    for label, sample in (("X", X), ("Y", Y)):
        if sample.shape[0] == 0:
            raise ValueError("%s has no rows: both samples need at least one row." % label)
        if sample.shape[1] == 0:
            continue
        if sample.dtype.kind in "fc":
            empty = _missing_columns(sample, np.isnan)
        elif sample.dtype.kind == "O":
            empty = _missing_columns(sample, pd.isna)
        else:
            continue
        if empty.any():
            j = int(np.flatnonzero(empty)[0])
            name = feature_names[j] if j < len(feature_names) else j
            raise ValueError("Feature %r has only missing values in %s." % (name, label))


def _cells_by_sample(X, Y, x_name, y_name, names, select):
    """"<x_name> has 'b' (1 infinite); <y_name> has ..." for the cells ``select(name,
    (missing, infinite))`` keeps (it returns the counts to show, or None)."""
    parts = []
    for label, sample in ((x_name, X), (y_name, Y)):
        if not _real_kind(sample.dtype):
            continue
        cells = {}
        for name, counts in non_finite_cells(sample, names).items():
            shown = select(name, counts)
            if shown is not None and any(shown):
                cells[name] = shown
        if cells:
            parts.append("%s has %s" % (label, describe_cells(cells)))
    return "; ".join(parts)


def _refuse_infinite(X, Y, x_name, y_name, names):
    """WD1 cannot measure a distance to an infinite value: refused naming the columns."""
    found = _cells_by_sample(X, Y, x_name, y_name, names, lambda name, counts: (0, counts[1]))
    if found:
        raise ValueError("WD1 needs finite values: %s." % found)


def _warn_nan_scores(scores, X, Y, x_name, y_name, names, distance_metric):
    """A NaN distance of a column with missing or infinite cells gets a warning naming it."""
    nan = {names[j] for j in range(min(len(names), len(scores))) if np.isnan(scores[j])}
    if not nan:
        return
    found = _cells_by_sample(X, Y, x_name, y_name, names, lambda name, counts: counts if name in nan else None)
    if found:
        warnings.warn("%s is NaN for %s: %s." % (distance_metric, ", ".join(repr(n) for n in names if n in nan), found),
                      NonFiniteCellsWarning, stacklevel=4)


@compiled
def get_data_distance(
    X,
    Y,
    x_name="Sample-X",
    y_name="Sample-Y",
    feature_names=None,
    feature_types=None,
    distance_metric: str = "PSI",
    psi_method: str = "uniform",
    psi_bins: int = 10,
    top_n: int = 30,
):
    """Compare two data samples feature by feature.

    Parameters
    ----------
    X : np.ndarray
        First sample (rows by features); the expected sample of "PSI".
    Y : np.ndarray
        Second sample with the same columns.
    x_name : str, default="Sample-X"
        Name of the first sample in the charts.
    y_name : str, default="Sample-Y"
        Name of the second sample in the charts.
    feature_names : list, default=None
        Column names; None names the columns X0, X1, ...
    feature_types : list, default=None
        Column types ("numerical" or "categorical"); None gives every column the type
        of the array's element type.
    distance_metric : str, default="PSI"
        "PSI", "WD1" or "KS".
    psi_method : str, default="uniform"
        Bucket placement of "PSI", "uniform" or "quantile".
    psi_bins : int, default=10
        Number of buckets of "PSI".
    top_n : int, default=30
        Number of the highest-ranked features shown in the summary chart.

    Returns
    -------
    tuple
        (metric_scores, options_all): the score of every feature, highest first, and the
        chart options ("summary" and one "density" chart per feature).
    """
    X = X if isinstance(X, np.ndarray) else np.asarray(X)
    Y = Y if isinstance(Y, np.ndarray) else np.asarray(Y)
    if X.ndim != 2 or Y.ndim != 2:
        if X.ndim == Y.ndim:
            raise ValueError("X and Y must be two-dimensional arrays (rows by features).")
        raise ValueError("Two samples must have same dimensions.")
    if X.shape[1] != Y.shape[1]:
        raise ValueError("Two samples must have same dimensions.")
    if distance_metric not in _METRICS:
        raise _not_supported(distance_metric)
    _psi_count(distance_metric, psi_bins)
    n_cols = X.shape[1]
    if feature_names is None:
        feature_names = ["X" + str(j) for j in range(n_cols)]
    _check_samples(X, Y, feature_names)
    if feature_types is None:
        default = NUMERICAL if np.issubdtype(X.dtype, np.number) else CATEGORICAL
        feature_types = [default] * n_cols
    names = list(feature_names)

    if _real_kind(X.dtype) and _real_kind(Y.dtype):
        # converted once (no copy when they are float64 rows already), for the scores
        # and the density curves
        X = np.ascontiguousarray(X, dtype=np.float64)
        Y = np.ascontiguousarray(Y, dtype=np.float64)
        if distance_metric == "WD1":
            _refuse_infinite(X, Y, x_name, y_name, names)
    scores = _feature_scores(X, Y, len(names), distance_metric, psi_method, psi_bins)
    _warn_nan_scores(scores, X, Y, x_name, y_name, names, distance_metric)
    order = np.argsort(scores * -1)
    ranked_names = [names[i] for i in order]
    ranked_scores = [scores[i] for i in order]

    chart = qxcharts.barplot(
        x=ranked_names[:top_n][::-1], y=ranked_scores[:top_n][::-1], orient="horizontal"
    )
    chart.set_title(distance_metric)
    chart.yAxis[0].axisLine = {"show": False}
    chart.set_tooltip(precision=4)
    options_all = {"summary": chart.render(), "density": {}}
    metric_scores = dict(zip(ranked_names, ranked_scores))

    n_x, n_y = len(X), len(Y)
    labels = _sample_labels(x_name, y_name, n_x, n_y)
    numerical = [j for j in range(len(names)) if feature_types[j] != CATEGORICAL]
    curves = _sample_curves(X, Y, numerical, labels, x_name, y_name)
    numeric = _pooled_numeric(X, Y, [j for j in numerical if j not in curves])
    pooled = {}
    for j, name in enumerate(names):
        if feature_types[j] == CATEGORICAL:
            x_col, y_col = X[:, j], Y[:, j]
            categories = np.unique(np.hstack([x_col, y_col]))
            k = len(categories)
            chart = qxcharts.barplot(
                x=np.hstack([categories, categories]),
                y=np.hstack([_category_shares(x_col, categories), _category_shares(y_col, categories)]),
                label=np.repeat(np.array([x_name, y_name], dtype=object), [k, k]),
                label_order=[x_name, y_name],
                orient="vertical",
            )
            chart.set_yaxis(axis_name="Percentage")
            chart.yAxis[0].axisLine = {"show": False}
        elif j in curves:
            # curves computed already: the pooled values are not copied
            chart = qxcharts.kdeplot(
                x=qxcharts.kde.PooledValues(X[:, j], Y[:, j]),
                label=labels,
                label_order=[x_name, y_name],
                common_norm=False,
                fill_area=True,
                densities=curves.pop(j),
            )
            chart.yAxis[0].axisLine = {"show": False}
        else:
            while j not in pooled:
                k, values = next(numeric)
                pooled[k] = values
                del values  # the block goes once its last column is drawn
            chart = qxcharts.kdeplot(
                x=pooled.pop(j),
                label=labels,
                label_order=[x_name, y_name],
                common_norm=False,
                fill_area=True,
            )
            chart.yAxis[0].axisLine = {"show": False}
        chart.set_legend()
        chart.set_tooltip(precision=4)
        chart.set_xaxis(axis_name=name)
        chart.set_title(
            "Density Comparison (" + distance_metric + " = "
            + format(metric_scores[name], "0.4f") + ")"
        )
        options_all["density"][name] = chart.render()
    return metric_scores, options_all
