"""The catalogue of the suite's fifty test operations: one row per operation.

Each row names the operation, its facade, the test-class operation whose docstring it
carries, its parameters (annotation texts and defaults, in order), the parameters passed
through ``hash_list_dict`` and the collector of extra keywords.  The suite's operations
are built from these rows (:mod:`quorix.testsuite._operations`) and the suite's
constraint table reads the operations' names and defaults from them
(:mod:`quorix.testsuite._rules`).  The module imports nothing of the package.
"""

from __future__ import annotations

import inspect
from dataclasses import dataclass

__all__ = ["CATALOGUE", "Operation", "REQUIRED", "NO_ANNOTATION", "operation", "defaults"]

REQUIRED = inspect.Parameter.empty  # a parameter without default
NO_ANNOTATION = None  # a parameter without annotation

@dataclass(frozen=True)
class Operation:
    """One catalogue row.

    ``params``: ``(name, annotation text or None, default or REQUIRED)`` in order.
    ``hashed``: the parameters passed through ``hash_list_dict``, in call order.
    ``docs``: ``"module:Class.operation"`` whose docstring the suite operation carries.
    ``varkw``: name of the collector of extra keyword arguments, forwarded as one dict.
    """

    name: str
    facade: str
    docs: str
    params: tuple = ()
    hashed: tuple = ()
    varkw: str | None = None

    @property
    def gate(self):
        return "check_compare" if self.facade == "comparer" else "validate"


def _op(name, facade, docs, params=(), hashed=(), varkw=None):
    return Operation(name, facade, docs, tuple(params), tuple(hashed), varkw)


_E = "quorix.testsuite.explain."
_D = "quorix.testsuite.diagnose."
_C = "quorix.testsuite.compare."
_I = "quorix.testsuite.interpret."

CATALOGUE = (
    # -- explain ------------------------------------------------------------------------
    _op("explain_pfi", "explainer", _E + "pfi:PFIExplainer.run", [
        ("dataset", "str", "test"), ("sample_size", "int", 5000), ("n_repeats", "int", 10),
        ("random_state", "int", 0)]),
    _op("explain_hstatistic", "explainer", _E + "hstatistic:HStatistics.run", [
        ("features", "Union[Tuple, List]", None), ("dataset", "str", "test"), ("sample_size", "int", 5000),
        ("percentiles", "Tuple", (0, 1)), ("grid_resolution", "int", 10), ("response_method", "str", "auto"),
        ("random_state", "int", 0)]),
    _op("explain_pdp", "explainer", _E + "pdp:PDPExplainer.run", [
        ("features", "Union[str, Tuple[str]]", None), ("dataset", "str", "test"), ("sample_size", "int", 5000),
        ("percentiles", "Tuple", (0, 1)), ("grid_resolution", "int", 20), ("response_method", "str", "auto"),
        ("random_state", "int", 0)]),
    _op("explain_ale", "explainer", _E + "ale:ALEExplainer.run", [
        ("features", "Union[str, Tuple[str]]", None), ("dataset", "str", "test"), ("sample_size", "int", 5000),
        ("grid_resolution", "int", 20), ("response_method", "str", "auto"), ("random_state", "int", 0)]),
    _op("explain_lime", "explainer", _E + "lime:LIMEExplainer.run", [
        ("dataset", "str", "test"), ("sample_index", "int", 0), ("centered", "bool", True),
        ("random_state", "int", 0)]),
    _op("explain_shap", "explainer", _E + "shap:SHAPExplainer.run", [
        ("dataset", "str", "test"), ("sample_index", "int", 0), ("baseline_dataset", "str", "train"),
        ("baseline_sample_index", "int", None), ("baseline_sample_size", "int", 500),
        ("random_state", "int", 0)]),
    # -- diagnose -----------------------------------------------------------------------
    _op("diagnose_accuracy_table", "diagnoser", _D + "accuracy:AccuracyTable.run", [
        ("train_dataset", "str", "train"), ("test_dataset", "str", "test"), ("metric", "Union[str, Tuple]", None)]),
    _op("diagnose_residual_analysis", "diagnoser", _D + "residual:ResidualAnalysis.run", [
        ("features", "str", None), ("use_prediction", "bool", False), ("dataset", "str", "test"),
        ("sample_size", "int", 2000), ("random_state", "int", 0)]),
    _op("diagnose_residual_insight", "diagnoser", _D + "residual_insight:ResidualInterpret.run", [
        ("dataset", "str", "test"), ("n_estimators", "int", 100), ("max_depth", "int", 2)],
        hashed=["xgb_kwargs"], varkw="xgb_kwargs"),
    _op("diagnose_residual_groups", "diagnoser", _D + "residual_groups:ResidualClusterTest.run", [
        ("dataset", "str", "test"), ("response_type", "str", "abs_residual"), ("metric", "str", None),
        ("n_clusters", "int", 10), ("cluster_method", "str", "pam"), ("sample_size", "int", 2000),
        ("rf_n_estimators", "int", 100), ("rf_max_depth", "int", 5), ("random_state", "int", 0),
        ("n_repeats", "int", 10), ("perturb_features", "Union[str, Tuple]", None),
        ("perturb_method", "str", "normal"), ("noise_level", "Union[float, int]", 0.1), ("alpha", "float", 0.1)]),
    _op("diagnose_slicing_accuracy", "diagnoser", _D + "slicing_accuracy:SlicingAccuracy.run", [
        ("features", "Union[str, Tuple]", None), ("dataset", "str", "test"), ("metric", "str", None),
        ("method", "str", "uniform"), ("bins", "Union[int, Dict]", 10), ("n_estimators", "int", 1000),
        ("threshold", "Union[float, int]", None)],
        hashed=["features", "bins"]),
    _op("diagnose_overfit_slices", "diagnoser", _D + "overfit_slices:SlicingOverfit.run", [
        ("features", "Union[str, Tuple]", None), ("train_dataset", "str", "train"), ("test_dataset", "str", "test"),
        ("metric", "str", None), ("method", "str", "uniform"), ("bins", "Union[int, Dict]", 10),
        ("n_estimators", "int", 1000), ("threshold", "Union[float, int]", None)],
        hashed=["features", "bins"]),
    _op("diagnose_reliability_slices", "diagnoser", _D + "reliability_slices:SlicingReliability.run", [
        ("features", "Union[str, Tuple]", None), ("train_dataset", "str", "test"), ("test_dataset", "str", "test"),
        ("test_size", "float", 0.5), ("method", "str", "uniform"), ("bins", "Union[int, Dict]", 10),
        ("n_estimators", "int", 1000), ("threshold", "Union[float, int]", None), ("metric", "str", "width"),
        ("alpha", "float", 0.1), ("max_depth", "int", 5), ("random_state", "int", 0)],
        hashed=["features", "bins"]),
    _op("diagnose_robustness_slices", "diagnoser", _D + "robustness_slices:SlicingRobustness.run", [
        ("features", "Union[str, Tuple]", None), ("dataset", "str", "test"), ("method", "str", "uniform"),
        ("bins", "Union[int, Dict]", 10), ("metric", "str", None), ("n_estimators", "int", 1000),
        ("threshold", "Union[float, int]", None), ("n_repeats", "int", 10),
        ("perturb_features", "Union[str, Tuple]", None), ("perturb_method", "str", "normal"),
        ("noise_levels", "Union[float, int]", 0.1), ("random_state", "int", 0)],
        hashed=["features", "bins", "perturb_features", "noise_levels"]),
    _op("diagnose_fairness_slices", "diagnoser", _D + "fairness_slices:SlicingFairness.run", [
        ("group_config", NO_ANNOTATION, REQUIRED), ("features", "Union[str, Tuple]", None),
        ("favorable_label", "int", 1), ("dataset", "str", "test"), ("metric", "str", None),
        ("method", "str", "uniform"), ("bins", "Union[int, Dict]", 10), ("n_estimators", "int", 1000),
        ("threshold", "Union[float, int]", None)],
        hashed=["features", "group_config"]),
    _op("diagnose_robustness", "diagnoser", _D + "robustness:RobustnessTest.run", [
        ("dataset", "str", "test"), ("threshold", "float", 0.1), ("metric", "str", None), ("n_repeats", "int", 10),
        ("perturb_features", "Union[str, Tuple]", None), ("perturb_method", "str", "normal"),
        ("noise_levels", "Union[float, int, Tuple]", 0.1), ("random_state", "int", 0)],
        hashed=["perturb_features", "noise_levels"]),
    _op("diagnose_reliability", "diagnoser", _D + "reliability:ReliabilityTest.run", [
        ("train_dataset", "str", "test"), ("test_dataset", "str", "test"), ("test_size", "float", 0.5),
        ("alpha", "float", 0.1), ("max_depth", "int", 5), ("width_threshold", "float", 0.1),
        ("random_state", "int", 0)]),
    _op("diagnose_resilience", "diagnoser", _D + "resilience:ResilienceTest.run", [
        ("dataset", "str", "test"), ("method", "str", "worst-sample"), ("metric", "str", None),
        ("alphas", "tuple", None), ("n_clusters", "int", 10), ("random_state", "int", 0)]),
    _op("diagnose_fairness", "diagnoser", _D + "fairness:FairnessTest.run", [
        ("group_config", NO_ANNOTATION, REQUIRED), ("favorable_label", "int", 1), ("dataset", "str", "test"),
        ("metric", "str", None), ("threshold", "Union[float, int]", None)],
        hashed=["group_config"]),
    _op("diagnose_debias_threshold", "diagnoser", _D + "debias_threshold:MitigateUnFairThresholding.run", [
        ("group_config", NO_ANNOTATION, REQUIRED), ("favorable_label", "int", 1), ("dataset", "str", "test"),
        ("metric", "str", None), ("performance_metric", "str", None), ("proba_cutoff", "Union[int, Tuple]", None)],
        hashed=["group_config", "proba_cutoff"]),
    _op("diagnose_debias_binning", "diagnoser", _D + "debias_binning:MitigateUnFairBinning.run", [
        ("group_config", NO_ANNOTATION, REQUIRED), ("favorable_label", "int", 1), ("dataset", "str", "test"),
        ("metric", "str", None), ("performance_metric", "str", None), ("binning_features", "Union[str, Tuple]", None),
        ("binning_method", "str", "uniform"), ("bins", "Union[int, Dict]", 10)],
        hashed=["group_config", "bins"]),
    # -- compare (gate: the private comparison check, installed just before them) ---------
    _op("compare_accuracy_table", "comparer", _C + "accuracy:CompareAccuracyTable.run", [
        ("train_dataset", "str", "train"), ("test_dataset", "str", "test"), ("metric", "Union[str, Tuple]", None)],
        hashed=["metric"]),
    _op("compare_slicing_accuracy", "comparer", _C + "slicing_accuracy:CompareSlicingAccuracy.run", [
        ("features", "str", REQUIRED), ("dataset", "str", "test"), ("metric", "str", None),
        ("method", "str", "uniform"), ("bins", "Union[int, Dict]", 10), ("n_estimators", "int", 1000),
        ("threshold", "Union[float, int]", None)],
        hashed=["bins"]),
    _op("compare_overfit_slices", "comparer", _C + "overfit_slices:CompareSlicingOverfit.run", [
        ("features", "str", REQUIRED), ("train_dataset", "str", "train"), ("test_dataset", "str", "test"),
        ("metric", "str", None), ("method", "str", "uniform"), ("bins", "Union[int, Dict]", 10),
        ("n_estimators", "int", 1000), ("threshold", "Union[float, int]", None)],
        hashed=["bins"]),
    _op("compare_reliability_slices", "comparer", _C + "reliability_slices:CompareSlicingReliability.run", [
        ("features", "str", REQUIRED), ("train_dataset", "str", "test"), ("test_dataset", "str", "test"),
        ("test_size", "float", 0.5), ("method", "str", "uniform"), ("bins", "Union[int, Dict]", 10),
        ("n_estimators", "int", 1000), ("threshold", "Union[float, int]", None), ("metric", "str", "width"),
        ("alpha", "float", 0.1), ("max_depth", "int", 5), ("random_state", "int", 0)],
        hashed=["bins"]),
    _op("compare_robustness_slices", "comparer", _C + "robustness_slices:CompareSlicingRobustness.run", [
        ("features", "str", REQUIRED), ("dataset", "str", "test"), ("metric", "str", None),
        ("method", "str", "uniform"), ("bins", "Union[int, Dict]", 10), ("n_estimators", "int", 1000),
        ("threshold", "Union[float, int]", None), ("n_repeats", "int", 10),
        ("perturb_features", "Union[str, Tuple]", None), ("perturb_method", "str", "normal"),
        ("noise_levels", "Union[float, int]", 0.1), ("random_state", "int", 0)],
        hashed=["bins", "perturb_features", "noise_levels"]),
    _op("compare_fairness_slices", "comparer", _C + "fairness_slices:CompareSlicingFairness.run", [
        ("group_config", NO_ANNOTATION, REQUIRED), ("features", "str", REQUIRED), ("favorable_label", "int", 1),
        ("dataset", "str", "test"), ("metric", "str", None), ("method", "str", "uniform"),
        ("bins", "Union[int, Dict]", 10), ("n_estimators", "int", 1000), ("threshold", "Union[float, int]", None)],
        hashed=["group_config", "bins"]),
    _op("compare_robustness", "comparer", _C + "robustness:CompareRobustness.run", [
        ("dataset", "str", "test"), ("metric", "str", None), ("n_repeats", "int", 10),
        ("perturb_features", "Union[str, Tuple]", None), ("perturb_method", "str", "normal"),
        ("noise_levels", "Union[float, int, Tuple]", 0.1), ("random_state", "int", 0)],
        hashed=["perturb_features", "noise_levels"]),
    _op("compare_reliability", "comparer", _C + "reliability:CompareReliability.run", [
        ("train_dataset", "str", "test"), ("test_dataset", "str", "test"), ("test_size", "float", 0.5),
        ("alpha", "float", 0.1), ("max_depth", "int", 5), ("random_state", "int", 0)]),
    _op("compare_resilience", "comparer", _C + "resilience:CompareResilience.run", [
        ("dataset", "str", "test"), ("method", "str", "worst-sample"), ("metric", "str", None),
        ("alphas", "tuple", None), ("n_clusters", "int", 10), ("random_state", "int", 0)]),
    _op("compare_residual_groups", "comparer", _C + "residual_groups:CompareResidualCluster.run", [
        ("dataset", "str", "test"), ("response_type", "str", "abs_residual"), ("metric", "str", None),
        ("n_clusters", "int", 10), ("cluster_method", "str", "pam"), ("sample_size", "int", 2000),
        ("rf_n_estimators", "int", 100), ("rf_max_depth", "int", 5), ("random_state", "int", 0),
        ("n_repeats", "int", 10), ("perturb_features", "Union[str, Tuple]", None),
        ("perturb_method", "str", "normal"), ("noise_level", "Union[float, int]", 0.1), ("alpha", "float", 0.1)]),
    _op("compare_fairness", "comparer", _C + "fairness:CompareFairness.run", [
        ("group_config", NO_ANNOTATION, REQUIRED), ("favorable_label", "int", 1), ("dataset", "str", "test"),
        ("metric", "str", None), ("threshold", "Union[float, int]", None)],
        hashed=["group_config"]),
    # -- effect listings and interpret --------------------------------------------------
    _op("get_main_effects", "interpreter", _I + "fanova.base:InterpretFANOVA.get_main_effects"),
    _op("get_interactions", "interpreter", _I + "fanova.base:InterpretFANOVA.get_interactions"),
    _op("interpret_effects", "interpreter", _I + "fanova.base:InterpretFANOVA.run_effects", [
        ("features", "Union[str, Tuple]", None), ("dataset", "str", "test"), ("grid_size", "int", 200)],
        hashed=["features"]),
    _op("interpret_ei", "interpreter", _I + "fanova.base:InterpretFANOVA.run_ei", [
        ("dataset", "str", "test")]),
    _op("interpret_ei_pointwise", "interpreter", _I + "fanova.base:InterpretFANOVA.run_ei_pointwise", [
        ("dataset", "str", "test"), ("sample_index", "int", 0)]),
    _op("interpret_coef", "interpreter", _I + "linear_model.base:InterpretLinearModel.run_coef", [
        ("features", "Union[str, Tuple[str]]", None)],
        hashed=["features"]),
    _op("interpret_fi", "interpreter", _I + "fanova.fi_overall:GlobalFeatureImportance.run_fi", [
        ("dataset", "str", "test")]),
    _op("interpret_fi_pointwise", "interpreter", _I + "fanova.fi_pointwise:LocalFeatureImportance.run_fi_pointwise", [
        ("dataset", "str", "test"), ("sample_index", "int", 0), ("centered", "bool", True)]),
    _op("interpret_linear_fi_pointwise", "interpreter",
        _I + "fanova.linear_fi_pointwise:LocalLinearFeatureImportance.run_linear_fi_pointwise", [
            ("dataset", "str", "test"), ("sample_index", "int", 0), ("centered", "bool", True)]),
    _op("interpret_lin_summary", "interpreter", _I + "tessimar.base:InterpretReLUDNN.run_lin_summary", [
        ("dataset", "str", "test")]),
    _op("interpret_llm_pc", "interpreter", _I + "tessimar.base:InterpretReLUDNN.run_llm_pc", [
        ("dataset", "str", "test")]),
    _op("interpret_lin_profile", "interpreter", _I + "tessimar.base:InterpretReLUDNN.run_lin_profile", [
        ("feature", "str", None), ("dataset", "str", "test")]),
    _op("interpret_llm_violin", "interpreter", _I + "tessimar.base:InterpretReLUDNN.run_llm_violin", [
        ("feature", "str", None), ("dataset", "str", "test")]),
    _op("interpret_global_tree", "interpreter", _I + "decision_tree:InterpretDecisionTree.run_global_tree"),
    _op("interpret_local_tree", "interpreter", _I + "decision_tree:InterpretDecisionTree.run_local_tree", [
        ("dataset", "str", "test"), ("sample_index", "int", 0)]),
    _op("interpret_local_moe_weights", "interpreter", _I + "moe:InterpretMoeFANOVA.run_local_moe_weights", [
        ("dataset", "str", "test"), ("sample_index", "int", 0)]),
    _op("interpret_effects_moe_average", "interpreter", _I + "moe:InterpretMoeFANOVA.run_effects_moe_average", [
        ("features", "Union[str, Tuple]", REQUIRED), ("dataset", "str", "test"), ("grid_size", "int", 100),
        ("sample_size", "int", 5000), ("random_state", "int", 0)]),
    _op("interpret_moe_cluster_analysis", "interpreter", _I + "moe:InterpretMoeFANOVA.run_cluster_analysis", [
        ("dataset", "str", "test"), ("metric", "str", None)]),
)



_BY_NAME = {op.name: op for op in CATALOGUE}


def operation(name):
    """The catalogue row of the operation ``name`` (None: no such operation)."""
    return _BY_NAME.get(name)


def defaults(name):
    """The defaults of the operation ``name``: parameter -> default, for those that have one."""
    op = _BY_NAME.get(name)
    if op is None:
        return {}
    return {pname: default for pname, _, default in op.params if default is not REQUIRED}
