"""SlicingFairness."""

import copy
import inspect
import json

import numpy as np
import pandas as pd
import pytest

from quorix.data.local_dataset import LocalDataSet
from quorix.models import QxRegressor
from quorix.testsuite.diagnose.fairness_slices import SlicingFairness
from quorix.testsuite.utils.fairness_tools import calculate_metric, parse_group_config

from .conftest import GROUPS

TWO_GROUPS = {"G0": {"feature": "grp", "protected": 0, "reference": 1},
              "G1": {"feature": "grp", "protected": 1, "reference": 0}}


@pytest.fixture
def sided():
    """Slice "a": the protected rows get the larger predictions; slice "b": the smaller."""
    n = 24
    cat = np.array(["a", "b"] * (n // 2))
    grp = np.array([0, 0, 1, 1] * (n // 4))
    y = np.arange(n, dtype=float)
    ds = LocalDataSet().load_dataframe(pd.DataFrame({"cat": cat, "grp": grp, "y": y}), name="sided")
    ds.set_protected_features(["grp"])  # every row is read: the run takes the "main" split

    def predict(X):
        high = (X[:, 0] == 0) == (X[:, 1] == 0)  # "a" & protected, or "b" & reference
        return np.where(high, 10.0, 0.0) + 0.01 * np.arange(X.shape[0])

    return ds, QxRegressor(predict, name="sided")


def test_smd_favourable_zero_flags_only_the_disadvantaged_slice(sided):
    ds, model = sided
    result = SlicingFairness(ds, model).run(copy.deepcopy(GROUPS), features="cat", favorable_label=0,
                                            dataset="main", metric="SMD", threshold=0.0)
    weak = {r["Segment"]: r["Weak"] for r in result.value["G"]}
    assert weak == {"a": True, "b": False}
    assert result.table["G"].loc[result.table["G"]["Segment"] == "a", "SMD"].item() < 0


def test_whole_split_threshold_uses_the_run_label(cls_data, cls_model):
    config = copy.deepcopy(GROUPS)
    SlicingFairness(cls_data, cls_model).run(config, features="x", favorable_label=0)
    X, y, _ = cls_data.get_X_y_data("test")
    groups = parse_group_config(data=cls_data.get_protected_data("test"),
                                feature_names=cls_data.protected_feature_names, group_config=GROUPS)
    want = calculate_metric(metric="AIR", y=y, prediction=cls_model.predict(X),
                            protected=groups["G"]["protected"], reference=groups["G"]["reference"],
                            favorable_label=0)
    assert config["G"]["Threshold"] == pytest.approx(want)


def test_single_and_batch_forms(reg_data, reg_model):
    config = copy.deepcopy(TWO_GROUPS)
    single = SlicingFairness(reg_data, reg_model).run(config, features=("cat", "cat"))
    assert list(single.value) == ["G0", "G1"] and single.inputs["group_config"] is config
    assert config["G0"]["Threshold"] != config["G1"]["Threshold"]  # each group its own
    assert {r["Threshold"] for r in single.value["G1"]} == {config["G1"]["Threshold"]}
    assert single.options["G0"]["title"]["text"] == "Slicing Fairness Test (G0): cat"

    batch = SlicingFairness(reg_data, reg_model).run(config, metric="AIR", threshold=1.0)
    assert list(batch.value) == ["x", "cat", "grp"] and list(batch.value["x"]) == ["G0", "G1"]
    table = batch.table["G0"]
    assert list(table.columns) == ["Feature", "Segment", "Size", "AIR", "Threshold", "Weak"]
    assert table["AIR"].dropna().is_monotonic_increasing and set(table["Feature"]) == {"x", "cat", "grp"}
    assert config["G0"]["Threshold"] == 1.0
    json.dumps(batch.options)
    assert list(batch.inputs) == sorted(batch.inputs) and batch.inputs["features"] is None


def test_single_form_scores_every_segment_with_calculate_metric(reg_data, reg_model):
    result = SlicingFairness(reg_data, reg_model).run(copy.deepcopy(GROUPS), features="x", bins=4)
    X, y, _ = reg_data.get_X_y_data("test")
    pred = reg_model.predict(X)
    groups = parse_group_config(data=reg_data.get_protected_data("test"),
                                feature_names=reg_data.protected_feature_names, group_config=GROUPS)
    for record in result.value["G"]:
        idx = np.asarray(record["Sample_ID"])
        want = calculate_metric(metric="SMD", y=y[idx], prediction=pred[idx],
                                protected=groups["G"]["protected"][idx],
                                reference=groups["G"]["reference"][idx])
        assert record["SMD"] == pytest.approx(want, nan_ok=True)


def test_mixed_features_fail_after_the_thresholds_are_written(reg_data, reg_model):
    config = copy.deepcopy(GROUPS)
    with pytest.raises(ValueError, match="one-name tuples"):
        SlicingFairness(reg_data, reg_model).run(config, features=("x", ("cat",)))
    assert "Threshold" in config["G"]


def test_empty_group_config(reg_data, reg_model):
    single = SlicingFairness(reg_data, reg_model).run({}, features="x")
    assert single.value == {} and single.table == {} and single.options == {}
    batch = SlicingFairness(reg_data, reg_model).run({}, features=(("x",), ("cat",)))
    assert batch.value == {"x": {}, "cat": {}} and batch.options == {"x": {}, "cat": {}} and batch.table == {}


def test_score_function_factory():
    calls = []

    def scorer(**kw):
        calls.append(kw)
        return 0.5

    func = SlicingFairness._get_score_func(scorer, "SMD")
    arrays = [np.arange(4.0) * k for k in (1, 2, 3, 4)]
    assert func(np.array([2, 0]), *arrays) == 0.5
    assert calls[0]["metric"] == "SMD" and calls[0]["favorable_label"] == 1
    assert calls[0]["prediction"].tolist() == [4.0, 0.0]
    with pytest.raises(TypeError, match="favorable_label"):
        func(np.array([0]), *arrays, True)
    assert inspect.signature(SlicingFairness.run).parameters["favorable_label"].annotation == "int"


@pytest.mark.parametrize("kw, name", [
    ({"favorable_label": True}, "favorable_label"), ({"dataset": None}, "dataset"),
    ({"method": None}, "method"), ({"n_estimators": 1000.0}, "n_estimators"),
])
def test_entry_types(reg_data, reg_model, kw, name):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        SlicingFairness(reg_data, reg_model).run(copy.deepcopy(GROUPS), **kw)
