"""Exceptions the package raises with its own fixed messages.

They share one base of their own and derive from nothing else, so code that catches
``ValueError`` around some library call never swallows them by accident.
"""


class QuorixException(Exception):
    """Base of the package's own exceptions; built with one message."""


class EmptyDataset(QuorixException):
    """No data set is set where an operation needs one."""


class EmptyModel(QuorixException):
    """No model is set where an operation needs one."""


class ComparisonNotEnable(QuorixException):
    """A comparison was requested before model comparison was enabled."""


class InvalidArgument(QuorixException):
    """An argument value that the package checks itself is not acceptable."""


class ModelNotSupported(QuorixException):
    """A model that is not wrapped by one of the package's wrappers."""


class CorruptedBuiltInDataset(QuorixException):
    """A built-in data file does not have the expected shape."""


class FileChangedError(QuorixException):
    """The selection of a file input changed while one of its files was being read."""
