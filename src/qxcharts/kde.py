"""Kernel density estimates on a grid.

The chart library computes its density curves with plain NumPy (``numpy_density_grid``,
a binned Gaussian KDE).  A library that has faster kernels of the same contracts hands
them over with ``register_kernels`` (quorix registers its native core when it is
imported); the chart library itself never imports any such library.

Kernels, each optional:

- ``kde_grid(x, grid, bandwidth, weights)``: what ``numpy_density_grid`` computes (float64
  arrays; ValueError for bad arguments);
- ``grouped_densities(x, codes, n_groups, grid_size, table)``: the curves ``kdeplot``
  draws for the groups of one sample in one call (a dict of "grid", "density", "count"
  and "status"); without it ``kdeplot`` computes the groups one by one;
- ``sample_densities(X, Y, columns, grid_size)``: the same for columns of two samples at
  once (a dict of "grid", "density", "count" and "status" per column); without it the
  columns go through ``group_densities``.
"""

from __future__ import annotations

import math

import numpy as np

__all__ = ["scott_bandwidth", "density_grid", "group_densities", "sample_densities", "PooledValues",
           "register_kernels", "registered_kernels", "numpy_density_grid"]

KERNEL_NAMES = ("kde_grid", "grouped_densities", "sample_densities")

# the registrations in order: mappings of kernels, or providers (callables without
# arguments returning such a mapping, called once, when a kernel is first needed)
_registrations = []
_resolved = None


def register_kernels(provider=None, **kernels):
    """Hand density kernels to the chart library: ``kde_grid``, ``grouped_densities`` and
    ``sample_densities`` by keyword, and/or ``provider``, a callable without arguments
    that returns a mapping of them and is called only when a density is first computed
    (so that registering costs nothing at import).  A later registration overrides the
    kernels it names; ``register_kernels(kde_grid=None)`` goes back to the NumPy form.
    A provider that raises ImportError gives no kernels.
    """
    global _resolved
    unknown = sorted(set(kernels) - set(KERNEL_NAMES))
    if unknown:
        raise ValueError("unknown density kernel(s) %s; the kernels are %s"
                         % (", ".join(unknown), ", ".join(KERNEL_NAMES)))
    for name, fn in kernels.items():
        if fn is not None and not callable(fn):
            raise TypeError("%s must be callable, got %s" % (name, type(fn).__name__))
    if provider is not None:
        if not callable(provider):
            raise TypeError("provider must be callable, got %s" % type(provider).__name__)
        _registrations.append(provider)
    if kernels:
        _registrations.append(dict(kernels))
    _resolved = None


def registered_kernels():
    """The kernels in use, by name (None where the NumPy form is used)."""
    global _resolved
    if _resolved is None:
        merged = {}
        for i, entry in enumerate(_registrations):
            if callable(entry):
                try:
                    entry = {k: v for k, v in dict(entry()).items() if k in KERNEL_NAMES}
                except ImportError:
                    entry = {}
                _registrations[i] = entry
            merged.update(entry)
        _resolved = {name: merged.get(name) for name in KERNEL_NAMES}
    return dict(_resolved)


def _kernel(name):
    return (_resolved if _resolved is not None else registered_kernels())[name]


def scott_bandwidth(values, weights=None):
    """Scott's rule: the kernel's standard deviation ``std * n_eff ** (-1/5)``.

    The standard deviation is the (weighted) one with the same normalisation as
    ``scipy.stats.gaussian_kde``.  For a sample without spread (one value, or all values
    equal) a small positive width of ``1e-3 * max(1, |value|)`` is used instead, so that
    the curve is a narrow peak rather than an error.
    """
    v = np.asarray(values, dtype=float).ravel()
    if weights is None:
        ok = np.isfinite(v)
        v = v[ok]
        n = v.size
        if n == 0:
            raise ValueError("no finite values to estimate a density")
        n_eff = float(n)
        std = float(np.std(v, ddof=1)) if n > 1 else 0.0
    else:
        w = np.asarray(weights, dtype=float).ravel()
        ok = np.isfinite(v) & np.isfinite(w) & (w > 0)
        v, w = v[ok], w[ok]
        if v.size == 0:
            raise ValueError("no finite values with positive weight to estimate a density")
        w = w / w.sum()
        n_eff = 1.0 / float(np.sum(w * w))
        mean = float(np.sum(w * v))
        denom = 1.0 - float(np.sum(w * w))
        std = float(np.sqrt(np.sum(w * (v - mean) ** 2) / denom)) if denom > 0 else 0.0
    if not np.isfinite(std) or std <= 0:
        return 1e-3 * max(1.0, float(np.max(np.abs(v))))
    return std * n_eff ** (-0.2)


def density_grid(values, grid, bandwidth, weights=None):
    """Density values of ``values`` on the uniform, increasing ``grid`` (binned Gaussian KDE)."""
    x = np.ascontiguousarray(values, dtype=np.float64).ravel()
    g = np.ascontiguousarray(grid, dtype=np.float64).ravel()
    w = None if weights is None else np.ascontiguousarray(weights, dtype=np.float64).ravel()
    kernel = _kernel("kde_grid") or numpy_density_grid
    return kernel(x, g, float(bandwidth), w)


def group_densities(values, codes, n_groups, grid_size, table=None):
    """The density curves ``kdeplot`` draws for the groups of ``values`` in one kernel call.

    ``codes`` gives each value's group (0 .. n_groups - 1, or a code mapped through
    ``table``) or is None for one group.  Returns (grid, densities per group, finite
    values per group), or None when the grid would not be finite or no such kernel is
    registered (``kdeplot`` then computes the groups one by one).
    """
    kernel = _kernel("grouped_densities")
    if kernel is None:
        return None
    x = np.ascontiguousarray(values, dtype=np.float64).ravel()
    c = None
    if codes is not None:
        c = np.ascontiguousarray(codes).ravel()
        if c.dtype not in (np.int8, np.int16, np.int32, np.int64):
            c = c.astype(np.int64)
    t = None if table is None else np.ascontiguousarray(table, dtype=np.int64)
    res = kernel(x, c, int(n_groups), int(grid_size), t)
    if res["status"]:
        return None
    return res["grid"], res["density"], res["count"]


def sample_densities(X, Y, columns, grid_size):
    """The curves ``group_densities`` gives for column j of ``X`` followed by column j of
    ``Y`` (the rows of ``X`` the first group, those of ``Y`` the second), for every listed
    column at once and without pooling them: two passes over the rows of each matrix.

    ``X`` and ``Y`` are float64 matrices in C order.  Returns one entry per column: the
    (grid, densities, counts) triple of ``group_densities``, equal to it to rounding, or
    None for a column left to ``group_densities`` (a sample with fewer than two finite
    values or without spread, values beyond 1e100 in size, a grid that is not finite or
    too fine to bin; every column when no such kernel is registered).
    """
    kernel = _kernel("sample_densities")
    if kernel is None:
        return [None] * len(columns)
    res = kernel(X, Y, np.asarray(columns, dtype=np.int64), int(grid_size))
    grid, dens, count = res["grid"], res["density"], res["count"]
    return [None if res["status"][k] else (grid[k], dens[k], count[k]) for k in range(len(columns))]


# ------------------------------------------------------------------ the NumPy form
_CUT = 8.0                 # kernel support in bandwidths
_CELLS_PER_BANDWIDTH = 8.0  # fine cells per bandwidth (at least)
_MAX_FINE = 1 << 20
_DIRECT_BLOCK = 4096


def _check_grid(grid):
    m = grid.shape[0]
    if m == 0:
        return
    if not np.all(np.isfinite(grid)):
        raise ValueError("grid must be finite")
    if m == 1:
        return
    span = grid[-1] - grid[0]
    if not span > 0:
        raise ValueError("grid must be increasing")
    dx = span / (m - 1)
    if np.any(np.abs(grid - (grid[0] + dx * np.arange(m))) > 1e-6 * dx):
        raise ValueError("grid must be uniform and increasing")


def numpy_density_grid(x, grid, bandwidth, weights=None):
    """Gaussian kernel density of ``x`` on a uniform increasing ``grid`` in plain NumPy.

    The rows inside the grid's span are spread onto a fine grid by linear binning (the
    grid spacing divided by an integer, so that a fine cell is at most an eighth of the
    bandwidth wide) and the binned weights are convolved with the kernel at the grid's
    points; rows outside the span, and grids too fine to bin, are summed directly.  The
    kernel is cut at eight bandwidths.  Rows with a NaN value or weight are skipped; with
    no usable row the densities are NaN.
    """
    x = np.asarray(x, dtype=np.float64).ravel()
    grid = np.asarray(grid, dtype=np.float64).ravel()
    h = float(bandwidth)
    if not (math.isfinite(h) and h > 0):
        raise ValueError("bandwidth must be a positive finite number")
    _check_grid(grid)
    w = None
    if weights is not None:
        w = np.asarray(weights, dtype=np.float64).ravel()
        if w.shape[0] != x.shape[0]:
            raise ValueError("weights has length %d but x has length %d" % (w.shape[0], x.shape[0]))
        if np.any(w < 0):
            raise ValueError("weights must be non-negative")
    m = grid.shape[0]
    if m == 0:
        return np.zeros(0)
    g0, glast = float(grid[0]), float(grid[-1])
    dx = (glast - g0) / (m - 1) if m > 1 else 0.0
    r, binned = 1, m > 1
    if binned:
        want = math.ceil(dx * _CELLS_PER_BANDWIDTH / h)
        if want > _MAX_FINE:
            binned = False
        else:
            r = max(1, int(want))
            binned = (m - 1) * r + 1 <= _MAX_FINE
    ok = np.isfinite(x) if w is None else np.isfinite(x) & np.isfinite(w)
    v = x[ok]
    wv = np.ones(v.shape[0]) if w is None else w[ok]
    total = float(wv.sum())
    if not total > 0:
        return np.full(m, np.nan)
    out = np.zeros(m)
    inside = (v >= g0) & (v <= glast) if binned else np.zeros(v.shape[0], dtype=bool)
    if binned:
        M = (m - 1) * r + 1
        dxf = dx / r
        t = (v[inside] - g0) * (1.0 / dxf)
        j = np.minimum(t.astype(np.int64), M - 2)
        f = t - j
        wi = wv[inside]
        bins = np.bincount(j, wi * (1.0 - f), minlength=M) + np.bincount(j + 1, wi * f, minlength=M)
        L = min(M - 1, math.ceil(_CUT * h / dxf))
        kern = np.exp(-0.5 * (np.arange(L + 1) * dxf / h) ** 2)
        window = np.concatenate([kern[::-1], kern[1:]])
        padded = np.concatenate([np.zeros(L), bins, np.zeros(L)])
        centres = np.arange(m) * r  # fine index I of output i; its window is padded[I : I + 2L + 1]
        windows = np.lib.stride_tricks.sliding_window_view(padded, 2 * L + 1)[centres]
        out += windows @ window
    rest = ~inside
    vo, wo = v[rest], wv[rest]
    keep = wo != 0
    vo, wo = vo[keep], wo[keep]
    for b in range(0, vo.shape[0], _DIRECT_BLOCK):
        z = (grid[None, :] - vo[b:b + _DIRECT_BLOCK, None]) / h
        # one grid point takes every row; wider grids cut the kernel at eight bandwidths
        k = np.exp(-0.5 * z * z) if m == 1 else np.where(np.abs(z) <= _CUT, np.exp(-0.5 * z * z), 0.0)
        out += wo[b:b + _DIRECT_BLOCK] @ k
    return out * (1.0 / math.sqrt(2.0 * math.pi) / (h * total))


class PooledValues:
    """Several 1-D samples one after another, as one float64 array when read as an array
    (``np.asarray``) and not copied before: a density chart whose curves are computed
    already (``kdeplot``'s ``densities``) only measures its values."""

    ndim = 1
    dtype = np.dtype(np.float64)

    def __init__(self, *parts):
        self.parts = parts

    def __len__(self):
        return sum(len(p) for p in self.parts)

    @property
    def shape(self):
        return (len(self),)

    def __array__(self, dtype=None, copy=None):
        out = np.concatenate([np.asarray(p, dtype=np.float64).ravel() for p in self.parts])
        return out if dtype is None else out.astype(dtype, copy=False)
