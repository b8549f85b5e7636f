"""Wrappers that make user models (estimators, functions, stored predictions) models of the package."""

from quorix.models import _lazy_exports

_LAZY = {
    "QxSKLearnRegressor": ("quorix.models.wrappers.sklearn", "QxSKLearnRegressor"),
    "QxSKLearnClassifier": ("quorix.models.wrappers.sklearn", "QxSKLearnClassifier"),
    "QxRegressor": ("quorix.models.wrappers.arbitrary", "QxRegressor"),
    "QxClassifier": ("quorix.models.wrappers.arbitrary", "QxClassifier"),
    "QxScoredRegressor": ("quorix.models.wrappers.scored", "QxScoredRegressor"),
    "QxScoredClassifier": ("quorix.models.wrappers.scored", "QxScoredClassifier"),
}

__all__ = list(_LAZY)

__getattr__, __dir__ = _lazy_exports(globals(), _LAZY)
