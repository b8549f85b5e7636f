"""Weakness slicing: the suite calls per weakness type, the marginal segment charts, the
segment overlay and the segment distribution shift."""

import copy

import numpy as np
import pytest

from qxcharts.render.events import handle_click
from quorix.dashboard.utils import weak_spots
from quorix.dashboard.utils.weak_spots import WeaknessSlicing
from quorix.testsuite.utils.dist_measures import get_data_distance
from quorix.utils.results import ValidationResult

from .helpers import chart_of

MIDPOINT = {
    "arguments": "value,index",
    "body": ("return ((parseFloat(value.split(',')[0].slice(1))"
             "+parseFloat(value.split(',')[1].slice(0,-1)))/2).toFixed(2);"),
}
X1_BINS = ["[0.0000, 5.0000)", "[5.0000, 10.0000)", "[10.0000, 15.0000)", "[15.0000, 20.0000]"]


# ---------------------------------------------------------------------------------------
# Which suite operation runs with which keywords
# ---------------------------------------------------------------------------------------


class RecordingSuite:
    """Stands in for the suite: every construction and operation call is logged."""

    log = []

    def __init__(self, dataset=None, model=None, models=None):
        self.log.append(("suite", None if models is None else [m.name for m in models]))

    def __getattr__(self, name):
        if not name.startswith(("diagnose_", "compare_")):
            raise AttributeError(name)

        def operation(**kwargs):
            self.log.append((name, kwargs))
            return ValidationResult(key=name)
        return operation


class Named:
    def __init__(self, name):
        self.name = name


@pytest.fixture
def recording(monkeypatch, ds):
    RecordingSuite.log = []
    monkeypatch.setattr(weak_spots, "TestSuite", RecordingSuite)
    analysis = WeaknessSlicing(dataset=ds, model=Named("A"))
    return analysis, RecordingSuite.log


ALL = (("x1",), ("x2",), ("c",))


@pytest.mark.parametrize("kwargs, single, compare, keywords", [
    ({}, "diagnose_slicing_accuracy", "compare_slicing_accuracy",
     dict(method="uniform", dataset="test", bins=5, metric=None)),
    (dict(metric="overfit", method="auto", performance_metric="MAE", random_state=4),
     "diagnose_overfit_slices", "compare_overfit_slices",
     dict(method="auto-xgb1", test_dataset="test", bins=5, metric="MAE")),
    (dict(metric="reliability", dataset="main", bins=3, performance_metric="MSE", random_state=3),
     "diagnose_reliability_slices", "compare_reliability_slices",
     dict(method="uniform", test_dataset="main", train_dataset="main", bins=3, random_state=3)),
    (dict(metric="robustness", method="quantile", random_state=7),
     "diagnose_robustness_slices", "compare_robustness_slices",
     dict(method="quantile", dataset="test", bins=5, metric=None, random_state=7)),
])
def test_keywords_per_weakness_type(recording, kwargs, single, compare, keywords):
    analysis, log = recording
    analysis.slicing_diagnose(compared_models=[Named("B"), Named("C")], **kwargs)
    assert log[0] == ("suite", None)  # the target's own suite, built once
    assert log[1] == (single, dict(keywords, features=ALL))
    assert log[2] == ("suite", ["A", "B", "C"])
    assert log[3:] == [(compare, dict(keywords, features=name)) for name in ("x1", "x2", "c")]
    assert analysis.result.key == single and list(analysis.compare_results) == ["x1", "x2", "c"]
    assert (analysis.method, analysis.bins, analysis.dataset_) == (keywords["method"], keywords["bins"],
                                                                   kwargs.get("dataset", "test"))


def test_single_model_runs_keep_earlier_comparisons(recording):
    analysis, log = recording
    analysis.slicing_diagnose(compared_models=[Named("B")])
    kept = analysis.compare_results
    analysis.slicing_diagnose(compared_models=None, features=("x1", "c"))
    analysis.slicing_diagnose(compared_models=[])
    assert analysis.compare_results is kept
    assert log[-2][1]["features"] == ("x1", "c") and log[-1][0] == "diagnose_slicing_accuracy"


def test_unknown_weakness_type_runs_nothing(recording):
    analysis, log = recording
    with pytest.raises(KeyError, match="fairness"):
        analysis.slicing_diagnose(metric="fairness")
    assert analysis.metric == "fairness" and analysis.result is None and log == [("suite", None)]


@pytest.mark.parametrize("kwargs, argument", [
    (dict(compared_models=(Named("B"),)), "compared_models"),
    (dict(dataset=None), "dataset"),
    (dict(method=1), "method"),
    (dict(bins=True), "bins"),
    (dict(bins=5.0), "bins"),
    (dict(metric=None), "metric"),
    (dict(performance_metric=["MSE"]), "performance_metric"),
    (dict(random_state="0"), "random_state"),
])
def test_slicing_diagnose_refuses_wrong_kinds(recording, kwargs, argument):
    analysis, log = recording
    with pytest.raises(TypeError, match=argument):
        analysis.slicing_diagnose(**kwargs)
    assert analysis.metric is None and log == [("suite", None)]


# ---------------------------------------------------------------------------------------
# Charts on the real suite
# ---------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def analysis(ds, models):
    """A performance slicing of the XGBoost model on "test", 4 bins, compared with the tree."""
    result = WeaknessSlicing(dataset=ds, model=models["xgb"])
    result.slicing_diagnose(compared_models=[models["tree"]], bins=4)
    return result


def row_of(analysis, feature, segment=None):
    table = analysis.result.table
    rows = table[(table.Feature == feature) & ((table.Segment == segment) if segment is not None else True)]
    return int(rows.index[0])


def stored(analysis):
    return copy.deepcopy((analysis.result.options, analysis.result.table, analysis.result.value,
                          {k: v.options for k, v in analysis.compare_results.items()}))


def assert_unchanged(analysis, before):
    after = stored(analysis)
    assert after[0] == before[0] and after[2] == before[2] and after[3] == before[3]
    assert after[1].equals(before[1])


@pytest.mark.parametrize("feature, numerical", [("x1", True), ("c", False)])
def test_marginal_chart_marks_the_chosen_segment(analysis, feature, numerical):
    before = stored(analysis)
    segment_id = row_of(analysis, feature)
    label = analysis.result.table.loc[segment_id, "Segment"]
    result = analysis.plot_marginal(feature=feature, segment_id=segment_id, figsize=(400, 300))

    options = result.options
    bars = options["series"][1]
    colours = [item["itemStyle"].get("color") for item in bars["data"]]
    assert colours == ["#ff7f0e" if x == str(label) else None for x in bars["x_value"]]
    assert colours.count("#ff7f0e") == 1
    assert options["series"][0]["symbol"] == ("none" if numerical else "circle")
    axis_label = options["xAxis"][1]["axisLabel"]
    assert axis_label.get("formatter_func") == (MIDPOINT if numerical else None)
    assert (axis_label["rotate"], axis_label["width"]) == (0, None)
    assert [g["left"] for g in options["grid"][:2]] == ["15%", "15%"]
    assert [g["containLabel"] for g in options["grid"][:2]] == [False, False]
    assert options["figsize"] == {"width": 400, "height": 300} and options["style"]["overflow"] == "hidden"
    assert result.table.equals(analysis.result.table) and result.value == analysis.result.value
    assert_unchanged(analysis, before)


@pytest.mark.parametrize("compare", [False, True])
def test_chart_results_share_nothing_with_the_stored_ones(analysis, compare):
    """Editing what a chart operation returned (its sample positions, table, inputs, chart)
    leaves the kept results as they were."""
    before = stored(analysis)
    segment_id = row_of(analysis, "x1")
    if compare:
        result = analysis.plot_compare_marginal(feature="x1", segment_id=segment_id)
    else:
        result = analysis.plot_marginal(feature="x1", segment_id=segment_id)
        result.value[0]["Sample_ID"].append(-1)
        result.value[0]["Sample_ID"][0] = -1
    result.options["series"][-1]["data"][0]["itemStyle"]["color"] = "red"
    result.options["series"][-1]["x_value"][0] = "changed"
    if isinstance(result.inputs, dict):
        result.inputs["bins"] = -1
    for frame in (result.table.values() if isinstance(result.table, dict) else [result.table]):
        frame.iloc[0, 0] = "changed"
    assert_unchanged(analysis, before)
    assert analysis.result.inputs.get("bins") != -1


def test_marginal_chart_without_segment_only_sizes_the_chart(analysis):
    result = analysis.plot_marginal("x2")
    expected = copy.deepcopy(analysis.result.options["x2"])
    for grid in expected["grid"][:2]:
        grid["containLabel"] = False
    expected["figsize"] = {"width": 800, "height": 600}
    expected["style"]["overflow"] = "hidden"
    assert result.options == expected
    assert analysis.plot_marginal("x2").options == result.options


def cell_counts(ds, segment_rows, feature):
    """Rows of the segment per x1 bin, straight from the test split."""
    x1 = ds.test_x[segment_rows, ds.feature_names.index(feature)]
    codes = np.minimum((x1 // 5).astype(int), 3)
    return [float(np.sum(codes == k)) for k in range(4)]


def test_pair_chart_overlays_the_segment_by_bin_label(analysis, ds):
    before = stored(analysis)
    segment_id = row_of(analysis, "c", "b")
    result = analysis.plot_marginal(feature="c", feature2="x1", segment_id=segment_id, link_id="area")

    options = result.options
    assert options["series"][1]["x_value"] == X1_BINS  # bin order, not text order
    overlay = options["series"][-1]
    assert len(options["series"]) == 4 and options["series"][1]["barGap"] == "-100%"
    c_rows = np.flatnonzero(ds.get_data("test")[:, ds.all_feature_names.index("c")] == "b")
    assert [item["value"][0] for item in overlay["data"]] == cell_counts(ds, c_rows, "x1")
    assert {item["itemStyle"]["color"] for item in overlay["data"]} == {"#ff7f0e"}
    first = options["series"][2]
    assert [item["itemStyle"].get("color") for item in first["data"]] == [
        "#ff7f0e" if x == "b" else None for x in first["x_value"]]
    assert options["chart_id"] == "area"
    assert options["yAxis"][1]["axisLabel"]["formatter_func"] == MIDPOINT  # x1 is numerical
    assert "formatter_func" not in options["xAxis"][2]["axisLabel"]  # c is not
    assert (options["xAxis"][1]["splitNumber"], options["xAxis"][1]["min"]) == (2, 0)
    assert options["visualMap"]["left"] == "88%"
    assert_unchanged(analysis, before)


def test_comparison_chart(analysis):
    before = stored(analysis)
    segment_id = row_of(analysis, "x1")
    label = analysis.result.table.loc[segment_id, "Segment"]
    result = analysis.plot_compare_marginal(feature="x1", segment_id=segment_id)
    options = result.options
    bars = options["series"][-1]
    assert [item["itemStyle"].get("color") for item in bars["data"]] == [
        "#ff7f0e" if x == label else None for x in bars["x_value"]]
    assert options["legend"]["type"] == "scroll" and options["series"][0]["symbol"] == "none"
    assert (options["grid"][-1]["bottom"], options["grid"][0]["left"]) == ("10%", "15%")
    assert options["xAxis"][-1]["axisLabel"]["formatter_func"] == MIDPOINT

    plain = analysis.plot_compare_marginal("c")
    assert plain.options["grid"] == analysis.compare_results["c"].options["grid"]  # grids left alone
    assert plain.options["figsize"] == {"width": 800, "height": 600}
    assert_unchanged(analysis, before)


def _shown_scores(options):
    """The names of the score series on the upper grid that show something: a line, or markers."""
    return [s["name"] for s in options["series"] if s["type"] == "line" and s.get("xAxisIndex", 0) == 0
            and ((s.get("lineStyle") or {}).get("width") != 0 or s.get("symbol") != "none")]


@pytest.mark.parametrize("feature", ["c", "x1"])
def test_marked_charts_keep_every_score_series_visible(analysis, feature):
    """A categorical feature's scores are drawn as points only: marking a segment keeps them."""
    segment_id = row_of(analysis, feature)
    marked = analysis.plot_marginal(feature=feature, segment_id=segment_id).options
    assert _shown_scores(marked) == [s["name"] for s in marked["series"] if s["type"] == "line"] != []
    for compared in (analysis.plot_compare_marginal(feature=feature, segment_id=segment_id),
                     analysis.plot_compare_marginal(feature)):
        assert _shown_scores(compared.options) == ["xgb", "tree"]


def test_comparison_chart_needs_a_comparison(ds, models):
    fresh = WeaknessSlicing(ds, models["xgb"])
    with pytest.raises(RuntimeError, match="slicing_diagnose"):
        fresh.plot_marginal("x1")
    with pytest.raises(AttributeError, match="compared_models"):
        fresh.plot_compare_marginal("x1")
    fresh.compare_results = {}
    assert fresh.plot_compare_marginal("x1") is None


@pytest.mark.parametrize("call, argument", [
    (lambda a: a.plot_marginal(feature=1), "feature"),
    (lambda a: a.plot_marginal("x1", feature2=("c",)), "feature2"),
    (lambda a: a.plot_marginal("x1", segment_id=np.int64(0)), "segment_id"),
    (lambda a: a.plot_marginal("x1", link_id=2), "link_id"),
    (lambda a: a.plot_marginal("x1", figsize=[800, 600]), "figsize"),
    (lambda a: a.plot_compare_marginal("x1", segment_id=True), "segment_id"),
    (lambda a: a.plot_compare_marginal("x1", figsize=None), "figsize"),
    (lambda a: a.shift_summary(segment_id=1.0), "segment_id"),
    (lambda a: a.shift_summary(0, distance_metric=None), "distance_metric"),
    (lambda a: a.shift_summary(0, figsize=[8, 6]), "figsize"),
    (lambda a: a.shift_summary(0, link_id=1), "link_id"),
    (lambda a: a.shift_summary(0, additional_info=[]), "additional_info"),
])
def test_chart_operations_refuse_wrong_kinds(analysis, call, argument):
    with pytest.raises(TypeError, match=argument):
        call(analysis)


def test_unknown_feature_is_named(analysis):
    with pytest.raises(ValueError, match="'zz'"):
        analysis.plot_marginal("zz")


# ---------------------------------------------------------------------------------------
# Segment distribution shift
# ---------------------------------------------------------------------------------------


def test_shift_summary_compares_the_segment_rows_of_the_split_it_sliced(ds, models):
    analysis = WeaknessSlicing(ds, models["xgb"])
    analysis.slicing_diagnose(dataset="train", bins=4)
    segment_id = row_of(analysis, "x1")
    label = analysis.result.table.loc[segment_id, "Segment"]
    record = next(r for r in analysis.result.value if r["Feature"] == "x1" and r["Segment"] == label)
    assert max(record["Sample_ID"]) >= 100  # positions of the train rows, beyond the test rows

    result = analysis.shift_summary(segment_id, figsize=(10, 5, 3))
    train = ds.train_x
    inside = np.zeros(len(train), dtype=bool)
    inside[record["Sample_ID"]] = True
    expected = get_data_distance(X=train[inside][:, 1:], Y=train[~inside][:, 1:], distance_metric="PSI",
                                 feature_names=["x2", "c"], feature_types=["numerical", "categorical"])[0]
    assert result.value == {"features": list(expected), "value": list(expected.values())}
    assert result.key == "" and "event" not in result.options
    options = result.options
    assert options["title"]["text"] == "PSI (In Segment (x1:%s) vs. Others)" % label
    assert options["series"][0]["data"][0]["itemStyle"]["color"] == "#ff7f0e"
    assert options["figsize"] == {"width": 1000, "height": 500} and options["style"] == {"overflow": "hidden"}
    assert options["grid"]["left"] == "15%" and options["grid"]["containLabel"] is False


def test_shift_summary_click_draws_the_segment_over_the_clicked_feature(ds, models, monkeypatch):
    analysis = WeaknessSlicing(ds, models["xgb"])
    analysis.slicing_diagnose(metric="reliability", bins=4, random_state=1)
    segment_id = row_of(analysis, "c", "b")
    calls = []
    real = analysis.ts.diagnose_reliability_slices

    def spy(**kwargs):
        calls.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(analysis.ts, "diagnose_reliability_slices", spy)
    info = {"segmented_analysis": analysis, "feature": "c", "metric": "reliability", "bins": 4,
            "accuracy_metric": "MSE", "method": "uniform", "figsize": (400, 300), "link_id": "pair",
            "segment_id": segment_id, "dataset": "test"}
    result = analysis.shift_summary(segment_id, event=True, link_id="pair", additional_info=info)
    assert set(result.value["features"]) == {"x1", "x2"}  # the segment's own feature is not compared
    assert result.value["value"] == sorted(result.value["value"], reverse=True)

    html = handle_click(result.options["event"]["event_id"], {"selected": "x1"}, "pair")
    assert calls == [dict(features=("c", "x1"), method="uniform", bins=4, test_dataset="test",
                          train_dataset="test", random_state=1)]
    drawn = chart_of(html)
    series = drawn["option"]["series"]
    overlay = series[-1]
    assert len(series) == 4 and {item["itemStyle"]["color"] for item in overlay["data"]} == {"#ff7f0eb3"}
    pair = real(features=("c", "x1"), method="uniform", bins=4, test_dataset="test", train_dataset="test",
                random_state=1)
    expected = {r["Segment2"]: float(r["Size"]) for r in pair.value if r["Segment1"] == "b"}
    assert [item["value"][0] for item in overlay["data"]] == [expected.get(b, 0.0) for b in X1_BINS]
    formatted = {(f["axis"], f["index"]) for f in drawn["meta"]["formatters"]}
    assert formatted == {("yAxis", 1)}  # x1 is numerical, c is not
    assert drawn["meta"]["link_id"] == "pair" and drawn["meta"]["figsize"] == {"width": 400, "height": 300}

    broken = dict(info)
    del broken["dataset"]
    result = analysis.shift_summary(segment_id, event=True, link_id="pair", additional_info=broken)
    text = handle_click(result.options["event"]["event_id"], {"selected": "x1"}, "pair")
    assert text.startswith("Error in the click callback") and "dataset" in text


@pytest.mark.parametrize("kind, operation, keywords", [
    ("performance", "diagnose_slicing_accuracy", dict(metric="MSE", dataset="test")),
    ("overfit", "diagnose_overfit_slices", dict(metric="MSE", test_dataset="test")),
    ("robustness", "diagnose_robustness_slices", dict(metric="MSE", dataset="test")),
])
def test_click_runs_the_pair_slicing_of_the_weakness_type(analysis, monkeypatch, kind, operation, keywords):
    calls = []
    real = getattr(analysis.ts, operation)

    def spy(**kwargs):
        calls.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(analysis.ts, operation, spy)
    segment_id = row_of(analysis, "c", "b")
    info = {"segmented_analysis": analysis, "feature": "c", "metric": kind, "bins": 4, "accuracy_metric": "MSE",
            "method": "uniform", "figsize": (400, 300), "link_id": "pair", "segment_id": segment_id,
            "dataset": "test"}
    result = analysis.shift_summary(segment_id, event=True, additional_info=info)
    html = handle_click(result.options["event"]["event_id"], {"selected": "x1"}, "pair")
    assert calls == [dict(keywords, features=("c", "x1"), method="uniform", bins=4)]
    overlay = chart_of(html)["option"]["series"][-1]
    pair = real(**calls[0])
    size = (lambda r: r["Size"]) if kind != "overfit" else (lambda r: r["train-Size"] + r["test-Size"])
    expected = {r["Segment2"]: float(size(r)) for r in pair.value if r["Segment1"] == "b"}
    bins = pair.options["series"][1]["x_value"]  # the overfit bins are those of the train rows
    assert [item["value"][0] for item in overlay["data"]] == [expected.get(b, 0.0) for b in bins]


def test_overfit_pair_chart_counts_both_splits(ds, models):
    analysis = WeaknessSlicing(ds, models["xgb"])
    analysis.slicing_diagnose(metric="overfit", bins=4)
    result = analysis.plot_marginal("c", feature2="x1", segment_id=row_of(analysis, "c", "b"))
    expected = {r["Segment2"]: float(r["train-Size"] + r["test-Size"]) for r in result.value
                if r["Feature1"] == "c" and r["Segment1"] == "b"}
    bins = result.options["series"][1]["x_value"]
    assert sorted(bins) != bins  # bin order differs from text order here too
    assert [item["value"][0] for item in result.options["series"][-1]["data"]] == [
        expected.get(b, 0.0) for b in bins]
