"""The constraint table of the suite's fifty test operations (family "suite").

Read :mod:`quorix.utils.constraints` for what a table holds and how it is used.  The
table lists a parameter name once with what its value must be wherever the suite uses
the name, then the operations that differ.  Where a test gives a value an exact meaning
(None for every row, a negative row position counted from the end of the split, a flag
such as ``centered``, ``use_prediction``, ``shuffle`` or ``sparse_pca`` taken by its
truth value), the constraint keeps that value allowed, or the parameter has no row.

The operations' names and defaults come from the catalogue; the test classes and the
interpretation hosts behind the operations check by the same rows when they are called
directly.  Importing :mod:`quorix.testsuite` declares the table.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from numbers import Integral

from quorix.exceptions import InvalidArgument
from quorix.testsuite import _catalogue
from quorix.testsuite.utils.fairness_tools import FAIRNESS_METRICS, FAVORABLE_LABEL, GROUP_BOUNDS, GROUPS_PRESENT
from quorix.utils.arg_checks import validate_features
from quorix.utils.calls import type_name
from quorix.utils.constants import CATEGORICAL, CLASSIFICATION, CLASSIFICATION_METRICS, REGRESSION, REGRESSION_METRICS
from quorix.utils.constraints import (
    BIN_COUNT,
    BINS,
    COLUMN,
    SEED,
    SPLIT_NAME,
    TEXT,
    All,
    Choice,
    Count,
    Real,
    Rule,
    Table,
    _is_real,
    declare,
    names_in,
    refusal,
)

__all__ = ["SUITE", "ALL_FEATURES", "all_features", "BIN_COUNT", "BINNING_METHOD", "RELIABILITY_METRIC",
           "PERFORMANCE_METRIC", "FAVORABLE_LABEL", "RESILIENCE_METHODS", "RESPONSE_TYPES", "CLUSTER_METHODS"]

# The choice of the dashboard's feature pickers that perturbs every feature.
ALL_FEATURES = "All Features"

# ---------------------------------------------------------------------------------------
# Value rules
# ---------------------------------------------------------------------------------------


def _noise(name, value, call):
    what = "a finite number not below 0, or a non-empty tuple of such numbers"
    levels = value if isinstance(value, (tuple, list)) else (value,)
    if not levels:
        raise ValueError(refusal(name, what, value))
    for level in levels:
        if not _is_real(level):
            raise TypeError("%s must be %s, got %s." % (name, what, type(level).__name__))
        if not (math.isfinite(level) and level >= 0):
            raise ValueError(refusal(name, what, level))


# The ways of finding the edges of the bins.
BINNING_METHOD = Choice(("uniform", "quantile", "auto-xgb1", "precompute"))
# The names the tests look up and refuse with their own texts, before any split or range.
SLICING_METHOD = Choice(BINNING_METHOD.options, message="method must be %s, got {value!r}." % BINNING_METHOD.allowed)
RESILIENCE_METHODS = ("worst-sample", "worst-cluster", "outer-sample", "hard-sample")
RESILIENCE_METHOD = Choice(RESILIENCE_METHODS, message="Unsupported method: {value}.")
RESPONSE_TYPES = ("abs_residual", "sq_residual", "abs_residual_perturb", "sq_residual_perturb", "pi_width")
RESPONSE_TYPE = Choice(RESPONSE_TYPES, message="Invalid response_type {value!r}; expected one of %s."
                       % ", ".join(repr(r) for r in RESPONSE_TYPES))
CLUSTER_METHODS = ("pam", "alternate")
CLUSTER_METHOD = Choice(CLUSTER_METHODS, message="Invalid cluster_method {value!r}; expected one of %s."
                        % ", ".join(repr(m) for m in CLUSTER_METHODS))


def _group_mapping(name, value, call):
    if not isinstance(value, Mapping):
        raise TypeError(
            "%s must be a dictionary from group name to group definition (with \"feature\", \"protected\" "
            "and \"reference\"), got %s." % (name, type(value).__name__)
        )
    for group, definition in value.items():
        if not isinstance(definition, Mapping):
            raise TypeError(
                "%s[%r] must be a dictionary with \"feature\", \"protected\" and \"reference\" (or "
                "\"by_weights\"), got %s." % (name, group, type(definition).__name__)
            )


def _feature_sequence(name, value, call):
    """A non-empty tuple or list of feature names (never one text, which would be read letter by letter)."""
    if not isinstance(value, (tuple, list)):
        raise TypeError("%s must be a tuple or list of feature names, got %s." % (name, type(value).__name__))
    if not value:
        raise ValueError(refusal(name, "a non-empty tuple or list of feature names, or None", value))


def _feature_names(name, value, call):
    """One feature name or a non-empty tuple or list of them (pairs nested where the test
    takes pairs); None where the parameter takes None."""
    what = "one feature name or a non-empty tuple of them, or None"
    if value is None or isinstance(value, str):
        return
    if not isinstance(value, (tuple, list)):
        raise TypeError(refusal(name, what, value))
    if not value:
        raise ValueError(refusal(name, what, value))

    def leaves_are_names(item):
        if isinstance(item, (tuple, list)):
            return bool(item) and all(leaves_are_names(part) for part in item)
        return isinstance(item, str)

    if not leaves_are_names(value):
        raise TypeError(refusal(name, what, value))


def _shared_split_share(name, value, call):
    """``test_size``: the share held out when the calibration and the test split are one
    split; with two splits it is not used, and any value is taken."""
    if call.value("train_dataset") != call.value("test_dataset"):
        return
    SHARE.check(name, value, call)


def _one_feature(name, value, call):
    """The profile's feature: exactly a text (the view's own type check, which the suite,
    forwarding None, leaves to it)."""
    if type(value) is not str:
        raise TypeError("Argument '%s' has incorrect type (expected str, got %s)" % (name, type_name(value)))


def all_features(value):
    """The text "All Features" perturbs every feature: it is None.  A column of the data set
    of that very name is named in a tuple or list, ``("All Features",)``."""
    if isinstance(value, str) and value == ALL_FEATURES:
        return None
    return value


def _metrics(name, value, call):
    """One performance metric name, or a non-empty tuple or list of them (the accuracy tables)."""
    if value is None:
        return
    if isinstance(value, str):
        PERFORMANCE_METRIC.check(name, value, call)
        return
    if isinstance(value, (tuple, list)) and value:
        for metric in value:
            PERFORMANCE_METRIC.check(name, metric, call)
        return
    raise ValueError("metric must be a metric name, a tuple of metric names or None; got %r." % (value,))


def _shares(name, value, call):
    """A non-empty tuple of fractions within (0, 1]."""
    what = "a non-empty tuple of fractions within (0, 1], or None"
    if not isinstance(value, (tuple, list)) or not value:
        raise ValueError(refusal(name, what, value))
    for share in value:
        if not (_is_real(share) and 0 < share <= 1):
            raise ValueError(refusal(name, what, share))


def _alphas_take_rows(name, value, call):
    """Every fraction of worst samples takes at least one row of the split the call reads
    (the test takes the ``ceil(alpha * n)`` worst of its ``n`` rows)."""
    if value is None:
        return
    split = call.value("dataset")
    n = call.rows(split)
    for alpha in value:
        if math.ceil(alpha * n - 1e-9) < 1:
            raise ValueError(
                "%s must be fractions that each take at least one row of the %r split (%d rows), got %r, which "
                "takes none." % (name, split, n, alpha))


def _percentiles(name, value, call):
    what = "two fractions (low, high) with 0 <= low < high <= 1"
    if not (isinstance(value, (tuple, list)) and len(value) == 2 and all(_is_real(v) for v in value)):
        raise ValueError(refusal(name, what, value))
    low, high = value
    if not (0 <= low < high <= 1):
        raise ValueError(refusal(name, what, value))


def _cutoffs(name, value, call):
    """A number of cut-offs (1 or more) or a non-empty tuple of cut-offs within [0, 1]."""
    what = "a positive number of cut-offs (1 or more) or a non-empty tuple of cut-offs from 0 to 1, or None"
    if isinstance(value, Integral) and not isinstance(value, bool):
        if value < 1:
            raise ValueError(refusal(name, what, value))
        return
    if isinstance(value, (tuple, list)):
        if not value:
            raise ValueError(refusal(name, what, value))
        for cutoff in value:
            if not (_is_real(cutoff) and 0 <= cutoff <= 1):
                raise ValueError(refusal(name, what, cutoff))


# ---------------------------------------------------------------------------------------
# The tests' own checks, with their own texts: they answer first, whatever else is bad
# ---------------------------------------------------------------------------------------


def _checked_features(names_of):
    """The tests' feature check (``validate_features``, its own ``InvalidArgument``) against
    the names ``names_of(call)`` gives."""

    def check(name, value, call):
        validate_features(features=value, feature_names=list(names_of(call)))

    return check


def _model_features(call):
    return call.dataset.feature_names


def slicing_columns(dataset, method):
    """The columns a slicing test slices: the model's features with "auto-xgb1" (its binning
    tree is fitted on them), any column of ``dataset`` otherwise (the test's own check and
    its rule read this one choice)."""
    return dataset.feature_names if method == "auto-xgb1" else dataset.all_feature_names


def _slicing_columns(call):
    return slicing_columns(call.dataset, call.value("method"))


def _plotted_column(name, value, call):
    """The residual plot's x axis: a column of the data set, unless the prediction is."""
    if call.value("use_prediction"):
        return
    if value not in list(call.dataset.all_feature_names):
        raise ValueError("Invalid argument for features")


def _binary_only(name, value, call):
    """The cut-offs of a probability: a classification data set."""
    if call.dataset.task_type == REGRESSION:
        raise ValueError("This test is only used for binary classification tasks.")


def _numerical_pair(name, value, call):
    """Accumulated local effects of a pair of features (two names of the data set's
    features) need two numerical ones."""
    if not isinstance(value, (tuple, list)) or len(value) != 2:
        return
    names = list(call.dataset.feature_names)
    if not all(isinstance(feature, str) and feature in names for feature in value):
        return
    types = list(call.dataset.feature_types)
    if any(types[names.index(feature)] == CATEGORICAL for feature in value):
        raise ValueError("2D ALE does not support categorical features.")


def _an_expert_effect(name, value, call):
    """An effect averaged over the experts is the effect of at least one expert (the host
    asks them; a value that names no effect is left to the rules after)."""
    has_effect = getattr(call.subject, "_has_effect", None)
    if has_effect is not None and has_effect(value) is False:
        raise ValueError("This effect does not exist.")


EFFECT_FEATURES = Rule(_checked_features(_model_features), "features of the model", data=True, order=TEXT,
                       raises=(InvalidArgument,))
SLICED_FEATURES = Rule(_checked_features(_slicing_columns), "columns of the data set", data=True, order=TEXT,
                       raises=(InvalidArgument,))
PLOTTED_COLUMN = Rule(_plotted_column, "a column of the data set, or None with use_prediction", data=True,
                      order=TEXT)
BINARY_ONLY = Rule(_binary_only, "a classification data set", data=True, order=TEXT)
NUMERICAL_PAIR = Rule(_numerical_pair, "one feature or a pair of numerical features", data=True, order=TEXT)
EXPERT_EFFECT = Rule(_an_expert_effect, "an effect of at least one expert", data=True, order=TEXT)


# ---------------------------------------------------------------------------------------
# Data rules
# ---------------------------------------------------------------------------------------


def _row_of(split_parameter):
    def check(name, value, call):
        if value is None:
            return
        split = call.value(split_parameter)
        n = call.rows(split)
        if not -n <= value < n:
            raise ValueError(
                "%s must be the index of a row of the %r split, which has %d rows (0 to %d, or -%d to -1 "
                "from its end), got %d." % (name, split, n, n - 1, n, value)
            )

    return check


def _not_the_target(name, value, call):
    target = getattr(call.dataset, "target_feature_name", None)
    if target is None or target in (getattr(call.dataset, "feature_names", None) or ()):
        return
    if target in names_in(value):
        raise ValueError("%s must name features of the data set, not its target %r." % (name, target))


def _known_features(name, value, call):
    names = list(call.dataset.feature_names)
    target = getattr(call.dataset, "target_feature_name", None)
    for feature in names_in(value):
        if feature not in names:
            if feature == target:
                raise ValueError("%s must name features of the data set, not its target %r." % (name, target))
            raise ValueError("%s names %r, which is not a feature of the data set %s." % (name, feature, names))


# ---------------------------------------------------------------------------------------
# The constraints, by name
# ---------------------------------------------------------------------------------------

ROWS = Count("rows", none=True)
TREES = Count("trees")
DEPTH = Count(text="a positive tree depth (1 or more)")
REPEATS = Count("repeats")
CLUSTERS = Count("clusters")
GRID = Count("grid points")
SHARE = Real(0, 1, low_open=True, high_open=True)  # "a number strictly between 0 and 1"
# The share of the worst samples a test sets apart: none (0) to every one (1).  A share
# beyond 1 would set apart no more rows than 1, and one too large for the count of rows
# (1e308) cannot be counted at all.
WORST_SHARE = Real(0, 1, text="a share of samples from 0 to 1")
NOISE = Rule(_noise, "a finite number not below 0, or a non-empty tuple of such numbers", number="float")
NOISE_LEVEL = Real(0, text="a finite number not below 0", kind=True)  # a text is no number: a TypeError
PERTURB_METHOD = Choice(("normal", "quantile"))
RESPONSE_METHODS = Choice(("auto", "predict_proba", "decision_function"))


def _response_method(name, value, call):
    """The prediction a classifier's explanation reads; any other text gets the tests' own
    text on a classification data set, the usual refusal elsewhere (a regression reads
    ``predict`` whatever the method)."""
    if isinstance(value, str) and value in RESPONSE_METHODS.options:
        return
    if getattr(getattr(call, "dataset", None), "task_type", None) == CLASSIFICATION:
        raise ValueError("Model does not have function predict_proba or decision_function.")
    RESPONSE_METHODS.check(name, value, call)


RESPONSE_METHOD = Rule(_response_method, RESPONSE_METHODS.allowed, order=TEXT)
FEATURE_NAMES = Rule(_feature_names, "one feature name or a non-empty tuple of them, or None")
TARGET = Rule(_not_the_target, "features of the data set, not its target", data=True)
KNOWN = Rule(_known_features, "names of features of the data set", data=True)
# The view's own type check of its feature, made where the view's data set is at hand
# (so the suite itself forwards None, as it forwards every value it takes).
ONE_FEATURE = All(Rule(_one_feature, "the name of a feature of the data set", data=True, order=TEXT), KNOWN)
SHARED_SPLIT_SHARE = Rule(_shared_split_share,
                          "a number strictly between 0 and 1", number="float")
# A performance metric: the tests refuse any other name with their own text.
PERFORMANCE_METRIC = Choice(tuple(REGRESSION_METRICS + CLASSIFICATION_METRICS), none=True,
                            message="Invalid metric name encountered.")
FAIRNESS_METRIC = Choice(FAIRNESS_METRICS, none=True, message="Unsupported fairness metric {value!r}; expected one "
                         "of %s." % ", ".join('"%s"' % m for m in FAIRNESS_METRICS))
RELIABILITY_METRIC = Choice(("width", "coverage"))
GROUPS = All(GROUP_BOUNDS, Rule(_group_mapping, "a dictionary from group name to group definition"), GROUPS_PRESENT)
# The slicing tests that check their features with the feature check.
CHECKED_SLICINGS = ("diagnose_slicing_accuracy", "diagnose_overfit_slices", "diagnose_reliability_slices",
                    "diagnose_robustness_slices", "diagnose_fairness_slices")


SUITE = declare(Table(
    family="suite",
    members=tuple(op.name for op in _catalogue.CATALOGUE),
    defaults=_catalogue.defaults,
    parameters={
        "dataset": SPLIT_NAME,
        "train_dataset": SPLIT_NAME,
        "test_dataset": SPLIT_NAME,
        "baseline_dataset": SPLIT_NAME,
        "sample_size": ROWS,
        "baseline_sample_size": ROWS,
        "sample_index": Rule(_row_of("dataset"), "the index of a row of the split", data=True, number="int"),
        "baseline_sample_index": Rule(_row_of("baseline_dataset"), "the index of a row of the split",
                                      data=True, number="int", none=True),
        "n_estimators": TREES,
        "rf_n_estimators": TREES,
        "max_depth": DEPTH,
        "rf_max_depth": DEPTH,
        "n_repeats": REPEATS,
        "n_clusters": CLUSTERS,
        "grid_size": GRID,
        "grid_resolution": Count("grid points", low=2),
        "bins": BINS,
        "random_state": SEED,
        "alpha": SHARE,
        "test_size": SHARED_SPLIT_SHARE,
        "noise_levels": NOISE,
        "noise_level": NOISE_LEVEL,
        "perturb_method": PERTURB_METHOD,
        "response_method": RESPONSE_METHOD,
        # Slicing and fairness thresholds: any finite number, negative included (a gap or
        # a fairness value), or None for the whole split's own value.
        "threshold": Real(none=True, text="a finite number or None", kind=True),
        # The share of the evaluated rows with the widest intervals called unreliable.
        "width_threshold": WORST_SHARE,
        "alphas": All(Rule(_shares, "a non-empty tuple of fractions within (0, 1], or None", none=True),
                      Rule(_alphas_take_rows, "fractions that take at least one row of the split", data=True)),
        "percentiles": Rule(_percentiles, "two fractions (low, high) with 0 <= low < high <= 1"),
        "proba_cutoff": Rule(_cutoffs, "a positive number of cut-offs or a non-empty tuple of cut-offs from 0 to 1",
                             none=True, number="int"),
        "favorable_label": FAVORABLE_LABEL,
        "binning_method": BINNING_METHOD,
        "method": SLICING_METHOD,
        "response_type": RESPONSE_TYPE,
        "cluster_method": CLUSTER_METHOD,
        "metric": PERFORMANCE_METRIC,
        "performance_metric": PERFORMANCE_METRIC,
        "group_config": GROUPS,
        "features": All(FEATURE_NAMES, TARGET),
        "feature": TARGET,
        "perturb_features": All(FEATURE_NAMES, KNOWN),
        "binning_features": All(FEATURE_NAMES, KNOWN),
    },
    operations={
        # The accuracy tables score several metrics at once.
        **{(op, "metric"): Rule(_metrics, PERFORMANCE_METRIC.allowed + ", or a tuple of them", order=TEXT)
           for op in ("diagnose_accuracy_table", "compare_accuracy_table")},
        # The fairness tests score a fairness metric; the reliability slicings a width or a coverage.
        **{(op, "metric"): FAIRNESS_METRIC for op in (
            "diagnose_fairness", "diagnose_fairness_slices", "diagnose_debias_threshold", "diagnose_debias_binning",
            "compare_fairness", "compare_fairness_slices")},
        # The resilience tests rank their worst samples by one of four methods.
        ("diagnose_resilience", "method"): RESILIENCE_METHOD,
        ("compare_resilience", "method"): RESILIENCE_METHOD,
        ("diagnose_reliability_slices", "metric"): RELIABILITY_METRIC,
        ("compare_reliability_slices", "metric"): RELIABILITY_METRIC,
        # The comparisons slice by one column of the data set.
        **{(op, "features"): All(TARGET, COLUMN) for op in (
            "compare_slicing_accuracy", "compare_overfit_slices", "compare_reliability_slices",
            "compare_robustness_slices", "compare_fairness_slices")},
        # The robustness test's threshold is the share of samples called non-robust.
        ("diagnose_robustness", "threshold"): WORST_SHARE,
        # The residual plot takes any column of the data set as its x axis, the response included.
        ("diagnose_residual_analysis", "features"): PLOTTED_COLUMN,
        # The feature check of the slicings and the effect views, before any rule of ours.
        **{(op, "features"): All(SLICED_FEATURES, FEATURE_NAMES, TARGET) for op in CHECKED_SLICINGS},
        ("interpret_effects", "features"): All(EFFECT_FEATURES, FEATURE_NAMES, TARGET),
        ("interpret_effects_moe_average", "features"): All(EFFECT_FEATURES, EXPERT_EFFECT, FEATURE_NAMES, TARGET),
        ("explain_ale", "features"): All(NUMERICAL_PAIR, FEATURE_NAMES, TARGET),
        # A pair grid of H-statistics: an explicit list of names, or None for every feature.
        ("explain_hstatistic", "features"): All(
            Rule(_feature_sequence, "a non-empty tuple or list of feature names, or None", none=True), KNOWN),
        # The coefficient view keeps the named main effects only: a name that is no feature
        # would be dropped without a word (or leave nothing to show).
        ("interpret_coef", "features"): All(FEATURE_NAMES, KNOWN),
        # Accumulated local effects take a single interval.
        ("explain_ale", "grid_resolution"): GRID,
        # The profile of the local linear models needs its feature: None, forwarded by
        # the suite, gets the view's own refusal once the model is known to have the view.
        ("interpret_lin_profile", "feature"): ONE_FEATURE,
        # The spread of the local coefficients: one feature, or None for every feature.
        ("interpret_llm_violin", "feature"): KNOWN,
    },
    conversions={"perturb_features": all_features},
    # The tests' own checks where their order is not the parameters' (the order each test
    # makes them), and the checks of a call as a whole.
    texts={
        # a slicing method is refused before the data set is looked at, then the features
        **{op: ("method", "features", "metric") for op in CHECKED_SLICINGS},
        "diagnose_fairness_slices": ("method", "features", "group_config", "metric"),
        "diagnose_debias_threshold": ("performance_metric", BINARY_ONLY, "group_config", "metric"),
        "diagnose_debias_binning": ("performance_metric", "group_config", "metric"),
        "explain_ale": ("response_method", "features"),
    },
))
