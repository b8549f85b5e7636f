"""Wrappers that make user models (estimators, functions, stored predictions) models of the package."""

_LAZY = {
    "QxSKLearnRegressor": ("quorix.models.wrappers.sklearn", "QxSKLearnRegressor"),
    "QxSKLearnClassifier": ("quorix.models.wrappers.sklearn", "QxSKLearnClassifier"),
    "QxRegressor": ("quorix.models.wrappers.arbitrary", "QxRegressor"),
    "QxClassifier": ("quorix.models.wrappers.arbitrary", "QxClassifier"),
    "QxScoredRegressor": ("quorix.models.wrappers.scored", "QxScoredRegressor"),
    "QxScoredClassifier": ("quorix.models.wrappers.scored", "QxScoredClassifier"),
}

__all__ = list(_LAZY)


def __getattr__(name):
    if name in _LAZY:
        import importlib

        module, attr = _LAZY[name]
        value = getattr(importlib.import_module(module), attr)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_LAZY))
