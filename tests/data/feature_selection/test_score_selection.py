import json
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import quorix.data.feature_selection.correlation as corr_module
import quorix.data.feature_selection.xgbpfi as xgbpfi_module
from quorix.data.feature_selection.correlation import FeatureSelectCORR
from quorix.data.feature_selection.xgbpfi import FeatureSelectXGBPFI
from quorix.data.local_dataset import LocalDataSet
from quorix.models import QxXGBClassifier, QxXGBRegressor


def frame(n=40, seed=0, classify=False):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({f"f{i}": rng.normal(size=n) for i in range(4)})
    y = 3 * df["f0"] - df["f2"] + 0.1 * rng.normal(size=n)
    df["y"] = (y > 0).astype(int) if classify else y
    return df


class ReadOnly:
    name = "guarded"
    task_type = "Regression"

    def get_X_y_data(self, dataset):
        raise AssertionError("the data set was read")


# --- permutation importance -----------------------------------------------------------


@pytest.fixture
def models(monkeypatch):
    """The real model classes, recording their keywords and fitted with one thread."""
    built = []

    def recording(cls):
        def make(**kwargs):
            built.append((cls.__name__, kwargs))
            return cls(n_jobs=1, **kwargs)

        return make

    monkeypatch.setattr(xgbpfi_module, "QxXGBRegressor", recording(QxXGBRegressor))
    monkeypatch.setattr(xgbpfi_module, "QxXGBClassifier", recording(QxXGBClassifier))
    return built


@pytest.mark.parametrize("classify", [False, True])
def test_xgbpfi_selects_by_share_of_importance(models, classify):
    ds = LocalDataSet().load_dataframe(frame(classify=classify), name="demo")
    result = FeatureSelectXGBPFI(ds).run(dataset="main", n_repeats=3, threshold=0.1, random_state=1)
    # (the fit's trees counted for the progress by a callback, which changes nothing of the fit)
    callbacks = [[type(c).__name__ for c in kwargs.pop("callbacks")] for _, kwargs in models]
    assert models == [("QxXGBClassifier" if classify else "QxXGBRegressor", {"max_depth": 2, "n_estimators": 500})]
    assert callbacks == [["_TreeSteps"]]
    assert result.key == "data_fs_xgbpfi" and result.data == "demo"
    assert result.inputs == {"dataset": "main", "n_repeats": 3, "random_state": 1, "threshold": 0.1}
    table = result.table
    assert list(table.columns) == ["Name", "Importance", "Selected"]
    assert table["Importance"].sum() == pytest.approx(1.0) and (table["Importance"] >= 0).all()
    assert table["Importance"].is_monotonic_decreasing and table.index[0] == 0  # labels keep feature positions
    assert "f0" in result.value["selected"]
    assert result.value["selected"] == [n for n in ds.feature_names if n in result.value["selected"]]
    assert (table["Selected"] == (table["Importance"] > 0.1)).all()
    json.dumps(result.options)


@pytest.mark.parametrize(
    "importances, threshold, selected, shares",
    [
        ([-0.1, 0.0, -0.2, 0.0], 0.1, [], [np.nan] * 4),  # nothing positive: shares are not numbers
        ([0.0, 2.0, -1.0, 0.0], 0.1, ["f1"], [0.0, 1.0, 0.0, 0.0]),
        ([1.0, 1.0, 2.0, 0.0], 0.25, ["f2"], [0.25, 0.25, 0.5, 0.0]),  # equal to the threshold: not selected
        ([1.0, 1.0, 2.0, 0.0], -1, ["f0", "f1", "f2", "f3"], [0.25, 0.25, 0.5, 0.0]),
        ([1.0, 1.0, 2.0, 0.0], 1, [], [0.25, 0.25, 0.5, 0.0]),
    ],
)
def test_xgbpfi_shares_and_threshold(monkeypatch, importances, threshold, selected, shares):
    fitted = []
    dummy = lambda **kw: SimpleNamespace(fit=lambda X, y: fitted.append(y.shape))  # noqa: E731
    monkeypatch.setattr(xgbpfi_module, "QxXGBRegressor", dummy)
    calls = []

    def permutation_importance(**kwargs):
        calls.append(kwargs)
        return SimpleNamespace(importances_mean=np.array(importances))

    monkeypatch.setattr(xgbpfi_module, "permutation_importance", permutation_importance)
    ds = LocalDataSet().load_dataframe(frame())
    result = FeatureSelectXGBPFI(ds).run(dataset="main", threshold=threshold)
    assert fitted == [(40, 1)]  # fitted on the target as the data set gives it
    assert sorted(calls[0]) == ["X", "estimator", "n_repeats", "random_state", "scoring", "y"]
    assert calls[0]["y"].shape == (40,)
    # the scoring is permutation_importance's default, the estimator's own score (counted for the progress)
    asked = []
    estimator = SimpleNamespace(score=lambda X, y: asked.append((X, y)) or 0.25)
    assert calls[0]["scoring"](estimator, "X", "y") == 0.25 and asked == [("X", "y")]
    assert result.value["selected"] == selected and type(result.inputs["threshold"]) is float
    by_name = result.table.set_index("Name")
    np.testing.assert_array_equal(by_name.loc[ds.feature_names, "Importance"], shares)
    if np.isnan(shares).all():
        assert list(result.table["Name"]) == ds.feature_names and not result.table["Selected"].any()


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"n_repeats": True}, "Argument 'n_repeats' has incorrect type (expected int, got bool)"),
        ({"n_repeats": 10.0}, "Argument 'n_repeats' has incorrect type (expected int, got float)"),
        ({"random_state": None}, "Argument 'random_state' has incorrect type (expected int, got NoneType)"),
        ({"threshold": "0.1"}, "Argument 'threshold' has incorrect type (expected float, got str)"),
    ],
)
def test_xgbpfi_refuses_bad_types_before_reading(kwargs, message):
    with pytest.raises(TypeError) as info:
        FeatureSelectXGBPFI(ReadOnly()).run(**kwargs)
    assert message in str(info.value)


def test_xgbpfi_names_an_unknown_task_type():
    ds = SimpleNamespace(task_type="Ranking", name="x", get_X_y_data=lambda dataset: (np.ones((3, 1)), np.ones((3, 1)),
                                                                                     None))
    with pytest.raises(ValueError, match="Ranking"):
        FeatureSelectXGBPFI(ds).run()


# --- correlation ----------------------------------------------------------------------


@pytest.fixture
def scripted_corr(monkeypatch):
    calls = []
    values = {"f0": -0.5, "f1": 0.2, "f2": np.nan, "f3": 0.1}

    def calculate_corr(**kwargs):
        calls.append(kwargs)
        first, second = kwargs["features"]
        return pd.DataFrame([[1.0, values[first]], [values[first], 1.0]], index=[first, second],
                            columns=[first, second])

    monkeypatch.setattr(corr_module, "calculate_corr", calculate_corr)
    return calls


def test_corr_selects_by_absolute_association(scripted_corr):
    ds = LocalDataSet().load_dataframe(frame(n=12), name="demo")
    ds.set_feature_type("f3", "categorical")
    result = FeatureSelectCORR(ds).run(dataset="main", method="kendall")
    assert result.value == {"selected": ["f0"]}  # 0.2 equals the threshold; NaN is never selected
    assert result.inputs == {"dataset": "main", "method": "kendall", "random_state": 0, "threshold": 0.2}
    assert result.table["Name"].tolist() == ["f0", "f1", "f3", "f2"] and list(result.table.index) == [0, 1, 3, 2]
    assert result.table["Importance"].iloc[0] == 0.5 and np.isnan(result.table["Importance"].iloc[-1])
    assert result.table["Selected"].tolist() == [True, False, False, False]
    # One stacked, read-only matrix serves every pair.
    data = scripted_corr[0]["data"]
    assert all(c["data"] is data for c in scripted_corr) and not data.flags.writeable
    np.testing.assert_array_equal(data, np.hstack(ds.get_X_y_data("main")[:2]))
    first = scripted_corr[0]
    assert sorted(first) == ["data", "feature_names", "feature_types", "features", "method"]
    assert first["features"] == ("f0", "y") and first["method"] == "kendall"
    assert first["feature_names"] == ["f0", "f1", "f2", "f3", "y"]
    assert first["feature_types"] == ["numerical", "numerical", "numerical", "categorical", "numerical"]
    json.dumps(result.options)


def test_corr_threshold_seed_and_no_features(scripted_corr):
    ds = LocalDataSet().load_dataframe(frame(n=12))
    zero = FeatureSelectCORR(ds).run(dataset="main", threshold=0, random_state=1)
    assert zero.value["selected"] == ["f0", "f1", "f3"] and type(zero.inputs["threshold"]) is float
    calls_one = [dict(c, data=None) for c in scripted_corr]
    scripted_corr.clear()
    FeatureSelectCORR(ds).run(dataset="main", threshold=0, random_state=2)
    assert [dict(c, data=None) for c in scripted_corr] == calls_one  # the seed reaches no computation
    scripted_corr.clear()
    with pytest.raises(ValueError, match="without features"):
        ds.set_active_features([])  # the data set refuses to lose its last feature ...
    ds.meta_catalog.set_active_features([])  # ... the tool still answers a set that has none
    empty = FeatureSelectCORR(ds).run(dataset="main")
    assert scripted_corr == [] and empty.value == {"selected": []} and empty.table.shape == (0, 3)
    json.dumps(empty.options)


def test_corr_with_the_real_routine():
    df = frame(n=30)
    df["y"] = -df["f1"] + 0.01 * np.random.default_rng(2).normal(size=30)
    result = FeatureSelectCORR(LocalDataSet().load_dataframe(df)).run(dataset="main", threshold=0.9)
    assert result.value["selected"] == ["f1"] and result.table["Importance"].iloc[0] > 0.99


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"method": None}, "Argument 'method' has incorrect type (expected str, got NoneType)"),
        ({"random_state": None}, "Argument 'random_state' has incorrect type (expected int, got NoneType)"),
        ({"dataset": 1}, "Argument 'dataset' has incorrect type (expected str, got int)"),
    ],
)
def test_corr_refuses_bad_types_before_reading(kwargs, message):
    with pytest.raises(TypeError) as info:
        FeatureSelectCORR(ReadOnly()).run(**kwargs)
    assert message in str(info.value)
