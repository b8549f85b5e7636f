"""Short factories for wrapping user models (the names the model zoo's messages point to)."""

from __future__ import annotations

from quorix.models.wrappers.arbitrary import QxClassifier, QxRegressor
from quorix.models.wrappers.sklearn import QxSKLearnClassifier, QxSKLearnRegressor

__all__ = [
    "quorix_sklearn_regressor",
    "quorix_sklearn_classifier",
    "quorix_arbitrary_regressor",
    "quorix_arbitrary_classifier",
]


def quorix_sklearn_regressor(estimator, name=None):
    """Wrap a scikit-learn regressor: ``QxSKLearnRegressor(estimator, name)``."""
    return QxSKLearnRegressor(estimator, name=name)


def quorix_sklearn_classifier(estimator, name=None):
    """Wrap a scikit-learn classifier: ``QxSKLearnClassifier(estimator, name)``."""
    return QxSKLearnClassifier(estimator, name=name)


def quorix_arbitrary_regressor(predict_function, fit_function=None, name=None, **kwargs):
    """Wrap a prediction function: ``QxRegressor(predict_function, fit_function, name, **kwargs)``."""
    return QxRegressor(predict_function, fit_function=fit_function, name=name, **kwargs)


def quorix_arbitrary_classifier(predict_proba_function, fit_function=None, name=None, **kwargs):
    """Wrap a probability function: ``QxClassifier(predict_proba_function, fit_function, name, **kwargs)``."""
    return QxClassifier(predict_proba_function, fit_function=fit_function, name=name, **kwargs)
