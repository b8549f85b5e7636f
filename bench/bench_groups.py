"""Grouped statistics by integer code: the native kernels against NumPy bincount and pandas.

ROWS rows, 8 or 10^5 groups.  group_moments (weighted counts, sums, means, variances)
against three NumPy bincounts (weights, w*x, w*x^2) and pandas' groupby(observed=True) of
a categorical group column; group_confusion (weighted confusion cells) against one
bincount of the cell index and the pandas groupby of the four weighted cells.
"""

import numpy as np
import pandas as pd

from _harness import close, compare, header, sizes
from quorix import _native


def bincount_moments(codes, g, x, w):
    W = np.bincount(codes, weights=w, minlength=g)
    S = np.bincount(codes, weights=w * x, minlength=g)
    Q = np.bincount(codes, weights=w * x * x, minlength=g)
    mean = S / W
    return W, mean, Q / W - mean ** 2


def pandas_moments(df):
    d = df.assign(wx=df.w * df.x, wx2=df.w * df.x ** 2)
    s = d.groupby("g", observed=True)[["w", "wx", "wx2"]].sum()
    mean = s.wx / s.w
    return s.w.to_numpy(), mean.to_numpy(), (s.wx2 / s.w - mean ** 2).to_numpy()


def ours_moments(codes, g, x, w):
    out = _native.group_moments(codes, g, x, w)
    return out["weight"], out["mean"], out["var"]


def bincount_confusion(codes, g, y, p, w):
    cells = np.bincount(codes * 4 + 2 * (1 - p) + (1 - y), weights=w, minlength=4 * g).reshape(g, 4)
    return [cells[:, k] for k in range(4)]


def pandas_confusion(df):
    d = df.assign(tp=df.w * (df.y == 1) * (df.p == 1), fp=df.w * (df.y == 0) * (df.p == 1),
                  fn=df.w * (df.y == 1) * (df.p == 0), tn=df.w * (df.y == 0) * (df.p == 0))
    s = d.groupby("g", observed=True)[["tp", "fp", "fn", "tn"]].sum()
    return [s[c].to_numpy() for c in ("tp", "fp", "fn", "tn")]


def ours_confusion(codes, g, y, p, w):
    out = _native.group_confusion(codes, g, y, p, w)
    return [out[c] for c in ("tp", "fp", "fn", "tn")]


def main():
    header("grouped statistics")
    rng = np.random.default_rng(0)
    for rows in sizes(100_000, 1_000_000, 4_000_000):
        for g in (8, 100_000):
            codes = rng.integers(0, g, rows).astype(np.int64)
            codes[:g] = np.arange(g)  # every group present
            x = rng.normal(size=rows)
            w = rng.random(rows)
            y = rng.integers(0, 2, rows)
            p = rng.integers(0, 2, rows)
            yf, pf = y.astype(float), p.astype(float)
            df = pd.DataFrame({"g": pd.Categorical(codes), "x": x, "w": w, "y": y, "p": p})
            size = "%.0e rows, %d groups" % (rows, g)
            repeat = 3 if rows > 1_000_000 else None
            compare("group_moments", size, lambda: ours_moments(codes, g, x, w),
                    {"numpy bincount": lambda: bincount_moments(codes, g, x, w),
                     "pandas groupby": lambda: pandas_moments(df)}, check=close(1e-6, 1e-9), repeat=repeat)
            compare("group_confusion", size, lambda: ours_confusion(codes, g, yf, pf, w),
                    {"numpy bincount": lambda: bincount_confusion(codes, g, y, p, w),
                     "pandas groupby": lambda: pandas_confusion(df)}, check=close(1e-9, 1e-9), repeat=repeat)
            del df


if __name__ == "__main__":
    main()
