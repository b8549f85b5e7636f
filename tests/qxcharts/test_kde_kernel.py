"""The native binned Gaussian KDE against scipy.stats.gaussian_kde.

Tolerance: the largest absolute difference is at most 1e-3 times the largest density
(linear binning on cells of at most an eighth of the bandwidth; measured about 2e-4).
"""

import numpy as np
import pytest
from scipy.stats import gaussian_kde

from quorix import _native
from qxcharts.kde import scott_bandwidth

TOL = 1e-3


def _reference(x, grid, weights=None):
    ok = np.isfinite(x) if weights is None else np.isfinite(x) & np.isfinite(weights)
    k = gaussian_kde(x[ok], weights=None if weights is None else weights[ok])
    return k, k(grid)


def _exact(x, grid, bw, w=None):
    w = np.ones(len(x)) if w is None else w
    z = (grid[:, None] - x[None, :]) / bw
    return (np.exp(-0.5 * z * z) * w).sum(axis=1) / (w.sum() * bw * np.sqrt(2 * np.pi))


def _close(got, ref):
    return np.max(np.abs(got - ref)) <= TOL * np.max(ref)


@pytest.mark.parametrize("n, weighted, shape", [
    (30, False, "normal"), (2000, True, "normal"), (50000, False, "bimodal"),
    (50000, True, "skewed"), (5000, False, "heavy"),
])
def test_matches_gaussian_kde(n, weighted, shape):
    rng = np.random.default_rng(n)
    x = {"normal": lambda: rng.normal(2, 3, n),
         "bimodal": lambda: np.r_[rng.normal(-2, 0.3, n // 2), rng.normal(4, 1, n - n // 2)],
         "skewed": lambda: rng.lognormal(0, 0.8, n),
         "heavy": lambda: rng.standard_t(2, n)}[shape]()
    w = rng.uniform(0.1, 3.0, n) if weighted else None
    k, _ = _reference(x, np.zeros(1), w)
    bw = float(np.sqrt(k.covariance[0, 0]))
    assert scott_bandwidth(x, w) == pytest.approx(bw, rel=1e-9)
    grid = np.linspace(x.min() - 3 * bw, x.max() + 3 * bw, 256)
    assert _close(_native.kde_grid(x, grid, bw, w), k(grid))


def test_nan_rows_are_skipped_and_grid_need_not_cover_the_data():
    rng = np.random.default_rng(3)
    x = rng.normal(size=1000)
    w = rng.uniform(0.5, 1.5, 1000)
    x[::10] = np.nan
    w[5::10] = np.nan
    k, _ = _reference(x, np.zeros(1), w)
    bw = float(np.sqrt(k.covariance[0, 0]))
    for grid in (np.linspace(-0.5, 0.5, 40), np.linspace(-6, 6, 300), np.linspace(2, 9, 64)):
        ok = np.isfinite(x) & np.isfinite(w)
        ref = _exact(x[ok], grid, bw, w[ok])
        got = _native.kde_grid(x, grid, bw, w)
        assert np.max(np.abs(got - ref)) <= TOL * max(np.max(ref), 1e-300) + 1e-12


@pytest.mark.parametrize("x, grid, bw", [
    (np.full(100, 2.0), np.linspace(1, 3, 101), 0.05),           # no spread
    (np.array([0.0]), np.array([0.0]), 1.0),                      # one point, one grid point
    (np.array([0.0, 1.0]), np.linspace(-1, 2, 7), 1e-4),          # bandwidth far below spacing
    (np.array([0.0, 1.0, 100.0]), np.linspace(-2, 3, 200), 0.5),  # a far outlier
])
def test_degenerate_inputs_match_the_exact_sum(x, grid, bw):
    exact = _exact(x, grid, bw)
    got = _native.kde_grid(np.ascontiguousarray(x), np.ascontiguousarray(grid), bw, None)
    assert np.max(np.abs(got - exact)) <= TOL * np.max(exact) + 1e-12


def test_no_usable_rows_gives_nan_and_bad_arguments_are_refused():
    grid = np.linspace(0, 1, 5)
    assert np.isnan(_native.kde_grid(np.array([np.nan]), grid, 1.0, None)).all()
    assert _native.kde_grid(np.zeros(0), np.zeros(0), 1.0, None).shape == (0,)
    cases = [
        (dict(bandwidth=0.0), "bandwidth"),
        (dict(bandwidth=float("nan")), "bandwidth"),
        (dict(grid=np.array([0.0, 1.0, 3.0])), "uniform"),
        (dict(grid=np.array([1.0, 0.0])), "increasing"),
        (dict(weights=np.array([-1.0, 1.0])), "non-negative"),
        (dict(weights=np.array([1.0])), "length"),
    ]
    for change, message in cases:
        args = dict(x=np.array([0.0, 1.0]), grid=grid, bandwidth=0.5, weights=None)
        args.update(change)
        with pytest.raises(ValueError, match=message):
            _native.kde_grid(args["x"], args["grid"], args["bandwidth"], args["weights"])
    with pytest.raises(TypeError, match="float64"):
        _native.kde_grid(np.array([1, 2]), grid, 0.5, None)


def _kde_cases():
    rng = np.random.default_rng(3)
    x = rng.normal(size=20_000)
    x[::11] = np.nan
    x[5] = np.inf
    lab = np.where(rng.random(20_000) < 0.3, "a", "b").astype(object)
    import pandas as pd

    return {
        "one group with missing values": dict(x=x),
        "labels": dict(x=x, label=lab),
        "order, common norm, fill": dict(x=x, label=lab, label_order=["b", "a"], common_norm=True, fill_area=True),
        "categorical labels": dict(x=x, label=pd.Categorical(lab)),
        "runs of clean groups": dict(x=np.r_[rng.normal(size=500), rng.normal(5, 2, size=300)],
                                     label=pd.Categorical.from_codes(np.repeat([1, 0], [500, 300]), ["p", "q"])),
        "no spread": dict(x=np.full(10, 2.0), label=["u"] * 10),
        "one value": dict(x=[1.0], label=["one"]),
        "no finite value": dict(x=[np.nan, np.nan], label=["p", "q"]),
        "huge values": dict(x=np.r_[np.zeros(100), [1e200, -1e200]]),
    }


@pytest.mark.parametrize("case", sorted(_kde_cases()))
def test_kdeplot_curves_are_those_of_the_numpy_formulation(monkeypatch, case):
    import json

    import qxcharts
    import qxcharts.kde

    kwargs = _kde_cases()[case]

    def tree():
        out = qxcharts.kdeplot(**kwargs).render()
        out.pop("chart_id")
        return json.dumps(out)

    with np.errstate(all="ignore"):
        fast = tree()
        monkeypatch.setattr(qxcharts.kde, "group_densities", lambda *a, **k: None)  # the NumPy road
        assert tree() == fast


def test_pooled_columns_and_grouped_density_refusals():
    rng = np.random.default_rng(4)
    x, y = rng.normal(size=(7, 3)), rng.normal(size=(4, 3))
    pooled = _native.pooled_columns(x, y, np.array([2, 0], dtype=np.int64))
    np.testing.assert_array_equal(pooled, [np.r_[x[:, 2], y[:, 2]], np.r_[x[:, 0], y[:, 0]]])
    again = _native.pooled_columns(x, y, np.array([1], dtype=np.int64), pooled)  # refilled in place
    assert np.shares_memory(again, pooled) and np.array_equal(pooled[0], np.r_[x[:, 1], y[:, 1]])
    with pytest.raises(ValueError, match="out must be"):
        _native.pooled_columns(x, y, np.array([1], dtype=np.int64), np.zeros((1, 10)))
    with pytest.raises(IndexError):
        _native.pooled_columns(x, y, np.array([3], dtype=np.int64))
    with pytest.raises(ValueError, match="not below n_groups=2"):
        _native.grouped_densities(np.ones(3), np.array([0, 1, 2], dtype=np.int64), 2)


def _sample_pair():
    rng = np.random.default_rng(9)
    X, Y = rng.normal(size=(5000, 7)), rng.normal(0.4, 1.3, size=(3000, 7))
    X[:, 1] = np.round(X[:, 1])  # ties
    X[::9, 2], Y[::5, 2] = np.nan, np.inf  # values that are not finite
    X[:, 3] = np.exp(X[:, 3])  # skewed
    Y[:, 4] = 2.0  # no spread: left to the grouped kernel
    X[1:, 5] = np.nan  # one finite value: likewise
    X[:4, 6] = 1e150  # beyond the road's range: likewise
    return X, Y


@pytest.mark.parametrize("columns", [list(range(7)), [6, 2, 0, 3], [1]])
def test_sample_densities_are_the_grouped_curves_of_the_pooled_columns(columns):
    from qxcharts.kde import PooledValues, group_densities, sample_densities

    X, Y = _sample_pair()
    codes = np.repeat(np.array([0, 1], dtype=np.int8), [len(X), len(Y)])
    for j, got in zip(columns, sample_densities(X, Y, columns, 256)):
        pooled = np.asarray(PooledValues(X[:, j], Y[:, j]))
        np.testing.assert_array_equal(pooled, np.r_[X[:, j], Y[:, j]])
        want = group_densities(pooled, codes, 2, 256)
        if j in (4, 5, 6):
            assert got is None
            continue
        np.testing.assert_allclose(got[0], want[0], rtol=1e-12, atol=0)
        np.testing.assert_allclose(got[1], want[1], rtol=1e-12, atol=1e-12 * want[1].max())
        np.testing.assert_array_equal(got[2], want[2])


def test_sample_density_refusals():
    X, Y = np.ones((3, 2)), np.ones((2, 2))
    with pytest.raises(IndexError):
        _native.sample_densities(X, Y, np.array([2], dtype=np.int64), 256)
    with pytest.raises(ValueError, match="grid_size"):
        _native.sample_densities(X, Y, np.array([0], dtype=np.int64), 1)
    with pytest.raises(TypeError, match="float64"):
        _native.sample_densities(X.astype(np.float32), Y, np.array([0], dtype=np.int64), 256)


# ---------------------------------------------------------------- the chart library's own form
_NUMPY_CASES = {
    "inside": (lambda r: r.normal(size=3000), np.linspace(-4, 4, 256), 0.3, False),
    "weighted, rows outside the grid": (lambda r: r.normal(size=3000), np.linspace(-1, 1, 50), 0.2, True),
    "too fine to bin": (lambda r: r.normal(size=500), np.linspace(-3, 3, 40), 1e-4, False),
    "wide kernel": (lambda r: r.normal(size=500), np.linspace(-0.1, 0.1, 9), 5.0, True),
    "one grid point": (lambda r: r.normal(size=200), np.array([0.5]), 0.3, False),
}


@pytest.mark.parametrize("case", sorted(_NUMPY_CASES))
def test_numpy_density_grid_is_the_native_kernel(case):
    from qxcharts.kde import numpy_density_grid

    make, grid, bw, weighted = _NUMPY_CASES[case]
    rng = np.random.default_rng(5)
    x = make(rng)
    x[::17] = np.nan
    w = rng.uniform(0.0, 2.0, x.size) if weighted else None
    want = _native.kde_grid(x, grid, bw, w)
    np.testing.assert_allclose(numpy_density_grid(x, grid, bw, w), want, rtol=1e-12, atol=1e-13 * want.max())


def test_numpy_density_grid_refuses_what_the_kernel_refuses():
    from qxcharts.kde import numpy_density_grid

    grid = np.linspace(0, 1, 5)
    assert np.isnan(numpy_density_grid(np.array([np.nan]), grid, 1.0)).all()
    assert numpy_density_grid(np.zeros(0), np.zeros(0), 1.0).shape == (0,)
    for change, message in [(dict(bandwidth=0.0), "bandwidth"), (dict(grid=np.array([0.0, 1.0, 3.0])), "uniform"),
                            (dict(grid=np.array([1.0, 0.0])), "increasing"),
                            (dict(weights=np.array([-1.0, 1.0])), "non-negative"),
                            (dict(weights=np.array([1.0])), "length")]:
        args = dict(x=np.array([0.0, 1.0]), grid=grid, bandwidth=0.5, weights=None)
        args.update(change)
        with pytest.raises(ValueError, match=message):
            numpy_density_grid(**args)


def test_kernels_are_registered_lazily_and_can_be_replaced(monkeypatch):
    import qxcharts.kde as kde

    monkeypatch.setattr(kde, "_registrations", list(kde._registrations))
    monkeypatch.setattr(kde, "_resolved", None)
    assert kde.registered_kernels()["kde_grid"] is _native.kde_grid  # quorix handed it over
    calls = []

    def provider():
        calls.append(1)
        return {"kde_grid": lambda x, g, bw, w: np.full(len(g), 7.0), "other": None}

    kde.register_kernels(provider)
    assert calls == []  # nothing is loaded before a density is computed
    assert kde.density_grid([0.0, 1.0], np.linspace(0, 1, 3), 0.5).tolist() == [7.0] * 3
    kde.density_grid([0.0], np.linspace(0, 1, 3), 0.5)
    assert calls == [1]
    kde.register_kernels(kde_grid=None)  # back to the NumPy form, the others stay
    kernels = kde.registered_kernels()
    assert kernels["kde_grid"] is None and kernels["grouped_densities"] is _native.grouped_densities
    np.testing.assert_allclose(kde.density_grid([0.0, 1.0], np.linspace(0, 1, 3), 0.5),
                               _native.kde_grid(np.array([0.0, 1.0]), np.linspace(0, 1, 3), 0.5, None), rtol=1e-12)
    with pytest.raises(ValueError, match="unknown density kernel"):
        kde.register_kernels(kde=np.sum)
    with pytest.raises(TypeError, match="callable"):
        kde.register_kernels(kde_grid=3)


def test_the_chart_library_draws_densities_without_quorix():
    import subprocess
    import sys

    code = (
        "import sys, json, numpy as np, qxcharts, qxcharts.kde\n"
        "x = np.random.default_rng(0).normal(size=4000)\n"
        "out = qxcharts.kdeplot(x, label=np.where(x > 0, 'a', 'b')).render()\n"
        "assert not [m for m in sys.modules if m.split('.')[0] == 'quorix'], 'quorix imported'\n"
        "assert set(qxcharts.kde.registered_kernels().values()) == {None}\n"
        "print(json.dumps([s['data'] for s in out['series']]))\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    import json

    import qxcharts

    x = np.random.default_rng(0).normal(size=4000)
    native = qxcharts.kdeplot(x, label=np.where(x > 0, "a", "b")).render()
    got = json.loads(run.stdout)
    for series, points in zip(native["series"], got):
        np.testing.assert_allclose(np.asarray(points), np.asarray(series["data"]), rtol=1e-9, atol=1e-12)
