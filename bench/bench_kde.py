"""Binned Gaussian KDE on a 256-point grid: quorix._native.kde_grid against SciPy.

SciPy's gaussian_kde evaluates the exact sum (n x m kernel values); ours bins the rows
and convolves.  Both use the same bandwidth, on 10^6 rows.
"""

import numpy as np
from scipy.stats import gaussian_kde

from _timing import best_of
from quorix import _native


def main():
    rng = np.random.default_rng(0)
    n, m = 1_000_000, 256
    x = np.r_[rng.normal(0, 1, n // 2), rng.normal(3, 0.5, n - n // 2)]
    w = rng.uniform(0.5, 2.0, n)
    for weights in (None, w):
        kde = gaussian_kde(x, weights=weights)
        bw = float(np.sqrt(kde.covariance[0, 0]))
        grid = np.linspace(x.min() - 3 * bw, x.max() + 3 * bw, m)
        t_ours, ours = best_of(lambda: _native.kde_grid(x, grid, bw, weights), 5)
        t_ref, ref = best_of(lambda: kde(grid), 1)
        err = float(np.max(np.abs(ours - ref)) / np.max(ref))
        print("kde_grid n=%d m=%d weights=%s: ours %.4fs, scipy %.3fs, speed-up x%.0f, "
              "max rel. error %.1e" % (n, m, weights is not None, t_ours, t_ref,
                                       t_ref / t_ours, err))


if __name__ == "__main__":
    main()
