"""FairnessTest and its charts."""

import json

import numpy as np
import pytest

from quorix.testsuite.diagnose.fairness import FairnessTest
from quorix.testsuite.utils.fairness_tools import calculate_metric, parse_group_config

from .conftest import GROUPS


@pytest.mark.parametrize("data, model, metric", [("reg_data", "reg_model", "SMD"), ("cls_data", "cls_model", "AIR")])
def test_default_metric_scores_and_distribution(request, data, model, metric):
    ds, m = request.getfixturevalue(data), request.getfixturevalue(model)
    config = {"G": dict(GROUPS["G"]), "W": {"by_weights": True, "protected": "grp", "reference": "grp"}}
    result = FairnessTest(ds, m).run(config)
    assert result.table.index.tolist() == [metric] and list(result.table.columns) == ["G", "W"]
    assert result.inputs["metric"] is None and list(result.inputs) == sorted(result.inputs)
    X, y, _ = ds.get_X_y_data("test")
    groups = parse_group_config(data=ds.get_protected_data("test"), feature_names=ds.protected_feature_names,
                                group_config=config)
    want = calculate_metric(metric=metric, y=y, prediction=m.predict(X), protected=groups["G"]["protected"],
                            reference=groups["G"]["reference"])
    assert result.table.loc[metric, "G"] == pytest.approx(want)
    info = result.value["G"]["data_info"]
    assert info["sample_idx1"] == np.flatnonzero(groups["G"]["protected"] == 1).tolist()
    assert info["sample_idx2"] == np.flatnonzero(groups["G"]["reference"] == 1).tolist()
    assert (info["dataset1"], info["name1"], info["name2"]) == ("test", "Protected", "Reference")
    assert 0 <= result.value["G"]["distance"] <= 1
    # A weight-based group has a score but no distribution comparison.
    assert np.isnan(result.value["W"]["distance"]) and "data_info" not in result.value["W"]
    assert list(result.options) == ["G", "fairness"]
    assert result.options["G"]["title"]["text"].startswith("KS = ")
    json.dumps(result.options)


def test_groups_holding_more_entries_than_rows_list_the_same_positions(cls_data, cls_model):
    """Groups that together list more positions than the split has rows share one integer
    per row: the lists are the positions all the same, as plain ints."""
    single = FairnessTest(cls_data, cls_model).run({"G": dict(GROUPS["G"])}).value["G"]["data_info"]
    both = FairnessTest(cls_data, cls_model).run({"G": dict(GROUPS["G"]), "H": {"feature": "grp", "protected": 1,
                                                                                  "reference": 0}}).value
    assert both["G"]["data_info"] == single
    assert both["H"]["data_info"]["sample_idx1"] == single["sample_idx2"]
    assert all(type(v) is int for v in both["H"]["data_info"]["sample_idx2"])


def test_one_operation_parses_a_configuration_once_and_every_caller_gets_its_own_entries(cls_data, monkeypatch):
    from quorix.data.utils.checks import column_reads_held
    from quorix.testsuite.utils.fairness_tools import split_groups

    reads = []
    real = type(cls_data).get_protected_data
    monkeypatch.setattr(type(cls_data), "get_protected_data", lambda self, *a, **k: reads.append(1) or real(self, *a, **k))
    config = {"G": dict(GROUPS["G"]), "W": {"by_weights": True, "protected": "grp", "reference": "grp"}}
    want = parse_group_config(data=real(cls_data, "test"), feature_names=cls_data.protected_feature_names,
                              group_config=config)
    with column_reads_held():
        first = split_groups(cls_data, "test", config)
        first["G"]["distance"] = 0.5  # what a test adds to its entries
        again = split_groups(cls_data, "test", dict(config))  # an equal configuration
        other = split_groups(cls_data, "test", {"G": dict(GROUPS["G"], protected=1)})
    assert len(reads) == 2 and list(again) == list(want) and "distance" not in again["G"]
    for name in want:
        assert list(again[name]) == list(want[name])
        for side in ("protected", "reference"):
            assert np.array_equal(again[name][side], want[name][side])
            assert again[name][side] is not first[name][side]
    assert not np.array_equal(other["G"]["protected"], want["G"]["protected"])
    split_groups(cls_data, "test", config)  # outside an operation: parsed anew
    assert len(reads) == 3


def test_empty_config_and_threshold_line(reg_data, reg_model):
    result = FairnessTest(reg_data, reg_model).run({}, threshold=0)
    assert result.value == {} and result.table.shape == (1, 0) and list(result.options) == ["fairness"]
    assert result.options["fairness"]["series"][0]["markLine"]["data"][0]["yAxis"] == 0


@pytest.mark.parametrize("protected, reference, side", [(0, 7, "reference"), ({"lower": 5}, 1, "protected")])
def test_a_group_without_rows_on_one_side_is_refused_by_name(reg_data, reg_model, protected, reference, side):
    config = {"G": {"feature": "grp", "protected": protected, "reference": reference}}
    with pytest.raises(ValueError, match=r"^group_config\['G'\]: the %s group \(.*\) has no rows in the 'test' split\.$"
                       % side):
        FairnessTest(reg_data, reg_model).run(config)


def test_ecdf_title_and_labels():
    options = FairnessTest._visualize_ecdf(refx=np.array([0.1, 0.2]), refy=np.array([0.5, 1.0]), prox=np.array([]),
                                           proy=np.array([]), metric_score=0.25, p_value=0.00001, group_name=3)
    assert options["title"]["text"] == "KS = 0.2500; p = 0.0000 (3)"
    assert [s["name"] for s in options["series"]] == ["Reference"]


@pytest.mark.parametrize("kw, name", [({"favorable_label": True}, "favorable_label"), ({"dataset": None}, "dataset"),
                                      ({"metric": 3}, "metric")])
def test_entry_types(reg_data, reg_model, kw, name):
    with pytest.raises(TypeError, match="Argument '%s'" % name):
        FairnessTest(reg_data, reg_model).run(GROUPS, **kw)


def test_unknown_metric_fails_at_the_first_group(reg_data, reg_model):
    with pytest.raises(ValueError, match="Unsupported fairness metric"):
        FairnessTest(reg_data, reg_model).run(GROUPS, metric="air")


def test_feature_distance_takes_rows_weighted_one():
    X = np.arange(12.0).reshape(6, 2)
    scores, charts = FairnessTest._visualize_distance(
        X, ["a", "b"], ["numerical", "numerical"], np.array([1, 1, 0.5, 0, 0, 1]), np.array([0, 0, 0.5, 1, 1, 1]),
        "KS", "uniform", 10)
    # Protected rows 0, 1, 5 against reference rows 3, 4, 5; the row weighted 0.5 is in neither.
    assert scores["a"] == pytest.approx(2 / 3) and "summary" in charts
