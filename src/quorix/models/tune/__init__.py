"""Hyper-parameter tuning: grid, random, particle-swarm and Optuna search.

The names load their modules on first use: grid search never loads the particle-swarm
module (whose import changes the logging set-up) nor the Optuna module.
"""

from quorix._lazy import lazy_exports

_LAZY = {
    "ModelTuneGridSearch": ("quorix.models.tune.gridsearch", "ModelTuneGridSearch"),
    "ModelTuneRandomSearch": ("quorix.models.tune.randomsearch", "ModelTuneRandomSearch"),
    "ModelTunePSO": ("quorix.models.tune.pso", "ModelTunePSO"),
    "PSOSearchCV": ("quorix.models.tune.pso", "PSOSearchCV"),
    "ModelTuneOptuna": ("quorix.models.tune.optuna", "ModelTuneOptuna"),
    "OptunaSearchCV": ("quorix.models.tune.optuna", "OptunaSearchCV"),
    "METRIC_DICT": ("quorix.models.tune.utils", "METRIC_DICT"),
}

__all__ = list(_LAZY)


__getattr__, __dir__ = lazy_exports(globals(), _LAZY)
del lazy_exports
