"""Grouped statistics: the native kernel against the equivalent pandas groupby."""

import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from _timing import best_time, report  # noqa: E402

from quorix import _native  # noqa: E402

N = int(os.environ.get("QUORIX_BENCH_ROWS", 2_000_000))


def main():
    rng = np.random.default_rng(0)
    for n_groups in (8, 1000):
        codes = rng.integers(0, n_groups, N).astype(np.int64)
        x = rng.normal(size=N)
        w = rng.random(N)
        y = rng.integers(0, 2, N).astype(float)
        p = rng.integers(0, 2, N).astype(float)
        df = pd.DataFrame({"g": codes, "x": x, "w": w, "wx": w * x, "y": y, "p": p})

        def pandas_moments():
            # pandas has no weighted variance: build it from weighted sums, as a user would.
            d = df.assign(wx2=df.w * df.x ** 2)
            s = d.groupby("g")[["w", "wx", "wx2"]].sum()
            mean = s.wx / s.w
            return s.w, s.wx, mean, s.wx2 / s.w - mean ** 2, d.groupby("g").size()

        def pandas_confusion():
            d = df.assign(tp=df.w * (df.y == 1) * (df.p == 1), fp=df.w * (df.y == 0) * (df.p == 1),
                          fn=df.w * (df.y == 1) * (df.p == 0), tn=df.w * (df.y == 0) * (df.p == 0))
            return d.groupby("g")[["tp", "fp", "fn", "tn"]].sum()

        ours = best_time(lambda: _native.group_moments(codes, n_groups, x, w))
        ref = best_time(pandas_moments)
        report(f"group_moments  n={N} groups={n_groups}", ours, ref, "pandas")
        ours = best_time(lambda: _native.group_confusion(codes, n_groups, y, p, w))
        ref = best_time(pandas_confusion)
        report(f"group_confusion n={N} groups={n_groups}", ours, ref, "pandas")


if __name__ == "__main__":
    main()
