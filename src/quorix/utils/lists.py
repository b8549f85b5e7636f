"""Plain Python lists from arrays, built as cheaply as the interpreter allows.

Results hold row positions, rows and values as plain lists.  Building millions of list
and number objects wakes the interpreter's cycle collector again and again, and every
collection walks all objects alive (those of the libraries loaded included), so it can
cost as much as the building itself; the lists here hold no cycles, and the collector
rests while they are built.  Row positions that several lists hold (the segments of
many features, say) share one integer object per row (``SharedInts``).

Lists that do not depend on a model's predictions (the rows a result lists) can be built
while the model predicts: ``lists_meanwhile`` builds them on a helper thread while the
caller's block runs (a library model predicts with the interpreter's lock released).
"""

from __future__ import annotations

import gc
import threading
from contextlib import contextmanager

import numpy as np

from quorix import _native

__all__ = ["collector_paused", "to_list", "SharedInts", "lists_meanwhile"]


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

    def prepare(self):
        """Make the shared integers now (``take`` makes them when first needed)."""
        self._plain_ints()

    def _plain_ints(self):
        """The shared integers (made once), or None for values that are not a 1-D array of
        integers."""
        if self.values.dtype.kind not in "iub" or self.values.ndim != 1:
            return None
        if self._ints is None:
            self._ints = to_list(self.values)  # (int64 and booleans made by the native core)
        return self._ints


# Lists of fewer cells are built after the block, in the caller's thread (a thread would not pay).
_MEANWHILE_CELLS = 200_000
# Rows of one piece: the helper gives the interpreter's lock back between pieces (a few
# milliseconds each), so the block's thread never waits long for it.
_PIECE_CELLS = 1 << 18


def _native_rows(values, rows):
    """(array, int64 positions or None) when ``to_list(values, rows)`` is the native core's
    rows of ``values``; otherwise None."""
    arr = np.asarray(values)
    if arr.ndim not in (1, 2) or arr.dtype not in (np.float64, np.int64, np.bool_):
        return None
    if rows is None:
        return arr, None
    positions = np.asarray(rows)
    if positions.ndim != 1 or positions.dtype.kind not in "iu" or (positions.size and positions.min() < 0):
        return None
    return arr, np.ascontiguousarray(positions, dtype=np.int64)


def _pieces(values, rows, stop):
    """``to_list(values, rows)`` built a piece of rows at a time; None when ``stop`` was set
    before the end."""
    plan = _native_rows(values, rows)
    if plan is None:
        return to_list(values, rows)
    arr, positions = plan
    n = arr.shape[0] if positions is None else positions.size
    step = max(1, _PIECE_CELLS // max(arr.shape[1], 1)) if arr.ndim == 2 else n
    if n <= step:  # (a list of numbers in one piece: the native core leaves it to the collector's rest)
        return to_list(arr, positions)
    parts = []
    for start in range(0, n, step):
        if stop.is_set():
            return None
        stop_at = min(n, start + step)
        piece = arr[start:stop_at] if positions is None else arr
        parts.append(_native.to_lists(piece, None if positions is None else positions[start:stop_at]))
    return _native.joined_lists(parts)  # (one list the collector need not walk, as to_list's)


class _Meanwhile:
    """The lists of ``lists_meanwhile``, by name (filled when its block ends)."""

    def __init__(self, jobs):
        self.jobs = dict(jobs)
        self.lists = {}
        self.failure = None
        self.stop = threading.Event()

    def build(self):
        try:
            for name, job in self.jobs.items():
                if callable(job):
                    self.lists[name] = job()
                else:
                    self.lists[name] = _pieces(job[0], job[1], self.stop)
                if self.stop.is_set():
                    return
        except BaseException as error:  # handed to the caller's thread
            self.failure = error

    def __getitem__(self, name):
        return self.lists[name]


def _cells(job):
    if callable(job):
        return 0
    values, rows = job
    shape = np.shape(values)
    n = shape[0] if rows is None else np.size(rows)
    return n * (shape[1] if len(shape) > 1 else 1)


@contextmanager
def lists_meanwhile(jobs):
    """Build lists while the block runs; yields their holder, which gives each list by name
    once the block has ended.

    ``jobs``: name -> ``(values, rows)`` for ``to_list(values, rows)`` (the same lists), or a
    function of no argument (run as it is, on the helper thread).  With many cells the lists
    are built on a helper thread, side by side with the block (a model's prediction, which
    releases the interpreter's lock), a piece of rows at a time; the cycle collector rests
    until both are done.  With few they are built after the block.  When the block raises
    (an interrupt included) the helper stops after its piece, is waited for and its lists
    are dropped; an error of the helper is raised when the block ends.
    """
    held = _Meanwhile(jobs)
    if sum(_cells(job) for job in held.jobs.values()) < _MEANWHILE_CELLS:
        yield held
        with collector_paused():
            held.build()
        if held.failure is not None:
            raise held.failure
        return
    with collector_paused():
        helper = threading.Thread(target=held.build, name="quorix-lists", daemon=True)
        helper.start()
        try:
            yield held
            helper.join()
        except BaseException:  # (an interrupt while waiting for the helper too)
            held.stop.set()
            helper.join()
            held.lists.clear()
            raise
    if held.failure is not None:
        raise held.failure
