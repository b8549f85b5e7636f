"""Small stand-ins of a data set and a model for the interpretation views."""

import numpy as np

from quorix.utils.constants import REGRESSION


class FakeDataSet:
    """A data set of one split; ``reads`` records every split asked for."""

    name = "ds"
    task_type = REGRESSION

    def __init__(self, X, y=None, names=None, types=None):
        self.X = np.asarray(X, dtype=float)
        self.y = np.zeros((len(self.X), 1)) if y is None else np.asarray(y, dtype=float).reshape(-1, 1)
        self.feature_names = list(names or [f"x{j}" for j in range(self.X.shape[1])])
        self.feature_types = list(types or ["numerical"] * self.X.shape[1])
        self.n_features = self.X.shape[1]
        self.reads = []

    def get_X_y_data(self, dataset="main"):
        self.reads.append(dataset)
        return self.X, self.y, None


class FakeModel:
    name = "m"

    def __init__(self, effects=None, functions=None):
        self.quorix_effects_ = effects or {"main_effect": {}}
        self.functions = functions or {}
        self.calls = []

    def predict_effect(self, fidx, X):
        self.calls.append((fidx, X.shape[0]))
        key = fidx if isinstance(fidx, int) else tuple(fidx)
        return self.functions[key](X)


def made(cls, dataset, model, **hooks):
    """An instance of a view mixin with the given hook results."""
    host = cls.__new__(cls)
    host.dataset, host.model = dataset, model
    for name, result in hooks.items():
        setattr(host, name, (lambda r: (lambda *a, **k: r))(result))
    return host
