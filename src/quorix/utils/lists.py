"""Plain Python lists from arrays, built as cheaply as the interpreter allows.

Results hold row positions, rows and values as plain lists.  Building millions of list
and number objects wakes the interpreter's cycle collector again and again, and every
collection walks all objects alive (those of the libraries loaded included), so it can
cost as much as the building itself; the lists here hold no cycles, and the collector
rests while they are built.  Row positions that several lists hold (the segments of
many features, say) share one integer object per row.
"""

from __future__ import annotations

import gc
from contextlib import contextmanager

import numpy as np

__all__ = ["collector_paused", "as_list", "PositionLists"]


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


def as_list(values):
    """``np.asarray(values).tolist()`` with the collector paused."""
    with collector_paused():
        return np.asarray(values).tolist()


class PositionLists:
    """Lists of row positions below ``n`` that share one integer object per row.

    ``take(positions)`` equals ``positions.tolist()`` (positions as Python integers), but
    copies pointers to the shared integers instead of making new ones: for lists that
    together hold every row several times it is both faster and smaller.
    """

    def __init__(self, n):
        self.n = int(n)
        self._ints = None

    def take(self, positions):
        positions = np.asarray(positions)
        if positions.size == 0:
            return []
        if self._ints is None:
            with collector_paused():
                self._ints = np.arange(self.n, dtype=np.int64).astype(object)
        return self._ints[positions].tolist()
