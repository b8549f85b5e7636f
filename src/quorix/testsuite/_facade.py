"""What the four test facades share: one test class per operation, built per call.

A facade stands between the test suite and the test classes.  Each of its operations
takes keywords only, imports its test class when it is first called (so the facade
modules load before, and independently of, the test modules), builds a new instance on
the facade's data set and model (or list of models) and returns what the class's run
operation returns.
"""

from __future__ import annotations

import importlib

__all__ = [
    "FacadeBase", "facade_operation", "load_class", "ALL_FEATURES", "all_features_to_none", "perturb_all_features",
]

# The text the dashboard's feature pickers offer for "perturb every feature".
ALL_FEATURES = "All Features"


def load_class(module, cls):
    """Class ``cls`` of ``module``, importing the module when it is not loaded yet."""
    return getattr(importlib.import_module(module), cls)


def all_features_to_none(dataset, value):
    """None for the pickers' "All Features" text, unless the data set has a column of that name."""
    if isinstance(value, str) and value == ALL_FEATURES:
        names = getattr(dataset, "feature_names", None) or ()
        if ALL_FEATURES not in list(names):
            return None
    return value


def perturb_all_features(facade, kwargs):
    """Bridge of the perturbation operations: "All Features" in ``perturb_features`` becomes None."""
    if "perturb_features" in kwargs:
        kwargs["perturb_features"] = all_features_to_none(facade.dataset, kwargs["perturb_features"])
    return kwargs


def facade_operation(name, module, cls, bridge=None):
    """A facade operation ``name`` that runs ``cls`` of ``module`` with its keywords.

    ``bridge(facade, kwargs)`` may rewrite the keywords (a new dictionary) before the call.
    """

    def operation(self, **kwargs):
        if bridge is not None:
            kwargs = bridge(self, dict(kwargs))
        test = load_class(module, cls)(self.dataset, self._models_argument())
        return test.run(**kwargs)

    operation.__name__ = operation.__qualname__ = name
    operation.__doc__ = "Run ``%s.%s.run`` with the given keywords." % (module, cls)
    return operation


class FacadeBase:
    """A facade on a data set and a model (``Comparer``: a list of models)."""

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model

    def _models_argument(self):
        return self.model

    @classmethod
    def _install(cls, table):
        for name, module, test_cls, bridge in table:
            setattr(cls, name, facade_operation(name, module, test_cls, bridge))
