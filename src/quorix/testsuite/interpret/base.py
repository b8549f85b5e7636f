"""The interpretation facade of the test suite.

``Interpreter`` answers every interpret operation of the suite from an interpretation
host, chosen per operation and model:

* the tree views from ``InterpretDecisionTree`` (decision-tree models only);
* the mixture-of-experts views, and the importance and effect views of a
  mixture-of-experts model, from ``InterpretMoeFANOVA`` (results keyed by expert);
* everything else from the host that the model's own ``interpret(dataset)`` returns:
  ``InterpretFANOVA`` (tree ensembles, neural trees), ``InterpretLinearModel`` (the
  built-in linear models) or ``InterpretReLUDNN`` (ReLU networks).

A model that has no host for an operation is refused with ``ModelNotSupported`` before
anything is computed.  Each host is built once per facade, when it is first needed.
"""

from __future__ import annotations

from quorix.data.utils.checks import check_binary_target
from quorix.exceptions import ModelNotSupported
from quorix.testsuite._facade import load_class

__all__ = ["Interpreter"]

_MOE_CLASSES = ("QxMoERegressor", "QxMoEClassifier")

# Host of a model's ``interpret``, by the class that defines it (module, class name):
# known ahead so that an unsupported operation is refused without building the host.
_INTERPRET_OWNERS = {
    "FANOVATreeInterpretBase": ("quorix.testsuite.interpret.fanova.base", "InterpretFANOVA"),
    "NeuralTree": ("quorix.testsuite.interpret.fanova.base", "InterpretFANOVA"),
    "QxLinearModelBase": ("quorix.testsuite.interpret.linear_model.base", "InterpretLinearModel"),
    "_QxReLUDNN": ("quorix.testsuite.interpret.tessimar.base", "InterpretReLUDNN"),
}

_RELU_HOST = ("quorix.testsuite.interpret.tessimar.base", "InterpretReLUDNN")
_TREE_HOST = ("quorix.testsuite.interpret.decision_tree", "InterpretDecisionTree")
_MOE_HOST = ("quorix.testsuite.interpret.moe", "InterpretMoeFANOVA")

# operation -> (host kind, host operation).  Kinds: "interpret" (the model's own host),
# "relu" (the model's own host, which must be a ReLU-network host), "tree", "moe", and
# "auto" (the expert host for a mixture of experts, the model's own host otherwise).
_OPERATIONS = {
    "get_main_effects": ("interpret", "get_main_effects"),
    "get_interactions": ("interpret", "get_interactions"),
    "interpret_effects": ("auto", "run_effects"),
    "interpret_ei": ("auto", "run_ei"),
    "interpret_ei_pointwise": ("auto", "run_ei_pointwise"),
    "interpret_coef": ("interpret", "run_coef"),
    "interpret_fi": ("auto", "run_fi"),
    "interpret_fi_pointwise": ("auto", "run_fi_pointwise"),
    "interpret_linear_fi_pointwise": ("interpret", "run_linear_fi_pointwise"),
    "interpret_lin_summary": ("relu", "run_lin_summary"),
    "interpret_llm_pc": ("relu", "run_llm_pc"),
    "interpret_lin_profile": ("relu", "run_lin_profile"),
    "interpret_llm_violin": ("relu", "run_llm_violin"),
    "interpret_global_tree": ("tree", "run_global_tree"),
    "interpret_local_tree": ("tree", "run_local_tree"),
    "interpret_local_moe_weights": ("moe", "run_local_moe_weights"),
    "interpret_effects_moe_average": ("moe", "run_effects_moe_average"),
    "interpret_moe_cluster_analysis": ("moe", "run_cluster_analysis"),
}


def _mro_names(model):
    return [klass.__name__ for klass in type(model).__mro__]


def _is_moe(model):
    return any(name in _MOE_CLASSES for name in _mro_names(model))


def _is_decision_tree(model):
    estimator = getattr(model, "estimator", None)
    return callable(getattr(model, "decision_path", None)) and hasattr(estimator, "tree_")


def _interpret_owner(model):
    """The class in the model's hierarchy that defines ``interpret`` (None: no such method)."""
    for klass in type(model).__mro__:
        if "interpret" in vars(klass):
            return klass if callable(vars(klass)["interpret"]) else None
    return None


class Interpreter:
    """Interpretation views of one model on one data set.

    Parameters
    ----------
    dataset : LocalDataSet
    model : ModelBase
    """

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model
        self._hosts = {}

    # ------------------------------------------------------------------ hosts
    def _refuse(self, operation):
        name = getattr(self.model, "name", None)
        if name is None:
            name = type(self.model).__name__
        return ModelNotSupported("Model %s does not support %s." % (name, operation))

    def _kind(self, operation):
        kind, _ = _OPERATIONS[operation]
        if _is_moe(self.model):
            # A mixture of experts has only the expert host.
            return "moe" if kind in ("auto", "moe") else None
        if kind == "auto":
            return "interpret"
        if kind == "tree":
            return "tree" if _is_decision_tree(self.model) else None
        if kind == "moe":
            return None
        return kind

    def _host_class(self, kind):
        """The host class of ``kind`` when it is known without building it (else None)."""
        if kind == "tree":
            return load_class(*_TREE_HOST)
        if kind == "moe":
            return load_class(*_MOE_HOST)
        owner = _interpret_owner(self.model)
        if owner is None:
            return False  # the model cannot be interpreted at all
        known = _INTERPRET_OWNERS.get(owner.__name__)
        return None if known is None else load_class(*known)

    def _host(self, operation):
        kind = self._kind(operation)
        if kind is None:
            raise self._refuse(operation)
        method = _OPERATIONS[operation][1]
        key = "interpret" if kind == "relu" else kind
        host = self._hosts.get(key)
        if host is None:
            host_class = self._host_class(kind)
            if host_class is False:
                raise self._refuse(operation)
            if host_class is not None:
                if kind == "relu" and host_class is not load_class(*_RELU_HOST):
                    raise self._refuse(operation)
                if not callable(getattr(host_class, method, None)):
                    raise self._refuse(operation)
            if kind == "tree" or kind == "moe":
                host = host_class(self.dataset, self.model)
            else:
                host = self.model.interpret(self.dataset)
            self._hosts[key] = host
        if kind == "relu" and not isinstance(host, load_class(*_RELU_HOST)):
            raise self._refuse(operation)
        if not callable(getattr(host, method, None)):
            raise self._refuse(operation)
        return host, method

    def _gate(self, operation):
        """Refuse, with ``ModelNotSupported``, an operation the model has no view for; returns
        the host that answers it (the rules of its arguments may ask it)."""
        return self._host(operation)[0]

    def _call(self, operation, kwargs):
        check_binary_target(self.dataset)
        host, method = self._host(operation)
        return getattr(host, method)(**kwargs)


def _make(operation):
    def run(self, **kwargs):
        return self._call(operation, kwargs)

    run.__name__ = run.__qualname__ = operation
    run.__doc__ = "Run ``%s`` of the interpretation host with the given keywords." % _OPERATIONS[operation][1]
    return run


for _operation in _OPERATIONS:
    setattr(Interpreter, _operation, _make(_operation))
del _operation
