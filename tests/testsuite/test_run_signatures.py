"""The run operations of the explainers, comparisons and outside tests: their parameters,
defaults and annotation texts as introspection shows them, and structured docstrings."""

import importlib
import inspect

import pytest

REQUIRED = inspect.Parameter.empty

# module, class, [(parameter, default)], summary line (None: our own text)
RUNS = [
    ("explain.pfi", "PFIExplainer",
     [("dataset", "test"), ("sample_size", 5000), ("n_repeats", 10), ("random_state", 0)],
     "Calculate Permutation Feature Importance (PFI) for model features."),
    ("explain.hstatistic", "HStatistics",
     [("features", None), ("dataset", "test"), ("sample_size", 5000), ("percentiles", (0, 1)),
      ("grid_resolution", 10), ("response_method", "auto"), ("random_state", 0)],
     "Calculate H-statistics for all feature pairs to measure feature interactions."),
    ("explain.ale", "ALEExplainer",
     [("features", REQUIRED), ("dataset", "test"), ("sample_size", 5000), ("grid_resolution", 20),
      ("response_method", "auto"), ("random_state", 0)],
     "Calculate Accumulated Local Effects (ALE) plots for one or two features."),
    ("explain.lime", "LIMEExplainer",
     [("dataset", "test"), ("sample_index", 0), ("centered", True), ("random_state", 0)],
     "Generate a LIME (Local Interpretable Model-agnostic Explanations) explanation for a specific sample."),
    ("explain.shap", "SHAPExplainer",
     [("dataset", "test"), ("sample_index", 0), ("baseline_dataset", "train"), ("baseline_sample_index", None),
      ("baseline_sample_size", 500), ("random_state", 0)],
     "Generate SHAP (SHapley Additive exPlanations) values for local model explanation."),
    ("explain.pdp", "PDPExplainer",
     [("features", None), ("dataset", "test"), ("sample_size", 5000), ("percentiles", (0, 1)),
      ("grid_resolution", 20), ("response_method", "auto"), ("random_state", 0)], None),
    ("compare.accuracy", "CompareAccuracyTable",
     [("train_dataset", "train"), ("test_dataset", "test"), ("metric", None)],
     "Compare predictive performance metrics across multiple models."),
    ("compare.resilience", "CompareResilience",
     [("dataset", "test"), ("metric", None), ("method", "worst-sample"), ("alphas", None), ("n_clusters", 10),
      ("random_state", 0)],
     "Compare model resilience performance under data shifts across multiple models."),
    ("compare.reliability_slices", "CompareSlicingReliability",
     [("features", REQUIRED), ("train_dataset", "test"), ("test_dataset", "test"), ("test_size", 0.5),
      ("method", "uniform"), ("bins", 10), ("n_estimators", 1000), ("threshold", None), ("metric", "width"),
      ("alpha", 0.1), ("max_depth", 5), ("random_state", 0)], None),
    ("compare.robustness_slices", "CompareSlicingRobustness",
     [("features", REQUIRED), ("dataset", "test"), ("method", "uniform"), ("bins", 10), ("metric", None),
      ("threshold", None), ("n_estimators", 1000), ("n_repeats", 10), ("perturb_features", None),
      ("perturb_method", "normal"), ("noise_levels", 0.1), ("random_state", 0)], None),
    ("diagnose.accuracy", "AccuracyTable",
     [("train_dataset", "train"), ("test_dataset", "test"), ("metric", None)], None),
    ("diagnose.resilience", "ResilienceTest",
     [("dataset", "test"), ("method", "worst-sample"), ("metric", None), ("alphas", None), ("n_clusters", 10),
      ("random_state", 0)], None),
    ("compare.robustness", "CompareRobustness",
     [("dataset", "test"), ("metric", None), ("n_repeats", 10), ("perturb_features", None),
      ("perturb_method", "normal"), ("noise_levels", 0.1), ("random_state", 0)], None),
    ("compare.reliability", "CompareReliability",
     [("train_dataset", "test"), ("test_dataset", "test"), ("test_size", 0.5), ("alpha", 0.1), ("max_depth", 5),
      ("random_state", 0)], None),
    ("compare.fairness", "CompareFairness",
     [("group_config", REQUIRED), ("favorable_label", 1), ("dataset", "test"), ("metric", None),
      ("threshold", None)], None),
    ("compare.slicing_accuracy", "CompareSlicingAccuracy",
     [("features", REQUIRED), ("dataset", "test"), ("metric", None), ("method", "uniform"), ("bins", 10),
      ("n_estimators", 1000), ("threshold", None)], None),
    ("compare.overfit_slices", "CompareSlicingOverfit",
     [("features", REQUIRED), ("train_dataset", "train"), ("test_dataset", "test"), ("metric", None),
      ("method", "uniform"), ("bins", 10), ("n_estimators", 1000), ("threshold", None)], None),
    ("compare.fairness_slices", "CompareSlicingFairness",
     [("group_config", REQUIRED), ("features", REQUIRED), ("favorable_label", 1), ("dataset", "test"),
      ("metric", None), ("method", "uniform"), ("bins", 10), ("n_estimators", 1000), ("threshold", None)], None),
    ("compare.residual_groups", "CompareResidualCluster",
     [("dataset", "test"), ("response_type", "abs_residual"), ("metric", None), ("n_clusters", 10),
      ("cluster_method", "pam"), ("sample_size", 2000), ("rf_n_estimators", 100), ("rf_max_depth", 5),
      ("random_state", 0), ("n_repeats", 10), ("perturb_features", None), ("perturb_method", "normal"),
      ("noise_level", 0.1), ("alpha", 0.1)], None),
]


@pytest.mark.parametrize("module, name, params, summary", RUNS, ids=[r[1] for r in RUNS])
def test_run_signature_and_docstring(module, name, params, summary):
    cls = getattr(importlib.import_module("quorix.testsuite." + module), name)
    signature = inspect.signature(cls.run)
    assert [(p.name, p.default) for p in list(signature.parameters.values())[1:]] == params
    doc = inspect.getdoc(cls.run)
    if summary is not None:
        assert doc.splitlines()[0] == summary
    for section in ("Parameters\n----------", "Returns\n-------", "Examples\n--------"):
        assert section in doc
    for parameter, _ in params:
        assert "\n%s : " % parameter in doc


@pytest.mark.parametrize("module, name, annotations", [
    ("explain.pfi", "PFIExplainer", {"dataset": "str", "sample_size": "int"}),
    ("explain.ale", "ALEExplainer", {"features": "Union[str, Tuple[str]]", "dataset": "str", "sample_size": "int",
                                     "grid_resolution": "int", "response_method": "str", "random_state": "int"}),
    ("explain.lime", "LIMEExplainer", {"dataset": "str", "sample_index": "int", "centered": "bool",
                                       "random_state": "int"}),
])
def test_annotation_texts(module, name, annotations):
    cls = getattr(importlib.import_module("quorix.testsuite." + module), name)
    assert {k: v for k, v in cls.run.__annotations__.items() if k != "return"} == annotations


def test_ale_routine_is_a_package_module():
    package = importlib.import_module("quorix.testsuite.explain.PyALE")
    assert package.__name__ == "quorix.testsuite.explain.PyALE" and hasattr(package, "__path__")
    assert list(inspect.signature(package.ale).parameters) == [
        "X", "predict_func", "feature", "feature_type", "encode_fun", "predictors", "grid_size", "include_CI", "plot"]
