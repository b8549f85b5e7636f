import numpy as np
import pandas as pd
import pytest

from quorix.data.local_dataset import LocalDataSet

from quorix.testsuite.diagnose.residual import ResidualAnalysis

from .conftest import LinearModel, make_dataset, model_for

TYPE_MSG = "Argument '%s' has incorrect type (expected %s, got %s)"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(features=3), TYPE_MSG % ("features", "str", "int")),
        (dict(dataset=np.str_("test")), TYPE_MSG % ("dataset", "str", "numpy.str_")),
        (dict(sample_size=True), TYPE_MSG % ("sample_size", "int", "bool")),
        (dict(random_state=np.int64(0)), TYPE_MSG % ("random_state", "int", "numpy.int64")),
    ],
)
def test_entry_checks(reg_ds, kwargs, message):
    model = model_for(reg_ds)
    with pytest.raises(TypeError) as err:
        ResidualAnalysis(reg_ds, model).run(**kwargs)
    assert str(err.value) == message and model.calls == 0


def test_residuals_against_a_feature(reg_ds):
    model = model_for(reg_ds)
    result = ResidualAnalysis(reg_ds, model).run(features="x2")
    X, y, _ = reg_ds.get_X_y_data("test")
    assert result.key == "diagnose_residual"
    assert list(result.inputs) == ["dataset", "features", "random_state", "sample_size", "use_prediction"]
    assert list(result.value) == ["x2", "Residual"] and result.table.columns.tolist() == ["x2", "Residual"]
    np.testing.assert_array_equal(result.value["x2"], X[:, 1])  # all rows, stored order
    np.testing.assert_allclose(result.value["Residual"], y.ravel() - model.predict(X))
    assert result.options["title"]["text"] == "Residual Plot"


def test_subsampling_only_above_the_sample_size(reg_ds):
    np.random.seed(123)
    state = np.random.get_state()[1].copy()
    whole = ResidualAnalysis(reg_ds, model_for(reg_ds)).run(features="x1", sample_size=40)
    assert len(whole.table) == 40 and np.array_equal(np.random.get_state()[1], state)
    runs = [ResidualAnalysis(reg_ds, model_for(reg_ds)).run(features="x1", sample_size=39, random_state=5)
            for _ in range(2)]
    assert len(runs[0].table) == 39 and runs[0].table.equals(runs[1].table)
    assert not np.array_equal(runs[0].value["x1"], whole.value["x1"][:39])


def test_prediction_axis_and_feature_errors(clf_ds):
    model = model_for(clf_ds)
    result = ResidualAnalysis(clf_ds, model).run(use_prediction=True)
    assert list(result.value) == ["prediction", "Residual"]
    residual = result.value["Residual"]
    assert np.all((residual >= -1) & (residual <= 1))
    _, y, _ = clf_ds.get_X_y_data("test")
    np.testing.assert_allclose(residual, y.ravel() - result.value["prediction"])
    for features in (None, "missing"):
        with pytest.raises(ValueError, match="Invalid argument for features"):
            ResidualAnalysis(clf_ds, model).run(features=features)


def test_columns_beyond_the_active_features():
    ds = make_dataset(weights=True)
    result = ResidualAnalysis(ds, model_for(ds)).run(features="w")  # the weight column, no model input
    np.testing.assert_array_equal(result.value["w"], ds.get_data("test")[:, ds.all_feature_names.index("w")])


def test_a_column_named_residual_shares_the_residual_key():
    frame = pd.DataFrame({"x1": np.arange(8.0), "Residual": np.ones(8), "y": np.arange(8.0) * 2})
    ds = LocalDataSet()
    ds.load_dataframe(frame, name="clash")
    ds.set_task_type("Regression")
    result = ResidualAnalysis(ds, LinearModel([1.0, 0.0])).run(features="Residual", dataset="main")
    assert list(result.value) == ["Residual"] and result.table.columns.tolist() == ["Residual"]
    np.testing.assert_allclose(result.value["Residual"], np.arange(8.0))  # 2x - x


@pytest.mark.parametrize("task", ["Regression", "Classification"])
def test_a_text_column_is_charted_on_a_category_axis(task):
    """Category labels as a table brings them (texts, a missing cell, a labelled target)
    stand each at its own place of a category axis; the values keep the texts."""
    city = ["b", "a", None, "b", "c", "a", "b", "c", "a", "b"]
    label = ["no", "yes"] * 5
    frame = pd.DataFrame({"x1": np.arange(10.0), "city": city,
                          "y": label if task == "Classification" else np.arange(10.0)})
    ds = LocalDataSet()
    ds.load_dataframe(frame, name="texts")
    ds.set_task_type(task)
    model = LinearModel([0.5, 0.0], classification=task == "Classification")
    for feature, labels in (("city", ["a", "b", "c", "nan"]), ("y", ["no", "yes"])):
        if feature == "y" and task == "Regression":
            continue
        result = ResidualAnalysis(ds, model).run(features=feature, dataset="main")
        shown = ["nan" if pd.isna(value) else value for value in frame[feature]]
        assert ["nan" if pd.isna(value) else value for value in result.value[feature]] == shown
        axis = result.options["xAxis"][0]
        assert axis["type"] == "category" and axis["data"] == labels and axis["name"] == feature
        places = [point[0] for point in result.options["series"][0]["data"]]
        assert [labels[int(p)] for p in places] == shown
        np.testing.assert_allclose([point[1] for point in result.options["series"][0]["data"]],
                                   result.value["Residual"])
