"""The slicing base: records, weak segments, tables and the chart layouts others edit."""

import json

import numpy as np
import pandas as pd
import pytest

from quorix.data.local_dataset import LocalDataSet
from quorix.testsuite.utils import metric_tools as mt
from quorix.testsuite.utils.slicing_base import SlicingTestBase
from quorix.testsuite.utils.slicing_stats import scorer_score_func
from quorix.testsuite.utils.slicing_utils import get_slicing_bins


@pytest.fixture
def base():
    frame = pd.DataFrame({"x": np.arange(12.0), "c": list("aabbccaabbcc"), "y": np.arange(12.0) * 2})
    ds = LocalDataSet().load_dataframe(frame, name="t")
    return SlicingTestBase(ds, None)


def test_identify_segment_flags_and_orders_weakest_first(base):
    records = [{"Segment": s, "GAP": v, "Sample_ID": [0]} for s, v in zip("abc", [0.4, np.nan, 0.6])]
    table = base._identify_segment(res_value=records, score_sign=1, threshold=0.5)
    assert [r["Weak"] for r in records] == [True, False, False]
    assert table["GAP"].tolist()[:2] == [0.4, 0.6] and np.isnan(table["GAP"][2])
    assert "Sample_ID" not in table and table.index.tolist() == [0, 1, 2]
    table = base._identify_segment(res_value=records, score_sign=-1, threshold=0.5)
    assert [r["Weak"] for r in records] == [False, False, True] and table["GAP"][0] == 0.6
    base._identify_segment(res_value=records, score_sign=1, threshold=None)
    assert not any(r["Weak"] for r in records)


def _run(base, features, threshold=None):
    ds = base.dataset
    data = ds.get_data(dataset="main", active_sample=True, active_feature=False)
    bins = get_slicing_bins(X=data, feature_names=ds.all_feature_names, feature_types=ds.all_feature_types,
                            bins=3)[0]
    y = data[:, 2].astype(float)
    pred = np.where(data[:, 1] == "c", y + 3, y)  # the "c" rows are wrong by 3
    return base._run(X=data, dataset="main", features=features, bins_dict=bins, metric="MSE",
                     threshold=threshold, score_sign=-1,
                     score_func=scorer_score_func(mt.safe_mean_squared_error), favorable_label=1, y=y,
                     prediction=pred, protected=None, reference=None, name="Test")


def test_run_gives_records_in_segment_order_with_their_samples(base):
    records, table, options = _run(base, ["c"])
    assert [r["Segment"] for r in records] == ["a", "b", "c"]
    assert [r["Weak"] for r in records] == [False, False, True]
    assert records[2]["MSE"] == 9.0 and records[2]["Threshold"] == pytest.approx(3.0)
    assert records[2]["Sample_ID"] == [4, 5, 10, 11] and records[2]["Sample_Dataset"] == "main"
    assert records[2]["Segment_Info"] == {"feature": "c", "type": "categorical", "category": "c"}
    assert list(table.columns) == ["Feature", "Segment", "Size", "MSE", "Threshold", "Weak"]
    # One-feature chart: a line of scores over the bars of the sizes, two panels.
    assert [s["type"] for s in options["series"]] == ["line", "bar"] and len(options["grid"]) == 2
    assert options["series"][1]["x_value"] == ["a", "b", "c"]
    assert "itemStyle" in options["series"][1]["data"][0] and "axisLabel" in options["xAxis"][1]
    assert options["series"][0]["markLine"]["data"][0]["yAxis"] == pytest.approx(3.0)
    json.dumps(options)


def test_run_on_a_pair_codes_the_cells(base):
    records, table, options = _run(base, ["x", "c"], threshold=1.0)
    assert {"Feature1", "Segment1", "Feature2", "Segment2", "Size"} <= set(records[0])
    assert sum(r["Size"] for r in records) == 12
    assert [s["type"] for s in options["series"]] == ["heatmap", "bar", "bar"] and len(options["grid"]) == 3
    assert options["series"][1]["data"][0]["value"][1] == 0  # [size, position]
    assert options["series"][2]["x_value"] == ["[0.0000, 3.6667)", "[3.6667, 7.3333)", "[7.3333, 11.0000]"]
    assert options["visualMap"]["show"] is True
    json.dumps(options)


def test_slicing_needs_one_or_two_features(base):
    with pytest.raises(ValueError, match="one or two"):
        _run(base, [])


def test_multi_model_chart_layout(base):
    options = base._visualize_1D_numerical_multi(
        scores={"m1": [0.2, 0.1], "m2": [0.3, 0.4]}, ticks=["[1.0000, 2.0000]", "[0.0000, 1.0000)"],
        counts=[5, 7], labels={"m1": ["m1", "m1"], "m2": ["m2", "m2"]}, threshold=0.25, feature_name="x",
        name="Cmp", metric="MSE")
    lines, bars = options["series"][:-1], options["series"][-1]
    assert [s["name"] for s in lines] == ["m1", "m2"] and "markLine" in lines[0]
    # Numerical segments are drawn in bin order.
    assert bars["x_value"] == ["[0.0000, 1.0000)", "[1.0000, 2.0000]"] and bars["data"][0]["value"] == 7
    assert lines[0]["data"][0][1] == 0.1
    assert "axisLabel" in options["xAxis"][-1] and isinstance(options["grid"], list)
    assert options["legend"]["data"] == ["m1", "m2"] and "style" in options
    json.dumps(options)
