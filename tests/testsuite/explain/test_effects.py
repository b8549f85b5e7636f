"""Accumulated local effects and partial dependence of features and pairs."""

import numpy as np
import pandas as pd
import pytest
from sklearn.inspection import partial_dependence

import qxcharts
import quorix.testsuite.explain.ale as ale_module
from quorix.testsuite.explain.ale import ALEExplainer
from quorix.testsuite.explain.pdp import PDPExplainer
from quorix.testsuite.explain.PyALE import ale

from .conftest import regressor


def test_ale_of_one_numerical_feature(reg_ds, reg_model):
    result = ALEExplainer(reg_ds, reg_model).run(features="x0", grid_resolution=5)
    X = reg_ds.get_X_y_data(dataset="test")[0]
    want = ale(X=pd.DataFrame(X, columns=reg_ds.feature_names), predict_func=reg_model.predict, feature=["x0"],
               grid_size=5)
    assert result.key == "explain_ale"
    assert list(result.inputs) == ["dataset", "features", "grid_resolution", "random_state", "response_method",
                                   "sample_size"]
    np.testing.assert_array_equal(result.value["Value"], want.index.to_numpy())
    np.testing.assert_array_equal(result.value["Effect"], want["eff"].to_numpy())
    assert list(result.table.columns) == ["Value", "Effect"]
    line = result.options["series"][0]
    assert line["type"] == "line" and [p[1] for p in line["data"]] == list(np.round(result.value["Effect"], 4))
    assert result.options["xAxis"][0]["name"] == "x0" and result.options["yAxis"][0]["axisLine"] == {"show": False}
    assert result.options["title"]["text"] == "Accumulated Local Effects"


def test_ale_of_a_categorical_feature_is_a_bar_chart(reg_ds, reg_model):
    result = ALEExplainer(reg_ds, reg_model).run(features=["c"])
    np.testing.assert_array_equal(result.value["Value"], [0.0, 1.0, 2.0])
    assert np.diff(result.value["Effect"]) == pytest.approx([1.0, -1.0])  # only "b" (code 1) adds 1
    bars = result.options["series"][0]
    assert bars["type"] == "bar" and [d["value"] for d in bars["data"]] == list(result.value["Effect"])


def test_ale_pair_in_either_order_and_its_heat_map(reg_ds):
    model = regressor(lambda X: X[:, 0] * X[:, 1])
    ordered = ALEExplainer(reg_ds, model).run(features=("x0", "x1"), grid_resolution=4)
    reverse = ALEExplainer(reg_ds, model).run(features=["x1", "x0"], grid_resolution=4)
    for a, b in zip(ordered.value["Value"], reverse.value["Value"]):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(ordered.value["Effect"], reverse.value["Effect"])
    pd.testing.assert_frame_equal(ordered.table, reverse.table)
    assert ordered.table.index.name == "x0" and ordered.table.columns.name == "x1"
    _check_heat_map(ordered)


def _check_heat_map(result):
    """The heat map puts the first feature along x and the largest value of the second on top."""
    effects = result.value["Effect"]
    grid2 = result.value["Value"][1]
    options = result.options
    assert options["xAxis"][0]["name"] == result.table.index.name
    assert options["yAxis"][0]["name"] == result.table.columns.name
    cells = {(i, j): v for i, j, v in options["series"][0]["data"]}
    k2 = effects.shape[1]
    for (i, j), v in cells.items():
        assert v == pytest.approx(effects[i, k2 - 1 - j])
    top = float(options["yAxis"][0]["data"][0])
    assert abs(top - grid2.max()) < abs(top - grid2.min())  # drawn at the top: the largest value


def test_ale_categorical_pair_refused_before_the_routine(reg_ds, reg_model, monkeypatch):
    calls = []
    monkeypatch.setattr(ale_module, "ale", lambda **kw: calls.append(kw))
    with pytest.raises(ValueError, match="^2D ALE does not support categorical features.$"):
        ALEExplainer(reg_ds, reg_model).run(features=("x0", "c"))
    assert calls == [] and reg_model.calls == 0


def test_ale_list_forms(reg_ds, reg_model):
    every = ALEExplainer(reg_ds, reg_model).run(features=None, grid_resolution=4)
    assert list(every.options) == ["x0", "x1", "c"] and len(every.value) == len(every.table) == 3
    assert every.inputs["features"] is None
    some = ALEExplainer(reg_ds, reg_model).run(features=[("x1",), ("c", "ignored")], grid_resolution=4)
    assert list(some.options) == ["x1", "c"]
    np.testing.assert_array_equal(some.value[0]["Effect"], every.value[1]["Effect"])


def test_ale_sampling(reg_ds, reg_model):
    state = np.random.get_state()[1].copy()
    ALEExplainer(reg_ds, reg_model).run(features="x0", sample_size=30)  # the split has 30 rows
    assert np.array_equal(np.random.get_state()[1], state)
    a = ALEExplainer(reg_ds, reg_model).run(features="x0", sample_size=29, random_state=5)
    b = ALEExplainer(reg_ds, reg_model).run(features="x0", sample_size=29, random_state=5)
    np.testing.assert_array_equal(a.value["Effect"], b.value["Effect"])


def test_ale_response_method_on_classification(cls_ds, cls_model):
    proba = ALEExplainer(cls_ds, cls_model).run(features="x0", response_method="predict_proba")
    logit = ALEExplainer(cls_ds, cls_model).run(features="x0", response_method="decision_function")
    assert np.ptp(logit.value["Effect"]) > np.ptp(proba.value["Effect"]) > 0
    with pytest.raises(ValueError, match="Model does not have function predict_proba"):
        ALEExplainer(cls_ds, cls_model).run(features="x0", response_method="nope")


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(features="x0", grid_resolution=5.0), TypeError, "expected int, got float"),
    (dict(features="x0", random_state=True), TypeError, "expected int, got bool"),
    (dict(features="x0", dataset=None), TypeError, "expected str, got NoneType"),
    (dict(features=("x0", "x1", "c")), ValueError, "one or two features"),
    (dict(features=["x0", ("x1",)]), ValueError, "features must be"),
    (dict(features="nope"), ValueError, "features must be"),
    (dict(features=3), TypeError, "features must be"),
])
def test_ale_refusals(reg_ds, reg_model, kwargs, error, match):
    with pytest.raises(error, match=match):
        ALEExplainer(reg_ds, reg_model).run(**kwargs)


@pytest.mark.parametrize("features", ["x1", ("x0", "x1")])
@pytest.mark.parametrize("ds_name", ["reg_ds", "cls_ds"])
def test_pdp_equals_sklearn_partial_dependence(request, reg_model, cls_model, ds_name, features):
    ds = request.getfixturevalue(ds_name)
    model = reg_model if ds_name == "reg_ds" else cls_model
    X = ds.get_X_y_data(dataset="test")[0]
    names = [features] if isinstance(features, str) else list(features)
    want = partial_dependence(model, X, features=[ds.feature_names.index(f) for f in names], grid_resolution=6,
                              percentiles=(0, 1), method="brute", kind="average")
    model.calls = 0
    result = PDPExplainer(ds, model).run(features=features, grid_resolution=6)
    assert result.key == "explain_pdp" and model.calls == 1
    np.testing.assert_allclose(result.value["Effect"], want["average"][0], atol=1e-10)
    if len(names) == 2:
        _check_heat_map(result)
    else:
        np.testing.assert_array_equal(result.value["Value"], want["grid_values"][0])
        assert isinstance(result.options["grid"], dict) and result.options["title"]["text"] == "Partial Dependence"
        # The explainability view draws it into a linked chart area.
        options = dict(result.options, auto_size=False, link_id="area", chart_id="area",
                       figsize={"width": 400, "height": 400})
        assert "<script" in qxcharts.qxcharts_plot(options, return_html=True, silent=True)


def test_pdp_categorical_feature_on_its_categories(reg_ds, reg_model):
    result = PDPExplainer(reg_ds, reg_model).run(features=None)
    assert list(result.options) == ["x0", "x1", "c"]
    np.testing.assert_array_equal(result.value[2]["Value"], [0.0, 1.0, 2.0])
    assert result.options["c"]["series"][0]["type"] == "bar"
    assert np.diff(result.value[2]["Effect"]) == pytest.approx([1.0, -1.0])
