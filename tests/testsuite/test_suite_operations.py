"""The fifty test operations of the suite, installed on a stand-in suite class.

The stand-in provides ``_validate`` and recording facades under the suite's private names;
``hash_list_dict`` is looked up in the suite class's module, so the tests replace it here
with a recorder.  The expected signatures, keyword sets, normalised parameters and
documentation sources are written out below independently of the catalogue.
"""

import importlib
import inspect
import sys
import types

import numpy as np
import pytest

from quorix.exceptions import ComparisonNotEnable, EmptyDataset, EmptyModel
from quorix.testsuite._operations import install_operations
from quorix.utils.helper import hash_list_dict  # noqa: F401  (looked up by the operations)

NO_DATA = ("Dataset cannot be empty. Set the dataset using set_dataset or load registered dataset "
           "using load_dataset.")
NO_MODEL = "Model cannot be empty. Set the model using set_model or load registered model using load_model."
NO_COMPARE = "Please enable model comparison by running the compare_models function."


class Expected:
    """The operations' signatures, in class order (bodies unused)."""

    def explain_pfi(self, dataset: "str" = "test", sample_size: "int" = 5000, n_repeats: "int" = 10,
                    random_state: "int" = 0): ...

    def explain_hstatistic(self, features: "Union[Tuple, List]" = None, dataset: "str" = "test",
                           sample_size: "int" = 5000, percentiles: "Tuple" = (0, 1), grid_resolution: "int" = 10,
                           response_method: "str" = "auto", random_state: "int" = 0): ...

    def explain_pdp(self, features: "Union[str, Tuple[str]]" = None, dataset: "str" = "test",
                    sample_size: "int" = 5000, percentiles: "Tuple" = (0, 1), grid_resolution: "int" = 20,
                    response_method: "str" = "auto", random_state: "int" = 0): ...

    def explain_ale(self, features: "Union[str, Tuple[str]]" = None, dataset: "str" = "test",
                    sample_size: "int" = 5000, grid_resolution: "int" = 20, response_method: "str" = "auto",
                    random_state: "int" = 0): ...

    def explain_lime(self, dataset: "str" = "test", sample_index: "int" = 0, centered: "bool" = True,
                     random_state: "int" = 0): ...

    def explain_shap(self, dataset: "str" = "test", sample_index: "int" = 0, baseline_dataset: "str" = "train",
                     baseline_sample_index: "int" = None, baseline_sample_size: "int" = 500,
                     random_state: "int" = 0): ...

    def diagnose_accuracy_table(self, train_dataset: "str" = "train", test_dataset: "str" = "test",
                                metric: "Union[str, Tuple]" = None): ...

    def diagnose_residual_analysis(self, features: "str" = None, use_prediction: "bool" = False,
                                   dataset: "str" = "test", sample_size: "int" = 2000, random_state: "int" = 0): ...

    def diagnose_residual_insight(self, dataset: "str" = "test", n_estimators: "int" = 100, max_depth: "int" = 2,
                                  **xgb_kwargs): ...

    def diagnose_residual_groups(self, dataset: "str" = "test", response_type: "str" = "abs_residual",
                                 metric: "str" = None, n_clusters: "int" = 10, cluster_method: "str" = "pam",
                                 sample_size: "int" = 2000, rf_n_estimators: "int" = 100, rf_max_depth: "int" = 5,
                                 random_state: "int" = 0, n_repeats: "int" = 10,
                                 perturb_features: "Union[str, Tuple]" = None, perturb_method: "str" = "normal",
                                 noise_level: "Union[float, int]" = 0.1, alpha: "float" = 0.1): ...

    def diagnose_slicing_accuracy(self, features: "Union[str, Tuple]" = None, dataset: "str" = "test",
                                  metric: "str" = None, method: "str" = "uniform", bins: "Union[int, Dict]" = 10,
                                  n_estimators: "int" = 1000, threshold: "Union[float, int]" = None): ...

    def diagnose_overfit_slices(self, features: "Union[str, Tuple]" = None, train_dataset: "str" = "train",
                                test_dataset: "str" = "test", metric: "str" = None, method: "str" = "uniform",
                                bins: "Union[int, Dict]" = 10, n_estimators: "int" = 1000,
                                threshold: "Union[float, int]" = None): ...

    def diagnose_reliability_slices(self, features: "Union[str, Tuple]" = None, train_dataset: "str" = "test",
                                    test_dataset: "str" = "test", test_size: "float" = 0.5,
                                    method: "str" = "uniform", bins: "Union[int, Dict]" = 10,
                                    n_estimators: "int" = 1000, threshold: "Union[float, int]" = None,
                                    metric: "str" = "width", alpha: "float" = 0.1, max_depth: "int" = 5,
                                    random_state: "int" = 0): ...

    def diagnose_robustness_slices(self, features: "Union[str, Tuple]" = None, dataset: "str" = "test",
                                   method: "str" = "uniform", bins: "Union[int, Dict]" = 10, metric: "str" = None,
                                   n_estimators: "int" = 1000, threshold: "Union[float, int]" = None,
                                   n_repeats: "int" = 10, perturb_features: "Union[str, Tuple]" = None,
                                   perturb_method: "str" = "normal", noise_levels: "Union[float, int]" = 0.1,
                                   random_state: "int" = 0): ...

    def diagnose_fairness_slices(self, group_config, features: "Union[str, Tuple]" = None,
                                 favorable_label: "int" = 1, dataset: "str" = "test", metric: "str" = None,
                                 method: "str" = "uniform", bins: "Union[int, Dict]" = 10,
                                 n_estimators: "int" = 1000, threshold: "Union[float, int]" = None): ...

    def diagnose_robustness(self, dataset: "str" = "test", threshold: "float" = 0.1, metric: "str" = None,
                            n_repeats: "int" = 10, perturb_features: "Union[str, Tuple]" = None,
                            perturb_method: "str" = "normal", noise_levels: "Union[float, int, Tuple]" = 0.1,
                            random_state: "int" = 0): ...

    def diagnose_reliability(self, train_dataset: "str" = "test", test_dataset: "str" = "test",
                             test_size: "float" = 0.5, alpha: "float" = 0.1, max_depth: "int" = 5,
                             width_threshold: "float" = 0.1, random_state: "int" = 0): ...

    def diagnose_resilience(self, dataset: "str" = "test", method: "str" = "worst-sample", metric: "str" = None,
                            alphas: "tuple" = None, n_clusters: "int" = 10, random_state: "int" = 0): ...

    def diagnose_fairness(self, group_config, favorable_label: "int" = 1, dataset: "str" = "test",
                          metric: "str" = None, threshold: "Union[float, int]" = None): ...

    def diagnose_debias_threshold(self, group_config, favorable_label: "int" = 1, dataset: "str" = "test",
                                  metric: "str" = None, performance_metric: "str" = None,
                                  proba_cutoff: "Union[int, Tuple]" = None): ...

    def diagnose_debias_binning(self, group_config, favorable_label: "int" = 1, dataset: "str" = "test",
                                metric: "str" = None, performance_metric: "str" = None,
                                binning_features: "Union[str, Tuple]" = None, binning_method: "str" = "uniform",
                                bins: "Union[int, Dict]" = 10): ...

    def compare_accuracy_table(self, train_dataset: "str" = "train", test_dataset: "str" = "test",
                               metric: "Union[str, Tuple]" = None): ...

    def compare_slicing_accuracy(self, features: "str", dataset: "str" = "test", metric: "str" = None,
                                 method: "str" = "uniform", bins: "Union[int, Dict]" = 10,
                                 n_estimators: "int" = 1000, threshold: "Union[float, int]" = None): ...

    def compare_overfit_slices(self, features: "str", train_dataset: "str" = "train", test_dataset: "str" = "test",
                               metric: "str" = None, method: "str" = "uniform", bins: "Union[int, Dict]" = 10,
                               n_estimators: "int" = 1000, threshold: "Union[float, int]" = None): ...

    def compare_reliability_slices(self, features: "str", train_dataset: "str" = "test",
                                   test_dataset: "str" = "test", test_size: "float" = 0.5,
                                   method: "str" = "uniform", bins: "Union[int, Dict]" = 10,
                                   n_estimators: "int" = 1000, threshold: "Union[float, int]" = None,
                                   metric: "str" = "width", alpha: "float" = 0.1, max_depth: "int" = 5,
                                   random_state: "int" = 0): ...

    def compare_robustness_slices(self, features: "str", dataset: "str" = "test", metric: "str" = None,
                                  method: "str" = "uniform", bins: "Union[int, Dict]" = 10,
                                  n_estimators: "int" = 1000, threshold: "Union[float, int]" = None,
                                  n_repeats: "int" = 10, perturb_features: "Union[str, Tuple]" = None,
                                  perturb_method: "str" = "normal", noise_levels: "Union[float, int]" = 0.1,
                                  random_state: "int" = 0): ...

    def compare_fairness_slices(self, group_config, features: "str", favorable_label: "int" = 1,
                                dataset: "str" = "test", metric: "str" = None, method: "str" = "uniform",
                                bins: "Union[int, Dict]" = 10, n_estimators: "int" = 1000,
                                threshold: "Union[float, int]" = None): ...

    def compare_robustness(self, dataset: "str" = "test", metric: "str" = None, n_repeats: "int" = 10,
                           perturb_features: "Union[str, Tuple]" = None, perturb_method: "str" = "normal",
                           noise_levels: "Union[float, int, Tuple]" = 0.1, random_state: "int" = 0): ...

    def compare_reliability(self, train_dataset: "str" = "test", test_dataset: "str" = "test",
                            test_size: "float" = 0.5, alpha: "float" = 0.1, max_depth: "int" = 5,
                            random_state: "int" = 0): ...

    def compare_resilience(self, dataset: "str" = "test", method: "str" = "worst-sample", metric: "str" = None,
                           alphas: "tuple" = None, n_clusters: "int" = 10, random_state: "int" = 0): ...

    def compare_residual_groups(self, dataset: "str" = "test", response_type: "str" = "abs_residual",
                                metric: "str" = None, n_clusters: "int" = 10, cluster_method: "str" = "pam",
                                sample_size: "int" = 2000, rf_n_estimators: "int" = 100, rf_max_depth: "int" = 5,
                                random_state: "int" = 0, n_repeats: "int" = 10,
                                perturb_features: "Union[str, Tuple]" = None, perturb_method: "str" = "normal",
                                noise_level: "Union[float, int]" = 0.1, alpha: "float" = 0.1): ...

    def compare_fairness(self, group_config, favorable_label: "int" = 1, dataset: "str" = "test",
                         metric: "str" = None, threshold: "Union[float, int]" = None): ...

    def get_main_effects(self): ...

    def get_interactions(self): ...

    def interpret_effects(self, features: "Union[str, Tuple]" = None, dataset: "str" = "test",
                          grid_size: "int" = 200): ...

    def interpret_ei(self, dataset: "str" = "test"): ...

    def interpret_ei_pointwise(self, dataset: "str" = "test", sample_index: "int" = 0): ...

    def interpret_coef(self, features: "Union[str, Tuple[str]]" = None): ...

    def interpret_fi(self, dataset: "str" = "test"): ...

    def interpret_fi_pointwise(self, dataset: "str" = "test", sample_index: "int" = 0, centered: "bool" = True): ...

    def interpret_linear_fi_pointwise(self, dataset: "str" = "test", sample_index: "int" = 0,
                                      centered: "bool" = True): ...

    def interpret_lin_summary(self, dataset: "str" = "test"): ...

    def interpret_llm_pc(self, dataset: "str" = "test"): ...

    def interpret_lin_profile(self, feature: "str" = None, dataset: "str" = "test"): ...

    def interpret_llm_violin(self, feature: "str" = None, dataset: "str" = "test"): ...

    def interpret_global_tree(self): ...

    def interpret_local_tree(self, dataset: "str" = "test", sample_index: "int" = 0): ...

    def interpret_local_moe_weights(self, dataset: "str" = "test", sample_index: "int" = 0): ...

    def interpret_effects_moe_average(self, features: "Union[str, Tuple]", dataset: "str" = "test",
                                      grid_size: "int" = 100, sample_size: "int" = 5000,
                                      random_state: "int" = 0): ...

    def interpret_moe_cluster_analysis(self, dataset: "str" = "test", metric: "str" = None): ...


OPERATIONS = [name for name in vars(Expected) if not name.startswith("_")]

# Parameters passed through hash_list_dict, in call order.
HASHED = {
    "diagnose_slicing_accuracy": ("features", "bins"),
    "diagnose_overfit_slices": ("features", "bins"),
    "diagnose_reliability_slices": ("features", "bins"),
    "diagnose_robustness_slices": ("features", "bins", "perturb_features", "noise_levels"),
    "diagnose_fairness_slices": ("features", "group_config"),
    "diagnose_robustness": ("perturb_features", "noise_levels"),
    "compare_robustness": ("perturb_features", "noise_levels"),
    "diagnose_fairness": ("group_config",),
    "compare_fairness": ("group_config",),
    "diagnose_debias_threshold": ("group_config", "proba_cutoff"),
    "diagnose_debias_binning": ("group_config", "bins"),
    "diagnose_residual_insight": ("xgb_kwargs",),
    "compare_accuracy_table": ("metric",),
    "compare_slicing_accuracy": ("bins",),
    "compare_overfit_slices": ("bins",),
    "compare_reliability_slices": ("bins",),
    "compare_robustness_slices": ("bins", "perturb_features", "noise_levels"),
    "compare_fairness_slices": ("group_config", "bins"),
    "interpret_effects": ("features",),
    "interpret_coef": ("features",),
}

_E, _D, _C, _I = "explain.", "diagnose.", "compare.", "interpret."
# Documentation source of each operation: module under quorix.testsuite, class, operation.
DOCS = {
    "explain_pfi": (_E + "pfi", "PFIExplainer", "run"),
    "explain_hstatistic": (_E + "hstatistic", "HStatistics", "run"),
    "explain_pdp": (_E + "pdp", "PDPExplainer", "run"),
    "explain_ale": (_E + "ale", "ALEExplainer", "run"),
    "explain_lime": (_E + "lime", "LIMEExplainer", "run"),
    "explain_shap": (_E + "shap", "SHAPExplainer", "run"),
    "diagnose_accuracy_table": (_D + "accuracy", "AccuracyTable", "run"),
    "diagnose_residual_analysis": (_D + "residual", "ResidualAnalysis", "run"),
    "diagnose_residual_insight": (_D + "residual_insight", "ResidualInterpret", "run"),
    "diagnose_residual_groups": (_D + "residual_groups", "ResidualClusterTest", "run"),
    "diagnose_slicing_accuracy": (_D + "slicing_accuracy", "SlicingAccuracy", "run"),
    "diagnose_overfit_slices": (_D + "overfit_slices", "SlicingOverfit", "run"),
    "diagnose_reliability_slices": (_D + "reliability_slices", "SlicingReliability", "run"),
    "diagnose_robustness_slices": (_D + "robustness_slices", "SlicingRobustness", "run"),
    "diagnose_fairness_slices": (_D + "fairness_slices", "SlicingFairness", "run"),
    "diagnose_robustness": (_D + "robustness", "RobustnessTest", "run"),
    "diagnose_reliability": (_D + "reliability", "ReliabilityTest", "run"),
    "diagnose_resilience": (_D + "resilience", "ResilienceTest", "run"),
    "diagnose_fairness": (_D + "fairness", "FairnessTest", "run"),
    "diagnose_debias_threshold": (_D + "debias_threshold", "MitigateUnFairThresholding", "run"),
    "diagnose_debias_binning": (_D + "debias_binning", "MitigateUnFairBinning", "run"),
    "compare_accuracy_table": (_C + "accuracy", "CompareAccuracyTable", "run"),
    "compare_slicing_accuracy": (_C + "slicing_accuracy", "CompareSlicingAccuracy", "run"),
    "compare_overfit_slices": (_C + "overfit_slices", "CompareSlicingOverfit", "run"),
    "compare_reliability_slices": (_C + "reliability_slices", "CompareSlicingReliability", "run"),
    "compare_robustness_slices": (_C + "robustness_slices", "CompareSlicingRobustness", "run"),
    "compare_fairness_slices": (_C + "fairness_slices", "CompareSlicingFairness", "run"),
    "compare_robustness": (_C + "robustness", "CompareRobustness", "run"),
    "compare_reliability": (_C + "reliability", "CompareReliability", "run"),
    "compare_resilience": (_C + "resilience", "CompareResilience", "run"),
    "compare_residual_groups": (_C + "residual_groups", "CompareResidualCluster", "run"),
    "compare_fairness": (_C + "fairness", "CompareFairness", "run"),
    "get_main_effects": (_I + "fanova.base", "InterpretFANOVA", "get_main_effects"),
    "get_interactions": (_I + "fanova.base", "InterpretFANOVA", "get_interactions"),
    "interpret_effects": (_I + "fanova.base", "InterpretFANOVA", "run_effects"),
    "interpret_ei": (_I + "fanova.base", "InterpretFANOVA", "run_ei"),
    "interpret_ei_pointwise": (_I + "fanova.base", "InterpretFANOVA", "run_ei_pointwise"),
    "interpret_coef": (_I + "linear_model.base", "InterpretLinearModel", "run_coef"),
    "interpret_fi": (_I + "fanova.fi_overall", "GlobalFeatureImportance", "run_fi"),
    "interpret_fi_pointwise": (_I + "fanova.fi_pointwise", "LocalFeatureImportance", "run_fi_pointwise"),
    "interpret_linear_fi_pointwise": (_I + "fanova.linear_fi_pointwise", "LocalLinearFeatureImportance",
                                      "run_linear_fi_pointwise"),
    "interpret_lin_summary": (_I + "tessimar.base", "InterpretReLUDNN", "run_lin_summary"),
    "interpret_llm_pc": (_I + "tessimar.base", "InterpretReLUDNN", "run_llm_pc"),
    "interpret_lin_profile": (_I + "tessimar.base", "InterpretReLUDNN", "run_lin_profile"),
    "interpret_llm_violin": (_I + "tessimar.base", "InterpretReLUDNN", "run_llm_violin"),
    "interpret_global_tree": (_I + "decision_tree", "InterpretDecisionTree", "run_global_tree"),
    "interpret_local_tree": (_I + "decision_tree", "InterpretDecisionTree", "run_local_tree"),
    "interpret_local_moe_weights": (_I + "moe", "InterpretMoeFANOVA", "run_local_moe_weights"),
    "interpret_effects_moe_average": (_I + "moe", "InterpretMoeFANOVA", "run_effects_moe_average"),
    "interpret_moe_cluster_analysis": (_I + "moe", "InterpretMoeFANOVA", "run_cluster_analysis"),
}

RESIDUAL_INSIGHT = "quorix.testsuite.diagnose.residual_insight"


def facade_of(name):
    if name.startswith("explain_"):
        return "explainer"
    if name.startswith("diagnose_"):
        return "diagnoser"
    if name.startswith("compare_"):
        return "comparer"
    return "interpreter"


# Values for the parameters without default.
REQUIRED_VALUES = {"group_config": {"Sex": {"feature": "sex", "protected": 1, "reference": 0}}, "features": "x1"}


def required_args(name):
    params = list(inspect.signature(getattr(Expected, name)).parameters.values())[1:]
    return {p.name: REQUIRED_VALUES[p.name] for p in params
            if p.default is p.empty and p.kind is p.POSITIONAL_OR_KEYWORD}


def expected_keywords(name, **given):
    """The keyword set the facade must receive for a call with ``given`` (no hashing)."""
    out = {}
    for p in list(inspect.signature(getattr(Expected, name)).parameters.values())[1:]:
        if p.kind is p.VAR_KEYWORD:
            out[p.name] = {}
        else:
            out[p.name] = given.get(p.name, REQUIRED_VALUES.get(p.name) if p.default is p.empty else p.default)
    return out


class RecordingFacade:
    def __init__(self, label, log):
        self.label, self.log = label, log

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def operation(*args, **kwargs):
            self.log.append((self.label, name, args, kwargs))
            return ("result", self.label, name)

        return operation


class LocalTestSuite:
    """Stand-in for the suite: data set, model and facades under the class-private names."""

    def __init__(self, dataset="data", model="model", comparer=True):
        self.calls = []
        self.__dataset = dataset
        self.__model = model
        if dataset is not None and model is not None:
            self.__explainer = RecordingFacade("explainer", self.calls)
            self.__diagnoser = RecordingFacade("diagnoser", self.calls)
            self.__interpreter = RecordingFacade("interpreter", self.calls)
        if comparer:
            self.__comparer = RecordingFacade("comparer", self.calls)

    def _validate(self):
        if self.__dataset is None:
            raise EmptyDataset(NO_DATA)
        if self.__model is None:
            raise EmptyModel(NO_MODEL)


class Hashed:
    """What the recording ``hash_list_dict`` returns: the value it was given, marked."""

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return type(other) is Hashed and other.value == self.value

    def __repr__(self):
        return "Hashed(%r)" % (self.value,)


@pytest.fixture(scope="module", autouse=True)
def installed():
    """Install the operations once; a stand-in residual-insight module if none is built yet."""
    with pytest.MonkeyPatch.context() as mp:
        try:
            importlib.import_module(RESIDUAL_INSIGHT)
        except ImportError:
            stand_in = types.ModuleType(RESIDUAL_INSIGHT)

            class ResidualInterpret:
                def run(self, dataset="test", n_estimators=100, max_depth=2, **xgb_kwargs):
                    """Residual interpretation (stand-in until the test class exists)."""

            stand_in.ResidualInterpret = ResidualInterpret
            stand_in.STAND_IN = True
            mp.setitem(sys.modules, RESIDUAL_INSIGHT, stand_in)
        install_operations(LocalTestSuite)
        yield


@pytest.fixture
def hashes(monkeypatch):
    seen = []

    def recorder(value):
        seen.append(value)
        return Hashed(value)

    monkeypatch.setattr(sys.modules[__name__], "hash_list_dict", recorder)
    return seen


def call(suite, name, *args, **kwargs):
    return getattr(suite, name)(*args, **kwargs)


# -- forwarding ------------------------------------------------------------------------------

@pytest.mark.parametrize("name", OPERATIONS)
def test_defaults_forward_the_full_keyword_set(name, hashes):
    suite = LocalTestSuite()
    result = call(suite, name, **required_args(name))
    facade = facade_of(name)
    assert result == ("result", facade, name)
    assert len(suite.calls) == 1
    label, called, args, kwargs = suite.calls[0]
    assert (label, called, args) == (facade, name, ())
    raw = expected_keywords(name)
    hashed = HASHED.get(name, ())
    assert kwargs == {k: Hashed(v) if k in hashed else v for k, v in raw.items()}
    assert hashes == [raw[k] for k in hashed]


@pytest.mark.parametrize("name", OPERATIONS)
def test_signature_and_docstring(name):
    op = getattr(LocalTestSuite, name)
    assert inspect.signature(op) == inspect.signature(getattr(Expected, name))
    assert op.__annotations__ == getattr(Expected, name).__annotations__
    assert op.__name__ == name and op.__qualname__ == "LocalTestSuite." + name
    module, cls, attr = DOCS[name]
    source = getattr(getattr(importlib.import_module("quorix.testsuite." + module), cls), attr)
    assert isinstance(op.__doc__, str) and op.__doc__.strip()
    assert op.__doc__ == source.__doc__


def test_class_order_puts_the_comparison_check_before_the_compare_operations():
    installed = [k for k in vars(LocalTestSuite) if k in OPERATIONS or k == "_LocalTestSuite__check_compare"]
    first_compare = OPERATIONS.index("compare_accuracy_table")
    assert installed == OPERATIONS[:first_compare] + ["_LocalTestSuite__check_compare"] + OPERATIONS[first_compare:]


@pytest.mark.parametrize("name, args, kwargs, param, forwarded", [
    # float parameters arrive as new floats
    ("diagnose_robustness", (), {"threshold": 1}, "threshold", 1.0),
    ("diagnose_residual_groups", (), {"alpha": np.float16(0.5)}, "alpha", 0.5),
    ("compare_residual_groups", (), {"alpha": np.float32(0.25)}, "alpha", 0.25),
    # (test_size is no share of a shared split here: calibration and test splits differ)
    ("compare_reliability", (), {"test_size": 1, "train_dataset": "train"}, "test_size", 1.0),
    ("diagnose_reliability_slices", (), {"test_size": np.float32(0.25)}, "test_size", 0.25),
    ("compare_reliability_slices", ("x1",), {"alpha": np.float32(0.5)}, "alpha", 0.5),
    ("diagnose_reliability", (), {"width_threshold": 1}, "width_threshold", 1.0),
    # untested parameters travel as they are
    ("explain_lime", (), {"centered": "text"}, "centered", "text"),
    ("interpret_fi_pointwise", (), {"centered": None}, "centered", None),
    ("diagnose_residual_analysis", (), {"use_prediction": "yes"}, "use_prediction", "yes"),
    ("diagnose_fairness", ({"g": {}},), {"threshold": np.int64(2)}, "threshold", np.int64(2)),
    ("diagnose_accuracy_table", (), {"metric": ("MSE", "MAE")}, "metric", ("MSE", "MAE")),
    ("explain_shap", (), {"baseline_sample_index": None}, "baseline_sample_index", None),
    ("diagnose_resilience", (), {"alphas": (0.1, 0.2)}, "alphas", (0.1, 0.2)),
    ("interpret_moe_cluster_analysis", (), {"metric": None}, "metric", None),
    # positional values bind in table order
    ("interpret_ei_pointwise", ("train", 3), {}, "sample_index", 3),
    ("diagnose_robustness_slices", ("x1", "test", "quantile"), {}, "method", "quantile"),
    ("compare_robustness_slices", ("x1", "test", "MSE"), {}, "metric", "MSE"),
])
def test_forwarded_values(name, args, kwargs, param, forwarded):
    suite = LocalTestSuite()
    call(suite, name, *args, **kwargs)
    value = suite.calls[0][3][param]
    assert value == forwarded and type(value) is type(forwarded)


@pytest.mark.parametrize("name, param, value, others", [
    ("diagnose_residual_groups", "perturb_features", ["a", "b"], {}),
    ("compare_residual_groups", "perturb_features", ["a", "b"], {}),
    # a dictionary of bins holds the edges of the method "precompute"
    ("diagnose_fairness_slices", "bins", {"x1": [0.0, 1.0, 2.0]}, {"method": "precompute"}),
    ("diagnose_debias_binning", "binning_features", ["a"], {}),
    ("explain_hstatistic", "features", ["a", "b"], {}),
    ("interpret_effects_moe_average", "features", ["a", "b"], {}),
])
def test_unlisted_lists_and_dicts_are_forwarded_as_the_same_object(name, param, value, others, hashes):
    suite = LocalTestSuite()
    call(suite, name, **dict(required_args(name), **others, **{param: value}))
    assert suite.calls[0][3][param] is value


def test_real_hash_list_dict_is_applied():
    suite = LocalTestSuite()
    config = {"Sex": {"feature": "sex", "protected": 1, "reference": 0}}
    suite.interpret_effects(features=["a", "b"])
    suite.diagnose_fairness(config)
    assert suite.calls[0][3]["features"] == ("a", "b")
    forwarded = suite.calls[1][3]["group_config"]
    assert forwarded == config and forwarded is not config and forwarded["Sex"] is not config["Sex"]


def test_residual_insight_collects_extra_keywords_into_one_dict(hashes):
    suite = LocalTestSuite()
    suite.diagnose_residual_insight("train", learning_rate=0.3, subsample=0.5)
    kwargs = suite.calls[0][3]
    assert kwargs == {"dataset": "train", "n_estimators": 100, "max_depth": 2,
                      "xgb_kwargs": Hashed({"learning_rate": 0.3, "subsample": 0.5})}
    suite.diagnose_residual_insight()
    assert hashes[-1] == {} and hashes[-1] is not hashes[0]


# -- refusals ----------------------------------------------------------------------------------

def _type(param, expected, got):
    return "Argument '%s' has incorrect type (expected %s, got %s)" % (param, expected, got)


BAD_CALLS = [
    # positional limits (the suite itself counted)
    ("explain_pfi", ("test", 1, 2, 3, 4), {}, "explain_pfi() takes at most 5 positional arguments (6 given)"),
    ("diagnose_residual_insight", ("test", 1, 2, 3), {},
     "diagnose_residual_insight() takes at most 4 positional arguments (5 given)"),
    ("diagnose_fairness", (), {}, "diagnose_fairness() takes at least 2 positional arguments (1 given)"),
    ("diagnose_fairness_slices", (), {"features": "x1"},
     "diagnose_fairness_slices() takes at least 2 positional arguments (1 given)"),
    ("compare_fairness_slices", ({"g": 1},), {},
     "compare_fairness_slices() takes at least 3 positional arguments (2 given)"),
    ("compare_fairness", (), {}, "compare_fairness() takes at least 2 positional arguments (1 given)"),
    ("interpret_effects_moe_average", (), {},
     "interpret_effects_moe_average() takes at least 2 positional arguments (1 given)"),
    ("interpret_effects_moe_average", ("x1", "test", 1, 2, 3, 4), {},
     "interpret_effects_moe_average() takes at most 6 positional arguments (7 given)"),
    ("get_main_effects", (1,), {}, "get_main_effects() takes exactly 1 positional argument (2 given)"),
    ("interpret_global_tree", (1,), {}, "interpret_global_tree() takes exactly 1 positional argument (2 given)"),
    ("get_interactions", (), {"x": 1}, "get_interactions() got an unexpected keyword argument 'x'"),
    ("explain_pfi", (), {"datset": "test"}, "explain_pfi() got an unexpected keyword argument 'datset'"),
    ("explain_pfi", ("test",), {"dataset": "train"},
     "explain_pfi() got multiple values for keyword argument 'dataset'"),
    # exact types: bool and float are no int, a list is no tuple, None only where the default is None
    ("explain_pfi", (), {"random_state": True}, _type("random_state", "int", "bool")),
    ("explain_pfi", (), {"sample_size": 5000.0}, _type("sample_size", "int", "float")),
    ("explain_pfi", (), {"dataset": None}, _type("dataset", "str", "NoneType")),
    ("explain_hstatistic", (), {"percentiles": [0, 1]}, _type("percentiles", "tuple", "list")),
    ("explain_pdp", (), {"percentiles": [0, 1]}, _type("percentiles", "tuple", "list")),
    ("diagnose_accuracy_table", (), {"train_dataset": None}, _type("train_dataset", "str", "NoneType")),
    ("diagnose_residual_analysis", (), {"features": ["a", "b"]}, _type("features", "str", "list")),
    ("diagnose_residual_analysis", (), {"sample_size": True}, _type("sample_size", "int", "bool")),
    ("diagnose_residual_groups", (), {"dataset": 1, "n_clusters": True}, _type("dataset", "str", "int")),
    ("diagnose_robustness", (), {"n_repeats": True}, _type("n_repeats", "int", "bool")),
    ("diagnose_robustness", (), {"n_repeats": 10.0}, _type("n_repeats", "int", "float")),
    ("diagnose_reliability", (), {"max_depth": 5.0}, _type("max_depth", "int", "float")),
    ("diagnose_resilience", (), {"alphas": [0.1]}, _type("alphas", "tuple", "list")),
    ("diagnose_resilience", (), {"metric": 1}, _type("metric", "str", "int")),
    ("diagnose_fairness", ({"g": 1},), {"favorable_label": True, "dataset": 1},
     _type("favorable_label", "int", "bool")),
    ("diagnose_debias_binning", ({"g": 1},), {"binning_method": None}, _type("binning_method", "str", "NoneType")),
    ("diagnose_debias_threshold", ({"g": 1},), {"performance_metric": 1},
     _type("performance_metric", "str", "int")),
    ("diagnose_reliability_slices", (), {"metric": None}, _type("metric", "str", "NoneType")),
    ("diagnose_slicing_accuracy", (), {"n_estimators": 1000.0}, _type("n_estimators", "int", "float")),
    ("compare_slicing_accuracy", (("x1", "x2"),), {}, _type("features", "str", "tuple")),
    ("compare_overfit_slices", (["x1", "x2"],), {}, _type("features", "str", "list")),
    ("compare_reliability_slices", ("x1",), {"metric": None}, _type("metric", "str", "NoneType")),
    ("compare_fairness_slices", ({"g": 1}, "x1"), {"favorable_label": 1.0}, _type("favorable_label", "int", "float")),
    ("compare_robustness", (), {"metric": ("MSE",)}, _type("metric", "str", "tuple")),
    ("compare_resilience", (), {"alphas": [0.1]}, _type("alphas", "tuple", "list")),
    ("compare_residual_groups", (), {"n_clusters": 10.0}, _type("n_clusters", "int", "float")),
    ("interpret_ei", (), {"dataset": np.str_("test")}, _type("dataset", "str", "numpy.str_")),
    ("interpret_local_tree", (), {"sample_index": np.int64(3)}, _type("sample_index", "int", "numpy.int64")),
    ("interpret_effects", (), {"dataset": 1, "grid_size": 200.0}, _type("dataset", "str", "int")),
    ("interpret_lin_profile", (), {"feature": ("a", "b"), "dataset": 1}, _type("feature", "str", "tuple")),
    ("interpret_moe_cluster_analysis", (), {"metric": ["MSE"]}, _type("metric", "str", "list")),
    ("interpret_effects_moe_average", ("x1",), {"dataset": 1, "random_state": True}, _type("dataset", "str", "int")),
    # float conversion runs before every exact test
    # (and names the parameter: a text or None is no real number)
    ("diagnose_robustness", (), {"threshold": None, "dataset": 1}, _type("threshold", "float", "NoneType")),
    ("diagnose_residual_groups", (), {"alpha": "0.1", "dataset": 1}, _type("alpha", "float", "str")),
    ("diagnose_reliability_slices", (), {"train_dataset": 5, "alpha": "x"}, _type("alpha", "float", "str")),
    ("compare_reliability", (), {"test_size": None, "train_dataset": 1}, _type("test_size", "float", "NoneType")),
    ("compare_reliability_slices", (("x1", "x2"),), {"test_size": "0.5"}, _type("test_size", "float", "str")),
    ("compare_residual_groups", (), {"alpha": "0.1"}, _type("alpha", "float", "str")),
]


@pytest.mark.parametrize("name, args, kwargs, message", BAD_CALLS)
def test_bad_calls_are_refused_before_anything_runs(name, args, kwargs, message, hashes):
    suite = LocalTestSuite()
    with pytest.raises(TypeError) as info:
        call(suite, name, *args, **kwargs)
    assert str(info.value) == message
    assert suite.calls == [] and hashes == []


def _first_exact(name):
    """(parameter, wrong value) for the first exactly tested parameter, or None."""
    for p in list(inspect.signature(getattr(Expected, name)).parameters.values())[1:]:
        if p.annotation in ("str", "int", "tuple", "Tuple"):
            return p.name, [1]
    return None


GATED = {
    "validate": [n for n in OPERATIONS if not n.startswith("compare_")],
    "compare": [n for n in OPERATIONS if n.startswith("compare_")],
}


@pytest.mark.parametrize("name", GATED["validate"])
@pytest.mark.parametrize("suite_args, error, message", [
    ({"dataset": None}, EmptyDataset, NO_DATA),
    ({"dataset": None, "model": None}, EmptyDataset, NO_DATA),
    ({"model": None}, EmptyModel, NO_MODEL),
], ids=["no-data", "nothing", "no-model"])
def test_single_model_gate(name, suite_args, error, message, hashes):
    suite = LocalTestSuite(**suite_args)
    with pytest.raises(error) as info:
        call(suite, name, **required_args(name))
    assert str(info.value) == message
    wrong = _first_exact(name)
    if wrong is not None:  # a wrongly typed argument is reported first
        with pytest.raises(TypeError, match="has incorrect type"):
            call(suite, name, **dict(required_args(name), **{wrong[0]: wrong[1]}))
    assert suite.calls == [] and hashes == []


@pytest.mark.parametrize("name", GATED["compare"])
def test_comparison_gate(name, hashes):
    suite = LocalTestSuite(comparer=False)
    with pytest.raises(ComparisonNotEnable) as info:
        call(suite, name, **required_args(name))
    assert str(info.value) == NO_COMPARE
    param, wrong = _first_exact(name)
    with pytest.raises(TypeError, match="has incorrect type"):
        call(suite, name, **dict(required_args(name), **{param: wrong}))
    assert suite.calls == [] and hashes == []
    # A comparer is all the compare operations need: no data set or single model required.
    bare = LocalTestSuite(dataset=None, model=None, comparer=True)
    assert call(bare, name, **required_args(name)) == ("result", "comparer", name)


class _BrokenComparer(LocalTestSuite):
    @property
    def _LocalTestSuite__comparer(self):
        raise RuntimeError("broken")


def test_comparison_check_itself():
    check = LocalTestSuite._LocalTestSuite__check_compare
    assert check.__doc__ is None and str(inspect.signature(check)) == "(self)"
    assert LocalTestSuite()._LocalTestSuite__check_compare() is None
    for suite in (LocalTestSuite(comparer=False), _BrokenComparer(comparer=False)):
        with pytest.raises(ComparisonNotEnable) as info:
            suite._LocalTestSuite__check_compare()
        assert str(info.value) == NO_COMPARE and info.value.__suppress_context__
    with pytest.raises(TypeError, match=r"^__check_compare\(\) takes exactly 1 positional argument \(2 given\)$"):
        LocalTestSuite()._LocalTestSuite__check_compare(1)


def test_facade_errors_pass_through():
    class Failing:
        def explain_pfi(self, **kwargs):
            raise KeyError("from the facade")

    suite = LocalTestSuite()
    suite._LocalTestSuite__explainer = Failing()
    with pytest.raises(KeyError, match="from the facade"):
        suite.explain_pfi()


# -- the real test classes accept what the facades hand them --------------------------------------

_FANOVA = "interpret.fanova.base:InterpretFANOVA"
_LINEAR = "interpret.linear_model.base:InterpretLinearModel"
_RELU = "interpret.tessimar.base:InterpretReLUDNN"
_MOE = "interpret.moe:InterpretMoeFANOVA"
_TREE = "interpret.decision_tree:InterpretDecisionTree"

# The run operation each facade operation ends in (for the interpreter: every host it may pick).
TARGETS = {name: ["%s:%s.run" % (module, cls)] for name, (module, cls, _) in DOCS.items()
           if not name.startswith(("interpret_", "get_"))}
TARGETS.update({
    "get_main_effects": [_FANOVA + ".get_main_effects", _LINEAR + ".get_main_effects"],
    "get_interactions": [_FANOVA + ".get_interactions", _LINEAR + ".get_interactions"],
    "interpret_effects": [_FANOVA + ".run_effects", _LINEAR + ".run_effects", _MOE + ".run_effects"],
    "interpret_ei": [_FANOVA + ".run_ei", _LINEAR + ".run_ei", _MOE + ".run_ei"],
    "interpret_ei_pointwise": [_FANOVA + ".run_ei_pointwise", _LINEAR + ".run_ei_pointwise",
                               _MOE + ".run_ei_pointwise"],
    "interpret_coef": [_LINEAR + ".run_coef"],
    "interpret_fi": [_FANOVA + ".run_fi", _LINEAR + ".run_fi", _RELU + ".run_fi", _MOE + ".run_fi"],
    "interpret_fi_pointwise": [_FANOVA + ".run_fi_pointwise", _LINEAR + ".run_fi_pointwise",
                               _MOE + ".run_fi_pointwise"],
    "interpret_linear_fi_pointwise": [_LINEAR + ".run_linear_fi_pointwise", _RELU + ".run_linear_fi_pointwise"],
    "interpret_lin_summary": [_RELU + ".run_lin_summary"],
    "interpret_llm_pc": [_RELU + ".run_llm_pc"],
    "interpret_lin_profile": [_RELU + ".run_lin_profile"],
    "interpret_llm_violin": [_RELU + ".run_llm_violin"],
    "interpret_global_tree": [_TREE + ".run_global_tree"],
    "interpret_local_tree": [_TREE + ".run_local_tree"],
    "interpret_local_moe_weights": [_MOE + ".run_local_moe_weights"],
    "interpret_effects_moe_average": [_MOE + ".run_effects_moe_average"],
    "interpret_moe_cluster_analysis": [_MOE + ".run_cluster_analysis"],
})


def _bridged(name, keywords):
    """The keywords as the facade passes them on to the run."""
    keywords = dict(keywords)
    if name == "diagnose_residual_insight":
        keywords.update(keywords.pop("xgb_kwargs"))  # spread into the run
        keywords["learning_rate"] = 0.3  # an extra keyword reaches the run's own collector
    if name == "diagnose_debias_threshold" and keywords["proba_cutoff"] is None:
        del keywords["proba_cutoff"]  # the run's own default applies
    return keywords


@pytest.mark.parametrize("name", OPERATIONS)
def test_real_runs_accept_the_forwarded_keywords(name):
    for target in TARGETS[name]:
        module, _, qualified = target.partition(":")
        cls, _, attr = qualified.partition(".")
        source = importlib.import_module("quorix.testsuite." + module)
        if getattr(source, "STAND_IN", False):
            pytest.skip("the residual interpretation test is not built in this tree")
        owner = getattr(source, cls)
        signature = inspect.signature(getattr(owner, attr))
        signature.bind(None, **_bridged(name, expected_keywords(name)))  # raises on a mismatch


def test_the_real_suite_carries_the_operations():
    suite_module = pytest.importorskip("quorix.testsuite.validation_suite")
    real = suite_module.LocalTestSuite
    for name in OPERATIONS:
        op = getattr(real, name)
        assert inspect.signature(op) == inspect.signature(getattr(Expected, name)), name
        assert op.__doc__ == getattr(LocalTestSuite, name).__doc__, name
    assert str(inspect.signature(real._LocalTestSuite__check_compare)) == "(self)"
