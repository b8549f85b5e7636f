"""Cell checks of a table or a column: missing, infinite, duplicated and numeric values.

Every mask has the shape of its input: a two-dimensional table gives a two-dimensional
boolean array (so ``.sum()`` counts the flagged cells and ``.mean()`` gives their share),
a column gives a one-dimensional mask, and a one-column frame an (n, 1) mask whose
``ravel()`` lines up with the column's cells.
"""

from __future__ import annotations

import math
import numbers

import numpy as np
import pandas as pd

from quorix.utils.calls import compiled
from quorix.utils.constants import CATEGORICAL, CLASSIFICATION, NUMERICAL

__all__ = ["check_nan", "check_inf", "check_duplicate", "is_numeric", "check_type", "check_types",
           "check_binary_target"]


def _columns(data):
    """The columns of a table or column as a list of 1-D arrays, and the output shape."""
    if isinstance(data, pd.DataFrame):
        return [data.iloc[:, j] for j in range(data.shape[1])], data.shape, True
    if isinstance(data, pd.Series):
        return [data], data.shape, False
    arr = np.asarray(data)
    if arr.ndim == 0:
        arr = arr.reshape(1)
    if arr.ndim == 1:
        return [arr], arr.shape, False
    if arr.ndim != 2:
        raise ValueError("Expected a table or a column, got an array of %d dimensions." % arr.ndim)
    return [arr[:, j] for j in range(arr.shape[1])], arr.shape, True


def _cell_is_inf(value):
    if isinstance(value, (bool, np.bool_)):
        return False
    if isinstance(value, (numbers.Real, np.floating, np.integer)):
        try:
            return math.isinf(value)
        except (TypeError, ValueError, OverflowError):
            return False
    return False


def _column_inf(col):
    values = col.to_numpy() if isinstance(col, pd.Series) else col
    kind = getattr(values.dtype, "kind", "O")
    if kind in "fc":
        return np.isinf(values)
    if kind in "iubmMUS":
        return np.zeros(len(values), dtype=bool)
    values = np.asarray(values, dtype=object)
    return np.fromiter((_cell_is_inf(v) for v in values), dtype=bool, count=len(values))


@compiled
def check_nan(data):
    """Boolean mask of the missing cells (None, NaN, NaT, ``pd.NA``), with the input's shape."""
    if isinstance(data, (pd.DataFrame, pd.Series)):
        return pd.isna(data).to_numpy(dtype=bool)
    arr = np.asarray(data)
    if arr.dtype.kind in "fc":
        return np.isnan(arr)
    if arr.dtype.kind in "iub":
        return np.zeros(arr.shape, dtype=bool)
    return np.asarray(pd.isna(arr), dtype=bool)


@compiled
def check_inf(data):
    """Boolean mask of the infinite numeric cells, with the input's shape; text is never infinite."""
    cols, shape, two_d = _columns(data)
    if not two_d:
        return _column_inf(cols[0]).reshape(shape)
    out = np.zeros(shape, dtype=bool)
    for j, col in enumerate(cols):
        out[:, j] = _column_inf(col)
    return out


@compiled
def check_duplicate(data):
    """The duplicated rows of a table (every repeat of an earlier row), as a data frame."""
    frame = data if isinstance(data, pd.DataFrame) else pd.DataFrame(np.asarray(data, dtype=object))
    if frame.shape[1] == 0:
        return frame.iloc[0:0]
    try:
        mask = frame.duplicated(keep="first")
    except TypeError:
        # Unhashable cells (lists, dicts): compare their text forms instead.
        mask = frame.astype(str).duplicated(keep="first")
    return frame[mask.to_numpy()]


@compiled
def is_numeric(value):
    """True for a real number (not a boolean) or a text that reads as a float."""
    if isinstance(value, (bool, np.bool_)):
        return False
    if isinstance(value, (numbers.Real, np.integer, np.floating)):
        return True
    if isinstance(value, (str, bytes)):
        try:
            float(value)
        except ValueError:
            return False
        return True
    return False


@compiled
def check_type(series):
    """Guess a column's feature type; returns ``(type, number of distinct values)``.

    Text, boolean and other non-numeric columns are categorical, and so are numeric
    columns with at most ten distinct values that are all whole numbers; every other
    column is numerical.  Missing values are not counted as a value.
    """
    s = series if isinstance(series, pd.Series) else pd.Series(np.asarray(series).ravel())
    values = s.dropna()
    try:
        n_unique = int(values.nunique())
    except TypeError:
        _refuse_unhashable(values)
        raise
    kind = getattr(s.dtype, "kind", "O")
    if kind == "b" or not pd.api.types.is_numeric_dtype(s.dtype):
        if kind == "O" and len(values) and all(is_numeric(v) and not isinstance(v, str) for v in values):
            numeric = pd.to_numeric(values)
            return _numeric_type(numeric.to_numpy(dtype=np.float64), n_unique), n_unique
        return CATEGORICAL, n_unique
    return _numeric_type(values.to_numpy(dtype=np.float64), n_unique), n_unique


def _refuse_unhashable(values):
    """Refuse a column whose cells are containers (lists, dicts, arrays, sets): such a cell
    is no value of a feature, and neither counting nor comparing can use it."""
    for label, cell in values.items():
        try:
            hash(cell)
        except TypeError:
            column = "Column %r" % (values.name,) if values.name is not None else "The column"
            shown = repr(cell)
            if len(shown) > 60:
                shown = shown[:57] + "..."
            raise TypeError(
                "%s holds a container (%s) in row %r: %s; a feature or target column must hold single values "
                "(numbers, texts, booleans)." % (column, type(cell).__name__, label, shown)
            ) from None


def distinct_count(series, at_most=None):
    """``series.dropna().nunique()``, on the native core for a float64 or int64 column.

    ``at_most``: the count when it is at most that, else ``at_most + 1`` (the native core
    then stops reading once it has seen more values).
    """
    if series.dtype in (np.float64, np.int64):
        from quorix import _native

        if at_most is not None:
            return int(_native.distinct_at_most(series.to_numpy(), int(at_most)))
        return int(_native.distinct_counts([series.to_numpy()])[0])
    n = int(series.dropna().nunique())
    return n if at_most is None else min(n, int(at_most) + 1)


def check_types(frame):
    """``[check_type(frame[c]) for c in frame.columns]``: the float64 and int64 columns'
    distinct values counted side by side on the native core (which also tells whether the
    few values of a column are whole numbers), the others one by one."""
    return type_census(frame)[0]


def type_census(frame):
    """(``check_types(frame)``, the missing values of each column by position: the counts
    of ``isna()``, for the float64 and int64 columns from the same native pass)."""
    from quorix import _native

    columns = [frame.iloc[:, j] for j in range(frame.shape[1])]
    fast = [j for j, s in enumerate(columns) if s.dtype in (np.float64, np.int64)]
    counts, whole, missing = {}, {}, {}
    if fast:
        n, w, nan = _native.distinct_counts_whole([columns[j].to_numpy() for j in fast], 10)
        counts, whole, missing = (dict(zip(fast, a.tolist())) for a in (n, w, nan))
    checked = []
    for j, s in enumerate(columns):
        if j not in counts:
            checked.append(check_type(s))
            missing[j] = int(s.isna().sum())
            continue
        n_unique = int(counts[j])
        # as _numeric_type: a few values that are all finite whole numbers make a category
        kind = CATEGORICAL if 0 < n_unique <= 10 and whole[j] else NUMERICAL
        checked.append((kind, n_unique))
    return checked, [int(missing[j]) for j in range(len(columns))]


def _numeric_type(values, n_unique):
    if 0 < n_unique <= 10:
        finite = values[np.isfinite(values)]
        if finite.size == values.size and np.all(finite == np.round(finite)):
            return CATEGORICAL
    return NUMERICAL


def check_binary_target(dataset):
    """Refuse a classification data set whose target has more than two classes.

    Classification here means binary classification: the models are scored on the
    probability of the second class.  A data set of another task type, or without a
    target, passes; so does anything that is not a ``LocalDataSet`` (its reads are its own).
    """
    from quorix.data.local_dataset import LocalDataSet

    if not isinstance(dataset, LocalDataSet) or dataset.task_type != CLASSIFICATION:
        return
    target = dataset.target_feature_name
    data = dataset.data
    if target is None or not isinstance(data, pd.DataFrame) or target not in data.columns:
        return
    if distinct_count(data[target], at_most=2) > 2:
        n_classes = distinct_count(data[target])
        raise ValueError(
            "The target %r has %d classes: only binary classification (two classes) is supported."
            % (target, n_classes))
