"""The fifty test operations of ``LocalTestSuite``, built from one table.

Every test operation of the suite does the same few things, so none of them is written by
hand: :data:`CATALOGUE` lists each operation with its facade, its parameters (annotation
texts and defaults), the parameters normalised by ``hash_list_dict`` and the test-class
operation whose docstring it carries, and :func:`install_operations` turns every row into a
method of the suite class.  A call of such a method

1. binds and checks its arguments the way compiled modules do
   (:func:`quorix.utils.calls.compiled`: positional limits, ``float`` parameters converted
   first, then exact ``str``/``int``/``tuple`` tests in parameter order); None passes
   wherever the test class the row forwards to accepts None;
2. checks the argument values by the operation's row of the constraint table
   (:mod:`quorix.utils.constraints`, family "suite");
3. runs the gate: ``self._validate()`` for the single-model operations, the private
   comparison check for the compare operations; then the constraints that need the
   data set;
4. passes the listed parameters through ``hash_list_dict``, in the listed order;
5. calls the facade operation of the same name with every parameter as a keyword
   (defaults and None included), as a trusted call (the facade and the test classes
   below it make no checks of their own: the operation made them), and returns its
   result unchanged; a result holding NaN where the splits read hold missing or
   infinite cells gets a warning naming those features.

The suite keeps its facades and data under class-private names, so the operations read
``self._LocalTestSuite__explainer`` and so on.  ``hash_list_dict`` and
``ComparisonNotEnable`` are looked up in the suite class's own module at each call, so
whatever that module binds under those names is what the operations use.
"""

from __future__ import annotations

import importlib
import inspect
import sys
from dataclasses import dataclass

from quorix.data.utils.checks import check_binary_target, column_reads_held
from quorix.exceptions import ComparisonNotEnable
from quorix.testsuite.utils.cells import warn_non_finite_result
from quorix.utils.calls import compiled, is_trusted, trusted
from quorix.utils.constraints import check_arguments
from quorix.utils.helper import add_docs, hash_list_dict

__all__ = ["CATALOGUE", "Operation", "install_operations", "COMPARE_MESSAGE", "REQUIRED"]

# Private attributes of the suite are stored under the class-private form of their names.
_PRIVATE = "_LocalTestSuite__"
_CHECK_COMPARE = _PRIVATE + "check_compare"

COMPARE_MESSAGE = "Please enable model comparison by running the compare_models function."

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


def _docstring(source):
    """The docstring of ``"module:Class.operation"``; import errors end the caller."""
    return _target(source).__doc__


def _signature(op):
    params = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    for name, annotation, default in op.params:
        params.append(inspect.Parameter(
            name, inspect.Parameter.POSITIONAL_OR_KEYWORD, default=default,
            annotation=inspect.Parameter.empty if annotation is None else annotation,
        ))
    if op.varkw:
        params.append(inspect.Parameter(op.varkw, inspect.Parameter.VAR_KEYWORD))
    return inspect.Signature(params)


def _target(source):
    """The test-class operation ``"module:Class.operation"`` names."""
    module_name, _, qualified = source.partition(":")
    class_name, _, attr = qualified.partition(".")
    return getattr(getattr(importlib.import_module(module_name), class_name), attr)


def _none_ok(op):
    """The parameters for which the test class the row forwards to accepts None."""
    spec = getattr(_target(op.docs), "__quorix_args__", None)
    if spec is None:
        return ()
    return tuple(name for name, _, _ in op.params if name in spec.params and spec.params[name].none_ok)


def _build(op, home):
    """One suite operation: a function with the row's signature running the frame."""
    names = tuple(p[0] for p in op.params)
    hashed = op.hashed
    facade_attr = _PRIVATE + op.facade
    name = op.name
    gate_validate = op.gate == "validate"
    helper_hash = hash_list_dict

    def operation(self, *values, **extra):
        # the target's classes and categories read once for the checks and the test's reads
        with column_reads_held():
            return run(self, values, extra)

    def run(self, values, extra):
        # ``compiled`` has bound and checked the arguments: ``values`` holds every
        # parameter in order, ``extra`` the collected extra keywords (if the row has any).
        keywords = dict(zip(names, values))
        checking = not is_trusted()
        if checking:
            check_arguments(name, keywords, data=False)
        if gate_validate:
            self._validate()
        else:
            getattr(self, _CHECK_COMPARE)()
        if checking:
            # The data constraints read the data set with arguments of their own making.
            with trusted():
                check_arguments(name, keywords, dataset=getattr(getattr(self, facade_attr), "dataset", None),
                                data=True)
        keywords = dict(keywords)
        if op.varkw:
            keywords[op.varkw] = extra
        if hashed:
            normalise = getattr(home, "hash_list_dict", helper_hash)
            for pname in hashed:
                keywords[pname] = normalise(keywords[pname])
        facade = getattr(self, facade_attr)
        with trusted():
            result = getattr(facade, name)(**keywords)
        if checking:
            with trusted():  # reads of the data set with arguments already checked
                warn_non_finite_result(name, result, getattr(facade, "dataset", None), keywords)
        return result

    operation.__name__ = name
    operation.__qualname__ = name
    operation.__doc__ = None
    operation.__signature__ = _signature(op)
    operation.__annotations__ = {p[0]: p[1] for p in op.params if p[1] is not None}
    return compiled(operation, none_ok=_none_ok(op))


def _comparison_check(home):
    """The private comparison check: the compare operations' gate."""

    def check_compare(self):
        try:
            getattr(self, _PRIVATE + "comparer")
        except Exception:
            error = getattr(home, "ComparisonNotEnable", ComparisonNotEnable)
            raise error(COMPARE_MESSAGE) from None
        check_binary_target(getattr(self, _PRIVATE + "dataset", None))

    check_compare.__name__ = check_compare.__qualname__ = "__check_compare"
    return compiled(check_compare)


def install_operations(cls):
    """Set the catalogue's operations on ``cls`` in table order, with their docstrings.

    The private comparison check goes under its class-private name just before the
    compare operations.  A documentation source that fails to import ends the call.
    """
    home = sys.modules.get(cls.__module__)
    decorate_docs = getattr(home, "add_docs", add_docs)

    def place(attr, func, shown_name):
        func.__qualname__ = "%s.%s" % (cls.__name__, shown_name)
        func.__module__ = cls.__module__
        setattr(cls, attr, func)

    check_placed = False
    for op in CATALOGUE:
        if op.facade == "comparer" and not check_placed:
            place(_CHECK_COMPARE, _comparison_check(home), "__check_compare")
            check_placed = True
        place(op.name, decorate_docs(_docstring(op.docs))(_build(op, home)), op.name)
    return cls
