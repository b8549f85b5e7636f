"""Missing and infinite cells that turn a result into NaN: said, not hidden.

A test that reads a column with missing (NaN) or infinite cells can come out with NaN
values, a partial dependence whose grid is NaN, a PSI that is NaN, without any error.
The suite then warns once per call with :class:`NonFiniteCellsWarning`, naming the
features whose cells are to blame and how many there are of each kind.
"""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd

from quorix.utils.constraints import names_in

__all__ = ["NonFiniteCellsWarning", "non_finite_cells", "describe_cells", "warn_non_finite_result"]

_SPLIT_ARGUMENTS = ("dataset", "train_dataset", "test_dataset", "baseline_dataset")
_FEATURE_ARGUMENTS = ("features", "feature", "perturb_features", "binning_features")


class NonFiniteCellsWarning(UserWarning):
    """A result holds NaN because the data hold missing or infinite cells."""


def non_finite_cells(X, names):
    """{name: (missing, infinite)} of the columns of ``X`` (named ``names``) that hold such cells."""
    X = np.asarray(X)
    if X.ndim != 2 or X.dtype.kind not in "fc" or X.size == 0:
        return {}
    missing = np.isnan(X).sum(axis=0)
    infinite = np.isinf(X).sum(axis=0)
    return {name: (int(missing[j]), int(infinite[j])) for j, name in enumerate(names)
            if j < X.shape[1] and (missing[j] or infinite[j])}


def describe_cells(cells):
    """"'x2' (5 missing), 'x3' (2 infinite)" for {name: (missing, infinite)}."""
    parts = []
    for name, (missing, infinite) in cells.items():
        kinds = [text for count, text in ((missing, "%d missing" % missing), (infinite, "%d infinite" % infinite))
                 if count]
        parts.append("%r (%s)" % (name, ", ".join(kinds)))
    return ", ".join(parts)


def _tables(table):
    if isinstance(table, pd.DataFrame):
        yield table
    elif isinstance(table, dict):
        for value in table.values():
            yield from _tables(value)


def _holds_nan(result):
    for frame in _tables(getattr(result, "table", None)):
        numbers = frame.select_dtypes(include="number")
        if numbers.size and not np.isfinite(numbers.to_numpy(dtype=np.float64, na_value=np.nan)).all():
            return True
    return False


def warn_non_finite_result(operation, result, dataset, arguments):
    """Warn when ``result`` holds NaN or infinite numbers and the splits the call read
    hold missing or infinite cells in the features it used (every feature when the call
    names none).  Nothing is read when the result is finite."""
    if not _holds_nan(result) or not callable(getattr(dataset, "get_X_y_data", None)):
        return
    names = list(dataset.feature_names)
    used = [n for key in _FEATURE_ARGUMENTS for n in names_in(arguments.get(key)) if n in names] or names
    splits = list(dict.fromkeys(arguments[key] for key in _SPLIT_ARGUMENTS if isinstance(arguments.get(key), str)))
    found = []
    for split in splits:
        try:
            X = dataset.get_X_y_data(dataset=split)[0]
        except (KeyError, ValueError):
            continue
        cells = non_finite_cells(X, names)
        cells = {n: cells[n] for n in used if n in cells}
        if cells:
            found.append("the %r split has %s" % (split, describe_cells(cells)))
    if found:
        warnings.warn(
            "%s: the result holds NaN or infinite values; %s, which the test reads as they are."
            % (operation, "; ".join(found)),
            NonFiniteCellsWarning,
            stacklevel=4,  # the caller of the suite's operation
        )
