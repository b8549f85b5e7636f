"""Exploration tools on 10^6 rows (UMAP on 10^4): time of each run and the size of the
chart options it renders, then the pair shares of the two-variable bar chart against
pandas' crosstab.

Charts sample as their tools do: sample_size None (the default of the one- and
two-variable charts and of PCA) charts every row, the 3-D scatter draws 1000 rows.
"""

import json

import numpy as np
import pandas as pd

from _timing import best_of, report
from quorix.data.exploration.bi2d import _pair_shares
from quorix.data.exploration.umap_explore import EDAUMAP
from quorix.data.local_dataset import LocalDataSet


def data_set(n):
    rng = np.random.default_rng(0)
    x = rng.normal(size=n)
    frame = pd.DataFrame({
        "x": x,
        "y": 2 * x + rng.normal(size=n),
        "z": rng.exponential(size=n),
        "w": rng.uniform(size=n),
        "c1": rng.choice(np.array(["north", "south", "east", "west", "centre"], dtype=object), n),
        "c2": rng.choice(np.array(["low", "mid", "high"], dtype=object), n),
        "target": rng.normal(size=n),
    })
    frame.loc[rng.random(n) < 0.001, "z"] = np.nan
    ds = LocalDataSet()
    ds.load_dataframe(frame, name="bench")
    return ds


def megabytes(options):
    return len(json.dumps(options, default=str)) / 1e6


def bench_runs(ds):
    runs = [
        ("eda_1d density (numerical)", lambda: ds.eda_1d(feature="x")),
        ("eda_1d histogram (numerical)", lambda: ds.eda_1d(feature="z", plot_type="histogram", bins=20)),
        ("eda_1d bars (categorical)", lambda: ds.eda_1d(feature="c1")),
        ("eda_2d scatter, every row", lambda: ds.eda_2d(feature_x="x", feature_y="y")),
        ("eda_2d scatter, 10^4 rows, colour", lambda: ds.eda_2d(feature_x="x", feature_y="y", feature_color="w",
                                                                  sample_size=10_000)),
        ("eda_2d box plot", lambda: ds.eda_2d(feature_x="c1", feature_y="z")),
        ("eda_2d pair shares", lambda: ds.eda_2d(feature_x="c1", feature_y="c2")),
        ("eda_3d (1000 rows)", lambda: ds.eda_3d(feature_x="x", feature_y="y", feature_z="z", feature_color="c2")),
        ("eda_pca, all columns", lambda: ds.eda_pca()),
    ]
    print("exploration runs on %d rows" % ds.shape[0])
    for name, run in runs:
        seconds, res = best_of(run, 1)
        print("  %-36s %7.2f s | options %8.3f MB" % (name, seconds, megabytes(res.options)))
    tool = EDAUMAP(ds)
    seconds, res = best_of(lambda: tool.run(sample_size=10_000, n_neighbors=15), 1)
    view, _ = best_of(lambda: tool.visualize_umap_scatter(res.table.to_numpy(), feature_color="c1"), 1)
    scatter = tool.visualize_umap_scatter(res.table.to_numpy(), feature_color="c1")
    print("  %-36s %7.2f s | table %d rows; scatter view %.2f s, options %.3f MB"
          % ("eda_umap, 10^4 rows", seconds, len(res.table), view, megabytes(scatter.options)))


def bench_pair_shares(ds):
    data = ds.get_data(dataset="main")
    x, y = data[:, 4], data[:, 5]

    def crosstab():
        shares = pd.crosstab(x, y, normalize=True).stack()
        return shares[shares > 0]

    t_ours, (xs, ys, shares) = best_of(lambda: _pair_shares(x, y), 3)
    t_ref, ref = best_of(crosstab, 3)
    expected = ref.sort_index()
    assert [tuple(p) for p in zip(xs, ys)] == [tuple(map(str, k)) for k in expected.index]
    assert np.allclose(shares, expected.to_numpy())
    report("pair shares of two categorical columns, %d rows" % len(x), t_ours, t_ref, "pd.crosstab")


if __name__ == "__main__":
    ds = data_set(1_000_000)
    bench_pair_shares(ds)
    bench_runs(ds)
