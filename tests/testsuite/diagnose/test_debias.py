"""MitigateUnFairBinning and MitigateUnFairThresholding."""

import copy
import json
import warnings

import numpy as np
import pytest

from quorix.testsuite.diagnose.debias_binning import MitigateUnFairBinning
from quorix.testsuite.diagnose.debias_threshold import MitigateUnFairThresholding, _sweep
from quorix.testsuite.utils.fairness_tools import calculate_metric, parse_group_config
from quorix.testsuite.utils.metric_tools import get_scorer_funcs
from quorix.testsuite.utils.slicing_utils import get_slicing_bins

from .conftest import GROUPS


def _groups(ds):
    return parse_group_config(data=ds.get_protected_data("test"), feature_names=ds.protected_feature_names,
                              group_config=GROUPS)


def _literal_binning(ds, model, feature, metric, performance_metric, fairness_predict):
    """The variant as a plain loop: a deep copy, one prediction per bin."""
    X, y, w = ds.get_X_y_data("test")
    base = fairness_predict(X)
    residuals = y.ravel() - (model.predict(X) if ds.task_type == "Regression" else model.predict_proba(X)[:, 1])
    edges = get_slicing_bins(X=X, residuals=residuals, sample_weight=w, feature_names=ds.feature_names,
                             feature_types=ds.feature_types)[0][feature]
    _, score, predict_func = get_scorer_funcs(model, performance_metric)
    work, fair, perf = X.copy(), base.copy(), predict_func(X)
    j = ds.feature_names.index(feature)
    codes = (edges[1:-1][None, :] <= X[:, [j]]).sum(axis=1)
    for b in range(len(edges) - 1):
        rows = np.flatnonzero(codes == b)
        if rows.size:
            work[rows, j] = X[rows, j].mean()
            fair[rows] = fairness_predict(work[rows])
            perf[rows] = predict_func(work[rows])
    g = _groups(ds)["G"]
    return (calculate_metric(metric=metric, y=y, prediction=fair, protected=g["protected"],
                             reference=g["reference"]),
            score(y=y, prediction=perf, sample_weight=w))


@pytest.mark.parametrize("data, model, metric, performance_metric", [
    ("reg_data", "reg_model", "SMD", "MSE"),
    ("cls_data", "cls_model", "AIR", "ACC"),
    ("cls_data", "cls_model", "PR", "AUC"),
])
def test_binning_variant_equals_the_per_bin_loop(request, data, model, metric, performance_metric):
    ds, m = request.getfixturevalue(data), request.getfixturevalue(model)
    if ds.task_type == "Regression":
        predict = m.predict
    elif metric in ("PR", "RR"):
        predict = m.predict  # labels: precision and recall ratios need them
    else:
        def predict(X):
            return m.predict_proba(X)[:, 1]
    result = MitigateUnFairBinning(ds, m).run(copy.deepcopy(GROUPS), metric=metric,
                                              performance_metric=performance_metric, binning_features="x")
    fairness, performance = _literal_binning(ds, m, "x", metric, performance_metric, predict)
    assert result.value["x"]["Fairness"]["G"] == pytest.approx(fairness, nan_ok=True)
    assert result.value["x"]["Performance"][performance_metric] == pytest.approx(performance)


def test_categorical_features_keep_their_values(reg_data, reg_model):
    result = MitigateUnFairBinning(reg_data, reg_model).run(copy.deepcopy(GROUPS))
    assert list(result.value) == ["x", "cat", "grp"]
    assert result.value["cat"] == result.value["grp"]  # both equal the unbinned scores
    line = result.options["G"]["series"][1]["markLine"]["data"][0]["xAxis"]
    assert result.value["cat"]["Fairness"]["G"] == pytest.approx(line)
    assert result.table["Fairness"].index.name == "Features" and list(result.table["Performance"]) == ["MSE"]
    assert result.options["G"]["title"]["text"] == "G"
    json.dumps(result.options)
    assert result.inputs["metric"] is None and list(result.inputs) == sorted(result.inputs)


def test_an_empty_tuple_of_binning_features_is_refused(reg_data, reg_model):
    # Refused through the class as through the suite (it used to give an empty result).
    with pytest.raises(ValueError, match=r"^binning_features must be one feature name or a non-empty tuple of them, "
                                         r"or None, got an empty tuple\.$"):
        MitigateUnFairBinning(reg_data, reg_model).run({}, binning_features=())


def _loop(proba, cutoffs, y, groups, w, metric, performance_metric, model, favorable_label):
    score = get_scorer_funcs(model, performance_metric)[1]
    fair, perf = [], []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for c in cutoffs:
            labels = (proba > c).astype(int)
            fair.append([calculate_metric(metric=metric, y=y, prediction=labels, protected=pw, reference=rw,
                                          favorable_label=favorable_label) for pw, rw in groups])
            perf.append(score(y=y, prediction=labels, sample_weight=w))
    return np.array(fair).T, np.array(perf)


@pytest.mark.parametrize("metric", ["AIR", "SMD", "PR", "RR"])
@pytest.mark.parametrize("performance_metric", ["ACC", "F1", "AUC", "Brier", "MSE", "MAE"])
@pytest.mark.parametrize("favorable_label", [0, 1])
def test_cutoff_sweep_equals_the_per_cutoff_loop(cls_model, metric, performance_metric, favorable_label):
    rng = np.random.default_rng(4)
    n = 60
    proba = np.round(rng.uniform(size=n), 1)  # ties, and cut-offs equal to probabilities
    y = (rng.uniform(size=n) < proba).astype(float).reshape(-1, 1)
    w = rng.choice([0.5, 1.0, 2.0], size=n)
    pro = (rng.uniform(size=n) < 0.4).astype(float)
    groups = [(pro, 1 - pro), (rng.uniform(size=n), pro), (np.zeros(n), 1 - pro)]
    cutoffs = np.array([-0.1, 0.0, 0.3, 0.5, 0.95, 1.0])
    fair, perf = _sweep(proba, cutoffs, y, groups, w, metric, performance_metric, favorable_label)
    want_fair, want_perf = _loop(proba, cutoffs, y, groups, w, metric, performance_metric, cls_model,
                                 favorable_label)
    np.testing.assert_allclose(np.vstack(fair), want_fair, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(perf, want_perf, rtol=1e-12, atol=1e-12)


def test_threshold_grid_and_result_layout(cls_data, cls_model):
    run = MitigateUnFairThresholding(cls_data, cls_model).run
    default = run(copy.deepcopy(GROUPS))
    assert len(default.value) == 20 and list(default.value)[0] == pytest.approx(1 / 21)
    assert default.inputs["proba_cutoff"] == 20 and default.inputs["metric"] is None
    assert list(default.table["Performance"]) == ["ACC"] and default.table["Fairness"].index.name == "Threshold"
    assert list(run(copy.deepcopy(GROUPS), proba_cutoff=4).value) == pytest.approx([0.2, 0.4, 0.6, 0.8])
    ordered = run(copy.deepcopy(GROUPS), proba_cutoff=(0.7, 0.3, 0.7))
    assert list(ordered.value) == [0.7, 0.3]
    assert [p[0] for p in ordered.options["G"]["series"][0]["data"]] == [0.7, 0.3]  # distinct cut-offs
    assert ordered.options["G"]["yAxis"][1]["name"] == "ACC"
    json.dumps(default.options)
    # A cut-off on a probability gives the label 0 there.
    X = cls_data.get_X_y_data("test")[0]
    c = float(cls_model.predict_proba(X)[0, 1])
    y = cls_data.get_X_y_data("test")[1]
    on = run({}, proba_cutoff=(c,), performance_metric="ACC")
    labels = (cls_model.predict_proba(X)[:, 1] > c).astype(float)
    assert on.value[c]["Performance"]["ACC"] == pytest.approx(np.mean(labels == y.ravel()))


@pytest.mark.parametrize("n, listed", [
    (4, [0.2, 0.4, 0.6, 0.8]),
    (9, [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]),
    (1, [0.5]),
    (20, [k / 21 for k in range(1, 21)]),
])
def test_cutoff_keys_are_the_listed_numbers(cls_data, cls_model, n, listed):
    result = MitigateUnFairThresholding(cls_data, cls_model).run(copy.deepcopy(GROUPS), proba_cutoff=n)
    assert list(result.value) == listed  # exact floats: value[0.6] finds its entry
    for cutoff in listed:
        assert set(result.value[cutoff]) == {"Performance", "Fairness"}
    assert list(result.table["Fairness"].index) == listed
    assert [p[0] for p in result.options["G"]["series"][0]["data"]] == listed


@pytest.mark.parametrize("cutoff", [0, -3, (), []])
def test_empty_cutoff_grid_is_refused(cls_data, cls_model, cutoff):
    with pytest.raises(ValueError, match="proba_cutoff"):
        MitigateUnFairThresholding(cls_data, cls_model).run(copy.deepcopy(GROUPS), proba_cutoff=cutoff)


def test_threshold_errors_in_order(reg_data, reg_model, cls_data, cls_model):
    test = MitigateUnFairThresholding(reg_data, reg_model)
    with pytest.raises(ValueError, match="Invalid metric name encountered."):
        test.run(GROUPS, performance_metric="nope")
    with pytest.raises(ValueError, match="This test is only used for binary classification tasks."):
        test.run(GROUPS)
    with pytest.raises(TypeError):
        MitigateUnFairThresholding(cls_data, cls_model).run(GROUPS, proba_cutoff=0.5)
    with pytest.raises(TypeError, match="Argument 'favorable_label'"):
        MitigateUnFairThresholding(cls_data, cls_model).run(GROUPS, favorable_label=True)
