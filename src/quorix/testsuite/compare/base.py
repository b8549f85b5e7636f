"""The comparison facade of the test suite."""

from __future__ import annotations

from quorix.testsuite._facade import FacadeBase

__all__ = ["Comparer"]

_M = "quorix.testsuite.compare."


_OPERATIONS = (
    ("compare_accuracy_table", _M + "accuracy", "CompareAccuracyTable", None),
    ("compare_slicing_accuracy", _M + "slicing_accuracy", "CompareSlicingAccuracy", None),
    ("compare_overfit_slices", _M + "overfit_slices", "CompareSlicingOverfit", None),
    ("compare_reliability_slices", _M + "reliability_slices", "CompareSlicingReliability", None),
    ("compare_robustness_slices", _M + "robustness_slices", "CompareSlicingRobustness", None),
    ("compare_fairness_slices", _M + "fairness_slices", "CompareSlicingFairness", None),
    ("compare_robustness", _M + "robustness", "CompareRobustness", None),
    ("compare_reliability", _M + "reliability", "CompareReliability", None),
    ("compare_resilience", _M + "resilience", "CompareResilience", None),
    ("compare_residual_groups", _M + "residual_groups", "CompareResidualCluster", None),
    ("compare_fairness", _M + "fairness", "CompareFairness", None),
)


class Comparer(FacadeBase):
    """Comparisons of several models on one data set.

    Parameters
    ----------
    dataset : LocalDataSet
    models : list of ModelBase
    """

    def __init__(self, dataset, models):
        FacadeBase.__init__(self, dataset, models)

    @property
    def models(self):
        return self.model


Comparer._install(_OPERATIONS)
