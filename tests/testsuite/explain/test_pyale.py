"""The accumulated-local-effects routine on models whose effects are known exactly."""

import numpy as np
import pandas as pd
import pytest

from quorix.testsuite.explain.PyALE import ale


class Recorder:
    """A prediction function of a data frame that records the frames it is given."""

    def __init__(self, func):
        self.func = func
        self.frames = []

    def __call__(self, frame):
        self.frames.append(frame)
        return self.func(frame)


@pytest.fixture
def frame():
    rng = np.random.default_rng(3)
    n = 400
    a = rng.normal(size=n)
    return pd.DataFrame({"a": a, "b": 0.5 * a + rng.normal(size=n), "c": rng.integers(0, 3, n).astype(float)})


def test_one_numerical_feature(frame):
    f = Recorder(lambda d: d["a"].to_numpy() ** 2 + 3 * d["b"].to_numpy())
    out = ale(X=frame, predict_func=f, feature=["a"], grid_size=8)
    edges = np.unique(np.quantile(frame["a"], np.linspace(0, 1, 9), method="lower"))
    np.testing.assert_array_equal(out.index.to_numpy(), edges)
    assert out.index.name == "a" and list(out.columns) == ["eff", "size"]
    # Each interval's local effect is z[k+1]^2 - z[k]^2 whatever the other columns hold.
    np.testing.assert_allclose(out["eff"] - out["eff"].iloc[0], edges ** 2 - edges[0] ** 2, atol=1e-12)
    sizes = out["size"].to_numpy()
    assert sizes[0] == 0 and sizes.sum() == len(frame)
    k = np.clip(np.searchsorted(edges, frame["a"], side="left") - 1, 0, None)
    np.testing.assert_array_equal(sizes[1:], np.bincount(k, minlength=len(edges) - 1))
    eff = out["eff"].to_numpy()
    assert abs(np.sum(sizes[1:] * (eff[:-1] + eff[1:]) / 2)) < 1e-9  # centred on the rows
    assert len(f.frames) == 1 and len(f.frames[0]) == 2 * len(frame)  # one stacked call
    assert list(f.frames[0].columns) == ["a", "b", "c"]


def test_categorical_feature_and_encoding(frame):
    encoded = []

    def encode(d):
        encoded.append(True)
        return d

    f = Recorder(lambda d: d["a"].to_numpy() + np.select([d["c"] == 1, d["c"] == 2], [3.0, 5.0], 0.0))
    out = ale(X=frame, predict_func=f, feature=["c"], feature_type="categorical", encode_fun=encode,
              predictors=["c", "a"])
    np.testing.assert_array_equal(out.index.to_numpy(), [0.0, 1.0, 2.0])
    np.testing.assert_allclose(np.diff(out["eff"]), [3.0, 2.0], atol=1e-12)
    counts = frame["c"].value_counts().sort_index().to_numpy()
    np.testing.assert_array_equal(out["size"], counts)
    assert abs(np.sum(counts * out["eff"])) < 1e-9
    assert len(f.frames) == 1 and list(f.frames[0].columns) == ["c", "a"] and encoded == [True]


def test_text_categories_decided_by_the_column(frame):
    frame = frame.assign(t=np.where(frame["c"] == 1, "hi", "lo"))
    out = ale(X=frame, predict_func=lambda d: np.where(d["t"] == "hi", 2.0, 0.0), feature=["t"],
              predictors=["t"])
    assert list(out.index) == ["hi", "lo"]
    assert out["eff"].iloc[1] - out["eff"].iloc[0] == pytest.approx(-2.0)


@pytest.mark.parametrize("func, interaction", [
    (lambda d: d["a"].to_numpy() + np.sin(d["b"].to_numpy()), False),
    (lambda d: d["a"].to_numpy() * d["b"].to_numpy() + d["a"].to_numpy(), True),
])
def test_pair_effects(frame, func, interaction):
    f = Recorder(func)
    out = ale(X=frame, predict_func=f, feature=["a", "b"], grid_size=5)
    z, w = out.index.to_numpy(), out.columns.to_numpy()
    assert out.index.name == "a" and out.columns.name == "b" and out.shape == (len(z), len(w))
    surface = out.to_numpy()
    double = surface - surface[:, :1] - surface[:1, :] + surface[0, 0]
    expected = np.outer(z - z[0], w - w[0]) if interaction else np.zeros_like(surface)
    np.testing.assert_allclose(double, expected, atol=1e-9)
    if not interaction:
        np.testing.assert_allclose(surface, 0.0, atol=1e-9)
    assert len(f.frames) == 1 and len(f.frames[0]) == 4 * len(frame)


def test_empty_cells_take_the_nearest_cell():
    # Two clusters of rows leave the off-diagonal cells of the 2 x 2 grid empty.
    frame = pd.DataFrame({"a": [0.0, 0.1, 0.2, 1.0, 1.1, 1.2], "b": [0.0, 0.1, 0.2, 1.0, 1.1, 1.2]})
    out = ale(X=frame, predict_func=lambda d: d["a"].to_numpy() * d["b"].to_numpy(), feature=["a", "b"],
              grid_size=2)
    assert out.shape == (3, 3) and np.isfinite(out.to_numpy()).all()


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(feature=["z"]), ValueError, "'z' is not a column"),
    (dict(feature=["a", "b", "c"]), ValueError, "one or two columns"),
    (dict(feature=["a"], grid_size=0), ValueError, "grid_size must be a positive integer"),
    (dict(feature=["a"], X=np.zeros((3, 3))), TypeError, "X must be a pandas DataFrame"),
])
def test_refusals(frame, kwargs, error, match):
    args = dict(X=frame, predict_func=lambda d: np.zeros(len(d)))
    args.update(kwargs)
    with pytest.raises(error, match=match):
        ale(**args)
