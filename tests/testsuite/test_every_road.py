"""One answer on every road: a bad or boundary value gets the same exception and message
through the suite, through the facade and from the test class (or interpretation host)
called directly; the suite's gates come first, then the tests' own texts, the split names
and the declared ranges, in that order."""

import importlib

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

from quorix.data.local_dataset import LocalDataSet
from quorix.exceptions import ComparisonNotEnable, EmptyDataset, EmptyModel, ModelNotSupported
from quorix.models import QxClassifier
from quorix.testsuite._catalogue import operation
from quorix.testsuite.compare.base import Comparer
from quorix.testsuite.diagnose.base import Diagnoser
from quorix.testsuite.diagnose.fairness import FairnessTest
from quorix.testsuite.explain.base import Explainer
from quorix.testsuite.interpret.base import Interpreter
from quorix.testsuite.validation_suite import LocalTestSuite

from .test_bad_input import GROUPS, Counted, dataset, frame, required, suite, suite_for, viewers  # noqa: F401

SPLIT = "%s must be the name of a split of the data set ('main', 'train', 'test'), got 'nope'."
FLOAT = "Argument '%s' has incorrect type (expected float, got str)"
NAMES = "%s must be one feature name or a non-empty tuple of them, or None, got 5."

# (operation, arguments, exception, message)
CASES = [
    # the tests' own texts, before the split names and the ranges
    ("diagnose_accuracy_table", dict(metric="nope"), ValueError, "Invalid metric name encountered."),
    ("compare_accuracy_table", dict(metric=("AUC", "nope"), test_dataset="nope"), ValueError,
     "Invalid metric name encountered."),
    ("diagnose_robustness", dict(metric="nope", dataset="nope", n_repeats=0), ValueError,
     "Invalid metric name encountered."),
    ("compare_robustness", dict(metric="nope", n_repeats=0), ValueError, "Invalid metric name encountered."),
    ("diagnose_debias_threshold", dict(group_config=GROUPS, performance_metric="nope", dataset="nope"), ValueError,
     "Invalid metric name encountered."),
    ("diagnose_fairness", dict(group_config=GROUPS, metric="nope", dataset="nope"), ValueError,
     "Unsupported fairness metric 'nope'; expected one of \"AIR\", \"SMD\", \"PR\", \"RR\"."),
    ("diagnose_resilience", dict(method="nope", alphas=(1e-12,)), ValueError, "Unsupported method: nope."),
    ("diagnose_slicing_accuracy", dict(features="x1", method="nope", bins=0), ValueError,
     'method must be one of "uniform", "quantile", "auto-xgb1" or "precompute", got \'nope\'.'),
    ("diagnose_residual_groups", dict(response_type="nope", n_clusters=0), ValueError,
     "Invalid response_type 'nope'; expected one of 'abs_residual', 'sq_residual', 'abs_residual_perturb', "
     "'sq_residual_perturb', 'pi_width'."),
    ("explain_pdp", dict(features="x1", response_method="nope", dataset="nope"), ValueError,
     "Model does not have function predict_proba or decision_function."),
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
    ("diagnose_slicing_accuracy", dict(features=5), TypeError, NAMES % "features"),
    ("diagnose_robustness", dict(perturb_features=("x1", "nope")), ValueError,
     "perturb_features names 'nope', which is not a feature of the data set ['x1', 'x2', 'x3', 'sex']."),
    # interpretation hosts (on a model that offers the view)
    ("interpret_lin_profile", dict(feature=None, dataset="nope"), TypeError,
     "Argument 'feature' has incorrect type (expected str, got NoneType)"),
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


@pytest.mark.parametrize("name, kwargs, error, message", CASES,
                         ids=["%s-%s" % (c[0], "-".join(sorted(c[1]))) for c in CASES])
def test_one_refusal_on_every_road(suite, viewers, name, kwargs, error, message):
    ts = suite_for(name, suite, viewers)
    if name.startswith("compare_"):
        ts = suite
    answers = []
    for road, run in roads(ts, name):
        for counter in ts.counters:
            counter.calls = 0
        with threadpool_limits(limits=1), pytest.raises(Exception) as info:
            run(**dict(required(name), **kwargs))
        answers.append((road, type(info.value), str(info.value)))
        assert all(counter.calls == 0 for counter in ts.counters), road  # before the model is asked
    assert answers == [(road, error, message) for road in ("suite", "facade", "class")]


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
