"""Permutation feature importance."""

import numpy as np
import pandas as pd
import pytest
from sklearn.inspection import permutation_importance

import qxcharts
from quorix.testsuite.explain.pfi import PFIExplainer

from .conftest import dataset, regressor


@pytest.fixture
def x0_ds():
    rng = np.random.default_rng(1)
    frame = pd.DataFrame(rng.normal(size=(40, 3)), columns=["x1", "x0", "x2"])
    frame["y"] = frame["x0"]
    return dataset(frame, n_test=20)


def test_importance_of_a_model_of_one_feature(x0_ds):
    model = regressor(lambda X: X[:, 1])
    result = PFIExplainer(x0_ds, model).run()
    assert result.key == "explain_pfi" and result.data == "toy" and result.model == "reg"
    assert list(result.inputs) == ["dataset", "n_repeats", "random_state", "sample_size"]
    assert list(result.value["Name"]) == ["x1", "x0", "x2"]
    importance = result.value["Importance"]
    assert importance.dtype == np.float64 and importance[1] > 1 and importance[0] == importance[2] == 0.0
    assert list(result.table.columns) == ["Name", "Importance"] and list(result.table.index) == [0, 1, 2]
    labels = result.options["yAxis"][0]["data"]
    assert labels[-1] == "x0" and sorted(labels) == ["x0", "x1", "x2"]
    assert result.options["series"][0]["data"][-1]["value"] == pytest.approx(importance[1])
    # The explainability view highlights the top bar, moves the grid and links clicks by label.
    options = result.options
    options["series"][0]["data"][-1]["itemStyle"]["color"] = "#ff7f0e"
    options["grid"]["left"] = "5%"
    options["figsize"] = {"width": 400, "height": 400}
    assert "<script" in qxcharts.qxcharts_plot(options, return_html=True, silent=True)


@pytest.mark.parametrize("ds_name", ["reg_ds", "cls_ds"])
def test_equals_sklearn_permutation_importance(request, ds_name, reg_model, cls_model):
    ds = request.getfixturevalue(ds_name)
    model = reg_model if ds_name == "reg_ds" else cls_model
    X, y, _ = ds.get_X_y_data(dataset="test")
    want = permutation_importance(estimator=model, X=X, y=y.ravel(), n_repeats=5, random_state=3)
    model.calls = 0
    result = PFIExplainer(ds, model).run(n_repeats=5, random_state=3)
    np.testing.assert_allclose(result.value["Importance"], np.clip(want.importances_mean, 0, np.inf), atol=1e-10)
    assert model.calls == 1  # every permuted copy and the rows themselves in one stacked call


def test_sample_is_seeded_and_leaves_the_global_generator_alone(x0_ds):
    model = regressor(lambda X: X[:, 1] + 0.1 * X[:, 0])
    state = np.random.get_state()[1].copy()
    first = PFIExplainer(x0_ds, model).run(sample_size=11, random_state=4)
    again = PFIExplainer(x0_ds, model).run(sample_size=11, random_state=4)
    assert np.array_equal(np.random.get_state()[1], state)
    np.testing.assert_array_equal(first.value["Importance"], again.value["Importance"])
    X, y, _ = x0_ds.get_X_y_data(dataset="test")
    rows = np.random.RandomState(4).choice(20, 11, replace=False)
    want = permutation_importance(estimator=model, X=X[rows], y=y.ravel()[rows], n_repeats=10, random_state=4)
    np.testing.assert_allclose(first.value["Importance"], np.clip(want.importances_mean, 0, np.inf), atol=1e-10)


@pytest.mark.parametrize("sample_size", [20, None])
def test_all_rows_in_order_when_the_split_fits(x0_ds, sample_size):
    model = regressor(lambda X: X[:, 1])
    X, y, _ = x0_ds.get_X_y_data(dataset="test")
    result = PFIExplainer(x0_ds, model).run(sample_size=sample_size, random_state=2)
    want = permutation_importance(estimator=model, X=X, y=y.ravel(), n_repeats=10, random_state=2)
    np.testing.assert_allclose(result.value["Importance"], np.clip(want.importances_mean, 0, np.inf), atol=1e-10)
    assert result.inputs["sample_size"] == sample_size


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(sample_size=True), TypeError, "Argument 'sample_size' has incorrect type \\(expected int, got bool\\)"),
    (dict(dataset=None), TypeError, "Argument 'dataset' has incorrect type \\(expected str, got NoneType\\)"),
    (dict(n_repeats=10.0), ValueError, "n_repeats must be a positive number of repeats \\(1 or more\\), got 10.0, "
                                       "which is not a whole number."),
])
def test_refusals(x0_ds, kwargs, error, match):
    model = regressor(lambda X: X[:, 1])
    with pytest.raises(error, match=match):
        PFIExplainer(x0_ds, model).run(**kwargs)
    if error is TypeError:
        assert model.calls == 0
