import json
import warnings

import numpy as np
import pandas as pd
import pytest

import quorix.data.feature_selection.rcit as rcit_module
from quorix.data.feature_selection.rcit import FeatureSelectRCIT
from quorix.data.local_dataset import LocalDataSet

warnings.filterwarnings("ignore", message="Pathological case")

R = FeatureSelectRCIT


# --- building blocks ------------------------------------------------------------------


def test_normalize_and_fourier_features():
    x = np.array([[1.0, 5.0], [2.0, 5.0], [4.0, 5.0]])
    out = R.normalize(x)
    assert (out[:, 1] == 0).all()  # a constant column becomes zeros
    assert out[:, 0].mean() == pytest.approx(0) and out[:, 0].std() == pytest.approx(1)
    with pytest.raises(TypeError):
        R.normalize(np.array([1.0, 2.0]))  # one dimension: no per-column deviation to correct
    f0 = R.random_fourier_features(x, n_fourier=7, sigma=0, random_state=3)
    f1 = R.random_fourier_features(x, n_fourier=7, sigma=1, random_state=3)
    assert f0.shape == (3, 7) and np.array_equal(f0, f1) and (np.abs(f0) <= np.sqrt(2)).all()
    assert not np.array_equal(R.random_fourier_features(x, random_state=None), R.random_fourier_features(x))
    with pytest.raises(ValueError):
        R.random_fourier_features(np.ones(4))


@pytest.mark.parametrize(
    "x, y",
    [
        ([1.0, 1.0, 1.0], [1.0, 2.0, 3.0]),  # constant x
        ([1.0, 2.0, 3.0], [1.0, np.nan, 3.0]),  # a NaN
        ([1.0], [2.0]),  # one row
    ],
)
def test_rit_answers_one_and_zero_without_variation(x, y):
    assert R.rit(x, y) == (1.0, 0.0)
    assert R.rcit(x, y, np.array([[0.0], [1.0], [2.0]])[: len(x)]) == (1.0, 0.0)


def test_rcit_hands_over_to_the_unconditional_test():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(80, 1))
    y = x[:, 0] + rng.normal(size=80)
    assert R.rcit(x, y, n_fourier2=6, random_state=2) == R.rit(x, y, n_fourier2=6, random_state=2)
    # No varying conditioning column: the unconditional test runs with its own 5 features.
    for z in (np.empty((80, 0)), np.ones((80, 2)), np.where(np.arange(80) == 3, np.nan, 1.0)[:, None]):
        assert R.rcit(x, y, z, n_fourier2=10, random_state=2) == R.rit(x, y, random_state=2)
    assert R.rit(x, y, n_fourier2=10, random_state=2) != R.rit(x, y, random_state=2)
    # A vector and a one-column matrix are the same sample; the default seed is 0.
    z = rng.normal(size=(80, 3))
    assert R.rcit(x[:, 0], y, z) == R.rcit(x, y.reshape(-1, 1), z, random_state=0)


def test_rcit_argument_binding():
    with pytest.raises(TypeError, match=r"rcit\(\) takes at least 2 positional arguments \(1 given\)"):
        R.rcit(np.ones(3))
    with pytest.raises(TypeError, match="rcit"):
        R.rcit(np.ones(3), np.ones(3), None, 25, 5, 0, 1)
    with pytest.raises(TypeError, match="rcit.*unexpected keyword argument 'seed'"):
        R.rcit(np.ones(3), np.ones(3), seed=1)


def test_lpb4_answers_and_numpy_is_left_alone():
    from momentchi2 import lpb4

    value = lpb4(np.array([1.5, 1.0, 0.5, 0.3, 0.1]), 2.0)
    assert 0 < value < 1
    assert not hasattr(np, "math")


@pytest.mark.parametrize(
    "lpb4_behaviour, expected",
    [
        ("answers", "1 - lpb4"),
        ("raises", "1 - hbe"),
        ("above one", 0.0),  # a negative p-value is clipped to 0
        ("nan", "nan"),  # a NaN without an error is kept
    ],
)
def test_p_value_from_the_approximations(monkeypatch, lpb4_behaviour, expected):
    calls = []

    def lpb4(coeff, x):
        calls.append(("lpb4", np.array(coeff), x))
        if lpb4_behaviour == "raises":
            raise ZeroDivisionError
        return {"answers": 0.25, "above one": 1.5, "nan": np.nan}[lpb4_behaviour]

    def hbe(coeff, x):
        calls.append(("hbe", np.array(coeff), x))
        return 0.75

    monkeypatch.setattr(rcit_module, "lpb4", lpb4)
    monkeypatch.setattr(rcit_module, "hbe", hbe)
    rng = np.random.default_rng(1)
    x, z = rng.normal(size=(60, 1)), rng.normal(size=(60, 2))
    pval, stat = R.rcit(x, x[:, 0] + z[:, 0], z)
    want = {"1 - lpb4": 0.75, "1 - hbe": 0.25}.get(expected, expected)
    if want == "nan":
        assert np.isnan(pval)
    else:
        assert pval == pytest.approx(want)
    weights, value = calls[0][1], calls[0][2]
    assert value == stat and (weights > 0).all() and (np.diff(weights) <= 0).all()
    assert [c[0] for c in calls] == (["lpb4", "hbe"] if lpb4_behaviour == "raises" else ["lpb4"])


# --- the search, on a scripted test ---------------------------------------------------

# (candidate, conditioning set) -> (p-value, statistic); anything else is independent.
SCRIPT = {
    (0, ()): (0.001, 5.0),
    (1, ()): (0.001, 9.0),  # the largest statistic is added first
    (2, ()): (0.5, 1.0),  # dropped early
    (3, ()): (0.01, 1.0),  # equal to the threshold: stays a candidate
    (0, (1,)): (0.001, 3.0),
    (3, (1,)): (np.nan, np.nan),  # NaN drops a candidate
    (2, (0, 1)): (0.001, 2.0),  # re-tested in the second pass, given the larger selection
    (3, (0, 1)): (0.9, 0.1),
    (2, (0, 1, 2)): (0.001, 1.0),
    (0, (1, 2)): (0.5, 0.2),  # removed by the backward pass
    (1, (2,)): (np.nan, np.nan),  # NaN keeps a feature in the backward pass
}


@pytest.fixture
def scripted(monkeypatch):
    calls = []

    def rcit(**kwargs):
        fidx = int(kwargs["x"][0, 0])
        conditioning = tuple(int(v) for v in kwargs["z"][0])
        calls.append((fidx, conditioning, sorted(kwargs)))
        assert kwargs["x"].shape == (4, 1) and list(conditioning) == sorted(conditioning)
        return SCRIPT.get((fidx, conditioning), (1.0, 0.0))

    monkeypatch.setattr(FeatureSelectRCIT, "rcit", staticmethod(rcit))
    # Row 0 names each column by its index, so the scripted test can tell them apart.
    x = np.vstack([np.arange(4.0), np.random.default_rng(0).normal(size=(3, 4))])
    return x, np.arange(4.0).reshape(-1, 1), calls


def test_fbedk_forward_passes_then_backward(scripted):
    x, y, calls = scripted
    selected, logs = R.fbedk(x, y, threshold=0.01, n_fourier=7, n_fourier2=3, random_state=4)
    assert selected == [1, 2]
    assert [r["selected"] for r in logs] == [[1], [1, 0], [1, 0, 2], [1, 2]]
    np.testing.assert_array_equal(logs[0]["p-value"], [0.001, 0.001, 0.5, 0.01])
    np.testing.assert_array_equal(logs[0]["statistic"], [5.0, 9.0, 1.0, 1.0])
    np.testing.assert_array_equal(logs[1]["p-value"], [0.001, np.nan, np.nan, np.nan])  # 2 was dropped, 3 not retested
    np.testing.assert_array_equal(logs[2]["p-value"], [np.nan, np.nan, 0.001, 0.9])
    np.testing.assert_array_equal(logs[3]["p-value"], [0.5, np.nan, np.nan, np.nan])
    np.testing.assert_array_equal(logs[3]["statistic"], [0.2, np.nan, np.nan, np.nan])
    assert [c[:2] for c in calls] == [
        (0, ()), (1, ()), (2, ()), (3, ()),  # first step: every feature, nothing to condition on
        (0, (1,)), (3, (1,)),  # in order of decreasing statistic
        (2, (0, 1)), (3, (0, 1)),  # second pass
        (2, (0, 1)), (0, (1, 2)), (1, (2,)),  # backward, the last added first
    ]
    assert all(c[2] == ["n_fourier", "n_fourier2", "random_state", "x", "y", "z"] for c in calls)


def test_search_edges(scripted):
    x, y, calls = scripted
    assert R.fbedk(x, y, n_forwards=0) == ([], [])
    assert R.fbedk(x[:, :0], y) == ([], [])
    given = [3]
    out, logs = R.forward(x, y, given, threshold=0.01)
    assert out is given and given == [3] and logs == []  # nothing passes given feature 3
    given = [2]
    out, logs = R.backward(x, y, given, threshold=0.01)
    assert out is given and given == [] and logs[0]["selected"] == []


# --- the tool -------------------------------------------------------------------------


class ReadOnly:
    """A data set that must not be read."""

    name = "guarded"

    def get_X_y_data(self, dataset):
        raise AssertionError("the data set was read")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"threshold": "x"}, "Argument 'threshold' has incorrect type (expected float, got str)"),
        ({"dataset": None}, "Argument 'dataset' has incorrect type (expected str, got NoneType)"),
        ({"n_forwards": 2.0}, "Argument 'n_forwards' has incorrect type (expected int, got float)"),
        ({"n_fourier": True}, "Argument 'n_fourier' has incorrect type (expected int, got bool)"),
        ({"random_state": None}, "Argument 'random_state' has incorrect type (expected int, got NoneType)"),
        ({"threshold": "x", "dataset": None}, "Argument 'threshold'"),  # the threshold is converted first
    ],
)
def test_run_refuses_bad_types_before_reading(kwargs, message):
    with pytest.raises(TypeError) as info:
        R(ReadOnly()).run(**kwargs)
    assert message in str(info.value)


def frame(n=12, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({f"f{i}": rng.normal(size=n) for i in range(4)} | {"y": rng.normal(size=n)})


def test_run_builds_value_table_and_heat_map(scripted):
    ds = LocalDataSet().load_dataframe(frame(), name="demo")
    real = ds.get_X_y_data
    x, _, _ = scripted
    ds.get_X_y_data = lambda dataset: (x, np.arange(4.0).reshape(-1, 1), np.ones(4)) if dataset == "main" else real(
        dataset=dataset)
    result = R(ds).run(dataset="main", threshold=0.01, n_fourier=3, random_state=1)
    assert result.key == "data_fs_rcit" and result.data == "demo"
    assert result.inputs == {"dataset": "main", "n_forwards": 2, "n_fourier": 3, "n_fourier2": 5, "random_state": 1,
                             "threshold": 0.01}
    assert list(result.value) == ["step_logs", "selected"] and result.value["selected"] == ["f1", "f2"]
    table = result.table
    assert table.index.name == "Names" and table.columns.name == "Steps"
    assert list(table.index) == ["f0", "f1", "f2", "f3"] and list(table.columns) == [0, 1, 2, 3]
    assert table[0].tolist() == ["Candidate", "Selected", "Pruned", "Candidate"]  # p == threshold is a candidate
    assert table[1].tolist() == ["Selected", "Selected", "Pruned", "Pruned"]  # NaN is pruned
    assert table[3].tolist() == ["Pruned", "Selected", "Selected", "Pruned"]  # removed by the backward pass
    json.dumps(result.options)
    cells = {(i, j): v for i, j, v in result.options["series"][0]["data"]}
    assert cells[(0, 0)] == 0 and cells[(0, 1)] == -1 and cells[(0, 2)] == 1  # step 0 x feature
    assert result.options["yAxis"][0]["data"] == ["f0", "f1", "f2", "f3"]


def test_run_without_any_step(monkeypatch):
    monkeypatch.setattr(FeatureSelectRCIT, "rcit", staticmethod(lambda **kw: (1.0, 0.0)))
    ds = LocalDataSet().load_dataframe(frame())
    result = R(ds).run(dataset="main", threshold=0)
    assert result.value == {"step_logs": [], "selected": []} and type(result.inputs["threshold"]) is float
    assert result.table.shape == (4, 0) and list(result.table.index) == ds.feature_names
    json.dumps(result.options)


def test_rcit_selects_the_cause_and_not_its_proxy():
    rng = np.random.default_rng(11)
    n = 1500
    x0 = rng.normal(size=n)
    df = pd.DataFrame({"x0": x0, "proxy": x0 + 0.5 * rng.normal(size=n), "noise": rng.normal(size=n)})
    df["y"] = np.sin(2 * x0) + x0 + 0.3 * rng.normal(size=n)
    ds = LocalDataSet().load_dataframe(df)
    first = R(ds).run(dataset="main")
    assert first.value["selected"] == ["x0"]
    again = R(ds).run(dataset="main")
    assert again.table.equals(first.table)
