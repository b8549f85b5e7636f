"""The accuracy table and the resilience test of one model."""

import math

import numpy as np
import pytest

from quorix.testsuite.diagnose.accuracy import AccuracyTable
from quorix.testsuite.diagnose.resilience import ResilienceTest
from quorix.testsuite.utils.metric_tools import get_scorer_funcs

from .conftest import check_drift_record, make_dataset, model_for


@pytest.mark.parametrize("classification, metrics, calls", [
    (False, ["MSE", "MAE", "R2"], 1),
    (True, ["ACC", "AUC", "F1", "LogLoss", "Brier"], 2),  # one call for labels, one for probabilities
])
def test_accuracy_table_defaults(classification, metrics, calls):
    ds = make_dataset(classification=classification, weights=True)
    model = model_for(ds)
    result = AccuracyTable(ds, model).run()
    assert model.calls == calls and model.rows == calls * 100
    assert result.key == "diagnose_accuracy_table" and list(result.value) == metrics
    assert list(result.table.index) == ["train", "test", "GAP"] and list(result.table.columns) == metrics
    for metric in metrics:
        sign, scorer, predict = get_scorer_funcs(model, metric)
        for split in ("train", "test"):
            X, y, w = ds.get_X_y_data(dataset=split)
            assert result.value[metric][split] == pytest.approx(scorer(y.ravel(), np.asarray(predict(X)).ravel(), w))
        entry = result.value[metric]
        assert entry["GAP"] == pytest.approx(entry["test"] - entry["train"])
    assert result.options["title"]["text"] == "Accuracy Table"


def test_accuracy_table_one_metric_and_one_split(reg_ds):
    result = AccuracyTable(reg_ds, model_for(reg_ds)).run(train_dataset="test", metric=("MAE", "R2"))
    assert list(result.value) == ["MAE", "R2"] and list(result.value["MAE"]) == ["test", "GAP"]
    assert result.value["R2"]["GAP"] == 0.0 and list(result.table.index) == ["test", "GAP"]
    with pytest.raises(ValueError, match="Invalid metric name"):
        AccuracyTable(reg_ds, model_for(reg_ds)).run(metric="nope")


DEFAULT_ALPHAS = (0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0)


@pytest.mark.parametrize("method", ["worst-sample", "worst-cluster", "outer-sample", "hard-sample"])
def test_resilience_methods(reg_ds, method):
    model = model_for(reg_ds)
    result = ResilienceTest(reg_ds, model).run(method=method, n_clusters=3)
    assert tuple(result.value) == DEFAULT_ALPHAS and float("0.3") in result.value
    X, y, w = reg_ds.get_X_y_data(dataset="test")
    prediction = model.predict(X)
    whole = np.mean((y.ravel() - prediction) ** 2)
    assert result.value[1.0]["score"] == pytest.approx(whole)
    for alpha, entry in result.value.items():
        info = entry["data_info"]
        assert len(info["sample_idx1"]) == math.ceil(round(alpha * 40, 9))
        assert sorted(info["sample_idx1"] + info["sample_idx2"]) == list(range(40))
        assert entry["score"] == pytest.approx(np.mean((y.ravel() - prediction)[info["sample_idx1"]] ** 2))
    check_drift_record(reg_ds, result.value[0.2]["data_info"])
    assert list(result.table.columns) == ["Fraction", "MSE", "Size"]
    assert result.options["title"]["text"] == "Resilience Performance"


def test_resilience_worst_samples_are_the_largest_errors(reg_ds):
    model = model_for(reg_ds)
    result = ResilienceTest(reg_ds, model).run(alphas=(0.25,), metric="MAE")
    X, y, _ = reg_ds.get_X_y_data(dataset="test")
    errors = np.abs(y.ravel() - model.predict(X))
    assert sorted(result.value[0.25]["data_info"]["sample_idx1"]) == sorted(np.argsort(-errors)[:10].tolist())
    assert result.options["yAxis"][0]["name"] == "MAE"


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(alphas=[0.1, 0.2]), TypeError, "expected tuple, got list"),
    (dict(alphas=(0.0, 0.5)), ValueError, "within \\(0, 1\\]"),
    (dict(method="worst"), ValueError, "Unsupported method: worst."),
    (dict(n_clusters=True), TypeError, "expected int, got bool"),
])
def test_resilience_refusals(reg_ds, kwargs, error, match):
    model = model_for(reg_ds)
    with pytest.raises(error, match=match):
        ResilienceTest(reg_ds, model).run(**kwargs)
    assert model.calls == 0


def test_resilience_classification_ranks_by_the_probability_error(clf_ds):
    model = model_for(clf_ds)
    result = ResilienceTest(clf_ds, model).run(alphas=(0.5, 1.0), metric="ACC")
    X, y, _ = clf_ds.get_X_y_data(dataset="test")
    errors = np.abs(y.ravel() - model.predict_proba(X)[:, 1])
    worst = result.value[0.5]["data_info"]["sample_idx1"]
    assert sorted(worst) == sorted(np.argsort(-errors, kind="stable")[:20].tolist())
    assert result.value[1.0]["score"] == pytest.approx(np.mean(model.predict(X) == y.ravel()))
