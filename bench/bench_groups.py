"""Grouped statistics by integer code: the native kernels against NumPy bincount and pandas.

10^5, 10^6 and 4 x 10^6 rows; 8, 1000 and 10^5 groups.  group_moments (weighted counts,
sums, means, variances) against three NumPy bincounts (weights, w*x, w*x^2; bincount holds
the GIL, so it runs on one thread) and pandas' groupby(observed=True) of a categorical group
column; group_confusion (weighted confusion cells) against one bincount of the cell index
and the pandas groupby of the four weighted cells.  At 4 x 10^6 rows and 8 groups the rate
at which each kernel reads its inputs is printed beside the machine's copy bandwidth.
"""

import numpy as np
import pandas as pd

from _harness import QUICK, close, compare, copy_bandwidth, header, pmap, sizes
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


_COPY = []


def bandwidth(row, nbytes, name):
    """Print the rate at which a kernel read its inputs against the machine's copy rate."""
    if not _COPY:
        _COPY.extend(copy_bandwidth())
    one, many = _COPY
    rate = nbytes / row["ours"]
    print("  %s reads its inputs at %.1f GiB/s: %.0f%% of the all-thread copy rate (%.1f GiB/s; one thread "
          "%.1f GiB/s)" % (name, rate / 2**30, 100 * rate / many, many / 2**30, one / 2**30), flush=True)


def main():
    header("grouped statistics")
    rng = np.random.default_rng(0)
    for rows in sizes(100_000, 1_000_000, 4_000_000):
        for g in (8, 1000, 100_000):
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
            row = compare("group_moments", size, lambda: ours_moments(codes, g, x, w),
                          {"numpy bincount": lambda: bincount_moments(codes, g, x, w),
                           "pandas groupby": lambda: pandas_moments(df)}, check=close(1e-6, 1e-9), repeat=repeat)
            read = codes.nbytes + x.nbytes + w.nbytes
            if rows == 4_000_000 and g == 8:
                bandwidth(row, read, "group_moments")
            row = compare("group_confusion", size, lambda: ours_confusion(codes, g, yf, pf, w),
                          {"numpy bincount": lambda: bincount_confusion(codes, g, y, p, w),
                           "pandas groupby": lambda: pandas_confusion(df)}, check=close(1e-9, 1e-9), repeat=repeat)
            if rows == 4_000_000 and g == 8:
                bandwidth(row, codes.nbytes + yf.nbytes + pf.nbytes + w.nbytes, "group_confusion")
            del df


def streaming():
    """The moments of the fairness metrics (sums under 20 weight vectors and the spread of the
    values) and the per-segment sums of 20 codings, at 4 x 10^6 rows: read rates against the
    machine's copy rate."""
    header("streaming sums, 4e6 rows x 20")
    rows, k = 4_000_000, 20
    if QUICK:
        rows = 100_000
    rng = np.random.default_rng(1)
    x = rng.normal(size=rows)
    weights = [(rng.random(rows) < 0.3).astype(np.float64) for _ in range(k)]

    def numpy_sums():
        parts = pmap(lambda w: (w.sum(), w @ x), weights)
        m = x.mean()
        return [p[0] for p in parts], [p[1] for p in parts], m, float(((x - m) ** 2).sum())

    def ours_sums():
        out = _native.weighted_sums(x, weights, True)
        return list(out["weight"]), list(out["sum"]), out["mean"], out["m2"]

    size = "%.0e rows x %d" % (rows, k)
    row = compare("weighted_sums (moments)", size, ours_sums, {"numpy dot per vector": numpy_sums},
                  check=close(1e-9), repeat=3)
    bandwidth(row, x.nbytes * (k + 1), "weighted_sums")
    del weights
    codes = np.ascontiguousarray(rng.integers(0, 10, size=(rows, k)).astype(np.int8))
    w = rng.random(rows)
    sizes_ = np.full(k, 10, dtype=np.int64)

    def ours_segments():
        out = _native.segment_sums(codes, sizes_, [x], [w])
        return out["weight"][:, 0], out["sum"][:, 0, 0]

    def numpy_segments():
        weight = np.concatenate([np.bincount(codes[:, j], weights=w, minlength=10) for j in range(k)])
        wx = w * x
        total = np.concatenate([np.bincount(codes[:, j], weights=wx, minlength=10) for j in range(k)])
        return weight, total

    row = compare("segment_sums (grouped sums)", size, ours_segments, {"numpy bincount": numpy_segments},
                  check=close(1e-9), repeat=3)
    bandwidth(row, codes.nbytes + x.nbytes + w.nbytes, "segment_sums")


if __name__ == "__main__":
    main()
    streaming()
