"""The declared constraint table of the suite's fifty operations: every parameter is
declared (or named below with the rule that holds it), every declared range is refused
at the operation's boundary with one message form before the model runs, the values a
test gives an exact meaning stay accepted, and a suite call is checked once."""

import collections

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

import quorix.utils.calls as calls
from quorix.testsuite._operations import CATALOGUE
from quorix.testsuite.diagnose.fairness import FairnessTest
from quorix.testsuite.diagnose.robustness import RobustnessTest
from quorix.utils import constraints

from .constraint_cases import refusal_of, refused_values
from .test_bad_input import ABSENT, GROUPS, required, suite, suite_for, viewers  # noqa: F401  (the fixtures)

# Parameters without a row of the table, and what holds them instead.
NAMED_BY_THE_TEST = {"method", "response_type", "cluster_method"}  # refused by the test with its
# own message, before the model runs
TRUTH_VALUES = {"centered", "use_prediction"}  # any value, read by its truth value
UNCHECKED = {("diagnose_residual_analysis", "features")}  # any column, the response included


def _params():
    return [(op.name, name) for op in CATALOGUE for name, _, _ in op.params]


def test_every_parameter_of_the_fifty_operations_is_declared():
    assert len(CATALOGUE) == 50
    missing = [(op, name) for op, name in _params() if constraints.constraint(op, name) is None
               and name not in NAMED_BY_THE_TEST | TRUTH_VALUES and (op, name) not in UNCHECKED]
    assert missing == []
    assert all(constraints.family_of(op.name) is constraints.FAMILIES["suite"] for op in CATALOGUE)


def kind_cases():
    table = []
    for op, name in _params():
        found = constraints.constraint(op, name)
        for value in refused_values(found):
            family = type(found).__name__.lower()
            table.append(pytest.param(op, name, value, id="%s-%s-%s=%r" % (family, op, name, value)))
    return table


def _call(suite, op, **kwargs):
    for counter in suite.counters:
        counter.calls = 0
    with threadpool_limits(limits=1):
        return getattr(suite, op)(**dict(required(op), **kwargs))


@pytest.mark.parametrize("op, name, value", kind_cases())
def test_every_declared_range_is_refused_at_the_boundary_before_the_model_runs(suite, viewers, op, name, value):
    suite = suite_for(op, suite, viewers)
    with pytest.raises(ValueError) as info:
        _call(suite, op, **{name: value})
    assert str(info.value) == refusal_of(op, name, value)
    assert all(counter.calls == 0 for counter in suite.counters)


@pytest.mark.parametrize("op", sorted({op for op, name in _params() if name in NAMED_BY_THE_TEST}))
def test_names_the_tests_check_are_refused_before_the_model_runs(suite, op):
    names = [name for o, name in _params() if o == op and name in NAMED_BY_THE_TEST]
    for name in names:
        with pytest.raises(ValueError) as info:
            _call(suite, op, **{name: "nope"})
        assert "nope" in str(info.value), str(info.value)
        assert all(counter.calls == 0 for counter in suite.counters), (op, name)


# The values measured running or crashing deep inside, with the message each gets now.
ISSUE_CASES = [
    ("diagnose_slicing_accuracy", dict(features="x1", n_estimators=0),
     "n_estimators must be a positive number of trees (1 or more), got 0."),
    ("compare_fairness_slices", dict(n_estimators=-1), "n_estimators must be a positive number of trees (1 or more), "
                                                       "got -1."),
    ("diagnose_residual_groups", dict(alpha=0.0), "alpha must be a number strictly between 0 and 1, got 0.0."),
    ("compare_residual_groups", dict(alpha=1), "alpha must be a number strictly between 0 and 1, got 1.0."),
    ("diagnose_residual_groups", dict(noise_level=-0.1), "noise_level must be a finite number not below 0, got -0.1."),
    ("diagnose_residual_groups", dict(perturb_method="nope"),
     'perturb_method must be "normal" or "quantile", got \'nope\'.'),
    ("diagnose_resilience", dict(n_clusters=0), "n_clusters must be a positive number of clusters (1 or more), got 0."),
    ("interpret_effects", dict(grid_size=0), "grid_size must be a positive number of grid points (1 or more), got 0."),
    ("explain_hstatistic", dict(features=[]),
     "features must be a non-empty tuple or list of feature names, or None, got an empty list."),
    ("diagnose_robustness", dict(threshold=float("inf")), "threshold must be a share of samples from 0 to 1, got inf."),
    # a share of the worst samples beyond every sample; one whose count of rows overflows
    ("diagnose_robustness", dict(threshold=1e308), "threshold must be a share of samples from 0 to 1, got 1e+308."),
    ("diagnose_reliability", dict(width_threshold=-0.5),
     "width_threshold must be a share of samples from 0 to 1, got -0.5."),
    ("diagnose_reliability", dict(width_threshold=1e308),
     "width_threshold must be a share of samples from 0 to 1, got 1e+308."),
    ("compare_resilience", dict(alphas=()),
     "alphas must be a non-empty tuple of fractions within (0, 1], or None, got an empty tuple."),
    ("explain_pfi", dict(n_repeats=0), "n_repeats must be a positive number of repeats (1 or more), got 0."),
    ("explain_pfi", dict(random_state=-1),
     "random_state must be a whole number from 0 to 4294967295 (a seed), got -1."),
    ("interpret_lin_profile", dict(feature="x1", dataset="nope"),
     "dataset must be the name of a split of the data set ('main', 'train', 'test'), got 'nope'."),
    ("interpret_llm_violin", dict(feature="nope"),
     "feature names 'nope', which is not a feature of the data set ['x1', 'x2', 'x3', 'sex']."),
    ("compare_accuracy_table", dict(test_dataset="nope"),
     "test_dataset must be the name of a split of the data set ('main', 'train', 'test'), got 'nope'."),
    # (on a classification data set the explainers' own text)
    ("explain_pdp", dict(features="x1", response_method="nope"),
     "Model does not have function predict_proba or decision_function."),
    ("explain_hstatistic", dict(features=("x1", "nope")),
     "features names 'nope', which is not a feature of the data set ['x1', 'x2', 'x3', 'sex']."),
    ("interpret_coef", dict(features="nope"),
     "features names 'nope', which is not a feature of the data set ['x1', 'x2', 'x3', 'sex']."),
    ("interpret_coef", dict(features=("x1", "nope")),
     "features names 'nope', which is not a feature of the data set ['x1', 'x2', 'x3', 'sex']."),
    ("compare_slicing_accuracy", dict(features="nope"),
     "features must be the name of a column of the data set, got 'nope'."),
    ("diagnose_robustness", dict(perturb_features="y"),
     "perturb_features must name features of the data set, not its target 'y'."),
    ("explain_pdp", dict(features="x1", percentiles=(0.9, 0.1)),
     "percentiles must be two fractions (low, high) with 0 <= low < high <= 1, got (0.9, 0.1)."),
    ("diagnose_debias_threshold", dict(proba_cutoff=()), "proba_cutoff must be a positive number of cut-offs (1 or "
     "more) or a non-empty tuple of cut-offs from 0 to 1, or None, got an empty tuple."),
    ("diagnose_slicing_accuracy", dict(features="x1", bins=0), "bins must be a positive number of bins (1 or more), "
                                                               "got 0."),
    ("diagnose_reliability", dict(test_size=1.0), "test_size must be a number strictly between 0 and 1, got 1.0."),
]


@pytest.mark.parametrize("op, kwargs, message", ISSUE_CASES, ids=["%s-%s" % (c[0], list(c[1])[-1]) for c in ISSUE_CASES])
def test_values_that_ran_or_crashed_inside_get_one_clear_refusal(suite, viewers, op, kwargs, message):
    suite = suite_for(op, suite, viewers)
    with pytest.raises(ValueError) as info:
        _call(suite, op, **kwargs)
    assert str(info.value) == message
    assert all(counter.calls == 0 for counter in suite.counters)


# Values a test gives an exact meaning: accepted as they are.
KEPT = [
    ("explain_pfi", dict(sample_size=None, n_repeats=1)),  # every row
    ("explain_lime", dict(sample_index=-1, centered="yes")),  # from the end; any truth value
    ("diagnose_residual_analysis", dict(use_prediction="yes")),  # any truth value
    ("diagnose_reliability", dict(width_threshold=1)),  # every row unreliable
    ("diagnose_reliability", dict(train_dataset="train", test_size=5.0)),  # unused with two splits
    ("diagnose_fairness", dict(threshold=-0.8)),  # drawn where it is
    ("diagnose_robustness", dict(threshold=0, n_repeats=1)),  # no non-robust sample
    ("diagnose_resilience", dict(alphas=(1,), method="worst-sample")),
    ("diagnose_debias_threshold", dict(proba_cutoff=1)),
]


@pytest.mark.parametrize("op, kwargs", KEPT, ids=["%s-%s" % (c[0], list(c[1])[0]) for c in KEPT])
def test_values_with_an_exact_meaning_stay_accepted(suite, op, kwargs):
    assert _call(suite, op, **kwargs).key


# ---------------------------------------------------------------------------------------
# Checked once
# ---------------------------------------------------------------------------------------


@pytest.fixture
def checker_runs(monkeypatch):
    runs = collections.Counter()
    check = calls._check

    def counting(spec, values):
        runs[spec.func_name] += 1
        return check(spec, values)

    monkeypatch.setattr(calls, "_check", counting)
    return runs


@pytest.mark.parametrize("op, kwargs, gate", [
    ("diagnose_fairness", dict(group_config=GROUPS), "_validate"),
    ("compare_fairness", dict(group_config=GROUPS), "__check_compare"),
    ("diagnose_debias_binning", dict(group_config=GROUPS), "_validate"),
    ("compare_robustness", dict(n_repeats=1), "__check_compare"),
])
def test_a_suite_call_checks_its_arguments_once(suite, checker_runs, op, kwargs, gate):
    _call(suite, op, **kwargs)
    assert dict(checker_runs) == {op: 1, gate: 1}


def test_one_condition_one_message_from_the_suite_and_from_the_test_itself(suite):
    dataset = suite.get_dataset()
    with pytest.raises(ValueError) as through_suite:
        suite.diagnose_fairness(group_config=ABSENT)
    with pytest.raises(ValueError) as by_itself:
        FairnessTest(dataset, suite.get_model()).run(ABSENT)
    assert str(through_suite.value) == str(by_itself.value) == (
        "group_config['Sex']: the protected group (7) has no rows in the 'test' split.")
    with pytest.raises(ValueError) as through_suite:
        suite.diagnose_robustness(n_repeats=0)
    with pytest.raises(ValueError) as by_itself:
        RobustnessTest(dataset, suite.get_model()).run(n_repeats=0)
    assert str(through_suite.value) == str(by_itself.value)


# ---------------------------------------------------------------------------------------
# The interface the panels use
# ---------------------------------------------------------------------------------------


def test_problem_and_read_name_the_field_and_the_value_as_typed():
    assert constraints.problem("diagnose_robustness", "n_repeats", 10) is None
    assert constraints.problem("diagnose_robustness", "n_repeats", 0, label="Repeats") == (
        "Repeats must be a positive number of repeats (1 or more), got 0.")
    assert constraints.read("diagnose_robustness", "n_repeats", " 12 ", label="Repeats") == (12, None)
    assert constraints.read("diagnose_robustness", "n_repeats", "1e1", label="Repeats") == (10, None)
    assert constraints.read("diagnose_robustness", "n_repeats", "1e-1", label="Repeats") == (
        None, 'Repeats: "1e-1" is not a whole number; allowed is a positive number of repeats (1 or more).')
    assert constraints.read("diagnose_robustness", "n_repeats", "abc", label="Repeats") == (
        None, 'Repeats: "abc" is not a whole number; allowed is a positive number of repeats (1 or more).')
    assert constraints.read("diagnose_reliability", "alpha", "1e308", label="Alpha") == (
        None, "Alpha must be a number strictly between 0 and 1, got 1e+308.")
    assert constraints.read("diagnose_reliability", "alpha", "nan", label="Alpha")[0] is None
    assert constraints.read("explain_pfi", "sample_size", "", label="Sample Size") == (None, None)  # None: every row
    assert constraints.read("explain_pfi", "n_repeats", "", label="Repeats") == (
        None, "Repeats: a value is needed; allowed is a positive number of repeats (1 or more).")
    found = constraints.constraint("eda_umap", "n_neighbors")
    assert (found.number, found.low, found.high) == ("int", 2, None)
    assert constraints.constraint("no_such_operation", "n_repeats") is None
    assert constraints.problem("no_such_operation", "n_repeats", -5) is None


def test_data_constraints_are_checked_only_with_a_data_set(suite):
    dataset = suite.get_dataset()
    assert constraints.problem("explain_lime", "sample_index", 10 ** 6) is None
    assert constraints.problem("explain_lime", "sample_index", 10 ** 6, dataset=dataset).startswith(
        "sample_index must be the index of a row of the 'test' split")
    assert constraints.problem("diagnose_accuracy_table", "test_dataset", "nope", dataset=dataset) == (
        "test_dataset must be the name of a split of the data set ('main', 'train', 'test'), got 'nope'.")
    assert np.isfinite(len(constraints.constraint("diagnose_fairness", "group_config").allowed))
