"""SlicingAccuracy and SlicingOverfit."""

import inspect
import json
import re

import numpy as np
import pandas as pd
import pytest

from quorix.exceptions import InvalidArgument
from quorix.testsuite.diagnose.overfit_slices import SlicingOverfit
from quorix.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from quorix.utils.results import ValidationResult


def test_worse_category_is_the_weakest_segment(reg_data, reg_model):
    result = SlicingAccuracy(reg_data, reg_model).run(features="cat", dataset="main")
    X, y, _ = reg_data.get_X_y_data("main")
    whole = np.mean((y.ravel() - reg_model.predict(X)) ** 2)
    assert result.table.loc[0, "Segment"] == "c" and result.table.loc[0, "Weak"]
    assert all(r["Threshold"] == pytest.approx(whole) for r in result.value)
    assert result.key == "diagnose_slicing_accuracy"
    assert list(result.inputs) == sorted(result.inputs) and result.inputs["metric"] is None


def test_batch_gives_a_chart_per_feature(reg_data, reg_model):
    result = SlicingAccuracy(reg_data, reg_model).run(features=(("x",), ("cat",), ("x",)))
    assert list(result.options) == ["x", "cat"]
    assert {r["Feature"] for r in result.value} == {"x", "cat"}
    json.dumps(result.options)


@pytest.mark.parametrize("features, error, message", [
    (("x", "cat", "grp"), InvalidArgument, "features tuple must contain 1 or 2 elements."),
    (["x"], InvalidArgument, "features must be a string, tuple, or None."),
    ((("x", "cat"),), InvalidArgument, "Invalid element"),
    (("x", ("cat",)), ValueError, "one-name tuples"),
])
def test_feature_arguments_refused(reg_data, reg_model, features, error, message):
    with pytest.raises(error, match=message):
        SlicingAccuracy(reg_data, reg_model).run(features=features)


class _NoData:
    """A data set that fails when any split is read."""

    feature_names = all_feature_names = ["x"]

    def __getattr__(self, name):
        raise AssertionError("data read: " + name)


@pytest.mark.parametrize("cls", [SlicingAccuracy, SlicingOverfit])
def test_unknown_method_is_refused_before_any_data_is_read(cls):
    with pytest.raises(ValueError, match="method must be one of"):
        cls(_NoData(), None).run(features="x", method="kmeans")


def test_overfit_gap_is_test_minus_train(reg_data, reg_model):
    result = SlicingOverfit(reg_data, reg_model).run(features="cat")
    assert result.key == "diagnose_overfit_slices"
    record = next(r for r in result.value if r["Segment"] == "c")
    assert record["GAP"] == pytest.approx(record["test-MSE"] - record["train-MSE"])
    train = SlicingAccuracy(reg_data, reg_model).run(features="cat", dataset="train")
    test = SlicingAccuracy(reg_data, reg_model).run(features="cat", dataset="test")
    assert record["Threshold"] == pytest.approx(test.value[0]["Threshold"] - train.value[0]["Threshold"])
    assert list(result.table.columns[:6]) == ["Feature", "Segment", "train-Size", "train-MSE", "test-Size",
                                              "test-MSE"]
    assert result.options["series"][0]["name"] == "MSE GAP"


def _accuracy_result(records):
    return ValidationResult(key="k", value=records)


def test_overfit_keeps_segments_of_one_side_only(reg_data, reg_model):
    test = SlicingOverfit(reg_data, reg_model)
    train_res = _accuracy_result([{"Feature": "x", "Segment": "[0, 1)", "Size": 3, "MSE": 1.0, "Sample_ID": [0],
                                   "Sample_Dataset": "train"}])
    test_res = _accuracy_result([{"Feature": "x", "Segment": "[1, 2]", "Size": 2, "MSE": 4.0,
                                  "Sample_ID": [1], "Sample_Dataset": "test"}])
    value, table, options = test._process_results(
        features=("x",), train_dataset="train", test_dataset="test", train_res=train_res, test_res=test_res,
        counts_dict={}, metric="MSE", threshold=0.5, score_sign=-1)
    assert [r["Segment"] for r in value] == ["[0, 1)", "[1, 2]"]
    assert np.isnan(value[0]["test-Size"]) and np.isnan(value[0]["GAP"]) and np.isnan(value[1]["train-MSE"])
    assert options["series"][1]["x_value"] == ["[0, 1)", "[1, 2]"]
    with pytest.raises(ValueError, match="two different splits"):
        test._process_results(features=("x",), train_dataset="test", test_dataset="test", train_res=train_res,
                              test_res=test_res, counts_dict={}, metric="MSE", threshold=0.5, score_sign=-1)


@pytest.mark.parametrize("sign, gaps, threshold, expected", [
    (1, [-0.3, 0.05], -0.1, [-0.4, -0.1]),
    (-1, [0.0, 0.2], 0.05, [0.05, 0.3]),
    (1, [0.1, 0.2], None, None),
])
def test_heat_map_colour_range(reg_data, reg_model, sign, gaps, threshold, expected):
    records = [{"Segment1": "a", "Segment2": s, "GAP": g} for s, g in zip(["p", "q"], gaps)]
    records.append({"Segment1": "b", "Segment2": "p", "GAP": np.nan})  # an all-empty row stays
    counts = {"f1": pd.Series([1, 1], index=["a", "b"]), "f2": pd.Series([2, 0], index=["p", "q"])}
    options = SlicingOverfit(reg_data, reg_model)._re_visualize_2D(("f1", "f2"), records, counts, threshold,
                                                                   "AUC", sign)
    assert options["xAxis"][0]["data"] == ["a", "b"]
    if expected is None:
        assert options["visualMap"]["min"] == pytest.approx(min(gaps))
    else:
        assert [options["visualMap"]["min"], options["visualMap"]["max"]] == pytest.approx(expected)


@pytest.mark.parametrize("cls, defaults", [
    (SlicingAccuracy, {"features": None, "dataset": "test", "metric": None, "method": "uniform", "bins": 10,
                       "n_estimators": 1000, "threshold": None}),
    (SlicingOverfit, {"features": None, "train_dataset": "train", "test_dataset": "test", "metric": None,
                      "method": "uniform", "bins": 10, "n_estimators": 1000, "threshold": None}),
])
def test_signatures(cls, defaults):
    params = inspect.signature(cls.run).parameters
    assert {k: p.default for k, p in params.items() if k != "self"} == defaults
    assert params["features"].annotation == "Union[str, Tuple]"
    assert params["bins"].annotation == "Union[int, Dict]" and params["n_estimators"].annotation == "int"


@pytest.mark.parametrize("kw, name", [
    ({"n_estimators": 1000.0}, "n_estimators"), ({"n_estimators": True}, "n_estimators"),
    ({"method": None}, "method"), ({"train_dataset": None}, "train_dataset"), ({"metric": 1}, "metric"),
])
def test_overfit_entry_types(reg_data, reg_model, kw, name):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        SlicingOverfit(reg_data, reg_model).run(**kw)


def test_batch_records_list_each_segments_rows(reg_data, reg_model):
    result = SlicingAccuracy(reg_data, reg_model).run(features=(("x",), ("cat",)), method="quantile", bins=4)
    data = reg_data.get_data("test")
    names = list(reg_data.all_feature_names)
    seen = {}
    for rec in result.value:
        rows = rec["Sample_ID"]
        assert type(rows) is list and all(type(r) is int for r in rows) and rows == sorted(rows)
        assert rec["Size"] == len(rows)
        column = data[rows, names.index(rec["Feature"])]
        info = rec["Segment_Info"]
        if info["type"] == "numerical":
            assert np.all(column.astype(float) >= info["lower"])
        else:
            assert set(column.tolist()) == {info["category"]}
        seen.setdefault(rec["Feature"], []).extend(rows)
    for feature, rows in seen.items():  # every row of the split in exactly one segment
        assert sorted(rows) == list(range(len(data))), feature


def _frame_case(kind):
    from quorix import DataSet

    rng = np.random.default_rng(4)
    n = 300
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(-3, 4, n),
                          "c": rng.normal(size=n).astype(np.float32)})
    if kind == "text":
        frame["t"] = rng.choice(["p", "q"], n)
    frame["y"] = rng.normal(size=n)
    ds = DataSet("rows")
    ds.load_dataframe(frame, name="rows")
    if kind == "inactive":
        ds.set_active_features(["a", "c"])
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


@pytest.mark.parametrize("kind", ["numbers", "inactive", "text"])
def test_slicing_the_feature_matrix_gives_the_split_data_result(kind, monkeypatch):
    from quorix.models import QxRegressor
    from quorix.testsuite.utils.slicing_base import SlicingTestBase

    ds = _frame_case(kind)
    model = QxRegressor(lambda Z: Z[:, 0] - 0.5 * Z[:, 1], name="lin")
    features = (("a",), ("b",), ("c",)) + ((("t",),) if kind == "text" else ())
    # the feature matrix stands for the split's data only where its columns are the same
    assert ds._data_columns_in_X("test", ["a", "b", "c"]) == (kind == "numbers")
    runs = []
    for reuse in (True, False):
        if not reuse:
            monkeypatch.setattr(SlicingTestBase, "_data_columns_in_X", lambda self, dataset, names: False)
        result = SlicingAccuracy(ds, model).run(features=features, bins=5)
        runs.append(result)
    mine, plain = runs
    assert repr(mine.value) == repr(plain.value)
    pd.testing.assert_frame_equal(mine.table, plain.table)
    ids = re.compile(r'"chart_id": "[0-9a-f]+"')  # each chart's own id
    assert ids.sub("", json.dumps(mine.options)) == ids.sub("", json.dumps(plain.options))
