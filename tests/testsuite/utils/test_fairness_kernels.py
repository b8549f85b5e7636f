"""The weighted-sum and weighted-confusion kernels against NumPy."""

import numpy as np
import pytest

from quorix import _native


@pytest.fixture(scope="module")
def rows():
    rng = np.random.default_rng(3)
    n = 250_001  # several chunks, uneven split
    x = rng.normal(loc=5.0, scale=2.0, size=n)
    labels = (rng.uniform(size=(2, n)) < 0.4).astype(np.int64)
    weights = [rng.uniform(size=n), (rng.uniform(size=n) < 0.2).astype(float), np.zeros(n)]
    return x, labels, weights


@pytest.mark.parametrize("dtype", [np.float64, np.int64])
def test_weighted_sums(rows, dtype):
    x, labels, weights = rows
    values = labels[0] if dtype is np.int64 else x
    out = _native.weighted_sums(values, weights, True)
    for j, w in enumerate(weights):
        assert out["weight"][j] == pytest.approx(w.sum(), rel=1e-12)
        assert out["sum"][j] == pytest.approx((w * values).sum(), rel=1e-12, abs=1e-9)
    assert out["mean"] == pytest.approx(values.mean(), rel=1e-12)
    assert out["m2"] == pytest.approx(((values - values.mean()) ** 2).sum(), rel=1e-10)
    assert set(_native.weighted_sums(values, weights)) == {"weight", "sum"}


def test_weighted_sums_propagate_nan_and_handle_empty():
    x = np.array([1.0, np.nan, 3.0])
    out = _native.weighted_sums(x, [np.array([1.0, 0.0, 1.0]), np.array([1.0, np.nan, 1.0])], True)
    assert np.isnan(out["sum"]).all() and out["weight"][0] == 2.0 and np.isnan(out["weight"][1])
    assert np.isnan(out["mean"]) and np.isnan(out["m2"])
    empty = _native.weighted_sums(np.array([]), [np.array([])], True)
    assert empty["weight"][0] == 0.0 and np.isnan(empty["mean"])
    assert _native.weighted_sums(x, [])["weight"].shape == (0,)


@pytest.mark.parametrize("dtype", [np.float64, np.int64])
def test_weighted_confusion(rows, dtype):
    _, labels, weights = rows
    t, p = labels.astype(dtype)
    out = _native.weighted_confusion(t, p, weights)
    assert out["invalid"] == 0 and not out["nonfinite"].any()
    for j, w in enumerate(weights):
        cells = {
            "tp": w[(t == 1) & (p == 1)].sum(),
            "fp": w[(t == 0) & (p == 1)].sum(),
            "fn": w[(t == 1) & (p == 0)].sum(),
            "tn": w[(t == 0) & (p == 0)].sum(),
        }
        for cell, want in cells.items():
            assert out[cell][j] == pytest.approx(want, rel=1e-12, abs=1e-9), cell


def test_weighted_confusion_flags_and_errors():
    t = np.array([0.0, 1.0, 2.0, np.nan])
    p = np.array([1.0, 0.5, 0.0, 1.0])
    w = np.array([1.0, np.inf, np.nan, 1.0])
    out = _native.weighted_confusion(t, p, [w, np.ones(4)])
    assert out["invalid"] == 3
    assert out["nonfinite"].tolist() == [2, 0]
    with pytest.raises(ValueError, match="length"):
        _native.weighted_confusion(t, p[:3], [w])
    with pytest.raises(ValueError, match="length"):
        _native.weighted_sums(t, [w[:2]])
    with pytest.raises(TypeError, match="float64"):
        _native.weighted_sums(t, [w.astype(np.float32)])
