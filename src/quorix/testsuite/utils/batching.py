"""Stacked model calls: several feature matrices predicted in one call, then split again.

Models are called as few times as possible, on large stacked batches; a model that
predicts row by row gives each block the predictions it would give the block alone.

The explainers predict many copies of one matrix that differ from it in a few columns
(a column permuted, set to a grid value or to a value per row).  :func:`stacked_copies`
builds such a block of copies in the native core; :func:`predict_copies` predicts any
number of copies in as few calls as a memory budget allows; :func:`copy_means` averages
the stacked predictions per copy and :func:`group_means` per any group code, each in one
pass of the native core.
"""

from __future__ import annotations

import numpy as np

from quorix import _native

__all__ = [
    "BATCH_BYTES",
    "split_predictions",
    "predict_blocks",
    "stacked_copies",
    "predict_copies",
    "group_means",
    "copy_means",
]

# Largest stacked feature matrix handed to a model in one call, in bytes: copies are
# predicted together, as many per call as fit (at least one).  Larger blocks do not make
# a model faster per row (XGBoost predicts 100 000 and 2 000 000 rows of 20 features at
# the same cost per row), but a fresh block of more than about 32 MiB is mapped anew from
# the system on every call, and filling it then costs several times its copy; 16 MiB
# (100 000 rows of 20 float64 features) stays clear of that and mostly in cache.
BATCH_BYTES = 16 * 2**20


def split_predictions(prediction, sizes):
    """The predictions of a stacked call, split into blocks of ``sizes`` rows."""
    prediction = np.asarray(prediction)
    _check_rows(prediction, int(sum(sizes)))
    return np.split(prediction, np.cumsum(sizes)[:-1], axis=0)


def predict_blocks(predict, blocks):
    """Predictions of several blocks of rows from one call on their stack, split per block."""
    blocks = [np.asarray(b) for b in blocks]
    if len(blocks) == 1:
        return [np.asarray(predict(blocks[0]))]
    return split_predictions(predict(np.concatenate(blocks, axis=0)), [b.shape[0] for b in blocks])


def _check_rows(prediction, total):
    if prediction.ndim == 0 or prediction.shape[0] != total:
        raise ValueError(
            "The model returned %s predictions for %d rows; one per row is needed."
            % (prediction.shape[0] if prediction.ndim else "no", total)
        )


def _canonical(X, columns, values, rows, per_row):
    """``columns`` as a k x m int64 matrix and the replacements as k x m (x n) arrays."""
    n = X.shape[0]
    columns = np.asarray(columns, dtype=np.int64)
    if columns.ndim == 1:
        columns = columns[:, None]
    k, m = columns.shape
    if rows is not None:
        return columns, None, np.asarray(rows, dtype=np.int64).reshape(k, m, n)
    values = np.asarray(values)
    return columns, values.reshape((k, m, n) if per_row else (k, m)), None


def _numpy_copies(X, columns, values, rows):
    k, m = columns.shape
    n = X.shape[0]
    out = np.tile(X, (k, 1))
    for c in range(k):
        block = out[c * n:(c + 1) * n]
        for q in range(m):
            col = columns[c, q]
            if rows is not None:
                block[:, col] = X[rows[c, q], col]
            else:
                block[:, col] = values[c, q]
    return out


def stacked_copies(X, columns, values=None, rows=None, per_row=False):
    """``k`` copies of the matrix ``X`` (n x p) stacked into a (k * n) x p block.

    Copy ``c`` occupies rows ``c * n`` to ``(c + 1) * n - 1`` and differs from ``X`` in the
    columns ``columns[c]`` (one column per copy, or m of them):

    - with ``values`` of shape (k, m) (or (k,) for one column) those columns hold one
      constant each; with ``per_row`` and ``values`` of shape (k, m, n) (or (k, n)), one
      value per row;
    - with ``rows`` (k, m, n) (or (k, n)) row ``i`` of the column takes the column's entry
      of row ``rows[c, q, i]`` of ``X`` (a permutation, for instance).

    A float64 matrix is filled by the native core in parallel; any other matrix by NumPy.
    The two give the same block, bit for bit.
    """
    X = np.asarray(X)
    if X.ndim != 2:
        raise ValueError("X must be a 2-D matrix, got %d dimension(s)." % X.ndim)
    if (values is None) == (rows is None):
        raise ValueError("Give exactly one of values and rows.")
    columns, values, rows = _canonical(X, columns, values, rows, per_row)
    if X.dtype == np.float64:
        Xc = np.ascontiguousarray(X)
        if rows is not None:
            return _native.stack_gather(Xc, np.ascontiguousarray(columns), np.ascontiguousarray(rows))
        try:
            values64 = np.ascontiguousarray(values, dtype=np.float64)
        except (TypeError, ValueError):
            values64 = None
        if values64 is not None:
            return _native.stack_set(Xc, np.ascontiguousarray(columns), values64)
    return _numpy_copies(X, columns, values, rows)


def predict_copies(predict, n_copies, n_rows, build, row_bytes, max_bytes=BATCH_BYTES):
    """Predictions of ``n_copies`` stacked copies of ``n_rows`` rows each, in copy order.

    ``build(start, stop)`` returns the stacked block of copies ``start`` to ``stop - 1``;
    each call of ``predict`` gets as many copies as fit into ``max_bytes`` at
    ``row_bytes`` per row (at least one).  Returns one array of ``n_copies * n_rows``
    predictions (first axis), as one call on all copies would.
    """
    per_call = max(1, int(max_bytes // max(1, n_rows * row_bytes)))
    parts = []
    for start in range(0, n_copies, per_call):
        stop = min(n_copies, start + per_call)
        prediction = np.asarray(predict(build(start, stop)))
        _check_rows(prediction, (stop - start) * n_rows)
        parts.append(prediction)
    if not parts:
        return np.empty(0)
    return parts[0] if len(parts) == 1 else np.concatenate(parts, axis=0)


def group_means(values, codes, n_groups):
    """Mean of ``values`` per group code (0 to ``n_groups`` - 1) and the group sizes.

    Finite float values are averaged by the native core in one pass; values with NaN or
    infinity, of another type, or of more than one column are averaged by NumPy, so that a
    NaN makes its group's mean NaN.  An empty group's mean is NaN.
    """
    values = np.asarray(values)
    codes = np.ascontiguousarray(codes, dtype=np.int64)
    if values.ndim == 1 and values.dtype.kind in "fiub":
        v = np.ascontiguousarray(values, dtype=np.float64)
        if np.isfinite(v).all():
            stats = _native.group_moments(codes, int(n_groups), v)
            return stats["mean"], stats["count"]
    counts = np.bincount(codes, minlength=n_groups)[:n_groups]
    flat = values.reshape(values.shape[0], -1).astype(np.float64)
    sums = np.zeros((n_groups, flat.shape[1]))
    np.add.at(sums, codes, flat)
    with np.errstate(invalid="ignore", divide="ignore"):
        means = sums / counts[:, None]
    means = means.reshape((n_groups,) + values.shape[1:])
    return means, counts


def copy_means(values, n_copies):
    """Mean of every copy's block of stacked values (``n_copies`` equal blocks, first axis).

    Equal to NumPy's ``mean`` of each block alone, in the values' own type: float64
    values are averaged by the native core (finite ones; to rounding), others by NumPy,
    so that float32 predictions are averaged in float32 as NumPy does.
    """
    values = np.asarray(values)
    if n_copies == 0:
        return np.empty((0,) + values.shape[1:], dtype=values.dtype)
    n = values.shape[0] // n_copies
    if values.ndim == 1 and values.dtype == np.float64 and np.isfinite(values).all():
        codes = np.repeat(np.arange(n_copies, dtype=np.int64), n)
        return _native.group_moments(codes, int(n_copies), np.ascontiguousarray(values))["mean"]
    return values.reshape((n_copies, n) + values.shape[1:]).mean(axis=1)
