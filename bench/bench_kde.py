"""Gaussian KDE on a 256-point grid: the binned native kernel, and kdeplot around it.

kde_grid (linear binning, then the kernel sums at the output points) against an
FFT-binned density in NumPy/SciPy (the same linear binning by bincount, then one FFT
convolution) and, at the smallest size, SciPy's exact gaussian_kde.  kdeplot (the chart
builder: groups, bandwidth, grid, curves) against the native call it makes and against
kde_grid alone.
"""

import math

import numpy as np
from scipy.signal import fftconvolve
from scipy.stats import gaussian_kde

import qxcharts
from _harness import compare, header, sizes
from qxcharts.kde import scott_bandwidth
from quorix import _native


def fft_kde(x, grid, bw):
    """Linear binning on the kernel's fine grid, then one FFT convolution."""
    m = len(grid)
    dx = (grid[-1] - grid[0]) / (m - 1)
    r = max(1, math.ceil(dx * 8.0 / bw))
    M = (m - 1) * r + 1
    dxf = dx / r
    t = (x - grid[0]) / dxf
    t = t[(t >= 0) & (t <= M - 1)]
    j = np.minimum(t.astype(np.intp), M - 2)
    f = t - j
    bins = np.bincount(j, weights=1 - f, minlength=M) + np.bincount(j + 1, weights=f, minlength=M)
    L = min(M - 1, math.ceil(8.0 * bw / dxf))
    kernel = np.exp(-0.5 * (np.arange(-L, L + 1) * dxf / bw) ** 2)
    conv = fftconvolve(bins, kernel, mode="same")
    return conv[::r] / (len(x) * bw * math.sqrt(2 * math.pi))


def near(scale):
    def check(a, b):
        a, b = np.asarray(a), np.asarray(b)
        assert np.max(np.abs(a - b)) <= scale * np.max(np.abs(b)), np.max(np.abs(a - b))
    return check


def curves(chart_or_tuple):
    if isinstance(chart_or_tuple, tuple):
        return chart_or_tuple[1][0]
    return np.array(chart_or_tuple.series[0]["data"])[:, 1]


def main():
    header("kernel density on 256 points")
    rng = np.random.default_rng(0)
    for n in sizes(100_000, 1_000_000, 4_000_000):
        x = np.r_[rng.normal(0, 1, n // 2), rng.normal(3, 0.5, n - n // 2)]
        bw = scott_bandwidth(x)
        grid = np.linspace(x.min() - 3 * bw, x.max() + 3 * bw, 256)
        peers = {"numpy/scipy FFT-binned": lambda: fft_kde(x, grid, bw)}
        if n <= 100_000:
            kde = gaussian_kde(x, bw_method=bw / x.std(ddof=1))
            peers["scipy gaussian_kde (exact)"] = lambda: kde(grid)
        compare("kde_grid", "%.0e rows" % n, lambda: _native.kde_grid(x, grid, bw, None), peers,
                check=near(1e-3), repeat=3 if n > 1_000_000 else None)
        native = lambda: (None, _native.grouped_densities(x, None, 1, 256)["density"])  # noqa: E731
        compare("kdeplot builder", "%.0e rows" % n, lambda: qxcharts.kdeplot(x),
                {"its native call": native, "kde_grid alone": lambda: (None, [_native.kde_grid(x, grid, bw, None)])},
                check=lambda a, b: near(1e-12)(curves(a), curves(b)),
                note="ratio below 1: the builder's cost over the kernel it calls")


if __name__ == "__main__":
    main()
