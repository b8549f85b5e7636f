"""Base of the package's test classes."""

from __future__ import annotations

from quorix.data.utils.checks import check_binary_target
from quorix.utils import constants

__all__ = ["TestBase"]


class TestBase:
    """A test on a data set and a model (a list of models for comparisons).

    The base stores both exactly as given; it refuses only a classification data set
    whose target has more than two classes (classification means binary here).  Each
    test class sets its own ``key`` (and, where it has one, ``name``) and does its work in
    its run operation.
    The default metrics of the two task types are class constants.
    """

    # Not a pytest test class, whatever the name says.
    __test__ = False

    REGRESSION_METRIC_DEFAULT = constants.REGRESSION_METRIC_DEFAULT
    CLASSIFICATION_METRIC_DEFAULT = constants.CLASSIFICATION_METRIC_DEFAULT

    def __init__(self, dataset, model):
        check_binary_target(dataset)
        self.dataset = dataset
        self.model = model
