import numpy as np
import pandas as pd
import pytest

import quorix
from quorix.data.local_dataset import LocalDataSet
from quorix.models import QxXGBRegressor
from quorix.testsuite.diagnose.residual_insight import ResidualInterpret

from .conftest import make_dataset, model_for

TYPE_MSG = "Argument '%s' has incorrect type (expected %s, got %s)"
XGB = dict(n_estimators=5, nthread=1)


class _StandInSuite:
    """Keeps what the residual test hands to the suite, as the suite's accessors show it."""

    def __init__(self, dataset=None, model=None, models=None, name="testsuite"):
        self._dataset, self._model, self.name = dataset, model, name

    def get_dataset(self):
        return self._dataset

    def get_model(self):
        return self._model


@pytest.fixture(autouse=True)
def suite_class(monkeypatch):
    """The package's suite when it is there, else a stand-in with the same accessors."""
    try:
        from quorix.testsuite.validation_suite import LocalTestSuite  # noqa: F401
    except ImportError:
        monkeypatch.setitem(vars(quorix), "TestSuite", _StandInSuite)


def abs_residual(ds, model, split):
    X, y, _ = ds.get_X_y_data(split)
    if ds.task_type == "Classification":
        out = model.predict_proba(X)[:, 1]
    else:
        out = model.predict(X)
    return np.abs(y.ravel() - out.ravel())


@pytest.mark.parametrize("classification, weights", [(False, False), (True, True)])
def test_residual_model_data_set_and_suite(classification, weights):
    ds = make_dataset(classification=classification, weights=weights)
    model = model_for(ds)
    result = ResidualInterpret(ds, model).run(max_depth=1, **XGB)

    assert (result.key, result.data, result.model) == ("diagnose_residual_insight", "toy", "lin")
    assert result.inputs == {"dataset": "test", "max_depth": 1, "n_estimators": 5, "xgb_kwargs": {"nthread": 1}}
    assert list(result.inputs) == ["dataset", "max_depth", "n_estimators", "xgb_kwargs"]
    value = result.value
    assert list(value) == ["Model", "DataSet", "TestSuite", "Feature Importance", "Effect Importance"]
    assert result.table is None and result.func is None

    # The residual model: the given keywords, fitted on the test split's absolute residuals
    # with the split's sample weights.
    xgb = value["Model"]
    assert isinstance(xgb, QxXGBRegressor)
    params = xgb.get_params()
    assert (params["n_estimators"], params["max_depth"], params["nthread"]) == (5, 1, 1)
    X_test, _, w_test = ds.get_X_y_data("test")
    assert (w_test is not None) == weights
    reference = QxXGBRegressor(max_depth=1, **XGB).fit(X_test, abs_residual(ds, model, "test"), w_test)
    np.testing.assert_allclose(xgb.predict(X_test), reference.predict(X_test), rtol=1e-6)

    fi, ei = value["Feature Importance"], value["Effect Importance"]
    assert list(fi) == ["Name", "Importance"] and list(ei) == ["Name", "Importance"]
    assert list(fi["Name"]) == ds.feature_names
    np.testing.assert_allclose(np.sum(fi["Importance"]), 1.0)
    assert len(ei["Name"]) == len(ei["Importance"]) > 0

    # The residual data set: train rows then test rows, the residual as its response.
    rds = value["DataSet"]
    assert rds.get_data_list() == ["main", "train", "test"]
    assert rds.target_feature_name == "abs.res" and rds.feature_names == ds.feature_names
    n_train, n_test = len(ds.train_idx), len(ds.test_idx)
    np.testing.assert_array_equal(rds.train_idx, np.arange(n_train))
    np.testing.assert_array_equal(rds.test_idx, np.arange(n_train, n_train + n_test))
    for split in ("train", "test"):
        X, y, w = rds.get_X_y_data(split)
        np.testing.assert_allclose(X, ds.get_X_y_data(split)[0])
        np.testing.assert_allclose(y.ravel(), abs_residual(ds, model, split))
        assert w is None  # the weights stay with the tested data set

    suite = value["TestSuite"]
    assert suite.get_dataset() is rds and suite.get_model() is xgb

    assert list(result.options) == ["feature_importance", "effect_importance"]
    titles = [result.options[k]["title"]["text"] for k in result.options]
    assert titles == ["Feature Importance for Residual Model", "Effect Importance for Residual Model"]


def test_classification_residual_is_the_distance_to_the_label():
    ds = make_dataset(classification=True)
    model = model_for(ds)
    result = ResidualInterpret(ds, model).run(dataset="train", **XGB)
    X, y, _ = ds.get_X_y_data("train")
    p = model.predict_proba(X)[:, 1]
    expected = np.where(y.ravel() == 1, 1 - p, p)
    np.testing.assert_allclose(result.value["DataSet"].get_X_y_data("train")[1].ravel(), expected)
    assert result.inputs["dataset"] == "train"


@pytest.mark.parametrize(
    "features, expected",
    [
        ([], "abs.res"),
        (["abs.res"], "abs.res_1"),
        (["abs.res", "abs.res_1", "abs.res_2"], "abs.res_3"),
        (["abs.res_1"], "abs.res"),
        (["abs.res", "abs.res_2"], "abs.res_1"),
    ],
)
def test_residual_column_avoids_the_feature_names(features, expected):
    rng = np.random.default_rng(1)
    n = 30
    frame = pd.DataFrame({"x": rng.normal(size=n)})
    for name in features:
        frame[name] = rng.normal(size=n)
    frame["y"] = frame["x"] + rng.normal(scale=0.1, size=n)
    ds = LocalDataSet().load_dataframe(frame, name="named")
    ds.set_train_idx(np.arange(20))
    ds.set_test_idx(np.arange(20, n))
    model = model_for(ds)
    rds = ResidualInterpret(ds, model).run(**XGB).value["DataSet"]
    assert rds.target_feature_name == expected
    assert rds.feature_names == ds.feature_names
    np.testing.assert_allclose(rds.get_X_y_data("test")[1].ravel(), abs_residual(ds, model, "test"))


def test_extra_splits_are_carried_over():
    ds = make_dataset(n_extra=1)
    holdout = make_dataset(n_train=10, n_test=15, n_extra=1, seed=3)
    ds.set_raw_extra_data(name="holdout", data=holdout.data.iloc[10:])
    model = model_for(ds)
    rds = ResidualInterpret(ds, model).run(**XGB).value["DataSet"]
    assert rds.get_data_list() == ["main", "train", "test", "holdout"]
    X, y, _ = rds.get_X_y_data("holdout")
    assert X.shape[0] == 15
    np.testing.assert_allclose(X, ds.get_X_y_data("holdout")[0])
    np.testing.assert_allclose(y.ravel(), abs_residual(ds, model, "holdout"))


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), dict(n_estimators=True), TYPE_MSG % ("n_estimators", "int", "bool")),
        ((), dict(n_estimators=100.0), TYPE_MSG % ("n_estimators", "int", "float")),
        ((), dict(n_estimators=np.int64(100)), TYPE_MSG % ("n_estimators", "int", "numpy.int64")),
        ((), dict(dataset=None), TYPE_MSG % ("dataset", "str", "NoneType")),
        (("test", 10, None), {}, TYPE_MSG % ("max_depth", "int", "NoneType")),
        ((1, "x"), {}, TYPE_MSG % ("dataset", "str", "int")),
        (("test", 10, 2, 4), {}, "run() takes at most 4 positional arguments (5 given)"),
        (("test",), dict(dataset="train"), "run() got multiple values for keyword argument 'dataset'"),
    ],
)
def test_entry_checks(reg_ds, args, kwargs, message):
    model = model_for(reg_ds)
    with pytest.raises(TypeError) as err:
        ResidualInterpret(reg_ds, model).run(*args, **kwargs)
    assert str(err.value) == message and model.calls == 0


def test_bar_chart_puts_the_largest_magnitude_last():
    options = ResidualInterpret._visualize(["a", "b", "c"], [0.1, -0.5, 0.3], "T")
    assert options["yAxis"][0]["data"] == ["a", "c", "b"]
    np.testing.assert_allclose([d["value"] for d in options["series"][0]["data"]], [0.1, 0.3, -0.5])
    assert options["xAxis"][0]["name"] == "Importance" and options["title"]["text"] == "T"


@pytest.mark.parametrize("dataset", ["test", "train", "main"])
def test_residual_data_set_is_built_as_from_the_split_frames(dataset):
    """The residual data set holds what the frames of the splits put one after the other
    give (train rows labelled 0.., then test rows labelled 0.., one float64 block), and
    every split is predicted once."""
    ds = make_dataset(n_train=25, n_test=15, n_extra=1, weights=True, seed=4)
    holdout = make_dataset(n_train=10, n_test=8, n_extra=1, weights=True, seed=5)
    ds.set_raw_extra_data(name="holdout", data=holdout.data.iloc[10:])
    model = model_for(ds)
    rds = ResidualInterpret(ds, model).run(dataset=dataset, **XGB).value["DataSet"]
    assert model.rows == (25 + 15 + 8) + (40 if dataset == "main" else 0)

    def frame(split):
        X = ds.get_X_y_data(split)[0]
        return pd.concat([pd.DataFrame(X, columns=ds.feature_names),
                          pd.DataFrame(abs_residual(ds, model, split).reshape(-1, 1), columns=["abs.res"])], axis=1)

    reference = LocalDataSet()
    reference._set_raw_data(pd.concat([frame("train"), frame("test")], axis=0))
    reference.set_train_idx(np.arange(25))
    reference.set_test_idx(np.arange(25, 40))
    reference.set_raw_extra_data(name="holdout", data=frame("holdout"))
    reference.set_target("abs.res")
    for mine, theirs in ((rds.raw_data, reference.raw_data), (rds.data, reference.data)):
        pd.testing.assert_frame_equal(mine, theirs, check_exact=True)
        assert mine.index.equals(theirs.index) and mine.index.tolist()[24:27] == [24, 0, 1]
    assert rds.meta_catalog.tags == reference.meta_catalog.tags
    assert (rds.task_type, rds.feature_names, rds.feature_types) == (
        reference.task_type, reference.feature_names, reference.feature_types)
    for split in ("train", "test", "holdout"):
        for mine, theirs in zip(rds.get_X_y_data(split), reference.get_X_y_data(split)):
            np.testing.assert_array_equal(mine, theirs)
