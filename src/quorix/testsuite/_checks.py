"""Checks of the values given to the suite's test operations, declared once per parameter.

The suite's operations share their parameter names: ``sample_size`` is a number of rows
wherever it appears, ``alpha`` a share strictly between 0 and 1, ``group_config`` a
dictionary of group definitions.  :data:`RULES` declares, per parameter name, what a
value must be; :data:`OPERATION_RULES` adds the few rules of one operation only.  An
operation of the suite runs them in two stages (:func:`check_values` and
:func:`check_on_data`):

* value rules, right after the arguments are bound and their types checked: what the
  value alone shows to be wrong (a negative sample size, a NaN threshold, a text where
  noise levels go) is refused before anything else happens;
* data rules, once the operation's data set is known and before its test runs: what is
  wrong only on this data set (a sample index outside the split, a group level that no
  row has, a slicing feature that is the target).

Every refusal is a ``ValueError`` or ``TypeError`` that names the argument and says what
it accepts.  Values that the test class itself takes (None where it offers None, any
value of a parameter the chosen mode leaves unused) pass.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass
from numbers import Integral, Real

import numpy as np

__all__ = ["Rule", "Call", "RULES", "OPERATION_RULES", "MAX_BINS", "check_values", "check_on_data"]

# The most bins a slicing or binning takes: far more than any chart can show, and a
# count beyond it only multiplies the work by empty segments.
MAX_BINS = 1000

PERTURB_METHODS = ("normal", "quantile")


@dataclass(frozen=True)
class Rule:
    """One check of a parameter: ``check(name, value, call)`` raises when ``value`` is bad.

    ``data``: the check needs the data set (run by :func:`check_on_data`).
    ``annotations``: run only where the operation declares the parameter with one of
    these annotation texts (None: wherever the parameter appears).
    ``when``: ``when(call)`` tells whether the call uses the parameter at all (None:
    always); a parameter that the chosen mode leaves unused is not checked.
    """

    check: object
    data: bool = False
    annotations: tuple | None = None
    when: object = None


class Call:
    """What a rule sees of one call: the operation, every bound argument, the data set."""

    def __init__(self, operation, values, dataset=None):
        self.operation = operation
        self.values = values
        self.dataset = dataset
        self._rows = {}

    def rows(self, split):
        """The number of rows of the split ``split`` of the data set."""
        if split not in self._rows:
            self._rows[split] = int(np.shape(self.dataset.get_X_y_data(dataset=split)[0])[0])
        return self._rows[split]


# ---------------------------------------------------------------------------------------
# Value rules
# ---------------------------------------------------------------------------------------


def _is_real(value):
    return isinstance(value, Real) and not isinstance(value, bool)


def _positive_count(name, value, call):
    if value is None:
        return
    if value < 1:
        raise ValueError("%s must be a positive number of rows (1 or more), got %r." % (name, value))


def _real(name, value, what):
    if not _is_real(value):
        raise TypeError("%s must be %s, got %s." % (name, what, type(value).__name__))
    if math.isnan(value):
        raise ValueError("%s must be %s, got nan." % (name, what))


def _threshold(name, value, call):
    if value is None:
        return
    _real(name, value, "a finite number or None")
    if math.isinf(value):
        raise ValueError("%s must be a finite number or None, got %r." % (name, value))


def _open_share(name, value, call):
    if value is None:
        return
    _real(name, value, "a number strictly between 0 and 1")
    if not 0 < value < 1:
        raise ValueError("%s must be a number strictly between 0 and 1, got %r." % (name, value))


def _noise(name, value, call):
    what = "a finite number not below 0, or a non-empty tuple of such numbers"
    levels = value if isinstance(value, (tuple, list)) else (value,)
    if not levels:
        raise ValueError("%s must be %s, got an empty %s." % (name, what, type(value).__name__))
    for level in levels:
        if not _is_real(level):
            raise TypeError("%s must be %s, got %s." % (name, what, type(level).__name__))
        if not (math.isfinite(level) and level >= 0):
            raise ValueError("%s must be %s, got %r." % (name, what, level))


def _perturb_method(name, value, call):
    if value not in PERTURB_METHODS:
        raise ValueError("%s must be %s, got %r." % (name, " or ".join('"%s"' % m for m in PERTURB_METHODS), value))


def _bins(name, value, call):
    if isinstance(value, Mapping):
        for feature, edges in value.items():
            count = edges if isinstance(edges, Integral) else None
            if count is None and isinstance(edges, (tuple, list, np.ndarray)):
                count = len(edges) - 1
            if count is not None and count > MAX_BINS:
                raise ValueError(
                    "%s[%r] asks for %d bins; at most %d bins are allowed." % (name, feature, count, MAX_BINS)
                )
        return
    if isinstance(value, Integral) and not isinstance(value, bool) and value > MAX_BINS:
        raise ValueError("%s must be at most %d bins, got %d." % (name, MAX_BINS, value))


def _favorable_label(name, value, call):
    if type(value) is int and value in (0, 1):
        return
    raise ValueError("favorable_label must be 0 or 1 (the label that is favourable), got %r." % (value,))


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
    """A tuple or list of feature names (never one text, which would be read letter by letter)."""
    if value is None:
        return
    if not isinstance(value, (tuple, list)):
        raise TypeError("%s must be a tuple or list of feature names, got %s." % (name, type(value).__name__))


# ---------------------------------------------------------------------------------------
# Data rules
# ---------------------------------------------------------------------------------------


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


def _names_in(value):
    if isinstance(value, str):
        return [value]
    if isinstance(value, (tuple, list)):
        return [name for item in value for name in _names_in(item)]
    return []


def _not_the_target(name, value, call):
    target = getattr(call.dataset, "target_feature_name", None)
    if target is None or target in (getattr(call.dataset, "feature_names", None) or ()):
        return
    if target in _names_in(value):
        raise ValueError(
            "%s must name features of the data set, not its target %r." % (name, target)
        )


def _known_features(name, value, call):
    names = list(call.dataset.feature_names)
    for feature in _names_in(value):
        if feature not in names:
            raise ValueError("%s names %r, which is not a feature of the data set %s." % (name, feature, names))


def _groups_present(name, value, call):
    from quorix.testsuite.utils.fairness_tools import parse_group_config

    split = call.values.get("dataset", "test")
    data = call.dataset.get_protected_data(dataset=split)
    groups = parse_group_config(data=data, feature_names=call.dataset.protected_feature_names, group_config=value)
    for group, weights in groups.items():
        for side in ("protected", "reference"):
            if not np.any(np.asarray(weights[side], dtype=np.float64) > 0):
                level = value[group].get(side)
                raise ValueError(
                    "%s[%r]: the %s group (%r) has no rows in the %r split."
                    % (name, group, side, level, split)
                )


def _perturbing(call):
    # The residual-group tests perturb the features for the "..._perturb" responses only.
    response = call.values.get("response_type")
    return response is None or (isinstance(response, str) and response.endswith("_perturb"))


def _intervals(call):
    # ... and take alpha for the prediction-interval response only.
    response = call.values.get("response_type")
    return response is None or response == "pi_width"


_COUNT = Rule(_positive_count)
_TARGET = Rule(_not_the_target, data=True)

# Parameter name -> its rules, for every operation that has the parameter.
RULES = {
    "sample_size": (_COUNT,),
    "baseline_sample_size": (_COUNT,),
    "sample_index": (Rule(_row_of("dataset"), data=True),),
    "baseline_sample_index": (Rule(_row_of("baseline_dataset"), data=True),),
    "group_config": (Rule(_group_mapping), Rule(_groups_present, data=True)),
    "favorable_label": (Rule(_favorable_label),),
    "noise_levels": (Rule(_noise),),
    "noise_level": (Rule(_noise, when=_perturbing),),
    "perturb_method": (Rule(_perturb_method, when=_perturbing),),
    # The robustness test's own threshold (a share of samples) is checked by the test.
    "threshold": (Rule(_threshold, annotations=("Union[float, int]",)),),
    "alpha": (Rule(_open_share, when=_intervals),),
    "bins": (Rule(_bins),),
    "features": (_TARGET,),
    "feature": (_TARGET,),
    "perturb_features": (_TARGET,),
}

# (operation, parameter name) -> rules of that operation only.
OPERATION_RULES = {
    ("explain_hstatistic", "features"): (Rule(_feature_sequence),),
    ("diagnose_debias_binning", "binning_features"): (Rule(_known_features, data=True),),
}

# (operation, parameter name) -> shared rules that do not apply to that operation.  The
# residual plot takes any column of the data set as its x axis, the response included.
OPERATION_EXEMPT = {
    ("diagnose_residual_analysis", "features"): (_TARGET,),
}


def rules_of(operation, params):
    """(parameter name, rule) pairs of an operation, in parameter order.

    ``params``: (name, annotation text) of the operation's parameters.
    """
    pairs = []
    for name, annotation in params:
        exempt = OPERATION_EXEMPT.get((operation, name), ())
        for rule in RULES.get(name, ()) + OPERATION_RULES.get((operation, name), ()):
            if rule in exempt:
                continue
            if rule.annotations is None or annotation in rule.annotations:
                pairs.append((name, rule))
    return tuple(pairs)


def check_values(rules, call):
    """Run the value rules of an operation on a call."""
    for name, rule in rules:
        if not rule.data and (rule.when is None or rule.when(call)):
            rule.check(name, call.values[name], call)


def check_on_data(rules, call):
    """Run the data rules of an operation on a call whose data set is known.

    A stand-in without the data-set interface (``get_X_y_data``) skips them.
    """
    if not callable(getattr(call.dataset, "get_X_y_data", None)):
        return
    for name, rule in rules:
        if rule.data and (rule.when is None or rule.when(call)):
            rule.check(name, call.values[name], call)
