"""Models of the package: the model bases, the wrappers of user models and the built-in models.

The names load their modules on first use, so that importing one model module (or the
bases) does not import every model library.
"""

_LAZY = {
    "ModelBase": ("quorix.models.base", "ModelBase"),
    "ModelBaseRegressor": ("quorix.models.base", "ModelBaseRegressor"),
    "ModelBaseClassifier": ("quorix.models.base", "ModelBaseClassifier"),
    "QxXGBRegressor": ("quorix.models.xgb", "QxXGBRegressor"),
    "QxXGBClassifier": ("quorix.models.xgb", "QxXGBClassifier"),
    "QxSKLearnRegressor": ("quorix.models.wrappers.sklearn", "QxSKLearnRegressor"),
    "QxSKLearnClassifier": ("quorix.models.wrappers.sklearn", "QxSKLearnClassifier"),
    "QxRegressor": ("quorix.models.wrappers.arbitrary", "QxRegressor"),
    "QxClassifier": ("quorix.models.wrappers.arbitrary", "QxClassifier"),
    "QxScoredRegressor": ("quorix.models.wrappers.scored", "QxScoredRegressor"),
    "QxScoredClassifier": ("quorix.models.wrappers.scored", "QxScoredClassifier"),
}

__all__ = list(_LAZY)


def _lazy_exports(namespace, table):
    """A package's ``__getattr__`` and ``__dir__`` for names that load on first use.

    ``table`` maps each name to ``(module, attribute)``; ``namespace`` is the package's
    ``globals()``, where a loaded name is kept so that later lookups find it directly.
    The sub-packages use this too.
    """

    def __getattr__(name):
        if name in table:
            import importlib

            module, attr = table[name]
            value = getattr(importlib.import_module(module), attr)
            namespace[name] = value
            return value
        raise AttributeError(f"module {namespace['__name__']!r} has no attribute {name!r}")

    def __dir__():
        return sorted(set(namespace) | set(table))

    return __getattr__, __dir__


__getattr__, __dir__ = _lazy_exports(globals(), _LAZY)
