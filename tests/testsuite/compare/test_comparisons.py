"""Model comparisons: each runs its single-model test per model and combines the results."""

import copy

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

import qxcharts
import quorix.testsuite.utils.slicing_base as slicing_base
from quorix.testsuite.compare.accuracy import CompareAccuracyTable
from quorix.testsuite.compare.fairness import CompareFairness
from quorix.testsuite.compare.fairness_slices import CompareSlicingFairness
from quorix.testsuite.compare.overfit_slices import CompareSlicingOverfit
from quorix.testsuite.compare.reliability import CompareReliability
from quorix.testsuite.compare.reliability_slices import CompareSlicingReliability
from quorix.testsuite.compare.residual_groups import CompareResidualCluster
from quorix.testsuite.compare.resilience import CompareResilience
from quorix.testsuite.compare.robustness import CompareRobustness
from quorix.testsuite.compare.robustness_slices import CompareSlicingRobustness
from quorix.testsuite.compare.slicing_accuracy import CompareSlicingAccuracy
from quorix.testsuite.diagnose import reliability_slices, resilience, robustness_slices
from quorix.utils.labels import model_labels

from ..diagnose.conftest import GROUPS, LinearModel, make_dataset


@pytest.fixture(autouse=True)
def one_library_thread():
    with threadpool_limits(limits=1):
        yield


@pytest.fixture
def ds():
    data = make_dataset()
    data.load_dataframe(data.data.assign(grp=np.arange(100) % 2), name="toy")
    data.set_target("y")
    data.set_train_idx(np.arange(60))
    data.set_test_idx(np.arange(60, 100))
    data.set_protected_features(["grp"])
    return data


@pytest.fixture
def models():
    return [LinearModel([1.5, -1.0, 0.3, 0.0], name="A"), LinearModel([1.0, -0.5, 0.0, 0.0], name="B")]


def spy(monkeypatch, cls):
    """Record the keywords of every run of the single-model test ``cls``."""
    calls = []
    original = cls.run

    def run(self, **kwargs):
        calls.append(kwargs)
        return original(self, **kwargs)

    monkeypatch.setattr(cls, "run", run)
    return calls


def draw(options):
    options["figsize"] = {"width": 500, "height": 400}
    assert "<script" in qxcharts.qxcharts_plot(options, return_html=True, silent=True)


COMPARISONS = [
    (CompareAccuracyTable, {}),
    (CompareResilience, {}),
    (CompareRobustness, dict(n_repeats=2)),
    (CompareReliability, dict(max_depth=2)),
    (CompareFairness, dict(group_config=GROUPS)),
    (CompareResidualCluster, dict(n_clusters=2, sample_size=30, rf_n_estimators=5)),
    (CompareSlicingReliability, dict(features="x1", max_depth=2)),
    (CompareSlicingRobustness, dict(features="x1", n_repeats=2)),
    (CompareSlicingAccuracy, dict(features="x1")),
    (CompareSlicingOverfit, dict(features="x1")),
    (CompareSlicingFairness, dict(group_config=GROUPS, features="x1")),
]


@pytest.mark.parametrize("cls, kwargs", COMPARISONS, ids=[c[0].__name__ for c in COMPARISONS])
def test_every_comparison_runs_and_refuses_an_empty_list(ds, models, cls, kwargs):
    result = cls(ds, models).run(**kwargs)
    assert result.model == ["A", "B"] and list(result.value) == ["A", "B"] and result.data == "toy"
    assert list(result.inputs) == sorted(result.inputs)
    with pytest.raises(ValueError, match="list of models is empty"):
        cls(ds, []).run(**kwargs)


def test_accuracy_comparison(ds, models):
    result = CompareAccuracyTable(ds, models).run()
    assert result.key == "compare_accuracy_table"
    assert result.inputs == {"metric": None, "test_dataset": "test", "train_dataset": "train"}
    assert list(result.options) == ["MSE", "MAE", "R2"]
    assert list(result.table.columns.get_level_values(0).unique()) == ["A", "B"]
    for metric, chart in result.options.items():
        assert [s["name"] for s in chart["series"]] == ["train", "test"]
        assert chart["xAxis"][0]["data"] == ["A", "B"] and chart["yAxis"][0]["name"] == metric
        assert chart["title"]["text"] == "Accuracy Comparison"
        values = [[d["value"] for d in s["data"]] for s in chart["series"]]
        assert values == [[result.value[m][metric][split] for m in ("A", "B")] for split in ("train", "test")]
    # The leaderboards read the train and test scores; the comparison panel draws one chart.
    assert all(set(result.value[m]["MSE"]) >= {"train", "test"} for m in ("A", "B"))
    draw(result.options["MSE"])


def test_accuracy_comparison_same_split_and_repeated_names(ds, models):
    same = CompareAccuracyTable(ds, models).run(train_dataset="test", metric="MAE")
    assert list(same.options) == ["MAE"] and [s["name"] for s in same.options["MAE"]["series"]] == ["test"]
    twins = [models[0], LinearModel([0.0, 0.0, 0.0, 0.0], name="C"), LinearModel([1.0, -0.5, 0.0, 0.0], name="A")]
    result = CompareAccuracyTable(ds, twins).run(metric="MAE")
    alone = CompareAccuracyTable(ds, twins[2:]).run(metric="MAE")
    assert result.model == ["A", "C", "A-2"] and list(result.value) == ["A", "C", "A-2"]
    assert result.value["A-2"] == alone.value["A"] != result.value["A"]
    assert list(result.table.columns.get_level_values(0).unique()) == ["A", "C", "A-2"]
    assert result.options["MAE"]["xAxis"][0]["data"] == ["A", "C", "A-2"]
    assert [m.name for m in twins] == ["A", "C", "A"]


def test_resilience_comparison(ds, models, monkeypatch):
    calls = spy(monkeypatch, resilience.ResilienceTest)
    result = CompareResilience(ds, models).run(alphas=(0.5, 1.0), metric="MAE")
    assert calls == [dict(dataset="test", metric="MAE", method="worst-sample", alphas=(0.5, 1.0), n_clusters=10,
                          random_state=0)] * 2
    assert [s["name"] for s in result.options["series"]] == ["A", "B"]
    assert [p[0] for p in result.options["series"][0]["data"]] == [0.5, 1.0]
    assert result.options["yAxis"][0]["name"] == "MAE"
    assert result.options["xAxis"][0]["name"] == "Fractions of Worst Samples"
    default = CompareResilience(ds, models).run()
    assert "name" not in default.options["yAxis"][0] and len(default.options["series"][0]["data"]) == 10
    draw(default.options)


def test_resilience_comparison_refuses_a_list_of_fractions_before_any_model_runs(ds, models):
    with pytest.raises(TypeError, match="Argument 'alphas' has incorrect type \\(expected tuple, got list\\)"):
        CompareResilience(ds, models).run(alphas=[0.5, 1.0])
    assert [m.calls for m in models] == [0, 0]


def test_slicing_reliability_comparison(ds, models, monkeypatch):
    calls = spy(monkeypatch, reliability_slices.SlicingReliability)
    bins_calls = []
    original = slicing_base.get_slicing_bins
    monkeypatch.setattr(slicing_base, "get_slicing_bins", lambda **kw: (bins_calls.append(kw), original(**kw))[1])
    result = CompareSlicingReliability(ds, models).run(features="x1", train_dataset="train", metric="coverage",
                                                       test_size=0.4, alpha=0.2, max_depth=2, threshold=0.8)
    # The bins come once from the first model's residuals on the training split.
    assert len(bins_calls) == 1
    X, y, _ = ds.get_X_y_data(dataset="train")
    np.testing.assert_allclose(bins_calls[0]["residuals"], y.ravel() - models[0].predict(X))
    assert bins_calls[0]["feature_names"] == ds.all_feature_names
    for kwargs in calls:
        assert kwargs["features"] == ("x1",) and kwargs["method"] == "precompute"
        assert kwargs["bins"]["x1"] is not None and kwargs["test_size"] == 0.4 and kwargs["alpha"] == 0.2
        assert kwargs["metric"] == "coverage" and kwargs["threshold"] == 0.8
    assert result.inputs["test_size"] == 0.4 and result.key == "compare_reliability_slices"
    check_multi_chart(result, "Coverage")


def check_multi_chart(result, metric):
    """One line per model over the common segments, edited as the weakness slicing does."""
    options = result.options
    lines = [s for s in options["series"] if s["type"] == "line"]
    assert [s["name"] for s in lines] == list(result.value)
    records = result.value["B"]
    assert [p[1] for p in lines[1]["data"]] == pytest.approx([r[metric] for r in records])
    assert all("Weak" in r for r in records)
    assert not {"Weak", "Threshold"} & set(result.table.columns.get_level_values(1))
    view = copy.deepcopy(result).options
    view["series"][0]["symbol"] = "none"
    segment = view["series"][-1]["x_value"].index(str(records[-1]["Segment"]))
    view["series"][-1]["data"][segment]["itemStyle"]["color"] = "#ff7f0e"
    view["xAxis"][-1]["axisLabel"]["rotate"] = 0
    view["grid"][0]["top"], view["legend"]["type"], view["style"]["overflow"] = 60, "scroll", "hidden"
    draw(view)


def test_slicing_robustness_comparison(ds, models, monkeypatch):
    calls = spy(monkeypatch, robustness_slices.SlicingRobustness)
    result = CompareSlicingRobustness(ds, models).run(features="c", n_repeats=3, random_state=4,
                                                      perturb_features="x1", noise_levels=0.3)
    for kwargs in calls:
        assert kwargs["features"] == ("c",) and kwargs["method"] == "precompute" and kwargs["metric"] == "MSE"
        assert kwargs["n_repeats"] == 3 and kwargs["random_state"] == 4
        assert kwargs["perturb_features"] == "x1" and kwargs["noise_levels"] == 0.3
    assert result.inputs["metric"] is None
    assert result.options["series"][-1]["x_value"] == ["a", "b", "c"]
    check_multi_chart(result, "MSE")


def test_slicing_comparison_repeated_names_get_a_suffix(ds, models):
    twins = models + [LinearModel([0.0, 0.0, 1.0, 0.0], name="A")]
    result = CompareSlicingAccuracy(ds, twins).run(features="x2")
    alone = CompareSlicingAccuracy(ds, [models[0], twins[2]]).run(features="x2")
    assert result.model == ["A", "B", "A-2"] and list(result.value) == ["A", "B", "A-2"]
    assert [r["MSE"] for r in result.value["A"]] == [r["MSE"] for r in alone.value["A"]]
    assert [r["MSE"] for r in result.value["A-2"]] == [r["MSE"] for r in alone.value["A-2"]]


@pytest.mark.parametrize("names, labels", [
    ((None, None), ["LinearModel", "LinearModel-2"]),
    (("A", "A", "A"), ["A", "A-2", "A-3"]),
    ((None, "LinearModel"), ["LinearModel", "LinearModel-2"]),
    (("m", "m", "m-2"), ["m", "m-3", "m-2"]),
    (("m-2", "m", "m"), ["m-2", "m", "m-3"]),
    ((3, "3"), ["3", "3-2"]),
])
def test_model_labels(names, labels):
    assert model_labels([LinearModel([0.0], name=n) for n in names]) == labels


def _digest(value):
    """A comparable form of a result value (functions by kind only)."""
    if isinstance(value, dict):
        return {str(k): _digest(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_digest(v) for v in value]
    if isinstance(value, np.ndarray):
        return _digest(value.tolist())
    if callable(value):
        return "function"
    if hasattr(value, "to_dict"):
        return _digest(value.to_dict())
    return repr(value)


def _texts(obj):
    """Every text of a table or an option tree, keys included."""
    if isinstance(obj, dict):
        return {t for k, v in obj.items() for t in _texts(k) | _texts(v)}
    if isinstance(obj, (list, tuple)):
        return {t for v in obj for t in _texts(v)}
    if hasattr(obj, "columns"):
        return _texts(list(obj.columns)) | _texts(list(obj.index))
    return {obj} if isinstance(obj, str) else set()


@pytest.mark.parametrize("names, labels", [
    ((None, None), ["LinearModel", "LinearModel-2"]),
    (("m", "m", "m-2"), ["m", "m-3", "m-2"]),
], ids=["unnamed", "alike"])
@pytest.mark.parametrize("cls, kwargs", COMPARISONS, ids=[c[0].__name__ for c in COMPARISONS])
def test_unnamed_and_alike_models_keep_their_own_place(ds, cls, kwargs, names, labels):
    coefs = [[1.5, -1.0, 0.3, 0.0], [1.0, -0.5, 0.0, 0.0], [0.2, 0.0, 1.0, 0.0]]
    models = [LinearModel(coef, name=name) for coef, name in zip(coefs, names)]
    result = cls(ds, models).run(**copy.deepcopy(kwargs))
    assert result.model == labels and list(result.value) == labels
    for i, label in enumerate(labels):  # each label holds its own model's numbers
        pair = cls(ds, [models[0], models[i]]).run(**copy.deepcopy(kwargs))
        assert _digest(result.value[label]) == _digest(pair.value[pair.model[min(i, 1)]])
    tables = result.table if isinstance(result.table, dict) else {None: result.table}
    shown = _texts(result.options)
    for label in labels:
        assert label in shown  # chart legend or axis
        if cls is not CompareResidualCluster:
            assert all(label in _texts(t) for t in tables.values())  # table columns or rows
    assert [m.name for m in models] == list(names)


@pytest.mark.parametrize("kwargs, match", [
    (dict(metric="depth"), "metric must be \"width\" or \"coverage\""),
    (dict(method="kmeans"), "method must be one of"),
])
def test_slicing_reliability_comparison_refusals(ds, models, monkeypatch, kwargs, match):
    calls = spy(monkeypatch, reliability_slices.SlicingReliability)
    with pytest.raises(ValueError, match=match):
        CompareSlicingReliability(ds, models).run(features="x1", **kwargs)
    assert calls == []


def test_slicing_comparison_of_a_feature_of_another_type(ds, models):
    ds.set_feature_type("x2", "mixed")
    with pytest.raises(ValueError, match="feature type of 'x2'"):
        CompareSlicingAccuracy(ds, models).run(features="x2")


@pytest.mark.parametrize("features", [("x1",), None])
def test_slicing_comparison_wants_one_feature_name(ds, models, features):
    with pytest.raises(TypeError, match="Argument 'features' has incorrect type"):
        CompareSlicingRobustness(ds, models).run(features=features)
    assert [m.calls for m in models] == [0, 0]


def test_overfit_and_fairness_slicing_comparisons(ds, models):
    overfit = CompareSlicingOverfit(ds, models).run(features="x1", metric="MAE")
    assert overfit.options["series"][0]["name"] == "A"
    assert overfit.options["yAxis"][0]["name"] == "MAE GAP"
    fairness = CompareSlicingFairness(ds, models).run(group_config=GROUPS, features="c")
    assert list(fairness.options) == list(fairness.table) == ["G"]
    assert list(fairness.value["A"]) == ["G"]
    draw(fairness.options["G"])


def test_robustness_reliability_and_fairness_charts(ds, models):
    robust = CompareRobustness(ds, models).run(n_repeats=2, noise_levels=(0.1, 0.3))
    assert [[p[0] for p in s["data"]] for s in robust.options["series"]] == [[0.0, 0.1, 0.3]] * 2
    assert robust.options["title"]["text"] == "Robustness Comparison"
    draw(robust.options)
    reliable = CompareReliability(ds, models).run(max_depth=2)
    assert list(reliable.options) == ["width", "coverage"] and list(reliable.table.index) == ["A", "B"]
    for chart in reliable.options.values():
        assert isinstance(chart["xAxis"][0]["axisLabel"], dict) and isinstance(chart["legend"], dict)
    fair = CompareFairness(ds, models).run(group_config=GROUPS)
    assert list(fair.options) == ["fairness", "distance"] and list(fair.table.index) == ["A", "B"]
    assert GROUPS == {"G": {"feature": "grp", "protected": 0, "reference": 1}}
