"""The declared constraint tables: the suite's test operations, the data tools, the data set.

Read :mod:`quorix.utils.constraints` for what a table holds and how it is used.  Each
table below lists a parameter name once with what its value must be wherever the
family uses the name, then the operations that differ.  Where a test gives a value an
exact meaning (None for every row, a negative row position counted from the end of
the split, a negative reliability width threshold, a flag such as ``centered``,
``use_prediction``, ``shuffle`` or ``sparse_pca`` taken by its truth value), the
constraint keeps that value allowed, or the parameter has no row.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from numbers import Integral

import numpy as np

from quorix.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from quorix.utils.constraints import (
    MAX_BINS,
    UNCHECKED,
    All,
    Choice,
    Count,
    Real,
    Rule,
    Seed,
    Table,
    _is_int,
    _is_real,
    declare,
    refusal,
)

# ---------------------------------------------------------------------------------------
# Value rules shared by the families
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


def _bins(name, value, call):
    if isinstance(value, Mapping):
        for feature, edges in value.items():
            count = edges if isinstance(edges, Integral) and not isinstance(edges, bool) else None
            if count is None and isinstance(edges, (tuple, list, np.ndarray)):
                count = len(edges) - 1
            if count is not None and count > MAX_BINS:
                raise ValueError(
                    "%s[%r] asks for %d bins; at most %d bins are allowed." % (name, feature, count, MAX_BINS)
                )
            if count is not None and count < 1:
                raise ValueError(
                    "%s[%r] asks for %d bins; at least 1 bin is needed." % (name, feature, count)
                )
        return
    if isinstance(value, Integral) and not isinstance(value, bool):
        if value > MAX_BINS:
            raise ValueError("%s must be at most %d bins, got %d." % (name, MAX_BINS, value))
        BIN_COUNT.check(name, value, call)


# A number of bins, wherever bins are counted, and the ways of finding the edges.
BIN_COUNT = Count("bins")
BINNING_METHOD = Choice(("uniform", "quantile", "auto-xgb1", "precompute"))


def _favorable_label(name, value, call):
    if _is_int(value) and value in (0, 1):
        return
    raise ValueError(refusal(name, "0 or 1 (the label that is favourable)", value))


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


def _not_empty(name, value, call):
    if isinstance(value, (tuple, list)) and not value:
        raise ValueError(refusal(name, "one feature name or a non-empty tuple of them, or None", value))


def _shared_split_share(name, value, call):
    """``test_size``: the share held out when the calibration and the test split are one
    split; with two splits it is not used, and any value is taken."""
    values = getattr(call, "values", None) or {}
    if values.get("train_dataset", "test") != values.get("test_dataset", "test"):
        return
    SHARE.check(name, value, call)


def _a_feature_name(name, value, call):
    if not isinstance(value, str):
        raise ValueError(refusal(name, "the name of a feature of the data set", value))


def _metrics(name, value, call):
    """One performance metric name, or a tuple of them (the accuracy tables)."""
    for metric in (value if isinstance(value, tuple) else (value,)):
        PERFORMANCE_METRIC.check(name, metric, call)


def _shares(name, value, call):
    """A non-empty tuple of fractions within (0, 1]."""
    what = "a non-empty tuple of fractions within (0, 1], or None"
    if not isinstance(value, (tuple, list)) or not value:
        raise ValueError(refusal(name, what, value))
    for share in value:
        if not (_is_real(share) and 0 < share <= 1):
            raise ValueError(refusal(name, what, share))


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
# Data rules
# ---------------------------------------------------------------------------------------


def unknown_split(name, value, splits):
    """The one refusal of a split name that the data set does not hold."""
    return ValueError(refusal(name, "the name of a split of the data set (%s)"
                              % ", ".join(repr(s) for s in splits), value))


def _split(name, value, call):
    lister = getattr(call.dataset, "get_data_list", None)
    if not callable(lister):
        return
    splits = list(lister())
    if value not in splits:
        raise unknown_split(name, value, splits)


def _row_of(split_parameter):
    def check(name, value, call):
        if value is None:
            return
        split = call.values.get(split_parameter, "test")
        n = call.rows(split)
        if not -n <= value < n:
            raise ValueError(
                "%s must be the index of a row of the %r split, which has %d rows (0 to %d, or -%d to -1 "
                "from its end), got %d." % (name, split, n, n - 1, n, value)
            )

    return check


def names_in(value):
    """Every feature name in ``value``: a name, or (nested) tuples and lists of names."""
    if isinstance(value, str):
        return [value]
    if isinstance(value, (tuple, list)):
        return [name for item in value for name in names_in(item)]
    return []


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


def _groups_present(name, value, call):
    from quorix.testsuite.utils.fairness_tools import check_groups_present, parse_group_config

    split = call.values.get("dataset", "test")
    data = call.dataset.get_protected_data(dataset=split)
    groups = parse_group_config(data=data, feature_names=call.dataset.protected_feature_names, group_config=value)
    check_groups_present(value, groups, split, name)


# ---------------------------------------------------------------------------------------
# The constraints, by name
# ---------------------------------------------------------------------------------------

def _a_column(name, value, call):
    names = getattr(call.dataset, "all_feature_names", None)
    if value is None or names is None:
        return
    if value not in list(names):
        raise ValueError(refusal(name, "the name of a column of the data set", value))


COLUMN = Rule(_a_column, "the name of a column of the data set", data=True, none=True)


ROWS = Count("rows", none=True)
TREES = Count("trees")
DEPTH = Count(text="a positive tree depth (1 or more)")
REPEATS = Count("repeats")
CLUSTERS = Count("clusters")
GRID = Count("grid points")
SEED = Seed()
SHARE = Real(0, 1, low_open=True, high_open=True)  # "a number strictly between 0 and 1"
SPLIT = Rule(_split, "the name of a split of the data set", data=True)
NOISE = Rule(_noise, "a finite number not below 0, or a non-empty tuple of such numbers", number="float")
NOISE_LEVEL = Real(0, text="a finite number not below 0")
PERTURB_METHOD = Choice(("normal", "quantile"))
RESPONSE_METHOD = Choice(("auto", "predict_proba", "decision_function"))
BINS = Rule(_bins, "a number of bins from 1 to %d, or a dictionary of bins per feature" % MAX_BINS, number="int")
TARGET = Rule(_not_the_target, "features of the data set, not its target", data=True)
KNOWN = Rule(_known_features, "names of features of the data set", data=True)
FEATURE_NEEDED = All(Rule(_a_feature_name, "the name of a feature of the data set", data=True), KNOWN)
SHARED_SPLIT_SHARE = Rule(_shared_split_share,
                          "a number strictly between 0 and 1", number="float")
FAVORABLE_LABEL = Rule(_favorable_label, "0 or 1 (the label that is favourable)", number="int")
PERFORMANCE_METRIC = Choice(tuple(REGRESSION_METRICS + CLASSIFICATION_METRICS), none=True)
FAIRNESS_METRIC = Choice(("AIR", "SMD", "PR", "RR"), none=True)
RELIABILITY_METRIC = Choice(("width", "coverage"))
GROUPS = All(
    Rule(_group_mapping, "a dictionary from group name to group definition"),
    Rule(_groups_present, "groups with rows in the split", data=True),
)


def _suite_operations():
    from quorix.testsuite._operations import CATALOGUE

    return [op.name for op in CATALOGUE]


SUITE = declare(Table(
    family="suite",
    members=_suite_operations,
    parameters={
        "dataset": SPLIT,
        "train_dataset": SPLIT,
        "test_dataset": SPLIT,
        "baseline_dataset": SPLIT,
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
        # A negative width threshold is taken as it is (no row is unreliable then).
        "width_threshold": Real(),
        "alphas": Rule(_shares, "a non-empty tuple of fractions within (0, 1], or None", none=True),
        "percentiles": Rule(_percentiles, "two fractions (low, high) with 0 <= low < high <= 1"),
        "proba_cutoff": Rule(_cutoffs, "a positive number of cut-offs or a non-empty tuple of cut-offs from 0 to 1",
                             none=True, number="int"),
        "favorable_label": FAVORABLE_LABEL,
        "binning_method": BINNING_METHOD,
        "metric": PERFORMANCE_METRIC,
        "performance_metric": PERFORMANCE_METRIC,
        "group_config": GROUPS,
        "features": All(Rule(_not_empty, "one feature name or a non-empty tuple of them, or None"), TARGET),
        "feature": TARGET,
        "perturb_features": All(Rule(_not_empty, "one feature name or a non-empty tuple of them, or None"), KNOWN),
        "binning_features": All(Rule(_not_empty, "one feature name or a non-empty tuple of them, or None"), KNOWN),
    },
    operations={
        # The accuracy tables score several metrics at once.
        ("diagnose_accuracy_table", "metric"): Rule(_metrics, PERFORMANCE_METRIC.allowed + ", or a tuple of them",
                                                    none=True),
        ("compare_accuracy_table", "metric"): Rule(_metrics, PERFORMANCE_METRIC.allowed + ", or a tuple of them",
                                                   none=True),
        # The fairness tests score a fairness metric; the reliability slicings a width or a coverage.
        **{(op, "metric"): FAIRNESS_METRIC for op in (
            "diagnose_fairness", "diagnose_fairness_slices", "diagnose_debias_threshold", "diagnose_debias_binning",
            "compare_fairness", "compare_fairness_slices")},
        ("diagnose_reliability_slices", "metric"): RELIABILITY_METRIC,
        ("compare_reliability_slices", "metric"): RELIABILITY_METRIC,
        # The comparisons slice by one column of the data set.
        **{(op, "features"): All(TARGET, COLUMN) for op in (
            "compare_slicing_accuracy", "compare_overfit_slices", "compare_reliability_slices",
            "compare_robustness_slices", "compare_fairness_slices")},
        # The robustness test's threshold is the share of samples called non-robust.
        ("diagnose_robustness", "threshold"): Real(0, text="a finite share of samples not below 0"),
        # The residual plot takes any column of the data set as its x axis, the response included.
        ("diagnose_residual_analysis", "features"): UNCHECKED,
        # A pair grid of H-statistics: an explicit list of names, or None for every feature.
        ("explain_hstatistic", "features"): All(
            Rule(_feature_sequence, "a non-empty tuple or list of feature names, or None", none=True), KNOWN),
        # The coefficient view keeps the named main effects only: a name that is no feature
        # would be dropped without a word (or leave nothing to show).
        ("interpret_coef", "features"): All(
            Rule(_not_empty, "one feature name or a non-empty tuple of them, or None"), KNOWN),
        # Accumulated local effects take a single interval.
        ("explain_ale", "grid_resolution"): GRID,
        # The local-linear-model views need the feature to profile (None reaches the
        # gate, which comes first, and is refused with the data set at hand).
        ("interpret_lin_profile", "feature"): FEATURE_NEEDED,
        ("interpret_llm_violin", "feature"): FEATURE_NEEDED,
    },
))


# ---------------------------------------------------------------------------------------
# The data tools
# ---------------------------------------------------------------------------------------


def _fraction_or_rows(name, value, call):
    what = "a fraction of the rows strictly between 0 and 1, or a positive number of rows (1 or more)"
    if isinstance(value, Integral) and not isinstance(value, (bool, np.bool_)):
        if value < 1:
            raise ValueError(refusal(name, what, value))
        return
    if not (_is_real(value) and 0 < value < 1):
        raise ValueError(refusal(name, what, value))


def _minmax_range(name, value, call):
    pair = (0, 1) if value is None else value
    message = "%s must be a pair (low, high) of finite numbers with low < high, got %r." % (name, pair)
    if not isinstance(pair, (tuple, list)) or len(pair) != 2:
        raise ValueError(message)
    low, high = pair
    if not (all(_is_real(v) for v in pair) and np.isfinite(low) and np.isfinite(high) and low < high):
        raise ValueError(message)


QUANTILE = Real(0, 1, text="a share from 0 to 1")

DATA_TOOLS = declare(Table(
    family="data tools",
    members=("eda_1d", "eda_2d", "eda_3d", "eda_pca", "eda_umap", "subsample_random", "feature_select_rcit",
             "feature_select_xgbpfi", "feature_select_corr", "detect_outlier_cblof", "detect_outlier_pca",
             "detect_outlier_isolation_forest", "drift_check_test", "impute_missing", "bin_numerical",
             "encode_categorical", "scale_numerical"),
    parameters={
        "dataset": SPLIT,
        "dataset1": SPLIT,
        "dataset2": SPLIT,
        "feature": COLUMN,
        "feature_x": COLUMN,
        "feature_y": COLUMN,
        "feature_z": COLUMN,
        "feature_color": COLUMN,
        "sample_size": ROWS,
        "random_state": SEED,
        "bins": Count("bins", high=MAX_BINS),
        "psi_bins": Count("bins", high=MAX_BINS),
        "n_neighbors": Count("neighbours", low=2),
        "n_components": Count("components", none=True),
        "smoother_order": Count(text="a polynomial order of at least 1, or None", none=True),
        "n_repeats": REPEATS,
        "n_clusters": CLUSTERS,
        "n_estimators": TREES,
        "n_fourier": Count("Fourier features"),
        "n_fourier2": Count("Fourier features"),
        "n_forwards": Count("forward steps"),
        # Outlier detection: the quantile of the scores that cuts the outliers off.
        "threshold": QUANTILE,
        "cluster_threshold": QUANTILE,
        "alpha": Real(0, text="a finite number not below 0"),
        "stratify": COLUMN,
        "minmax_range": Rule(_minmax_range, "a pair (low, high) of finite numbers with low < high", none=True),
    },
    operations={
        ("subsample_random", "sample_size"): Rule(
            _fraction_or_rows, "a fraction of the rows strictly between 0 and 1, or a positive number of rows "
            "(1 or more)", number="float"),
        # The selection thresholds compare shares, correlations and p-values.
        ("feature_select_rcit", "threshold"): Real(),
        ("feature_select_xgbpfi", "threshold"): Real(),
        ("feature_select_corr", "threshold"): Real(),
        ("bin_numerical", "bins"): Count("bins", low=2, high=MAX_BINS),
    },
))


# ---------------------------------------------------------------------------------------
# The data set's split and role setters
# ---------------------------------------------------------------------------------------


def _test_ratio(name, value, call):
    if not (_is_real(value) and 0.0 < value < 1.0):
        raise ValueError("%s must lie strictly between 0 and 1, got %r." % (name, value))


DATA_SET = declare(Table(
    family="data set",
    members=("set_random_split", "set_train_idx", "set_test_idx", "set_active_samples", "set_target",
             "set_task_type", "set_sample_weight", "set_prediction", "set_prediction_proba", "set_active_features",
             "set_inactive_features", "set_protected_features", "set_feature_type"),
    parameters={
        "test_ratio": Rule(_test_ratio, "a number strictly between 0 and 1", number="float"),
        "random_state": SEED,
    },
))
