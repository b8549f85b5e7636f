"""Base of the package's test classes."""

from __future__ import annotations

from quorix.utils import constants

__all__ = ["TestBase"]


class TestBase:
    """A test on a data set and a model (a list of models for comparisons).

    The base stores both exactly as given and checks nothing; each test class sets its
    own ``key`` (and, where it has one, ``name``) and does its work in its run operation.
    The default metrics of the two task types are class constants.
    """

    # Not a pytest test class, whatever the name says.
    __test__ = False

    REGRESSION_METRIC_DEFAULT = constants.REGRESSION_METRIC_DEFAULT
    CLASSIFICATION_METRIC_DEFAULT = constants.CLASSIFICATION_METRIC_DEFAULT

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model
