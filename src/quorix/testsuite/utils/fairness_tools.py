"""Fairness group configuration and group-fairness metrics.

``parse_group_config`` turns a group configuration into, per named group, a protected
and a reference weight vector over the rows of one split; ``calculate_metric`` scores
one such pair by the adverse impact ratio ("AIR"), the standardised mean difference in
percent ("SMD"), the precision ratio ("PR") or the recall ratio ("RR").

The metrics take their sufficient statistics from the grouped-statistics kernels of the
native core in one pass over the rows for both group vectors: ``weighted_sums`` (weight
sums, weighted sums and the spread of the predictions) and ``weighted_confusion`` (the
weighted confusion counts).  ``calculate_metrics`` scores every group of a parsed
configuration from one such pass for all of its vectors, and
``calculate_metrics_by_codes`` scores groups given as sets of integer row codes (the
categories of one protected feature, say) from one ``code_counts`` pass.  Inputs outside the plain case
(non-array inputs, other shapes, labels not coded 0/1, non-finite weights) are scored by
the straightforward NumPy / scikit-learn computation instead, so that every error and
every odd result is exactly that of those libraries.
"""

from __future__ import annotations

import numbers
import warnings
from collections.abc import Mapping

import numpy as np
import pandas as pd
from sklearn.exceptions import UndefinedMetricWarning
from sklearn.metrics import precision_score, recall_score

from quorix import _native
from quorix.utils.calls import compiled
from quorix.utils.constraints import TEXT, Rule, refusal

__all__ = [
    "parse_group_config",
    "split_groups",
    "create_grouping_variable",
    "calculate_air",
    "calculate_smd",
    "calculate_precision_ratio",
    "calculate_recall_ratio",
    "calculate_metric",
    "calculate_metrics",
    "calculate_metrics_by_codes",
    "check_groups_present",
]

_BOUNDS_MESSAGE = "group_config is not properly specified regarding lower and upper bounds of features."
# Widening of a default bound, so that a strict comparison still keeps the column's extreme.
_BOUND_MARGIN = 1e-7

FAIRNESS_METRICS = ("AIR", "SMD", "PR", "RR")


# ----------------------------------------------------------------------------------------
# Group configuration
# ----------------------------------------------------------------------------------------


def _membership(mask):
    # A comparison result as 1.0 / 0.0, a missing comparison (nullable dtypes) as 0.0.
    if isinstance(mask, pd.Series):
        return mask.to_numpy(dtype=np.float64, na_value=0.0)
    return np.asarray(mask, dtype=np.float64)


@compiled
def create_grouping_variable(data, config, feature_name):
    """Membership of one group: returns (label, weights).

    ``config`` is a category (text, integer, boolean or float: rows equal to it) or a
    bounds record with "lower" and/or "upper" and the optional flags "lower_inclusive"
    and "upper_inclusive".  A missing bound is the column's extreme widened by 1e-7; it
    is filled into a copy of the record, never into the caller's own one.  ``weights``
    is a float array, 1.0 for the rows of the group and 0.0 elsewhere.
    """
    label = "%s: " % (feature_name,)
    if isinstance(config, (str, int, float)):
        label += "%s" % (config,)
        column = data[feature_name]
        return label, _membership(column == config)

    if not ("lower" in config or "upper" in config) or not isinstance(config, Mapping):
        raise ValueError(_BOUNDS_MESSAGE)
    bounds = dict(config)
    column = data[feature_name]
    if "lower" not in bounds:
        bounds["lower"] = column.min() - _BOUND_MARGIN
    if "upper" not in bounds:
        bounds["upper"] = column.max() + _BOUND_MARGIN

    lower, upper = bounds["lower"], bounds["upper"]
    if bounds.get("lower_inclusive"):
        label += "[%0.4f, " % (lower,)
        mask = column >= lower
    else:
        label += "(%0.4f, " % (lower,)
        mask = column > lower
    if bounds.get("upper_inclusive"):
        label += "%0.4f]" % (upper,)
        mask = mask & (column <= upper)
    else:
        label += "%0.4f)" % (upper,)
        mask = mask & (column < upper)
    return label, _membership(mask)


class GroupConfigKeyError(KeyError):
    """A group definition that lacks an entry or names a column that is not there."""

    def __str__(self):
        return str(self.args[0]) if self.args else ""


class GroupConfigTypeError(TypeError, AttributeError):
    """A group configuration, or a group definition, that is not a dictionary (an
    AttributeError too, as the missing ``items`` of such a value was)."""


def _check_mapping(group_config):
    if not isinstance(group_config, Mapping):
        raise GroupConfigTypeError(
            "group_config must be a dictionary from group name to group definition (with \"feature\", "
            "\"protected\" and \"reference\"), got %s." % type(group_config).__name__
        )


def _number(value):
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_))


def _check_bounds(where, side, value):
    """Refuse a bounds record whose own bounds hold no value: lower above upper, or equal
    with an end left out."""
    if not isinstance(value, Mapping) or "lower" not in value or "upper" not in value:
        return
    lower, upper = value["lower"], value["upper"]
    if not (_number(lower) and _number(upper)) or np.isnan(lower) or np.isnan(upper):
        return
    both = bool(value.get("lower_inclusive")) and bool(value.get("upper_inclusive"))
    if lower > upper or (lower == upper and not both):
        raise ValueError(
            "%s: the %s bounds (lower %r, upper %r) hold no value; lower must be below upper (or equal to it "
            "with \"lower_inclusive\" and \"upper_inclusive\" both true)." % (where, side, lower, upper)
        )


def _has_column(columns, name):
    try:
        return name in columns
    except TypeError:  # an unhashable name is no column
        return False


def _check_group(group_name, definition, columns):
    """Refuse, naming the group, a definition without its entries or with an unknown column."""
    where = "group_config[%r]" % (group_name,)
    if not isinstance(definition, Mapping):
        raise GroupConfigTypeError(
            "%s must be a dictionary with \"feature\", \"protected\" and \"reference\" (or \"by_weights\"), "
            "got %s." % (where, type(definition).__name__)
        )
    for key in ("protected", "reference"):
        if key not in definition:
            raise GroupConfigKeyError("%s has no %r entry." % (where, key))
    if definition.get("by_weights", None):
        needed = [("protected", definition["protected"]), ("reference", definition["reference"])]
    elif definition.get("feature", None) is None:
        raise GroupConfigKeyError("%s has no 'feature' entry (the column that defines its groups)." % where)
    else:
        needed = [("feature", definition["feature"])]
    for key, name in needed:
        if not _has_column(columns, name):
            raise GroupConfigKeyError(
                "%s: %s %r is not among feature_names %s." % (where, key, name, list(columns))
            )
    if not definition.get("by_weights", None):
        for side in ("protected", "reference"):
            _check_bounds(where, side, definition[side])


@compiled
def parse_group_config(data, feature_names, group_config):
    """Parse a group configuration on the protected columns of one split.

    Returns a new dictionary, in the configuration's order, from group name to
    {"by_weights": ..., "protected": weights, "reference": weights}, each weight array
    holding one value per row of ``data``.  In weights mode ("by_weights" true) the
    weights are the protected columns named by "protected" and "reference"; otherwise
    they are the memberships built by ``create_grouping_variable`` on the column named
    by "feature".  Missing bounds are taken from the rows passed in at every parse; the
    caller's configuration is left unchanged.
    """
    _check_mapping(group_config)
    if isinstance(data, pd.DataFrame):
        # Name the columns by position, as for an array (never a reindex by name, which
        # would turn unknown names into empty columns).
        frame = data.set_axis(list(feature_names), axis=1)
    else:
        frame = pd.DataFrame(data, columns=feature_names)
    parsed = {}
    for group_name, definition in group_config.items():
        _check_group(group_name, definition, frame.columns)
        protected_value = definition["protected"]
        reference_value = definition["reference"]
        if definition.get("by_weights", None):
            protected = frame[protected_value]
            reference = frame[reference_value]
        else:
            feature = definition.get("feature", None)
            _, protected = create_grouping_variable(frame, protected_value, feature)
            _, reference = create_grouping_variable(frame, reference_value, feature)
        parsed[group_name] = {
            "by_weights": definition.get("by_weights", None),
            "protected": np.asarray(protected),
            "reference": np.asarray(reference),
        }
    return parsed


def check_groups_present(group_config, groups, split, name="group_config"):
    """Refuse a group configuration whose protected or reference group has no rows.

    ``groups`` is what :func:`parse_group_config` made of ``group_config`` on the rows of
    the split ``split``.  The one refusal of an empty group, wherever it is found.
    """
    for group, weights in groups.items():
        for side in ("protected", "reference"):
            if not np.any(np.asarray(weights[side], dtype=np.float64) > 0):
                level = group_config[group].get(side)
                raise ValueError(
                    "%s[%r]: the %s group (%r) has no rows in the %r split." % (name, group, side, level, split)
                )

def _favorable_label(name, value, call):
    if isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_)) and value in (0, 1):
        return
    raise ValueError(refusal(name, "0 or 1 (the label that is favourable)", value))


# The label a fairness metric favours: binary labels only.
FAVORABLE_LABEL = Rule(_favorable_label, "0 or 1 (the label that is favourable)", number="int")


def _bounds_given(name, value, call):
    """The reader's own refusal of a group level that is no category and holds no bound,
    met where the reader meets it: group by group, protected before reference, until a
    definition the reader would refuse otherwise first (left to the rules after)."""
    if not isinstance(value, Mapping):
        return
    columns = list(getattr(call.dataset, "protected_feature_names", None) or ())
    for definition in value.values():
        if not isinstance(definition, Mapping) or "protected" not in definition or "reference" not in definition:
            return
        if definition.get("by_weights", None):
            continue
        if not _has_column(columns, definition.get("feature", None)):
            return  # the reader refuses the column first
        try:
            for side in ("protected", "reference"):
                _check_bounds("", side, definition[side])
        except ValueError:
            return  # and bounds that hold no value
        for side in ("protected", "reference"):
            level = definition[side]
            if isinstance(level, (str, int, float)):
                continue
            try:
                bounded = "lower" in level or "upper" in level
            except TypeError:  # the reader's own failure, left to it
                return
            if not bounded or not isinstance(level, Mapping):
                raise ValueError(_BOUNDS_MESSAGE)


# Every group level is a category or holds a bound (the reader's own text, before any rule of ours).
GROUP_BOUNDS = Rule(_bounds_given, "group levels that are categories or bounds", data=True, order=TEXT)


def _frozen(value):
    """A hashable form of a group configuration that tells apart what parses apart (the type
    of every value kept), or None where it holds something unhashable."""
    if isinstance(value, Mapping):
        items = []
        for k, v in value.items():
            v = _frozen(v)
            if v is None:
                return None
            items.append((k, v))
        return ("mapping", tuple(items))
    try:
        hash(value)
    except TypeError:
        return None
    return (type(value), value)


_PARSED_KEYS = ("by_weights", "protected", "reference")


def split_groups(dataset, split, group_config):
    """``parse_group_config`` of the protected columns of the split ``split`` of ``dataset``.

    Inside one operation of a test suite (``column_reads_held``) a configuration is parsed
    once: the rule that checks its groups and the test that scores them read the same
    membership vectors.  A call that finds them parsed already gets entries of its own (the
    parse's entries, the vectors copied), whatever an earlier caller added to its own."""
    from quorix.data.utils.checks import held_read

    made = []

    def parse():
        made.append(True)
        data = dataset.get_protected_data(dataset=split)
        return parse_group_config(data=data, feature_names=dataset.protected_feature_names, group_config=group_config)

    key = _frozen(group_config)
    table = getattr(dataset, "data", None)
    if key is None or not isinstance(table, pd.DataFrame):
        return parse()
    parsed = held_read(table, (split, tuple(dataset.protected_feature_names), key), "protected groups", parse)
    if made:
        return parsed
    return {name: {k: (np.array(entry[k]) if isinstance(entry[k], np.ndarray) else entry[k]) for k in _PARSED_KEYS}
            for name, entry in parsed.items()}


def _groups_present(name, value, call):
    split = call.value("dataset")
    groups = split_groups(call.dataset, split, value)
    check_groups_present(value, groups, split, name)


# Every protected and reference group of a configuration has rows in the split the call reads.
GROUPS_PRESENT = Rule(_groups_present, "groups with rows in the split", data=True)


# ----------------------------------------------------------------------------------------
# Kernel-backed sufficient statistics
# ----------------------------------------------------------------------------------------

_FALLBACK = object()
_NUMERIC_OBJECTS = frozenset({"floating", "integer", "mixed-integer-float", "boolean", "empty"})


def _float_vector(x, n=None, keep_int64=False):
    """``x`` as a contiguous 1-D float64 array (no copy when it already is one), or None.

    With ``keep_int64`` an int64 array is returned as it is: the kernels read integer
    labels directly.
    """
    if isinstance(x, pd.Series):
        x = x.to_numpy()
    try:
        arr = np.asarray(x)
        if arr.dtype.kind == "O":
            # Numbers held in an object array (a protected table mixing text and numbers).
            if pd.api.types.infer_dtype(arr, skipna=True) not in _NUMERIC_OBJECTS:
                return None
        elif arr.dtype.kind not in "biuf":
            return None
        if keep_int64 and arr.dtype == np.int64:
            arr = np.ascontiguousarray(arr)
        else:
            arr = np.ascontiguousarray(arr, dtype=np.float64)
    except (TypeError, ValueError):
        return None
    if arr.ndim != 1 or (n is not None and arr.shape[0] != n):
        return None
    return arr


def _is_array(x):
    return isinstance(x, (np.ndarray, pd.Series))


def _fast_moments(prediction, protected, reference):
    """(prediction, protected, reference) as kernel inputs, or None."""
    fast = _fast_moments_many(prediction, [protected, reference])
    return None if fast is None else (fast[0], *fast[1])


def _fast_moments_many(prediction, vectors):
    """(prediction, [weight vectors]) as kernel inputs, or None."""
    if not _is_array(prediction):
        return None
    pred = _float_vector(prediction, keep_int64=True)
    if pred is None:
        return None
    n = pred.shape[0]
    weights = [_float_vector(w, n) for w in vectors]
    if any(w is None for w in weights):
        return None
    return pred, weights


def _group_means(sums):
    """Weighted means of both groups; NaN for a group whose weights do not sum to more
    than 0 (a NaN weight or value makes its sums NaN)."""
    return [s / w if w > 0 else np.nan for w, s in zip(sums["weight"], sums["sum"])]


def _fast_confusion(y, prediction, protected, reference):
    """Weighted confusion counts of both groups from one kernel pass, or None."""
    return _fast_confusion_many(y, prediction, [protected, reference])


def _fast_confusion_many(y, prediction, vectors):
    """Weighted confusion counts under every weight vector from one kernel pass, or None.

    Only when every input is a plain 1-D array of one length, labels and predictions
    are coded 0/1 and the weights are finite: then the counts are exactly what the
    scikit-learn scorers would count.
    """
    fast = _confusion_inputs(y, prediction, vectors)
    if fast is None:
        return None
    return _valid_counts(_native.weighted_confusion(*fast))


def _confusion_inputs(y, prediction, vectors):
    """(labels, predictions, weights) as inputs of the confusion kernel, or None."""
    if not (_is_array(y) and _is_array(prediction) and all(_is_array(w) for w in vectors)):
        return None
    yt = _float_vector(y, keep_int64=True)
    if yt is None:
        return None
    n = yt.shape[0]
    yp = _float_vector(prediction, n, keep_int64=True)
    weights = [_float_vector(w, n) for w in vectors]
    if yp is None or any(w is None for w in weights):
        return None
    if yt.dtype != yp.dtype:
        yt, yp = np.asarray(yt, dtype=np.float64), np.asarray(yp, dtype=np.float64)
    return yt, yp, weights


def _valid_counts(counts):
    return None if counts["invalid"] or counts["nonfinite"].any() else counts


def _prf_ratio(numerator, denominator, name, modifier):
    if denominator == 0.0:
        warnings.warn(
            "%s is ill-defined and being set to 0.0 due to no %s samples. "
            "Use `zero_division` parameter to control this behavior." % (name, modifier),
            UndefinedMetricWarning,
            stacklevel=5,
        )
        return 0.0
    return numerator / denominator


# ----------------------------------------------------------------------------------------
# Metrics
# ----------------------------------------------------------------------------------------


def _check_favorable_label(favorable_label):
    FAVORABLE_LABEL.check("favorable_label", favorable_label)


def _vectors(favorable_label, **vectors):
    """The metric inputs as given (lists and tuples as arrays), after checking that the
    label is a label and that every input holds one entry per sample."""
    _check_favorable_label(favorable_label)
    out = []
    for name, value in vectors.items():
        if isinstance(value, (list, tuple)):
            value = np.asarray(value)
        if np.ndim(value) == 0:
            raise ValueError("%s must be an array with one entry per sample, got %s." % (name, type(value).__name__))
        out.append(value)
    lengths = [len(v) for v in out]
    if len(set(lengths)) > 1:
        raise ValueError(
            "%s must have one entry per sample each; got lengths %s."
            % (", ".join(vectors), ", ".join("%s=%d" % (k, n) for k, n in zip(vectors, lengths)))
        )
    return out


@compiled
def calculate_air(prediction, protected, reference, favorable_label: int = 1):
    """Adverse impact ratio: weighted mean prediction of the protected group over that of
    the reference group (favourable label 0: of 1 - prediction).  NaN when a group's
    weights do not sum to more than 0 or the reference value is not positive."""
    prediction, protected, reference = _vectors(
        favorable_label, prediction=prediction, protected=protected, reference=reference
    )
    fast = _fast_moments(prediction, protected, reference)
    if fast is None:
        return _air_reference(prediction, protected, reference, favorable_label)
    pred, pw, rw = fast
    if favorable_label == 0:
        pred = 1.0 - pred
    pro, ref = _group_means(_native.weighted_sums(pred, [pw, rw]))
    return pro / ref if ref > 0 else np.nan


def _prediction_spread(pred, m2, mean):
    """Sample standard deviation of all predictions from their summed squared deviations
    and their mean.

    Predictions that are all the same have no spread at all: the rounding of the running
    means would otherwise leave a tiny one (about 1e-17), and dividing the rounding
    difference of the group means by it gives an arbitrary SMD instead of NaN.  Equal
    predictions leave a spread far below a millionth of their size, so only a spread that
    small is checked against the predictions themselves."""
    n = pred.shape[0]
    if n < 2:
        return np.nan
    spread = np.sqrt(m2 / (n - 1))
    if not spread > 1e-6 * abs(mean) and np.all(pred == pred[0]):
        return 0.0
    return spread


@compiled
def calculate_smd(prediction, protected, reference, favorable_label: int = 1):
    """Standardised mean difference in percent: (protected mean - reference mean) over the
    sample standard deviation of all predictions, times 100 (favourable label 0: of the
    negated predictions).  NaN for an empty group or a zero spread."""
    prediction, protected, reference = _vectors(
        favorable_label, prediction=prediction, protected=protected, reference=reference
    )
    fast = _fast_moments(prediction, protected, reference)
    if fast is None or not hasattr(prediction, "std"):
        return _smd_reference(prediction, protected, reference, favorable_label)
    pred, pw, rw = fast
    sums = _native.weighted_sums(pred, [pw, rw], True)
    pred_std = _prediction_spread(pred, sums["m2"], sums["mean"])
    pro, ref = _group_means(sums)
    if not pred_std > 0:
        return np.nan
    # Negating the predictions negates both means and keeps the spread.
    diff = (pro - ref) if favorable_label != 0 else (ref - pro)
    return diff / pred_std * 100


def _confusion_metric(y, prediction, protected, reference, favorable_label, which):
    counts = _fast_confusion(y, prediction, protected, reference)
    if counts is None:
        return _FALLBACK
    values = []
    for g in range(2):
        tp, fp, fn, tn = (counts[cell][g] for cell in ("tp", "fp", "fn", "tn"))
        total = tp + fp + fn + tn
        if favorable_label == 0:
            # Label 0 as the positive class: the roles of tp/tn and of fp/fn swap.
            tp, fp, fn = tn, fn, fp
        if not total > 0:
            values.append(np.nan)
        elif which == "precision":
            values.append(_prf_ratio(tp, tp + fp, "Precision", "predicted"))
        else:
            values.append(_prf_ratio(tp, tp + fn, "Recall", "true"))
    pro, ref = values
    return pro / ref if ref > 0 else np.nan


@compiled
def calculate_precision_ratio(y, prediction, protected, reference, favorable_label: int = 1):
    """Precision ratio: weighted precision of the protected group over that of the reference
    group, for the favourable label (1 unless ``favorable_label`` is 0)."""
    y, prediction, protected, reference = _vectors(
        favorable_label, y=y, prediction=prediction, protected=protected, reference=reference
    )
    value = _confusion_metric(y, prediction, protected, reference, favorable_label, "precision")
    if value is _FALLBACK:
        return _score_ratio_reference(precision_score, y, prediction, protected, reference, favorable_label)
    return value


@compiled
def calculate_recall_ratio(y, prediction, protected, reference, favorable_label: int = 1):
    """Recall ratio: weighted recall of the protected group over that of the reference
    group, for the favourable label (1 unless ``favorable_label`` is 0)."""
    y, prediction, protected, reference = _vectors(
        favorable_label, y=y, prediction=prediction, protected=protected, reference=reference
    )
    value = _confusion_metric(y, prediction, protected, reference, favorable_label, "recall")
    if value is _FALLBACK:
        return _score_ratio_reference(recall_score, y, prediction, protected, reference, favorable_label)
    return value


@compiled
def calculate_metric(metric, y, prediction, protected, reference, favorable_label: int = 1):
    """Compute the fairness metric named ``metric`` ("AIR", "SMD", "PR" or "RR") for one
    protected and one reference group; ``y`` is used by "PR" and "RR" only."""
    _check_favorable_label(favorable_label)
    if isinstance(metric, str):
        if metric == "AIR":
            return calculate_air(
                prediction=prediction, protected=protected, reference=reference, favorable_label=favorable_label
            )
        if metric == "SMD":
            return calculate_smd(
                prediction=prediction, protected=protected, reference=reference, favorable_label=favorable_label
            )
        if metric == "PR":
            return calculate_precision_ratio(
                y=y, prediction=prediction, protected=protected, reference=reference,
                favorable_label=favorable_label,
            )
        if metric == "RR":
            return calculate_recall_ratio(
                y=y, prediction=prediction, protected=protected, reference=reference,
                favorable_label=favorable_label,
            )
    raise ValueError(
        "Unsupported fairness metric %r; expected one of %s."
        % (metric, ", ".join('"%s"' % m for m in FAIRNESS_METRICS))
    )


# ----------------------------------------------------------------------------------------
# Many groups at once
# ----------------------------------------------------------------------------------------


def _check_metric(metric):
    if not (isinstance(metric, str) and metric in FAIRNESS_METRICS):
        raise ValueError(
            "Unsupported fairness metric %r; expected one of %s."
            % (metric, ", ".join('"%s"' % m for m in FAIRNESS_METRICS))
        )


def _ratio_of(values):
    pro, ref = values
    return pro / ref if ref > 0 else np.nan


def _confusion_values(cells, favorable_label, which):
    """The precision or recall of one group from its (tp, fp, fn, tn), as _confusion_metric."""
    tp, fp, fn, tn = cells
    total = tp + fp + fn + tn
    if favorable_label == 0:
        tp, fp, fn = tn, fn, fp
    if not total > 0:
        return np.nan
    if which == "precision":
        return _prf_ratio(tp, tp + fp, "Precision", "predicted")
    return _prf_ratio(tp, tp + fn, "Recall", "true")


def _moments_inputs(metric, prediction, vectors, favorable_label):
    """(values, weights) of the sums kernel for AIR or SMD, or None outside its case."""
    fast = _fast_moments_many(prediction, vectors)
    if fast is None or (metric == "SMD" and not hasattr(prediction, "std")):
        return None
    pred, weights = fast
    if metric == "AIR" and favorable_label == 0:
        pred = 1.0 - pred
    return pred, weights


def _values_by_weights(metric, stats, pred, n_pairs, favorable_label):
    """[value per (protected, reference) pair] from the kernel's statistics of all vectors
    (weighted_sums for AIR and SMD, weighted_confusion for PR and RR)."""
    if metric == "AIR":
        means = _group_means(stats)
        return [_ratio_of(means[2 * i:2 * i + 2]) for i in range(n_pairs)]
    if metric == "SMD":
        pred_std = _prediction_spread(pred, stats["m2"], stats["mean"])
        means = _group_means(stats)
        out = []
        for i in range(n_pairs):
            pro, ref = means[2 * i], means[2 * i + 1]
            if not pred_std > 0:
                out.append(np.nan)
                continue
            diff = (pro - ref) if favorable_label != 0 else (ref - pro)
            out.append(diff / pred_std * 100)
        return out
    which = "precision" if metric == "PR" else "recall"
    cells = [tuple(stats[c][j] for c in ("tp", "fp", "fn", "tn")) for j in range(2 * n_pairs)]
    return [_ratio_of([_confusion_values(cells[2 * i + g], favorable_label, which) for g in range(2)])
            for i in range(n_pairs)]


def _many_by_weights(metric, y, prediction, pairs, favorable_label):
    """[value per (protected, reference) pair] from one kernel pass over all vectors, or
    None outside the kernels' case (the caller scores pair by pair)."""
    if not pairs:
        return []
    vectors = [w for pair in pairs for w in pair]
    if metric in ("AIR", "SMD"):
        fast = _moments_inputs(metric, prediction, vectors, favorable_label)
        if fast is None:
            return None
        pred, weights = fast
        stats = _native.weighted_sums(pred, weights, metric == "SMD")
        return _values_by_weights(metric, stats, pred, len(pairs), favorable_label)
    counts = _fast_confusion_many(y, prediction, vectors)
    if counts is None:
        return None
    return _values_by_weights(metric, counts, None, len(pairs), favorable_label)


@compiled
def calculate_metrics(metric, y, prediction, groups, favorable_label: int = 1):
    """The fairness metric of every group of a parsed group configuration.

    ``groups`` maps group names to entries with "protected" and "reference" (what
    ``parse_group_config`` returns).  Returns {name: value}, in the groups' order, each
    value what ``calculate_metric`` gives for that group's pair; the statistics of all
    groups come from one pass over the rows.

    ``metric`` may also be a list or tuple of metric names, and ``prediction`` then one
    array for all of them or a mapping from metric name to array: the result is {metric:
    {name: value}}, each entry what a call for that metric alone gives, bit for bit, and
    the statistics of all the metrics come from one pass that reads every group vector once.
    """
    if isinstance(metric, (list, tuple)):
        return _metrics_by_weights(list(metric), y, prediction, groups, favorable_label)
    _check_metric(metric)
    names = list(groups)
    pairs = [(groups[g]["protected"], groups[g]["reference"]) for g in names]
    values = _many_by_weights(metric, y, prediction, pairs, favorable_label)
    if values is None:
        values = [calculate_metric(metric=metric, y=y, prediction=prediction, protected=p, reference=r,
                                   favorable_label=favorable_label) for p, r in pairs]
    return dict(zip(names, values))


def _metrics_by_weights(metrics, y, prediction, groups, favorable_label):
    for m in metrics:
        _check_metric(m)
    of = {m: prediction[m] if isinstance(prediction, Mapping) else prediction for m in metrics}
    names = list(groups)
    pairs = [(groups[g]["protected"], groups[g]["reference"]) for g in names]
    vectors = [w for pair in pairs for w in pair]
    out = {}
    # the value columns of AIR and SMD and the labels of PR and RR (one prediction for both),
    # all under the same weight vectors in one pass
    columns, weights = {}, None
    for m in dict.fromkeys(metrics):
        if m in ("AIR", "SMD") and pairs:
            fast = _moments_inputs(m, of[m], vectors, favorable_label)
            if fast is not None:
                columns[m], weights = fast
    confusion = [m for m in dict.fromkeys(metrics) if m in ("PR", "RR")]
    cells_in = None
    if confusion and pairs and len({id(of[m]) for m in confusion}) == 1:
        cells_in = _confusion_inputs(y, of[confusion[0]], vectors)
        if cells_in is not None:
            weights = cells_in[2]
    inputs = list(columns.values()) + ([] if cells_in is None else list(cells_in[:2]))
    if weights is not None and len(inputs) > 1 and all(a.shape[0] == weights[0].shape[0] for a in inputs):
        stats = _native.fairness_sums(list(columns.values()), [m == "SMD" for m in columns],
                                      *(cells_in[:2] if cells_in is not None else (None, None)), weights)
        for m, sums in zip(columns, stats["sums"]):
            out[m] = dict(zip(names, _values_by_weights(m, sums, columns[m], len(pairs), favorable_label)))
        counts = None if cells_in is None else _valid_counts(stats["cells"])
        for m in confusion if counts is not None else ():
            out[m] = dict(zip(names, _values_by_weights(m, counts, None, len(pairs), favorable_label)))
    for m in metrics:
        if m not in out:
            out[m] = calculate_metrics(m, y, of[m], groups, favorable_label)
    return {m: out[m] for m in metrics}


def _code_vector(codes, n):
    arr = np.asarray(codes)
    if arr.ndim != 1 or arr.shape[0] != n or arr.dtype.kind not in "iu":
        raise ValueError("codes must be one integer group code per row")
    return np.ascontiguousarray(arr, dtype=np.int64)


def _by_codes_inputs(metric, y, prediction):
    """(pred, labels): the kernel inputs of one metric by codes (pred None outside the
    kernel's case; labels only for PR and RR)."""
    pred = _float_vector(prediction, keep_int64=True) if _is_array(prediction) else None
    labels = None
    if pred is not None and metric in ("PR", "RR"):
        labels = _float_vector(y, pred.shape[0], keep_int64=True) if _is_array(y) else None
        if labels is not None and labels.dtype != pred.dtype:
            labels, pred = np.asarray(labels, dtype=np.float64), np.asarray(pred, dtype=np.float64)
        if labels is None:
            pred = None
    return pred, labels


_INT64 = (-(1 << 63), (1 << 63) - 1)


def _code_sets(groups):
    try:
        return _native.code_sets(groups.values())
    except OverflowError:
        pass
    for name, pair in groups.items():
        for side, values in zip(("protected", "reference"), pair):
            for value in values:
                if not _INT64[0] <= int(value) <= _INT64[1]:
                    raise ValueError("groups[%r]: the %s code %r is not a 64-bit integer group code."
                                     % (name, side, value)) from None
    raise  # pragma: no cover - an overflow that no single code explains


def _compact_codes(code, flat):
    """The codes renumbered 0, 1, ... in the order of the distinct codes the sets hold (row
    codes that no set holds become -1), when the largest of them would make a table of
    counts far longer than the rows and the sets; else the codes as they are."""
    top = int(flat.max()) if flat.size else -1
    if top < 4 * (code.size + flat.size) + 1024:
        return code, flat
    keys = np.unique(flat[flat >= 0])
    at = np.minimum(np.searchsorted(keys, code), keys.size - 1)
    code = np.where(keys[at] == code, at, -1).astype(np.int64)
    flat = np.where(flat >= 0, np.searchsorted(keys, flat), flat).astype(np.int64)
    return code, flat


def _code_inputs(prediction, codes, groups):
    """(code, flat, lengths): the row codes, and the code sets of the groups, (protected,
    reference) after one another, each as its distinct codes in ascending order."""
    code = _code_vector(codes, len(prediction) if not hasattr(prediction, "shape") else prediction.shape[0])
    flat, lengths = _code_sets(groups)
    code, flat = _compact_codes(code, flat)
    return code, flat, lengths


def _by_codes_counts(metric, pred, labels, code, flat, favorable_label):
    """The counts of one code_counts pass for ``metric`` (AIR, PR and RR with labels share
    one), or None outside the kernel's case."""
    # only the codes of some group are counted; the others count nowhere
    top = int(flat.max()) if flat.size else -1
    if metric == "AIR" and favorable_label == 0 and labels is None:
        pred = 1.0 - pred
    # (SMD: the spread of all predictions from the same pass)
    counts = _native.code_counts(code, top + 1, pred, labels, False, spread=metric == "SMD")
    if counts["nonfinite"] or counts.get("invalid", 0):
        return None
    return counts


def _by_codes_counts_two(pred, labels, scores, code, flat):
    """(counts of PR / RR, counts of SMD) as ``_by_codes_counts`` gives each, from one pass."""
    top = int(flat.max()) if flat.size else -1
    counts = _native.code_counts_two(code, top + 1, pred, labels, scores, False, spread=True)
    return tuple(None if c["nonfinite"] or c.get("invalid", 0) else c for c in counts)


def _by_codes_columns(metric, counts, favorable_label):
    """The statistics of every code whose sums over a set of codes give ``metric``'s values
    (a codes x columns array)."""
    if metric in ("PR", "RR"):
        return counts["cells"].reshape(-1, 4)
    if "cells" in counts:
        # AIR from the cells of a pass with labels: rows and predicted positives (or, for the
        # favourable label 0, predicted negatives), whole numbers as those of its own pass
        rows = counts["rows"].astype(np.float64)
        positive = counts["sum"] if favorable_label != 0 else rows - counts["sum"]
        return np.column_stack([rows, positive])
    return np.column_stack([counts["rows"], counts["sum"]])


def _by_codes_values(metric, counts, pred, flat, lengths, favorable_label, totals=None):
    """The values of every group from the counts of its code sets (``totals``: the sums of
    ``_by_codes_columns`` over the code sets, made already)."""
    # the statistics of a set of codes: sums over its codes, in code order
    if totals is None:
        totals = _code_set_totals(_by_codes_columns(metric, counts, favorable_label), flat, lengths)
    if metric in ("PR", "RR"):
        return _ratio_values(_confusion_rates(totals, favorable_label, "precision" if metric == "PR" else "recall"))
    w, s_ = totals[:, 0], totals[:, 1]
    means = _quotients(s_, w, w > 0, np.nan)
    if metric == "AIR":
        return _ratio_values(means)
    pred_std = _prediction_spread(pred, counts["m2"], counts["mean"])
    if not pred_std > 0:
        return np.full(len(lengths) // 2, np.nan)
    pro, ref = means[0::2], means[1::2]
    return ((pro - ref) if favorable_label != 0 else (ref - pro)) / pred_std * 100


def _by_codes_pairwise(metric, y, prediction, code, flat, lengths, names, favorable_label):
    """Outside the kernel's case: the memberships, pair by pair."""
    out = {}
    offsets = np.concatenate([[0], np.cumsum(lengths)])
    for i, g in enumerate(names):
        pro, ref = (np.isin(code, flat[offsets[j]:offsets[j + 1]].tolist()).astype(np.float64)
                    for j in (2 * i, 2 * i + 1))
        out[g] = calculate_metric(metric=metric, y=y, prediction=prediction, protected=pro,
                                  reference=ref, favorable_label=favorable_label)
    return out


@compiled
def calculate_metrics_by_codes(metric, y, prediction, codes, groups, favorable_label: int = 1):
    """The fairness metric of groups given by integer row codes, from one pass over the rows.

    ``codes`` holds one integer per row (negative: the row is in no group); ``groups``
    maps group names to (protected codes, reference codes), two collections of code
    values.  Returns {name: value}, each what ``calculate_metric`` gives with the 0/1
    memberships "code in protected codes" and "code in reference codes" (the same
    numbers up to the order of summation, which matters only for predictions that are
    not whole numbers).

    ``metric`` may also be a list or tuple of metric names, and ``prediction`` then one
    array for all of them or a mapping from metric name to array: the result is {metric:
    {name: value}}, each entry what a call for that metric alone gives, and AIR, PR and RR
    on the same prediction take their counts from one pass over the rows.
    """
    if isinstance(metric, (list, tuple)):
        return _metrics_by_codes(list(metric), y, prediction, codes, groups, favorable_label)
    _check_metric(metric)
    code, flat, lengths = _code_inputs(prediction, codes, groups)
    return _one_by_codes(metric, y, prediction, code, flat, lengths, list(groups), favorable_label)


def _one_by_codes(metric, y, prediction, code, flat, lengths, names, favorable_label, counts=None):
    """{name: value} of one metric by codes (``counts``: those of a pass already made)."""
    pred, labels = _by_codes_inputs(metric, y, prediction)
    if counts is None and pred is not None:
        counts = _by_codes_counts(metric, pred, labels, code, flat, favorable_label)
    if counts is None:
        return _by_codes_pairwise(metric, y, prediction, code, flat, lengths, names, favorable_label)
    values = _by_codes_values(metric, counts, pred, flat, lengths, favorable_label)
    return dict(zip(names, np.asarray(values, dtype=np.float64)))  # NumPy float64 scalars


def _many_by_codes(jobs, flat, lengths, names, favorable_label):
    """{metric: {name: value}} of several metrics from the counts of passes made already
    (``jobs``: (metric, counts, predictions) each; AIR, PR and RR from one pass with labels,
    SMD from one of scores with their spread), each what ``_one_by_codes`` gives with those
    counts: the sums over the code sets and the values in one native step (the same
    operations in the same order)."""
    values = _set_values(jobs, flat, lengths, favorable_label)
    return {m: dict(zip(names, row)) for (m, _, _), row in zip(jobs, values)}  # NumPy float64 scalars


def _set_values(jobs, flat, lengths, favorable_label):
    """The values of ``_many_by_codes``'s jobs (jobs x groups), with the warnings of PR and RR
    (from the depth ``_confusion_rates`` gives them)."""
    counts = next((c for m, c, _ in jobs if m != "SMD"), None)
    scores = next(((c, p) for m, c, p in jobs if m == "SMD"), None)
    spread = 0.0 if scores is None else float(_prediction_spread(scores[1], scores[0]["m2"], scores[0]["mean"]))
    values, undefined = _native.code_set_values(
        flat, lengths, [m for m, _, _ in jobs], bool(favorable_label == 0),
        *((None,) * 3 if counts is None else (counts["rows"], counts["sum"], counts["cells"])),
        *((None,) * 2 if scores is None else (scores[0]["rows"], scores[0]["sum"])), spread)
    for (m, _, _), count in zip(jobs, undefined.tolist()):
        if m in ("PR", "RR"):
            _undefined_warnings(count, m)
    return values


def _undefined_warnings(count, metric):
    """The warnings ``_confusion_rates`` gives for ``count`` sets whose rate is 0 / 0."""
    name, modifier = ("Precision", "predicted") if metric == "PR" else ("Recall", "true")
    for _ in range(count):
        _prf_ratio(0.0, 0.0, name, modifier)


def _metrics_by_codes(metrics, y, prediction, codes, groups, favorable_label):
    for m in metrics:
        _check_metric(m)
    of = {m: prediction[m] if isinstance(prediction, Mapping) else prediction for m in metrics}
    names = list(groups)
    code, flat, lengths = _code_inputs(of[metrics[0]], codes, groups) if metrics else (None, None, None)
    out = {}
    # AIR, PR and RR of one prediction: the confusion cells by code, from one pass
    shared = [m for m in dict.fromkeys(metrics) if m in ("AIR", "PR", "RR")]
    if any(m in ("PR", "RR") for m in shared) and len({id(of[m]) for m in shared}) == 1:
        first = shared[0] if shared[0] != "AIR" else shared[1]
        pred, labels = _by_codes_inputs(first, y, of[first])
        scores = _by_codes_inputs("SMD", y, of["SMD"])[0] if "SMD" in metrics else None
        jobs = []
        if pred is not None and scores is not None and scores.dtype == np.float64 and scores.shape == pred.shape:
            # SMD's pass too, in the same read of the codes
            counts, score_counts = _by_codes_counts_two(pred, labels, scores, code, flat)
            if score_counts is not None:
                jobs.append(("SMD", score_counts, scores))
        else:
            counts = None if pred is None else _by_codes_counts(first, pred, labels, code, flat, favorable_label)
        if counts is not None:
            jobs.extend((m, counts, pred) for m in shared)
        if jobs:
            out.update(_many_by_codes(jobs, flat, lengths, names, favorable_label))
    for m in metrics:
        if m not in out:
            out[m] = _one_by_codes(m, y, of[m], code, flat, lengths, names, favorable_label)
    return {m: out[m] for m in metrics}


def _code_set_totals(per_code, flat, lengths):
    """Per set of codes (``_native.code_sets``), the sums of the rows of ``per_code`` at its codes
    (negative codes left out), each summed from left to right as Python's ``sum`` does: a
    (sets x columns) array.  The j-th terms of all sets are added in one step, the long
    tail of the few longest sets term by term."""
    n_sets, width = lengths.size, per_code.shape[1]
    keep = flat >= 0
    if not keep.all():
        owner = np.repeat(np.arange(n_sets), lengths)[keep]
        flat = flat[keep]
        lengths = np.bincount(owner, minlength=n_sets).astype(np.int64)
    out = np.zeros((n_sets, width), dtype=np.float64)
    if n_sets and lengths.min() == 1 and lengths.max() == 1:  # one code each: its row, added to zero
        out += per_code[flat]
        return out
    offsets = np.concatenate([[0], np.cumsum(lengths)[:-1]]) if n_sets else lengths
    j = 0
    while True:
        rows = np.flatnonzero(lengths > j)
        if rows.size == 0:
            return out
        if rows.size <= 4 and j > 0:
            break
        out[rows] += per_code[flat[offsets[rows] + j]]
        j += 1
    for r in rows.tolist():
        for q in range(width):
            v = out[r, q].item()
            for k in flat[offsets[r] + j:offsets[r] + lengths[r]].tolist():
                v += per_code[k, q].item()
            out[r, q] = v
    return out


def _quotients(num, den, where, otherwise):
    """num / den where ``where`` holds, ``otherwise`` elsewhere (no division made there)."""
    out = np.full(np.shape(num), otherwise, dtype=np.float64)
    np.divide(num, den, out=out, where=where)
    return out


def _ratio_values(values):
    """pro / ref of consecutive (protected, reference) values, NaN unless ref > 0."""
    pro, ref = values[0::2], values[1::2]
    return _quotients(pro, ref, ref > 0, np.nan)


def _confusion_rates(cells, favorable_label, which):
    """``_confusion_values`` of every row (tp, fp, fn, tn) of ``cells``, warning once per
    row without predicted or true samples, as it does."""
    tp, fp, fn, tn = (cells[:, q] for q in range(4))
    total = tp + fp + fn + tn
    if favorable_label == 0:
        tp, fp, fn = tn, fn, fp
    den = tp + fp if which == "precision" else tp + fn
    rates = _quotients(tp, den, den != 0, 0.0)
    rates[~(total > 0)] = np.nan
    name, modifier = ("Precision", "predicted") if which == "precision" else ("Recall", "true")
    for _ in range(int(np.count_nonzero((total > 0) & (den == 0)))):
        _prf_ratio(0.0, 0.0, name, modifier)
    return rates


# ----------------------------------------------------------------------------------------
# Plain computations, for inputs outside the kernels' case
# ----------------------------------------------------------------------------------------


def _air_reference(prediction, protected, reference, favorable_label):
    pro = ref = np.nan
    if favorable_label == 0:
        prediction = 1 - prediction
    if np.sum(protected) > 0:
        pro = np.average(prediction, weights=protected)
    if np.sum(reference) > 0:
        ref = np.average(prediction, weights=reference)
    return pro / ref if ref > 0 else np.nan


def _smd_reference(prediction, protected, reference, favorable_label):
    pro = ref = np.nan
    if favorable_label == 0:
        prediction = -prediction
    with np.errstate(invalid="ignore", divide="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        pred_std = prediction.std(ddof=1)
    if prediction.size > 1 and np.all(prediction == prediction.flat[0]):
        pred_std = 0.0
    if np.sum(protected) > 0:
        pro = np.average(prediction, weights=protected)
    if np.sum(reference) > 0:
        ref = np.average(prediction, weights=reference)
    return (pro - ref) / pred_std * 100 if pred_std > 0 else np.nan


def _score_ratio_reference(scorer, y, prediction, protected, reference, favorable_label):
    pro = ref = np.nan
    if favorable_label == 0:
        y = 1 - y
        prediction = 1 - prediction
    if np.sum(protected) > 0:
        pro = scorer(y.astype(float), prediction.astype(float), sample_weight=protected.astype(float))
    if np.sum(reference) > 0:
        ref = scorer(y.astype(float), prediction.astype(float), sample_weight=reference.astype(float))
    return pro / ref if ref > 0 else np.nan
