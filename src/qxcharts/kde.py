"""Kernel density estimates on a grid, computed by the native core."""

from __future__ import annotations

import numpy as np

__all__ = ["scott_bandwidth", "density_grid", "group_densities", "sample_densities", "PooledValues"]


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
    from quorix import _native

    x = np.ascontiguousarray(values, dtype=np.float64).ravel()
    g = np.ascontiguousarray(grid, dtype=np.float64).ravel()
    w = None if weights is None else np.ascontiguousarray(weights, dtype=np.float64).ravel()
    return _native.kde_grid(x, g, float(bandwidth), w)


def group_densities(values, codes, n_groups, grid_size, table=None):
    """The density curves ``kdeplot`` draws for the groups of ``values`` in one native call.

    ``codes`` gives each value's group (0 .. n_groups - 1, or a code mapped through
    ``table``) or is None for one group.  Returns (grid, densities per group, finite
    values per group), or None when the grid would not be finite.
    """
    from quorix import _native

    x = np.ascontiguousarray(values, dtype=np.float64).ravel()
    c = None
    if codes is not None:
        c = np.ascontiguousarray(codes).ravel()
        if c.dtype not in (np.int8, np.int16, np.int32, np.int64):
            c = c.astype(np.int64)
    t = None if table is None else np.ascontiguousarray(table, dtype=np.int64)
    res = _native.grouped_densities(x, c, int(n_groups), int(grid_size), t)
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
    too fine to bin).
    """
    from quorix import _native

    res = _native.sample_densities(X, Y, np.asarray(columns, dtype=np.int64), int(grid_size))
    grid, dens, count = res["grid"], res["density"], res["count"]
    return [None if res["status"][k] else (grid[k], dens[k], count[k]) for k in range(len(columns))]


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
