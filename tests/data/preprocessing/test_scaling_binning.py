import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

from quorix.data.preprocessing.binning import NumericalBinning
from quorix.data.preprocessing.imputataion import DataImputation
from quorix.data.preprocessing.scaling import NumericalScaling

warnings.filterwarnings("ignore", message="n_quantiles")
warnings.filterwarnings("ignore", message="The provided functions are not strictly inverse")

STEPS = [DataImputation, NumericalScaling, NumericalBinning]


def table(ds):
    return pd.DataFrame(ds.get_data(), columns=ds.all_feature_names)


# --- what the three steps share -------------------------------------------------------


@pytest.mark.parametrize("step_cls", STEPS)
def test_feature_selection_follows_the_column_order(people, slicing, step_cls):
    step = step_cls(people)
    first = step.run(features=["income", "nope", "age"])
    assert list(step.config) == ["age", "income"] and step.fitted_
    assert [r["fidx"] for r in step.config.values()] == [0, 2]
    assert list(step.transform(table(people))) == ["age", "income"]
    second = step.run(features="income")
    assert list(step.config) == ["income"] and second.inputs["features"] == "income"
    assert list(first.value) == ["age", "income"]  # an earlier result keeps its own configuration
    step.run(features=[])
    assert step.config == {} and step.all_feature_names_out_ == step.all_feature_names_in_ and step.fitted_


@pytest.mark.parametrize("step_cls", STEPS)
def test_refusals_before_any_change(people, slicing, step_cls):
    step = step_cls(people)
    with pytest.raises(NotFittedError):
        step.transform(table(people))
    for kwargs, name in (({"dataset": None}, "dataset"), ({"method": None}, "method")):
        with pytest.raises(TypeError) as info:
            step.run(**kwargs)
        assert str(info.value) == "Argument '%s' has incorrect type (expected str, got NoneType)" % name
    assert not hasattr(step, "config") and not step.fitted_


@pytest.mark.parametrize(
    "step_cls, kwargs",
    [
        (NumericalScaling, {"method": "Minmax"}),
        (DataImputation, {"method": "constant"}),
    ],
)
def test_a_failed_run_leaves_the_step_unfitted(people, step_cls, kwargs):
    step = step_cls(people)
    step.run(features=["age"])
    with pytest.raises(ValueError):
        step.run(**kwargs)
    assert not step.fitted_
    with pytest.raises(NotFittedError):
        step.transform(table(people))


def test_input_frames_are_found_by_name_and_left_unchanged(people):
    step = NumericalScaling(people)
    step.run(method="standardize")
    raw = table(people)
    shuffled = raw[raw.columns[::-1]].copy()
    before = shuffled.copy()
    a, b = step.transform(raw), step.transform(shuffled)
    assert all(a[k].equals(b[k]) for k in a) and shuffled.equals(before)
    assert list(a) == ["age", "income", "y"]  # numerical columns only, the target included


# --- scaling --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, kwargs, check",
    [
        ("standardize", {"minmax_range": None}, lambda s, v: abs(np.nanmean(s)) < 1e-12),
        ("minmax", {"minmax_range": (2, 4)}, lambda s, v: np.nanmin(s) == 2 and np.nanmax(s) == 4),
        ("quantile", {"n_quantiles": 5000}, lambda s, v: np.nanmin(s) == 0 and np.nanmax(s) == 1),
        ("log1p", {}, lambda s, v: np.allclose(s, np.log1p(v), equal_nan=True)),
        ("square", {}, lambda s, v: np.allclose(s, v**2, equal_nan=True)),
    ],
)
def test_scaling_methods_and_their_inverse(people, method, kwargs, check):
    step = NumericalScaling(people)
    result = step.run(method=method, **kwargs)
    assert result.key == "data_preprocess_scaling" and list(result.inputs) == [
        "dataset", "features", "method", "minmax_range", "n_quantiles"]
    raw = table(people)
    scaled = step.transform(raw)
    values = raw["income"].to_numpy(dtype=float)
    assert check(scaled["income"]["income"].to_numpy(), values)
    joined = pd.concat([scaled[k] for k in scaled], axis=1)
    back = step.inverse_transform(joined)
    assert list(back) == ["age", "income", "y"] and list(back["income"].columns) == ["income"]
    np.testing.assert_allclose(back["income"]["income"], values, rtol=1e-9)


def test_scaling_edges(people):
    step = NumericalScaling(people)
    step.run(features="age", method="square")
    negative = pd.DataFrame({"age": [-3.0]})
    assert step.inverse_transform(step.transform(negative)["age"])["age"]["age"].tolist() == [3.0]
    step.run(features="age", method="log1p")
    out = step.transform(pd.DataFrame({"age": [-1.0, -2.0]}))["age"]["age"]
    assert out.iloc[0] == -np.inf and np.isnan(out.iloc[1])
    step.run(features="grade", method="minmax")  # a categorical column named explicitly is scaled
    assert list(step.config) == ["grade"]
    assert step.run(features=[], method="Minmax").value == {}
    for kwargs, message in (
        ({"minmax_range": [0, 1]}, "Argument 'minmax_range' has incorrect type (expected tuple, got list)"),
        ({"n_quantiles": 1000.0}, "Argument 'n_quantiles' has incorrect type (expected int, got float)"),
        ({"n_quantiles": True}, "Argument 'n_quantiles' has incorrect type (expected int, got bool)"),
    ):
        with pytest.raises(TypeError) as info:
            step.run(**kwargs)
        assert str(info.value) == message
    with pytest.raises(ValueError, match="Unsupported scaling method: 'Minmax'"):
        step.run(method="Minmax")
    with pytest.raises(ValueError):
        step.run(features="city")  # text cannot be converted to numbers


# --- binning --------------------------------------------------------------------------


def worked_example(monkeypatch, slicing):
    calls = []
    real = slicing.get_slicing_bins

    def spy(**kwargs):
        calls.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(slicing, "get_slicing_bins", spy)
    return calls


def test_binning_worked_example(people, slicing, monkeypatch):
    calls = worked_example(monkeypatch, slicing)
    step = NumericalBinning(people)
    bins = {"age": [0, 10, 20, 30]}
    result = step.run(features="age", method="precompute", bins=bins)
    assert result.key == "data_preprocess_binning" and result.inputs == {
        "bins": bins, "dataset": "main", "features": "age", "method": "precompute"}
    (call,) = calls
    assert sorted(call) == ["X", "bins", "feature_names", "feature_types", "method"] and call["bins"] is bins
    assert call["feature_names"] == people.all_feature_names and call["X"].shape == (8, 5)
    assert list(step.config["age"]) == ["fidx", "bins", "feature_names_out"]
    values = pd.DataFrame({"age": [-5, 0, 9.9, 10, 19.5, 20, 30, 45, np.nan]}, index=list("abcdefghi"))
    codes = step.transform(values)["age"]
    assert list(codes.index) == list(range(9))
    assert codes["age"].tolist()[:8] == [0, 0, 0, 1, 1, 2, 2, 2] and np.isnan(codes["age"].iloc[8])
    back = step.inverse_transform(pd.DataFrame({"age": [0, 1, 2, 1.7, np.nan]}))["age"]["age"]
    assert back.tolist()[:4] == [5.0, 15.0, 25.0, 15.0] and np.isnan(back.iloc[4])
    assert step.transform(pd.DataFrame({"age": [1.0, 2.0]}))["age"]["age"].dtype == np.int64
    for bad in (3, -1):
        with pytest.raises(IndexError):
            step.inverse_transform(pd.DataFrame({"age": [bad]}))


def test_binning_defaults_and_one_bin(people, slicing):
    step = NumericalBinning(people)
    step.run()
    assert list(step.config) == ["age", "income", "y"]
    edges = step.config["y"]["bins"]
    np.testing.assert_allclose(edges, np.linspace(1.5, 8.5, 11))
    step.run(features="y", method="precompute", bins={"y": [0, 4]})
    assert step.transform(table(people))["y"]["y"].tolist() == [0] * 8
    assert step.inverse_transform(pd.DataFrame({"y": [0]}))["y"]["y"].tolist() == [2.0]


def test_binning_keeps_the_previous_fit_when_the_edges_fail(people, slicing, monkeypatch):
    step = NumericalBinning(people)
    step.run(features="age")
    config = step.config

    def failing(**kwargs):
        raise RuntimeError("no edges")

    monkeypatch.setattr(slicing, "get_slicing_bins", failing)
    with pytest.raises(RuntimeError):
        step.run(features="income")
    assert step.config is config and step.fitted_
    assert list(step.transform(table(people))) == ["age"]
    monkeypatch.setattr(slicing, "get_slicing_bins", lambda **kw: ({"age": np.array([0.0, 1.0])}, {}))
    with pytest.raises(KeyError):
        step.run(features=["age", "income"])
    assert not step.fitted_
