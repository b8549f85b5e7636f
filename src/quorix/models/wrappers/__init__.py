"""Wrappers that make user models (estimators, functions, stored predictions) models of the package."""

from quorix._lazy import lazy_exports

_LAZY = {
    "QxSKLearnRegressor": ("quorix.models.wrappers.sklearn", "QxSKLearnRegressor"),
    "QxSKLearnClassifier": ("quorix.models.wrappers.sklearn", "QxSKLearnClassifier"),
    "QxRegressor": ("quorix.models.wrappers.arbitrary", "QxRegressor"),
    "QxClassifier": ("quorix.models.wrappers.arbitrary", "QxClassifier"),
    "QxScoredRegressor": ("quorix.models.wrappers.scored", "QxScoredRegressor"),
    "QxScoredClassifier": ("quorix.models.wrappers.scored", "QxScoredClassifier"),
}

__all__ = list(_LAZY)

__getattr__, __dir__ = lazy_exports(globals(), _LAZY)
del lazy_exports
