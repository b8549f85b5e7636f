"""What the four test facades share: one test class per operation, built per call.

A facade stands between the test suite and the test classes.  Each of its operations
takes keywords only, imports its test class when it is first called (so the facade
modules load before, and independently of, the test modules), builds a new instance on
the facade's data set and model (or list of models) and returns what the class's run
operation returns.
"""

from __future__ import annotations

import contextvars
import functools
import importlib
import inspect
import threading
import types
from contextlib import contextmanager

import numpy as np

__all__ = ["FacadeBase", "facade_operation", "load_class", "finite_predictions", "check_finite"]


def load_class(module, cls):
    """Class ``cls`` of ``module``, importing the module when it is not loaded yet."""
    return getattr(importlib.import_module(module), cls)


# The model outputs a test scores, and the arguments that name the splits a test reads.
_PREDICTIONS = ("predict", "predict_proba", "decision_function")
_SPLIT_ARGUMENTS = ("dataset", "train_dataset", "test_dataset", "baseline_dataset")
_ABSENT = object()


def _rows(dataset, split):
    try:
        return int(np.shape(dataset.get_X_y_data(dataset=split)[0])[0])
    except Exception:
        return None


def _non_finite(model, output, X, dataset, splits):
    """The error for a model output with NaN or infinite values (found on ``X``)."""
    output = np.asarray(output)
    n = output.shape[0] if output.ndim else 1
    bad = ~np.isfinite(output.reshape(n, -1)).all(axis=1)
    n_rows = int(np.shape(X)[0]) if np.ndim(X) else n
    exact = [s for s in splits if _rows(dataset, s) == n_rows]
    named = exact[:1] or splits
    where = " or ".join(repr(s) for s in named) or "the data set's"
    made = "" if exact else " (rows built from it by the test)"
    name = getattr(model, "name", None) or type(model).__name__
    return ValueError(
        "Model %s returned non-finite predictions (NaN or infinite) for %d of %d rows of the %s split%s; "
        "the test needs a finite prediction for every row." % (name, int(bad.sum()), n, where, made)
    )


def check_finite(model, output, X, dataset, splits):
    """``output`` (what ``model`` predicted for the rows ``X``), unless it holds NaN or
    infinite values: then the ``ValueError`` that names the model, the split (one of
    ``splits`` of ``dataset``) and how many rows."""
    values = np.asarray(output)
    if values.dtype.kind in "fc" and not np.isfinite(values).all():
        raise _non_finite(model, values, X, dataset, splits)
    return output


def _first_argument(args, kwargs):
    if args:
        return args[0]
    return next(iter(kwargs.values()), None)


def _signature_of(func):
    try:
        return inspect.signature(func)
    except (TypeError, ValueError):
        return None


def _looks_like(wrapper, wrapped, signature):
    """``wrapper`` with the name, qualified name, docstring, module, attributes and
    signature of ``wrapped``."""
    functools.update_wrapper(wrapper, wrapped)
    if signature is not None:
        wrapper.__signature__ = signature
    return wrapper


# The guarded calls running in this context (thread or task), innermost last: for each, the
# ids of the models it guards, its data set and the splits it names.
_calls = contextvars.ContextVar("quorix_guarded_calls", default=())
# The guard of every model that at least one running call guards, by the model's id.
_guards = {}
_guards_lock = threading.Lock()


def _where(owner, guard):
    """The data set and splits of the innermost running call of this context that guards
    ``owner``; otherwise (a thread the call started, say) those of the call that guarded
    the model first."""
    for ids, dataset, splits in reversed(_calls.get()):
        if id(owner) in ids:
            return dataset, splits
    return guard.dataset, guard.splits


def _checked(bound, guard):
    """``bound`` (the model's prediction operation as an attribute lookup gives it) with a
    finiteness check of its output, and otherwise indistinguishable from it.

    Libraries look at more than the output: scikit-learn, for one, picks how to read a
    response by the method's ``__name__``.  So a bound method stays a method bound to the
    same object, with the name, qualified name, docstring, signature and attributes of its
    function, and ``__wrapped__`` leads to the original method; anything else callable is
    mirrored the same way.
    """

    def check(owner, output, args, kwargs):
        dataset, splits = _where(owner, guard)
        return check_finite(owner, output, _first_argument(args, kwargs), dataset, splits)

    if isinstance(bound, types.MethodType):
        function = bound.__func__

        def method(owner, /, *args, **kwargs):
            return check(owner, function(owner, *args, **kwargs), args, kwargs)

        _looks_like(method, function, _signature_of(function))
        method.__wrapped__ = bound
        return types.MethodType(method, bound.__self__)

    def plain(*args, **kwargs):
        return check(guard.model, bound(*args, **kwargs), args, kwargs)

    return _looks_like(plain, bound, _signature_of(bound))


class _Guard:
    """The checked prediction operations of one model, set on its instance dictionary while
    at least one call guards it (``calls`` of them), and taken off when the last one ends.

    Nothing else of the guard's lives on the model.  A copy of the model leaves the guard
    behind: the guard also sets the model's ``__reduce_ex__``, which pickling, ``copy``,
    ``copy.deepcopy``, joblib and scikit-learn's ``clone`` of a non-estimator all go
    through, and which gives the model's own reduction with the state as it is without the
    guard.  So a model pickled or copied during a call is the model as it is outside any.
    """

    def __init__(self, model, dataset, splits):
        self.model, self.dataset, self.splits = model, dataset, splits
        self.calls = 0
        self.installed = {}  # name -> (the guard's value, the instance's own value or _ABSENT)

    def install(self):
        own = self.model.__dict__
        values = {"__reduce_ex__": self._reduce_ex}  # first: a copy made meanwhile is clean
        for method in _PREDICTIONS:
            try:
                bound = getattr(self.model, method, None)
            except Exception:
                bound = None
            if callable(bound):
                values[method] = _checked(bound, self)
        self.installed = {name: (value, own.get(name, _ABSENT)) for name, value in values.items()}
        for name, value in values.items():
            own[name] = value

    def remove(self):
        """Give the instance back its own values (where the guard's are still in place)."""
        own = self.model.__dict__
        for name, (value, before) in reversed(list(self.installed.items())):
            if own.get(name, _ABSENT) is value:
                if before is _ABSENT:
                    own.pop(name, None)
                else:
                    own[name] = before

    def _clean(self, state):
        """``state`` (what a reduction of the model holds) without the guard's values."""
        if isinstance(state, tuple) and len(state) == 2 and isinstance(state[0], dict):
            return (self._clean(state[0]), state[1])
        if not isinstance(state, dict):
            return state
        installed = [(name, value, before) for name, (value, before) in self.installed.items()
                     if state.get(name, _ABSENT) is value]
        if not installed:
            return state
        state = dict(state)
        for name, _, before in installed:
            if before is _ABSENT:
                del state[name]
            else:
                state[name] = before
        return state

    def _reduce_ex(self, protocol):
        before = self.installed["__reduce_ex__"][1]
        if before is _ABSENT:
            reduction = type(self.model).__reduce_ex__(self.model, protocol)
        else:
            reduction = before(protocol)
        if isinstance(reduction, tuple) and len(reduction) > 2:
            reduction = reduction[:2] + (self._clean(reduction[2]),) + reduction[3:]
        return reduction


def _release(models):
    with _guards_lock:
        for model in models:
            guard = _guards[id(model)]
            guard.calls -= 1
            if not guard.calls:
                del _guards[id(model)]
                guard.remove()


@contextmanager
def finite_predictions(models, dataset, kwargs):
    """While the block runs, a prediction of any of ``models`` that holds NaN or infinite
    values raises ``ValueError`` naming the model, the split and how many rows.

    The models' own prediction operations are wrapped on the instances (see
    :func:`_checked`: nothing but a non-finite output tells the wrapper from the
    operation) and restored when the last call guarding a model ends: calls side by side
    on one model, in one thread or in several, each stay guarded to their end, and each
    names its own split.  What the guard knows stays in the guard (see :class:`_Guard`).
    Metric functions are not touched: scored directly, NaN stays NaN.
    """
    splits = list(dict.fromkeys(v for k, v in kwargs.items() if k in _SPLIT_ARGUMENTS and isinstance(v, str)))
    mine = []
    try:
        with _guards_lock:
            for model in models:
                if getattr(model, "__dict__", None) is None or any(m is model for m in mine):
                    continue
                guard = _guards.get(id(model))
                if guard is None:
                    guard = _Guard(model, dataset, splits)
                    try:
                        guard.install()
                    except BaseException:
                        guard.remove()
                        raise
                    _guards[id(model)] = guard
                guard.calls += 1
                mine.append(model)
        token = _calls.set(_calls.get() + ((frozenset(id(m) for m in mine), dataset, splits),))
        try:
            yield
        finally:
            try:
                _calls.reset(token)
            except ValueError:  # closed in another context: that context never saw the call
                pass
    finally:
        _release(mine)


def facade_operation(name, module, cls, bridge=None):
    """A facade operation ``name`` that runs ``cls`` of ``module`` with its keywords.

    ``bridge(facade, kwargs)`` may rewrite the keywords (a new dictionary) before the call.
    A test class that scores an output the guard does not see (labels derived from
    probabilities) reads the outputs behind it in ``check_outputs``, called with the same
    keywords inside the guard before ``run``.
    """

    def operation(self, **kwargs):
        if bridge is not None:
            kwargs = bridge(self, dict(kwargs))
        models = self._models_argument()
        test = load_class(module, cls)(self.dataset, models)
        with finite_predictions(models if isinstance(models, list) else [models], self.dataset, kwargs):
            check = getattr(test, "check_outputs", None)
            if check is not None:
                check(**kwargs)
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
