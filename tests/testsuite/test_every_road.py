"""One answer on every road: a bad or boundary value gets the same exception and message
through the suite, through the facade and from the test class (or interpretation host)
called directly; the suite's gates come first, then the tests' own texts (whatever other
argument is bad), the split names and the declared ranges, in that order."""

import importlib

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

from quorix.data.local_dataset import LocalDataSet
from quorix.exceptions import ComparisonNotEnable, EmptyDataset, EmptyModel, InvalidArgument, ModelNotSupported
from quorix.models import QxClassifier, QxRegressor
from quorix.testsuite._catalogue import CATALOGUE, operation
from quorix.testsuite.compare.base import Comparer
from quorix.testsuite.diagnose.base import Diagnoser
from quorix.testsuite.diagnose.fairness import FairnessTest
from quorix.testsuite.explain.base import Explainer
from quorix.testsuite.interpret.base import Interpreter
from quorix.testsuite.utils.fairness_tools import GroupConfigKeyError
from quorix.testsuite.validation_suite import LocalTestSuite
from quorix.utils import constraints

from .test_bad_input import GROUPS, Counted, dataset, frame, required, suite, suite_for, viewers  # noqa: F401

SPLIT = "%s must be the name of a split of the data set ('main', 'train', 'test'), got 'nope'."
FLOAT = "Argument '%s' has incorrect type (expected float, got str)"
NAMES = "%s must be one feature name or a non-empty tuple of them, or None, got 5."

# The tests' own texts.
METRIC = "Invalid metric name encountered."
RESPONSE = "Model does not have function predict_proba or decision_function."
FAIRNESS = "Unsupported fairness metric 'nope'; expected one of \"AIR\", \"SMD\", \"PR\", \"RR\"."
SLICING = 'method must be one of "uniform", "quantile", "auto-xgb1" or "precompute", got \'nope\'.'
RESILIENCE = "Unsupported method: nope."
RESPONSE_TYPE = ("Invalid response_type 'nope'; expected one of 'abs_residual', 'sq_residual', "
                 "'abs_residual_perturb', 'sq_residual_perturb', 'pi_width'.")
CLUSTER = "Invalid cluster_method 'nope'; expected one of 'pam', 'alternate'."
FEATURE = "Feature 'nope' is not in the provided feature_names list."
BOUNDS = "group_config is not properly specified regarding lower and upper bounds of features."
# A group level that is no category and holds no bound.
UNBOUNDED = {"Sex": {"feature": "sex", "protected": {"lower_inclusive": True}, "reference": 0}}

# Allowed values of the arguments that have no default on every road.
GOOD = {"feature": "x1", "features": "x1", "group_config": GROUPS}

# The test's own text answers first whatever other argument is bad: (operation, the
# argument the text is about ({}: the data set's task type), the other bad arguments,
# the data set (None: classification), exception, message).  The other arguments are bad
# on their own too (the test checks that they are refused without the first).
OWN = [
    ("explain_hstatistic", dict(response_method="nope"), dict(grid_resolution=1, dataset="nope"), None, ValueError,
     RESPONSE),
    ("explain_pdp", dict(response_method="nope"), dict(dataset="nope", percentiles=(0.9, 0.1)), None, ValueError,
     RESPONSE),
    ("explain_ale", dict(features=("x1", "sex")), dict(grid_resolution=0, dataset="nope"), None, ValueError,
     "2D ALE does not support categorical features."),
    # the prediction function is chosen first
    ("explain_ale", dict(response_method="nope"), dict(features=("x1", "sex"), sample_size=0), None, ValueError,
     RESPONSE),
    ("diagnose_accuracy_table", dict(metric="nope"), dict(train_dataset="nope"), None, ValueError, METRIC),
    ("diagnose_residual_analysis", dict(features=None), dict(random_state=-1), None, ValueError,
     "Invalid argument for features"),
    ("diagnose_residual_analysis", dict(features="zz"), dict(sample_size=0, dataset="nope"), None, ValueError,
     "Invalid argument for features"),
    ("diagnose_residual_groups", dict(response_type="nope"), dict(n_clusters=0), None, ValueError, RESPONSE_TYPE),
    ("diagnose_residual_groups", dict(metric="nope"), dict(alpha=0.0), None, ValueError, METRIC),
    ("diagnose_residual_groups", dict(cluster_method="nope"), dict(rf_n_estimators=0), None, ValueError, CLUSTER),
    ("diagnose_slicing_accuracy", dict(features="nope"), dict(bins=0), None, InvalidArgument, FEATURE),
    ("diagnose_slicing_accuracy", dict(metric="nope"), dict(n_estimators=0), None, ValueError, METRIC),
    ("diagnose_slicing_accuracy", dict(method="nope"), dict(bins=0), None, ValueError, SLICING),
    ("diagnose_overfit_slices", dict(features="nope"), dict(metric="nope", bins=0), None, InvalidArgument, FEATURE),
    # the method before the data set is looked at; the bins are found before the metric is read
    ("diagnose_overfit_slices", dict(method="nope"), dict(features="nope", metric="nope"), None, ValueError,
     SLICING),
    ("diagnose_overfit_slices", dict(metric="nope"), dict(n_estimators=0), None, ValueError, METRIC),
    ("diagnose_reliability_slices", dict(features=("x1", "x2", "x3")), dict(alpha=1.5), None, InvalidArgument,
     "features tuple must contain 1 or 2 elements."),
    ("diagnose_reliability_slices", dict(method="nope"), dict(alpha=0.0, bins=0), None, ValueError, SLICING),
    ("diagnose_robustness_slices", dict(features=["x1"]), dict(n_repeats=0), None, InvalidArgument,
     "features must be a string, tuple, or None."),
    ("diagnose_robustness_slices", dict(method="nope"), dict(n_repeats=0), None, ValueError, SLICING),
    ("diagnose_robustness_slices", dict(metric="nope"), dict(noise_levels=-1), None, ValueError, METRIC),
    # the method, the features, the groups, the metric
    ("diagnose_fairness_slices", dict(method="nope"), dict(features="nope", group_config=UNBOUNDED, bins=0), None,
     ValueError, SLICING),
    ("diagnose_fairness_slices", dict(features="nope"), dict(group_config=UNBOUNDED, metric="nope"), None,
     InvalidArgument, FEATURE),
    ("diagnose_fairness_slices", dict(group_config=UNBOUNDED), dict(metric="nope", favorable_label=5), None,
     ValueError, BOUNDS),
    ("diagnose_fairness_slices", dict(metric="nope"), dict(bins=0), None, ValueError, FAIRNESS),
    ("diagnose_robustness", dict(metric="nope"), dict(dataset="nope", n_repeats=0), None, ValueError, METRIC),
    ("diagnose_resilience", dict(method="nope"), dict(alphas=(1e-12,)), None, ValueError, RESILIENCE),
    ("diagnose_resilience", dict(metric="nope"), dict(n_clusters=0), None, ValueError, METRIC),
    ("diagnose_fairness", dict(group_config=UNBOUNDED), dict(metric="nope", favorable_label=5), None, ValueError,
     BOUNDS),
    ("diagnose_fairness", dict(metric="nope"), dict(dataset="nope", favorable_label=5), None, ValueError, FAIRNESS),
    # the performance metric, the task type, the groups, the fairness metric
    ("diagnose_debias_threshold", dict(performance_metric="nope"), dict(metric="nope", dataset="nope"), None,
     ValueError, METRIC),
    ("diagnose_debias_threshold", dict(performance_metric="nope"), dict(proba_cutoff=(1.5,)), "regression",
     ValueError, METRIC),
    ("diagnose_debias_threshold", {}, dict(metric="nope", group_config=UNBOUNDED, proba_cutoff=(1.5,)), "regression",
     ValueError, "This test is only used for binary classification tasks."),
    ("diagnose_debias_threshold", dict(group_config=UNBOUNDED), dict(metric="nope", proba_cutoff=()), None,
     ValueError, BOUNDS),
    ("diagnose_debias_threshold", dict(metric="nope"), dict(proba_cutoff=0), None, ValueError, FAIRNESS),
    ("diagnose_debias_binning", dict(performance_metric="nope"), dict(metric="nope", bins=0), None, ValueError,
     METRIC),
    ("diagnose_debias_binning", dict(group_config=UNBOUNDED), dict(metric="nope", bins=0), None, ValueError, BOUNDS),
    ("diagnose_debias_binning", dict(metric="nope"), dict(binning_features=5), None, ValueError, FAIRNESS),
    ("compare_accuracy_table", dict(metric=("AUC", "nope")), dict(test_dataset="nope"), None, ValueError, METRIC),
    ("compare_slicing_accuracy", dict(metric="nope"), dict(n_estimators=0), None, ValueError, METRIC),
    ("compare_slicing_accuracy", dict(method="nope"), dict(bins=0), None, ValueError, SLICING),
    ("compare_overfit_slices", dict(metric="nope"), dict(bins=0), None, ValueError, METRIC),
    ("compare_overfit_slices", dict(method="nope"), dict(n_estimators=0), None, ValueError, SLICING),
    ("compare_reliability_slices", dict(method="nope"), dict(alpha=0.0), None, ValueError, SLICING),
    ("compare_robustness_slices", dict(metric="nope"), dict(n_repeats=0), None, ValueError, METRIC),
    ("compare_robustness_slices", dict(method="nope"), dict(noise_levels=-1), None, ValueError, SLICING),
    ("compare_fairness_slices", dict(group_config=UNBOUNDED), dict(favorable_label=5), None, ValueError, BOUNDS),
    ("compare_fairness_slices", dict(metric="nope"), dict(bins=0), None, ValueError, FAIRNESS),
    ("compare_fairness_slices", dict(method="nope"), dict(n_estimators=0), None, ValueError, SLICING),
    ("compare_robustness", dict(metric="nope"), dict(n_repeats=0), None, ValueError, METRIC),
    ("compare_resilience", dict(method="nope"), dict(n_clusters=0), None, ValueError, RESILIENCE),
    ("compare_resilience", dict(metric="nope"), dict(alphas=(1e-12,)), None, ValueError, METRIC),
    ("compare_residual_groups", dict(response_type="nope"), dict(n_clusters=0), None, ValueError, RESPONSE_TYPE),
    ("compare_residual_groups", dict(metric="nope"), dict(alpha=0.0), None, ValueError, METRIC),
    ("compare_residual_groups", dict(cluster_method="nope"), dict(sample_size=0), None, ValueError, CLUSTER),
    ("compare_fairness", dict(group_config=UNBOUNDED), dict(favorable_label=5), None, ValueError, BOUNDS),
    ("compare_fairness", dict(metric="nope"), dict(favorable_label=5), None, ValueError, FAIRNESS),
    # interpretation hosts (on a model that offers the view)
    ("interpret_effects", dict(features="nope"), dict(grid_size=0, dataset="nope"), None, InvalidArgument, FEATURE),
    ("interpret_effects_moe_average", dict(features="nope"), dict(grid_size=0), None, InvalidArgument, FEATURE),
    ("interpret_effects_moe_average", dict(features=("x1", "x2")), dict(sample_size=0, dataset="nope"), None,
     ValueError, "This effect does not exist."),
    ("interpret_lin_profile", dict(feature=None), dict(dataset="nope"), None, TypeError,
     "Argument 'feature' has incorrect type (expected str, got NoneType)"),
    ("interpret_moe_cluster_analysis", dict(metric="nope"), dict(dataset="nope"), None, ValueError, METRIC),
]

# (operation, arguments, exception, message)
CASES = [
    # a split name before any rule that reads the split
    ("diagnose_fairness", dict(group_config=GROUPS, dataset="nope"), ValueError, SPLIT % "dataset"),
    ("explain_lime", dict(dataset="nope", sample_index=10 ** 6), ValueError, SPLIT % "dataset"),
    ("diagnose_robustness", dict(dataset="nope", n_repeats=0), ValueError, SPLIT % "dataset"),
    # the declared ranges
    ("explain_pfi", dict(n_repeats=0), ValueError, "n_repeats must be a positive number of repeats (1 or more), got 0."),
    ("explain_lime", dict(sample_index=10 ** 6), ValueError,
     "sample_index must be the index of a row of the 'test' split, which has 90 rows (0 to 89, or -90 to -1 from its "
     "end), got 1000000."),
    ("explain_shap", dict(dataset="train", sample_index=-211), ValueError,
     "sample_index must be the index of a row of the 'train' split, which has 210 rows (0 to 209, or -210 to -1 from "
     "its end), got -211."),
    ("diagnose_fairness", dict(group_config={"Sex": {"feature": "sex", "protected": 7, "reference": 0}}), ValueError,
     "group_config['Sex']: the protected group (7) has no rows in the 'test' split."),
    # an unbounded level is the reader's refusal only where the reader meets it: after the
    # definition's column and its bounds
    ("diagnose_fairness", dict(group_config={"Sex": {"feature": "nope", "protected": {"lower_inclusive": True},
                                                     "reference": 0}}), GroupConfigKeyError,
     "group_config['Sex']: feature 'nope' is not among feature_names ['sex']."),
    ("diagnose_fairness", dict(group_config={"Sex": {"feature": "sex", "protected": {"lower_inclusive": True},
                                                     "reference": {"lower": 5, "upper": 1}}}), ValueError,
     "group_config['Sex']: the reference bounds (lower 5, upper 1) hold no value; lower must be below upper (or "
     "equal to it with \"lower_inclusive\" and \"upper_inclusive\" both true)."),
    ("diagnose_slicing_accuracy", dict(features="x1", bins=1001.0), TypeError,
     "bins must be a number of bins from 1 to 1000, or a dictionary of bins per feature, got 1001.0 (float, not int)."),
    ("diagnose_fairness_slices", dict(group_config=GROUPS, features="x1", bins="3"), TypeError,
     "bins must be a number of bins from 1 to 1000, or a dictionary of bins per feature, got '3' (str, not int)."),
    # the bins read the binning method of the call
    ("diagnose_slicing_accuracy", dict(features="x1", bins={"x1": 3}), ValueError,
     "bins must be a number of bins from 1 to 1000 with method 'uniform' (a dictionary of bin edges goes with method "
     "\"precompute\"), got {'x1': 3}."),
    ("diagnose_debias_binning", dict(group_config=GROUPS, binning_method="precompute", bins=5), ValueError,
     "bins must be a dictionary from feature name to bin edges with method \"precompute\", got 5."),
    ("compare_slicing_accuracy", dict(features="x1", method="precompute", bins={"x1": 0.5}), ValueError,
     "bins['x1'] asks for 0 bins; at least 1 bin is needed."),
    # a share of the worst samples: none to every one (one beyond 1 cannot mean more, 1e308 overflows the count)
    ("diagnose_reliability", dict(width_threshold=-5.0), ValueError,
     "width_threshold must be a share of samples from 0 to 1, got -5.0."),
    ("diagnose_reliability", dict(width_threshold=1e308), ValueError,
     "width_threshold must be a share of samples from 0 to 1, got 1e+308."),
    ("diagnose_robustness", dict(threshold=1.5), ValueError, "threshold must be a share of samples from 0 to 1, got 1.5."),
    ("diagnose_resilience", dict(alphas=(0.5, 1e-12)), ValueError,
     "alphas must be fractions that each take at least one row of the 'test' split (90 rows), got 1e-12, which "
     "takes none."),
    ("compare_resilience", dict(alphas=(1e-12,), method="worst-cluster"), ValueError,
     "alphas must be fractions that each take at least one row of the 'test' split (90 rows), got 1e-12, which "
     "takes none."),
    # a text for a real parameter; a number for feature names
    ("diagnose_reliability", dict(alpha="0.1"), TypeError, FLOAT % "alpha"),
    ("diagnose_robustness", dict(threshold="0.1"), TypeError, FLOAT % "threshold"),
    ("diagnose_reliability_slices", dict(features="x1", alpha="0.1"), TypeError, FLOAT % "alpha"),
    ("diagnose_residual_groups", dict(alpha="0.1"), TypeError, FLOAT % "alpha"),
    ("compare_reliability", dict(test_size="0.5"), TypeError, FLOAT % "test_size"),
    ("compare_residual_groups", dict(noise_level="0.1"), TypeError,
     "noise_level must be a finite number not below 0, got '0.1'."),
    ("diagnose_slicing_accuracy", dict(features="x1", threshold="0.1"), TypeError,
     "threshold must be a finite number or None, got '0.1'."),
    ("diagnose_robustness", dict(perturb_features=5), TypeError, NAMES % "perturb_features"),
    ("diagnose_robustness_slices", dict(features="x1", perturb_features=5), TypeError, NAMES % "perturb_features"),
    ("compare_robustness_slices", dict(features="x1", perturb_features=5), TypeError, NAMES % "perturb_features"),
    ("diagnose_residual_groups", dict(perturb_features=5), TypeError, NAMES % "perturb_features"),
    ("diagnose_debias_binning", dict(group_config=GROUPS, binning_features=5), TypeError, NAMES % "binning_features"),
    ("diagnose_slicing_accuracy", dict(features=5), InvalidArgument, "features must be a string, tuple, or None."),
    ("diagnose_slicing_accuracy", dict(features=()), ValueError,
     "features must be one feature name or a non-empty tuple of them, or None, got an empty tuple."),
    ("diagnose_robustness", dict(perturb_features=("x1", "nope")), ValueError,
     "perturb_features names 'nope', which is not a feature of the data set ['x1', 'x2', 'x3', 'sex']."),
    # interpretation hosts (on a model that offers the view)
    ("interpret_lin_profile", dict(feature="x1", dataset="nope"), ValueError, SPLIT % "dataset"),
    ("interpret_llm_violin", dict(feature="nope"), ValueError,
     "feature names 'nope', which is not a feature of the data set ['x1', 'x2', 'x3', 'sex']."),
    ("interpret_fi_pointwise", dict(sample_index=10 ** 6), ValueError,
     "sample_index must be the index of a row of the 'test' split, which has 90 rows (0 to 89, or -90 to -1 from its "
     "end), got 1000000."),
    ("interpret_effects", dict(grid_size=0), ValueError,
     "grid_size must be a positive number of grid points (1 or more), got 0."),
    ("interpret_coef", dict(features=5), TypeError, NAMES % "features"),
    ("interpret_local_moe_weights", dict(sample_index=90), ValueError,
     "sample_index must be the index of a row of the 'test' split, which has 90 rows (0 to 89, or -90 to -1 from its "
     "end), got 90."),
]

FACADES = {"explainer": Explainer, "diagnoser": Diagnoser, "comparer": Comparer, "interpreter": Interpreter}


def _class_of(op):
    module, _, qualified = op.docs.partition(":")
    return getattr(importlib.import_module(module), qualified.partition(".")[0])


def roads(ts, name):
    """The operation ``name`` on each road: (road, function of the keywords)."""
    op = operation(name)
    ds, model = ts.get_dataset(), ts.get_model()
    models = ts._LocalTestSuite__models
    own = models if op.facade == "comparer" else model
    facade = FACADES[op.facade](ds, own)
    if op.facade == "interpreter":
        host, method = Interpreter(ds, model)._host(name)
        direct = getattr(host, method)
    else:
        direct = _class_of(op)(ds, own).run
    return [("suite", getattr(ts, name)), ("facade", getattr(facade, name)), ("class", direct)]


def answers(ts, name, kwargs):
    """(road, exception type, message) of the call on each road, none of which asked the model."""
    found = []
    for road, run in roads(ts, name):
        for counter in ts.counters:
            counter.calls = 0
        with threadpool_limits(limits=1), pytest.raises(Exception) as info:
            run(**dict(required(name), **kwargs))
        found.append((road, type(info.value), str(info.value)))
        assert all(counter.calls == 0 for counter in ts.counters), road  # before the model is asked
    return found


@pytest.mark.parametrize("name, kwargs, error, message", CASES,
                         ids=["%s-%s" % (c[0], "-".join(sorted(c[1]))) for c in CASES])
def test_one_refusal_on_every_road(suite, viewers, name, kwargs, error, message):
    ts = suite if name.startswith("compare_") else suite_for(name, suite, viewers)
    assert answers(ts, name, kwargs) == [(road, error, message) for road in ("suite", "facade", "class")]


class Line:
    """A regressor on x1 - x2 that counts its calls."""

    def __init__(self):
        self.calls = 0

    def __call__(self, X):
        self.calls += 1
        X = np.asarray(X, dtype=float)
        return X[:, 0] - X[:, 1]


@pytest.fixture(scope="module")
def regression():
    data = frame()
    data["y"] = data["x1"] - data["x2"]
    ds = LocalDataSet().load_dataframe(data, name="line")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    ds.set_protected_features(["sex"])
    line = Line()
    ts = LocalTestSuite(dataset=ds, model=QxRegressor(line, name="line"), name="own-texts-regression")
    ts.counters = (line,)
    return ts


@pytest.mark.parametrize("name, text, others, data, error, message", OWN,
                         ids=["%s-%s-%s" % (c[0], "-".join(c[1]) or c[3], "-".join(sorted(c[2]))) for c in OWN])
def test_the_tests_own_text_answers_first_whatever_else_is_bad(suite, viewers, regression, name, text, others, data,
                                                               error, message):
    ts = suite if name.startswith("compare_") else suite_for(name, suite, viewers)
    on = regression if data == "regression" else ts
    assert answers(on, name, dict(text, **others)) == [(road, error, message) for road in ("suite", "facade", "class")]
    # the other arguments are bad on their own: without the text's cause they are refused otherwise
    good = {key: GOOD[key] for key in text if key in GOOD}
    alone = answers(ts if text == {} else on, name, dict(good, **others))
    assert all(found[2] != message for found in alone), alone


def _own_checks():
    """(operation, parameter) of every check the tests make with their own texts, and
    (operation, None) for a check of a call as a whole."""
    table = constraints.FAMILIES["suite"]
    found = set()
    for op in CATALOGUE:
        for name, _, _ in op.params:
            row = table.constraint(op.name, name)
            if row is not None and any(part.stage == constraints.TEXT for part in row.parts()):
                found.add((op.name, name))
        if any(not isinstance(item, str) for item in table.texts.get(op.name, ())):
            found.add((op.name, None))
    return found


def test_every_own_text_of_a_test_has_a_row_with_another_bad_argument():
    assert {(c[0], next(iter(c[1]), None)) for c in OWN} == _own_checks()


@pytest.mark.parametrize("name, kwargs", [
    ("diagnose_robustness", dict(perturb_features="All Features", n_repeats=1)),
    ("diagnose_residual_groups", dict(perturb_features="All Features", response_type="abs_residual_perturb",
                                      n_clusters=2, n_repeats=1, rf_n_estimators=5)),
    ("diagnose_robustness_slices", dict(features="x1", perturb_features="All Features", n_repeats=1,
                                        n_estimators=5)),
    ("compare_robustness", dict(perturb_features="All Features", n_repeats=1)),
    ("interpret_llm_violin", dict(feature=None)),
    ("interpret_llm_violin", dict(feature="x2")),
    ("diagnose_robustness", dict(threshold=0, n_repeats=1)),
    ("explain_lime", dict(sample_index=-90)),
])
def test_values_the_tests_take_run_on_every_road(suite, viewers, name, kwargs):
    ts = suite if name.startswith("compare_") else suite_for(name, suite, viewers)
    results = []
    with threadpool_limits(limits=1):
        for road, run in roads(ts, name):
            results.append(run(**kwargs))
    assert all(r.key == results[0].key for r in results)
    if "perturb_features" in kwargs:  # the text perturbs every feature: it is no value
        assert all(r.inputs["perturb_features"] is None for r in results)
    if name == "interpret_llm_violin":
        shown = ["x1", "x2", "x3", "sex"] if kwargs["feature"] is None else [kwargs["feature"]]
        assert all(list(r.table.index) == shown for r in results)


# ---------------------------------------------------------------------------------------
# The suite's gates come first
# ---------------------------------------------------------------------------------------


def _model():
    return QxClassifier(Counted(), name="m1")


@pytest.mark.parametrize("make, name, kwargs, error", [
    (lambda ds: LocalTestSuite(dataset=ds, name="gates"), "explain_pfi", dict(n_repeats=0), EmptyModel),
    (lambda ds: LocalTestSuite(model=_model(), name="gates"), "explain_pfi", dict(n_repeats=0, dataset="nope"),
     EmptyDataset),
    (lambda ds: LocalTestSuite(name="gates"), "diagnose_fairness", dict(group_config=GROUPS, metric="nope"),
     EmptyDataset),
    (lambda ds: LocalTestSuite(dataset=ds, model=_model(), name="gates"), "compare_robustness",
     dict(n_repeats=0, metric="nope"), ComparisonNotEnable),
    (lambda ds: LocalTestSuite(dataset=ds, model=_model(), name="gates"), "interpret_llm_violin",
     dict(feature="nope", dataset="nope"), ModelNotSupported),
    (lambda ds: LocalTestSuite(dataset=ds, model=_model(), name="gates"), "interpret_lin_profile", {},
     ModelNotSupported),
])
def test_the_gates_come_before_every_rule(make, name, kwargs, error):
    ts = make(dataset(frame()))
    with pytest.raises(error):
        getattr(ts, name)(**kwargs)


def test_a_model_without_the_view_is_refused_by_the_facade_before_the_rules():
    ds = dataset(frame())
    with pytest.raises(ModelNotSupported, match=r"^Model m1 does not support interpret_llm_violin\.$"):
        Interpreter(ds, _model()).interpret_llm_violin(feature="nope", dataset="nope")


# ---------------------------------------------------------------------------------------
# A rule that reads another argument reads the call's own value of it
# ---------------------------------------------------------------------------------------


def test_the_fairness_groups_are_checked_on_the_split_the_call_names():
    data = frame()
    unsplit = LocalDataSet().load_dataframe(data, name="unsplit")  # "main" alone
    unsplit.set_task_type("Classification")
    unsplit.set_protected_features(["sex"])
    model = _model()
    with threadpool_limits(limits=1):
        for run in (FairnessTest(unsplit, model).run, LocalTestSuite(unsplit, model, name="unsplit").diagnose_fairness,
                    Diagnoser(unsplit, model).diagnose_fairness):
            assert run(group_config=GROUPS, dataset="main").key == "diagnose_fairness"
    # a group with rows in "main" but none in "test": checked where the call looks
    split = dataset(data, test=np.flatnonzero(data["sex"] == 0))
    with pytest.raises(ValueError, match=r"^group_config\['Sex'\]: the protected group \(1\) has no rows in the "
                                         r"'test' split\.$"):
        FairnessTest(split, model).run(GROUPS)
    assert FairnessTest(split, model).run(GROUPS, dataset="main").key == "diagnose_fairness"
