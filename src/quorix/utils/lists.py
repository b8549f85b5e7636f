"""Plain Python lists from arrays, built as cheaply as the interpreter allows.

Results hold row positions, rows and values as plain lists.  Building millions of list
and number objects wakes the interpreter's cycle collector again and again, and every
collection walks all objects alive (those of the libraries loaded included), so it can
cost as much as the building itself; the lists here hold no cycles, and the collector
rests while they are built.  Row positions that several lists hold (the segments of
many features, say) share one integer object per row (``SharedInts``).
"""

from __future__ import annotations

import gc
from contextlib import contextmanager

import numpy as np

from quorix import _native

__all__ = ["collector_paused", "to_list", "SharedInts"]


@contextmanager
def collector_paused():
    """Keep the cycle collector from running inside the block (it is restored after)."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def to_list(values, rows=None):
    """``np.asarray(values).tolist()``: for 1-D and 2-D arrays of float64, int64 or booleans
    built by the native core (the same lists, without NumPy's per-element dispatch), with
    the collector resting.  With ``rows`` (integer positions): ``np.asarray(values)[rows]
    .tolist()``, the rows read in place."""
    arr = np.asarray(values)
    with collector_paused():
        if arr.ndim in (1, 2) and arr.dtype in (np.float64, np.int64, np.bool_):
            if rows is None:
                return _native.to_lists(arr)
            positions = np.asarray(rows)
            if positions.ndim == 1 and positions.dtype.kind in "iu" and (
                    positions.size == 0 or positions.min() >= 0):
                return _native.to_lists(arr, np.ascontiguousarray(positions, dtype=np.int64))
        return (arr if rows is None else arr[rows]).tolist()


class SharedInts:
    """Lists of numbers taken from one integer array, sharing one Python integer per entry.

    ``take(positions)`` equals ``values[positions].tolist()``, but copies pointers to
    integers made once (when first needed) instead of making new ones: for lists that
    together hold the entries several times (the segments of many features) it is both
    faster and smaller.
    """

    def __init__(self, values):
        self.values = np.asarray(values)
        self._ints = None

    def take(self, positions):
        positions = np.asarray(positions)
        if positions.size == 0:
            return []
        if self.values.dtype.kind not in "iub" or self.values.ndim != 1 or positions.min() < 0:
            return self.values[positions].tolist()  # (negative positions count from the end)
        self._plain_ints()
        if positions.dtype != np.int64 or not positions.flags.c_contiguous:
            positions = np.ascontiguousarray(positions, dtype=np.int64)
        with collector_paused():
            return _native.take_list(self._ints, positions)

    def segments(self, codes, column, n_segments):
        """The lists of every segment of column ``column`` of a code matrix (rows x
        codings, int8/int16/int32, negative: no segment), the entries of each segment's
        rows in row order: ``take`` of every segment's positions, from the codes directly."""
        ints = self._plain_ints()
        if ints is None:
            return None
        with collector_paused():
            return _native.segment_lists(codes, int(column), int(n_segments), ints)

    def segments_of(self, codes, columns, n_segments, counts=None):
        """``segments`` of several columns of one code matrix in one pass: a list per column
        (``n_segments[q]`` segments for column ``columns[q]``), or None where ``segments``
        is.  ``counts`` (optional): every segment's row count, as the codes were counted (one
        array per column), spares counting them again."""
        ints = self._plain_ints()
        if ints is None:
            return None
        if counts is not None:
            counts = np.concatenate([np.asarray(c, dtype=np.int64).ravel() for c in counts]) if len(counts) \
                else np.zeros(0, dtype=np.int64)
        with collector_paused():
            return _native.segment_lists_many(codes, np.asarray(columns, dtype=np.int64),
                                              np.asarray(n_segments, dtype=np.int64), ints, counts)

    def _plain_ints(self):
        """The shared integers (made once), or None for values that are not a 1-D array of
        integers."""
        if self.values.dtype.kind not in "iub" or self.values.ndim != 1:
            return None
        if self._ints is None:
            self._ints = to_list(self.values)  # (int64 and booleans made by the native core)
        return self._ints
