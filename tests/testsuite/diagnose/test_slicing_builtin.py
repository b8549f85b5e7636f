"""The slicing and fairness tests end to end on built-in data with a small XGBoost model."""

import inspect
import json

import pytest

from quorix.data.local_dataset import LocalDataSet
from quorix.models import QxXGBClassifier, QxXGBRegressor
from quorix.testsuite.diagnose.debias_binning import MitigateUnFairBinning
from quorix.testsuite.diagnose.debias_threshold import MitigateUnFairThresholding
from quorix.testsuite.diagnose.fairness import FairnessTest
from quorix.testsuite.diagnose.fairness_slices import SlicingFairness
from quorix.testsuite.diagnose.overfit_slices import SlicingOverfit
from quorix.testsuite.diagnose.reliability_slices import SlicingReliability
from quorix.testsuite.diagnose.robustness_slices import SlicingRobustness
from quorix.testsuite.diagnose.slicing_accuracy import SlicingAccuracy


@pytest.fixture(scope="module")
def credit():
    ds = LocalDataSet().load("SimuCredit")
    X, y, _ = ds.get_X_y_data("train")
    model = QxXGBClassifier(n_estimators=10, max_depth=2, n_jobs=1)
    model.fit(X, y)
    return ds, model


@pytest.fixture(scope="module")
def bikes():
    ds = LocalDataSet().load("BikeSharing")
    ds.set_protected_features(["temp"])
    X, y, _ = ds.get_X_y_data("train")
    model = QxXGBRegressor(n_estimators=10, max_depth=2, n_jobs=1)
    model.fit(X, y)
    return ds, model


CREDIT_GROUPS = {"Gender": {"feature": "Gender", "protected": 0, "reference": 1},
                 "Race": {"feature": "Race", "protected": 0, "reference": 1}}


def _options_dump(result):
    json.dumps(result.options)
    return result


def test_credit_end_to_end(credit):
    ds, model = credit
    accuracy = _options_dump(SlicingAccuracy(ds, model).run(method="quantile"))
    assert accuracy.table["AUC"].notna().any()
    _options_dump(SlicingOverfit(ds, model).run(features=("Balance", "Utilization"), metric="ACC"))
    fair = _options_dump(SlicingFairness(ds, model).run(dict(CREDIT_GROUPS), method="auto-xgb1", n_estimators=10))
    assert set(fair.table) == {"Gender", "Race"}
    _options_dump(FairnessTest(ds, model).run(dict(CREDIT_GROUPS), metric="PR"))
    _options_dump(MitigateUnFairBinning(ds, model).run(dict(CREDIT_GROUPS), metric="RR",
                                                       binning_features=("Balance", "Mortgage")))
    threshold = _options_dump(MitigateUnFairThresholding(ds, model).run(dict(CREDIT_GROUPS)))
    assert threshold.table["Fairness"].shape == (20, 2)


def test_bikes_end_to_end(bikes):
    ds, model = bikes
    _options_dump(SlicingAccuracy(ds, model).run(features=("hr", "season"), metric="MAE"))
    overfit = _options_dump(SlicingOverfit(ds, model).run(features=(("hr",), ("weathersit",))))
    assert list(overfit.options) == ["hr", "weathersit"]
    groups = {"warm": {"feature": "temp", "protected": {"lower": 0.6}, "reference": {"upper": 0.6}}}
    _options_dump(SlicingFairness(ds, model).run(groups, features="hr"))
    binning = _options_dump(MitigateUnFairBinning(ds, model).run(groups, binning_features="hr"))
    assert list(binning.value) == ["hr"]


@pytest.mark.parametrize("cls, defaults, annotated", [
    (SlicingReliability,
     {"features": None, "train_dataset": "test", "test_dataset": "test", "test_size": 0.5, "method": "uniform",
      "bins": 10, "n_estimators": 1000, "threshold": None, "metric": "width", "alpha": 0.1, "max_depth": 5,
      "random_state": 0},
     {"test_size": "float", "alpha": "float", "metric": "str", "max_depth": "int"}),
    (SlicingRobustness,
     {"features": None, "dataset": "test", "method": "uniform", "bins": 10, "metric": None, "n_estimators": 1000,
      "threshold": None, "n_repeats": 10, "perturb_features": None, "perturb_method": "normal",
      "noise_levels": 0.1, "random_state": 0},
     {"noise_levels": "Union[float, int]", "perturb_method": "str", "n_repeats": "int"}),
    (SlicingFairness,
     {"group_config": inspect.Parameter.empty, "features": None, "favorable_label": 1, "dataset": "test",
      "metric": None, "method": "uniform", "bins": 10, "n_estimators": 1000, "threshold": None},
     {"threshold": "Union[float, int]", "method": "str"}),
    (MitigateUnFairBinning,
     {"group_config": inspect.Parameter.empty, "favorable_label": 1, "dataset": "test", "metric": None,
      "performance_metric": None, "binning_features": None, "binning_method": "uniform", "bins": 10},
     {"binning_method": "str", "performance_metric": "str"}),
    (MitigateUnFairThresholding,
     {"group_config": inspect.Parameter.empty, "favorable_label": 1, "dataset": "test", "metric": None,
      "performance_metric": None, "proba_cutoff": 20},
     {"favorable_label": "int"}),
    (FairnessTest,
     {"group_config": inspect.Parameter.empty, "favorable_label": 1, "dataset": "test", "metric": None,
      "threshold": None},
     {"threshold": "Union[float, int]"}),
])
def test_run_signatures_and_docs(cls, defaults, annotated):
    params = inspect.signature(cls.run).parameters
    assert {k: p.default for k, p in params.items() if k != "self"} == defaults
    assert {k: params[k].annotation for k in annotated} == annotated
    doc = inspect.getdoc(cls.run)
    assert "Parameters" in doc and "Returns" in doc and "Examples" in doc
