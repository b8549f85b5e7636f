"""Charts of a million rows carry no more points than a screen shows, and keep their extremes."""

import numpy as np
import pytest

import qxcharts
from qxcharts import screen

N = 1_000_000


@pytest.fixture(scope="module")
def rows():
    rng = np.random.default_rng(7)
    x = np.sort(rng.normal(size=N))
    y = np.sin(3 * x) + rng.normal(scale=0.3, size=N)
    y[rng.choice(N, 50, replace=False)] = np.nan
    return x, y, rng.normal(size=N), np.where(rng.random(N) < 0.3, "a", "b")


def _ecdf_chart(x, y, z, labels):
    from quorix.testsuite.diagnose.fairness import FairnessTest
    from quorix.testsuite.utils.dist_measures import ecdf

    refx, refy = ecdf(z[labels == "a"])
    prox, proy = ecdf(y[np.isfinite(y)])
    return FairnessTest._visualize_ecdf(refx, refy, prox, proy, 0.1, 0.5, "g")


def _extremes(points):
    points = np.asarray(points, dtype=float)
    return np.nanmin(points, axis=0), np.nanmax(points, axis=0)


# chart family -> (build the chart from the rows, the full data of each series)
FAMILIES = {
    "line": (lambda x, y, z, lab: qxcharts.lineplot(x, y).render(),
             lambda x, y, z, lab: [np.column_stack([x, y])]),
    "lines by label": (lambda x, y, z, lab: qxcharts.lineplot(x, y, label=lab).render(),
                       lambda x, y, z, lab: {g: np.column_stack([x, y])[lab == g] for g in ("a", "b")}),
    "line, unsorted x": (lambda x, y, z, lab: qxcharts.lineplot(z, y).render(),
                         lambda x, y, z, lab: [np.column_stack([z, y])]),
    "ecdf": (_ecdf_chart, None),
    "scatter": (lambda x, y, z, lab: qxcharts.scatterplot(z, y).render(),
                lambda x, y, z, lab: [np.column_stack([z, y])]),
    "scatter, sampled, coloured": (lambda x, y, z, lab: qxcharts.scatterplot(z, y, sampling=True,
                                                                             samples_color=x).render(),
                                   lambda x, y, z, lab: [np.column_stack([z, y, x])]),
    "scatter 3-D": (lambda x, y, z, lab: qxcharts.scatter3Dplot(x, y, z, sampling=False).render(),
                    lambda x, y, z, lab: [np.column_stack([x, y, z])]),
}


@pytest.mark.parametrize("family", list(FAMILIES))
def test_point_bound_and_extremes(rows, family):
    build, full = FAMILIES[family]
    options = build(*rows)
    series = [s for s in options["series"] if s["data"] is not None]
    assert all(len(s["data"]) <= screen.MAX_POINTS for s in series)
    if full is None:  # ECDFs: first and last step of every distribution
        from quorix.testsuite.utils.dist_measures import ecdf

        x, y, z, lab = rows
        for s, sample in zip(series, (z[lab == "a"], y[np.isfinite(y)])):
            values, shares = ecdf(sample)
            assert s["data"][0] == [values[0], shares[0]] and s["data"][-1] == [values[-1], 1.0]
        return
    data = full(*rows)
    for s, data in zip(series, [data[s["name"]] for s in series] if isinstance(data, dict) else data):
        got, want = _extremes(s["data"]), _extremes(data)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])


def test_a_large_heat_map_is_drawn_as_block_means():
    rng = np.random.default_rng(3)
    m = rng.normal(size=(1000, 1000))
    m[5, 7] = np.nan
    options = qxcharts.heatmap(m).render()
    cells = options["series"][0]["data"]
    side = screen.MAX_HEATMAP_SIDE
    assert len(cells) == side * side
    assert len(options["xAxis"][0]["data"]) == side and len(options["yAxis"][0]["data"]) == side
    assert options["xAxis"][0]["data"][:2] == ["0 - 9", "10 - 19"]
    # the colour scale spans the full matrix; each cell is the mean of its block's finite cells
    assert (options["visualMap"]["min"], options["visualMap"]["max"]) == (np.nanmin(m), np.nanmax(m))
    by_cell = {(i, j): v for i, j, v in cells}
    assert by_cell[(0, 0)] == pytest.approx(np.nanmean(m[:10, :10]))
    assert by_cell[(99, 42)] == pytest.approx(m[990:, 420:430].mean())


def test_an_ecdf_drawn_from_its_quantiles_stays_within_one_level():
    values = np.sort(np.random.default_rng(1).exponential(size=50_000))
    shares = np.arange(1, values.size + 1) / values.size
    kept_x, kept_y = screen.ecdf_points(values, shares, points=100)
    assert kept_x.size <= 102
    # the kept steps, read at every full value, differ from the full function by < 1 / 100
    drawn = kept_y[np.searchsorted(kept_x, values, side="right") - 1]
    assert np.max(np.abs(drawn - shares)) < 1 / 100


@pytest.mark.parametrize("n, buckets", [(10_000, 7), (5_000, 5_000), (50, 3)])
def test_native_line_reduction_equals_numpy(n, buckets):
    from quorix import _native

    rng = np.random.default_rng(n)
    y = rng.normal(size=n)
    y[rng.random(n) < 0.05] = np.nan
    y[:20] = np.nan  # a bucket without finite values keeps its first and last row
    y[30:40] = 1.0  # equal values: the first one
    starts = np.unique(np.concatenate([[0], rng.integers(0, n, buckets), [n, n]])).astype(np.int64)
    starts = np.concatenate([starts[:3], starts[2:3], starts[3:]])  # an empty bucket
    np.testing.assert_array_equal(_native.line_extremes(y, starts), screen.numpy_line_extremes(y, starts))
    assert screen._kernel() is _native.line_extremes  # quorix hands its kernel over


def test_native_line_reduction_refuses_bad_starts():
    from quorix import _native

    with pytest.raises(ValueError, match="non-decreasing rows of y"):
        _native.line_extremes(np.zeros(5), np.array([0, 3, 2, 5], dtype=np.int64))
    with pytest.raises(ValueError, match="non-decreasing rows of y"):
        _native.line_extremes(np.zeros(5), np.array([0, 6], dtype=np.int64))
