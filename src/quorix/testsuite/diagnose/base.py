"""The diagnosis facade of the test suite."""

from __future__ import annotations

from quorix.testsuite._facade import FacadeBase

__all__ = ["Diagnoser"]

_M = "quorix.testsuite.diagnose."


def _spread_xgb_kwargs(facade, kwargs):
    # The suite collects the surrogate's extra parameters in one dictionary; the test
    # takes them as keywords of its own.
    extra = kwargs.pop("xgb_kwargs", None) or {}
    for key, value in extra.items():
        if key in kwargs:
            raise TypeError("diagnose_residual_insight() got multiple values for keyword argument '%s'" % key)
        kwargs[key] = value
    return kwargs


def _drop_none_cutoff(facade, kwargs):
    # No cut-off given: the test's own default applies.
    if kwargs.get("proba_cutoff", 0) is None:
        del kwargs["proba_cutoff"]
    return kwargs


_OPERATIONS = (
    ("diagnose_accuracy_table", _M + "accuracy", "AccuracyTable", None),
    ("diagnose_residual_analysis", _M + "residual", "ResidualAnalysis", None),
    ("diagnose_residual_insight", _M + "residual_insight", "ResidualInterpret", _spread_xgb_kwargs),
    ("diagnose_residual_groups", _M + "residual_groups", "ResidualClusterTest", None),
    ("diagnose_slicing_accuracy", _M + "slicing_accuracy", "SlicingAccuracy", None),
    ("diagnose_overfit_slices", _M + "overfit_slices", "SlicingOverfit", None),
    ("diagnose_reliability_slices", _M + "reliability_slices", "SlicingReliability", None),
    ("diagnose_robustness_slices", _M + "robustness_slices", "SlicingRobustness", None),
    ("diagnose_fairness_slices", _M + "fairness_slices", "SlicingFairness", None),
    ("diagnose_robustness", _M + "robustness", "RobustnessTest", None),
    ("diagnose_reliability", _M + "reliability", "ReliabilityTest", None),
    ("diagnose_resilience", _M + "resilience", "ResilienceTest", None),
    ("diagnose_fairness", _M + "fairness", "FairnessTest", None),
    ("diagnose_debias_threshold", _M + "debias_threshold", "MitigateUnFairThresholding", _drop_none_cutoff),
    ("diagnose_debias_binning", _M + "debias_binning", "MitigateUnFairBinning", None),
)


class Diagnoser(FacadeBase):
    """Diagnostic tests of one model on one data set.

    Parameters
    ----------
    dataset : LocalDataSet
    model : ModelBase
    """


Diagnoser._install(_OPERATIONS)
