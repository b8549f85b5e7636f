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


def _same_extremes(points, full):
    points, full = np.asarray(points, dtype=float), np.asarray(full, dtype=float)
    np.testing.assert_array_equal(np.nanmin(points, axis=0), np.nanmin(full, axis=0))
    np.testing.assert_array_equal(np.nanmax(points, axis=0), np.nanmax(full, axis=0))


def _series_extremes(full):
    """A check that every series keeps the extremes of its full data (``full(rows)``: one
    array per series, or a mapping by series name)."""
    def check(series, rows):
        data = full(*rows)
        for s, d in zip(series, [data[s["name"]] for s in series] if isinstance(data, dict) else data):
            _same_extremes(s["data"], d)
    return check


def _ecdf_chart(x, y, z, labels):
    from quorix.testsuite.diagnose.fairness import FairnessTest

    refx, refy = ecdf(z[labels == "a"])
    prox, proy = ecdf(y[np.isfinite(y)])
    return FairnessTest._visualize_ecdf(refx, refy, prox, proy, 0.1, 0.5, "g")


def _ecdf_ends(series, rows):
    x, y, z, lab = rows
    for s, sample in zip(series, (z[lab == "a"], y[np.isfinite(y)])):
        values, shares = ecdf(sample)
        kept = np.column_stack(screen.ecdf_points(values, shares)).tolist()
        assert s["data"] == kept  # the quantile points, drawn as they are
        assert s["data"][0] == [values[0], shares[0]] and s["data"][-1] == [values[-1], 1.0]


def _outlier_ends(series, rows):
    """Each box's outliers (of heavy-tailed values, z cubed) keep the box's extremes."""
    x, y, z, lab = rows
    outliers = {}
    for g, v in series[1]["data"]:
        outliers.setdefault(g, []).append(v)
    assert sorted(outliers) == ["a", "b"]
    for g, values in outliers.items():
        _same_extremes(values, z[lab == g] ** 3)


def ecdf(sample):
    from quorix.testsuite.utils.dist_measures import ecdf as full_ecdf

    return full_ecdf(sample)


THIRTY = np.arange(N) * 30 // N  # thirty lines, each over a run of the rows


# chart family -> (the chart of the rows, a check that its series keep the full data's extremes)
FAMILIES = {
    "line": (lambda x, y, z, lab: qxcharts.lineplot(x, y),
             _series_extremes(lambda x, y, z, lab: [np.column_stack([x, y])])),
    "lines by label": (lambda x, y, z, lab: qxcharts.lineplot(x, y, label=lab),
                       _series_extremes(lambda x, y, z, lab: {g: np.column_stack([x, y])[lab == g] for g in "ab"})),
    "thirty lines": (lambda x, y, z, lab: qxcharts.lineplot(x, y, label=THIRTY),
                     _series_extremes(lambda x, y, z, lab: {
                         str(g): np.column_stack([x, y])[THIRTY == g] for g in range(30)})),
    "line, unsorted x": (lambda x, y, z, lab: qxcharts.lineplot(z, y),
                         _series_extremes(lambda x, y, z, lab: [np.column_stack([z, y])])),
    "ecdf": (_ecdf_chart, _ecdf_ends),
    "scatter": (lambda x, y, z, lab: qxcharts.scatterplot(z, y),
                _series_extremes(lambda x, y, z, lab: [np.column_stack([z, y])])),
    "scatter, sampled, coloured": (
        lambda x, y, z, lab: qxcharts.scatterplot(z, y, sampling=True, samples_color=x),
        _series_extremes(lambda x, y, z, lab: [np.column_stack([z, y, x])])),
    "scatter 3-D": (lambda x, y, z, lab: qxcharts.scatter3Dplot(x, y, z, sampling=False),
                    _series_extremes(lambda x, y, z, lab: [np.column_stack([x, y, z])])),
    "box outliers": (lambda x, y, z, lab: qxcharts.boxplot(lab, z ** 3), _outlier_ends),
}


@pytest.mark.parametrize("family", list(FAMILIES))
def test_point_bound_and_extremes(rows, family):
    build, check = FAMILIES[family]
    chart = build(*rows)
    options = chart if isinstance(chart, dict) else chart.render()
    series = [s for s in options["series"] if s["data"] is not None]
    assert sum(len(s["data"]) for s in series) <= screen.MAX_POINTS
    check(series, rows)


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
    # over an extent, the blocks sit at their centres
    options = qxcharts.heatmap(m, extent=[0, 1, 0, 1]).render()
    assert len(options["series"][0]["data"]) == side * side
    assert options["xAxis"][0]["data"][0] == "0.005" and options["yAxis"][0]["data"][0] == "0.995"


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
