"""Long series cut down to what a screen can draw.

A chart never needs more points than its plot has pixels: a line of a million points and
one of four thousand chosen well draw the same picture.  The reductions here keep the
picture and its extremes:

- ``ecdf_points``: an empirical distribution function at evenly spaced quantiles, plus its
  first and last points;
- ``line_rows``: the rows of a line kept per pixel bucket (the first, smallest, largest
  and last of each), buckets over x when x is sorted, else over the positions;
- ``sample_rows``: a seeded sample of scatter points that keeps the rows of every
  column's smallest and largest value;
- ``heatmap_blocks``: a large matrix as the means of blocks of cells.

The per-bucket pass of ``line_rows`` runs as plain NumPy unless a faster kernel of the
same contract is handed over with ``register_kernels`` (quorix registers its native core);
the chart library never imports such a library itself.
"""

from __future__ import annotations

import numpy as np

__all__ = ["MAX_POINTS", "ECDF_POINTS", "LINE_BUCKETS", "MAX_SAMPLES", "MAX_HEATMAP_SIDE", "ecdf_points",
           "line_rows", "sample_rows", "extreme_rows", "heatmap_blocks", "register_kernels",
           "numpy_line_extremes"]

#: no chart of lines, ECDFs or points carries more points than this in all its series
MAX_POINTS = 6000
#: the quantile levels an ECDF keeps (plus its extremes): finer than a plot's pixel rows
ECDF_POINTS = 1000
#: pixel buckets of a reduced line: at most four points each
LINE_BUCKETS = 1000
#: the points a scatter keeps (plus the rows of its extremes)
MAX_SAMPLES = 5000
#: blocks per side of a reduced heat map
MAX_HEATMAP_SIDE = 100

# line_extremes(y, starts) -> kept rows; None: the NumPy form
_provider = None
_line_extremes = None


def register_kernels(provider=None, line_extremes=None):
    """Hand the line reduction's kernel over: ``line_extremes`` directly, or ``provider``,
    a callable without arguments returning ``{"line_extremes": fn}`` and called when a line
    is first reduced.  ``line_extremes(y, starts)`` takes float64 values and the int64
    bucket starts (``len(starts) - 1`` buckets) and returns the kept rows, ascending, as
    ``numpy_line_extremes`` does."""
    global _provider, _line_extremes
    for name, fn in (("provider", provider), ("line_extremes", line_extremes)):
        if fn is not None and not callable(fn):
            raise TypeError("%s must be callable, got %s" % (name, type(fn).__name__))
    _provider, _line_extremes = provider, line_extremes


def _kernel():
    global _provider, _line_extremes
    if _provider is not None:
        provider, _provider = _provider, None
        try:
            _line_extremes = provider().get("line_extremes")
        except ImportError:
            _line_extremes = None
    return _line_extremes or numpy_line_extremes


def numpy_line_extremes(y, starts):
    """For each bucket ``[starts[b], starts[b + 1])`` of ``y``: its first and last rows and
    the rows of its smallest and largest finite values (the first of equal ones); the
    kept rows ascending, each once."""
    y = np.asarray(y, dtype=float)
    starts = np.asarray(starts, dtype=np.int64)
    picks = []
    for lo, hi in zip(starts[:-1].tolist(), starts[1:].tolist()):
        if lo >= hi:
            continue
        part = y[lo:hi]
        finite = np.isfinite(part)
        picks.append(lo)
        if finite.any():
            masked_lo = np.where(finite, part, np.inf)
            masked_hi = np.where(finite, part, -np.inf)
            picks.extend((lo + int(np.argmin(masked_lo)), lo + int(np.argmax(masked_hi))))
        picks.append(hi - 1)
    return np.unique(np.asarray(picks, dtype=np.int64))


def ecdf_points(values, cdf, points=ECDF_POINTS):
    """(values, cdf) of an ECDF given by its sorted distinct values and their cumulative
    shares, kept at ``points`` evenly spaced quantile levels plus the first and last value.

    Drawn as steps, the kept points differ from the full function by less than
    ``1 / points`` in height; short functions come back as they are.
    """
    values = np.asarray(values)
    cdf = np.asarray(cdf, dtype=float)
    n = len(values)
    if n <= points + 2:
        return values, cdf
    levels = np.linspace(0.0, cdf[-1], points + 1)[1:]
    rows = np.unique(np.concatenate([[0], np.searchsorted(cdf, levels, side="left").clip(0, n - 1), [n - 1]]))
    return values[rows], cdf[rows]


def line_rows(x, y, buckets=LINE_BUCKETS):
    """The rows of the line through ``(x, y)`` (in list order) that draw its picture: all
    rows for a short line, else per bucket its first, smallest, largest and last row.
    Buckets split the x range evenly when x is finite and non-decreasing, else the rows
    (and the rows of the smallest and largest x are kept as well)."""
    x = np.asarray(x, dtype=float)
    y = np.ascontiguousarray(y, dtype=float)
    n = len(y)
    if n <= 4 * buckets:
        return np.arange(n)
    sorted_x = np.isfinite(x[0]) and np.isfinite(x[-1]) and x[-1] > x[0] and bool(np.all(x[1:] >= x[:-1]))
    if sorted_x:
        edges = np.linspace(x[0], x[-1], buckets + 1)[1:-1]
        inner = np.searchsorted(x, edges, side="left")
    else:
        inner = (np.arange(1, buckets) * n) // buckets
    starts = np.concatenate([[0], inner, [n]]).astype(np.int64)
    kept = np.asarray(_kernel()(y, starts), dtype=np.int64)
    # buckets of rows keep the extremes of y; the line's x range is kept too
    return kept if sorted_x else np.union1d(kept, extreme_rows([x]))


def sample_rows(n, columns=(), size=MAX_SAMPLES, seed=0):
    """Rows of a scatter of ``n`` points: all of them up to ``size``, else a seeded sample of
    ``size`` rows plus the rows of each column's smallest and largest finite value,
    ascending."""
    if n <= size:
        return np.arange(n)
    rows = np.random.default_rng(seed).choice(n, size, replace=False)
    return np.union1d(rows, extreme_rows(columns))


def extreme_rows(columns):
    """The rows of each column's smallest and largest finite value (the first of equal
    ones), ascending."""
    rows = []
    for c in columns:
        c = np.asarray(c, dtype=float)
        finite = np.isfinite(c)
        if finite.all():
            rows.extend((int(np.argmin(c)), int(np.argmax(c))))
        elif finite.any():
            rows.extend((int(np.argmin(np.where(finite, c, np.inf))), int(np.argmax(np.where(finite, c, -np.inf)))))
    return np.unique(np.asarray(rows, dtype=np.int64))


def _block_edges(size, side):
    return (np.arange(side) * size) // side


def heatmap_blocks(matrix, side=MAX_HEATMAP_SIDE):
    """(block means, row block starts, column block starts) of a matrix with more than
    ``side`` rows or columns: at most ``side`` blocks per axis, each the mean of its
    finite cells (NaN where it has none); a smaller matrix comes back as it is with one
    block per cell."""
    m = np.asarray(matrix, dtype=float)
    r, c = m.shape
    rows = _block_edges(r, min(r, side)) if r else np.zeros(0, dtype=np.int64)
    cols = _block_edges(c, min(c, side)) if c else np.zeros(0, dtype=np.int64)
    if r <= side and c <= side:
        return m, rows, cols
    finite = np.isfinite(m)
    sums = np.add.reduceat(np.add.reduceat(np.where(finite, m, 0.0), rows, axis=0), cols, axis=1)
    counts = np.add.reduceat(np.add.reduceat(finite.astype(np.int64), rows, axis=0), cols, axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        means = np.where(counts > 0, sums / np.maximum(counts, 1), np.nan)
    return means, rows, cols
