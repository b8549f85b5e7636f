"""The fifty test operations of ``LocalTestSuite``, built from one table.

Every test operation of the suite does the same few things, so none of them is written by
hand: :data:`CATALOGUE` lists each operation with its facade, its parameters (annotation
texts and defaults), the parameters normalised by ``hash_list_dict`` and the test-class
operation whose docstring it carries, and :func:`install_operations` turns every row into a
method of the suite class.  A call of such a method

1. binds and checks its arguments the way compiled modules do
   (:func:`quorix.utils.calls.compiled`: positional limits, ``float`` parameters converted
   first, then exact ``str``/``int``/``tuple`` tests in parameter order); None passes
   wherever the test class the row forwards to accepts None;
2. runs the gate: ``self._validate()`` for the single-model operations, the private
   comparison check for the compare operations; then the facade's own gate where it has
   one (the interpreter: the model offers the view, else ``ModelNotSupported``);
3. checks the argument values by the operation's rows of the constraint table
   (:mod:`quorix.testsuite._rules`, family "suite"): the tests' own checks and texts
   (whatever other argument is bad), the split names, then the ranges; the values go on
   as the table converts them ("All Features" is None);
4. passes the listed parameters through ``hash_list_dict``, in the listed order;
5. calls the facade operation of the same name with every parameter as a keyword
   (defaults and None included), as a trusted call (the facade and the test classes
   below it make no checks of their own: the operation made them), and returns its
   result unchanged; a result holding NaN where the splits read hold missing or
   infinite cells gets a warning naming those features.

The suite keeps its facades and data under class-private names, so the operations read
``self._LocalTestSuite__explainer`` and so on.  ``hash_list_dict`` and
``ComparisonNotEnable`` are looked up in the suite class's own module at each call, so
whatever that module binds under those names is what the operations use.
"""

from __future__ import annotations

import importlib
import inspect
import sys

from quorix.data.utils.checks import check_binary_target, column_reads_held
from quorix.exceptions import ComparisonNotEnable
from quorix.testsuite._catalogue import CATALOGUE, NO_ANNOTATION, REQUIRED, Operation
from quorix.testsuite.utils.cells import warn_non_finite_result
from quorix.utils.calls import compiled, is_trusted, trusted
from quorix.utils.constraints import check_arguments
from quorix.utils.helper import add_docs, hash_list_dict

__all__ = ["CATALOGUE", "Operation", "install_operations", "COMPARE_MESSAGE", "REQUIRED", "NO_ANNOTATION"]

# Private attributes of the suite are stored under the class-private form of their names.
_PRIVATE = "_LocalTestSuite__"
_CHECK_COMPARE = _PRIVATE + "check_compare"

COMPARE_MESSAGE = "Please enable model comparison by running the compare_models function."


def _docstring(source):
    """The docstring of ``"module:Class.operation"``; import errors end the caller."""
    return _target(source).__doc__


def _signature(op):
    params = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    for name, annotation, default in op.params:
        params.append(inspect.Parameter(
            name, inspect.Parameter.POSITIONAL_OR_KEYWORD, default=default,
            annotation=inspect.Parameter.empty if annotation is None else annotation,
        ))
    if op.varkw:
        params.append(inspect.Parameter(op.varkw, inspect.Parameter.VAR_KEYWORD))
    return inspect.Signature(params)


def _target(source):
    """The test-class operation ``"module:Class.operation"`` names."""
    module_name, _, qualified = source.partition(":")
    class_name, _, attr = qualified.partition(".")
    return getattr(getattr(importlib.import_module(module_name), class_name), attr)


def _none_ok(op):
    """The parameters for which the test class the row forwards to accepts None."""
    spec = getattr(_target(op.docs), "__quorix_args__", None)
    if spec is None:
        return ()
    return tuple(name for name, _, _ in op.params if name in spec.params and spec.params[name].none_ok)


def _build(op, home):
    """One suite operation: a function with the row's signature running the frame."""
    names = tuple(p[0] for p in op.params)
    hashed = op.hashed
    facade_attr = _PRIVATE + op.facade
    name = op.name
    gate_validate = op.gate == "validate"
    helper_hash = hash_list_dict

    def operation(self, *values, **extra):
        # the target's classes and categories read once for the checks and the test's reads
        with column_reads_held():
            return run(self, values, extra)

    def run(self, values, extra):
        # ``compiled`` has bound and checked the arguments: ``values`` holds every
        # parameter in order, ``extra`` the collected extra keywords (if the row has any).
        keywords = dict(zip(names, values))
        checking = not is_trusted()
        if gate_validate:
            self._validate()
        else:
            getattr(self, _CHECK_COMPARE)()
        facade = getattr(self, facade_attr)
        if checking:
            # The facade's own gate (the model offers the view), then the declared rules,
            # which read the data set with arguments of their own making (and may ask the
            # object the facade runs the operation on, where the facade names it).
            gate = getattr(type(facade), "_gate", None)
            subject = None if gate is None else gate(facade, name)
            with trusted():
                keywords = check_arguments(name, keywords, dataset=getattr(facade, "dataset", None),
                                           subject=subject)
        if op.varkw:
            keywords[op.varkw] = extra
        if hashed:
            normalise = getattr(home, "hash_list_dict", helper_hash)
            for pname in hashed:
                keywords[pname] = normalise(keywords[pname])
        with trusted():
            result = getattr(facade, name)(**keywords)
        if checking:
            with trusted():  # reads of the data set with arguments already checked
                warn_non_finite_result(name, result, getattr(facade, "dataset", None), keywords)
        return result

    operation.__name__ = name
    operation.__qualname__ = name
    operation.__doc__ = None
    operation.__signature__ = _signature(op)
    operation.__annotations__ = {p[0]: p[1] for p in op.params if p[1] is not None}
    return compiled(operation, none_ok=_none_ok(op))


def _comparison_check(home):
    """The private comparison check: the compare operations' gate."""

    def check_compare(self):
        try:
            getattr(self, _PRIVATE + "comparer")
        except Exception:
            error = getattr(home, "ComparisonNotEnable", ComparisonNotEnable)
            raise error(COMPARE_MESSAGE) from None
        check_binary_target(getattr(self, _PRIVATE + "dataset", None))

    check_compare.__name__ = check_compare.__qualname__ = "__check_compare"
    return compiled(check_compare)


def install_operations(cls):
    """Set the catalogue's operations on ``cls`` in table order, with their docstrings.

    The private comparison check goes under its class-private name just before the
    compare operations.  A documentation source that fails to import ends the call.
    """
    home = sys.modules.get(cls.__module__)
    decorate_docs = getattr(home, "add_docs", add_docs)

    def place(attr, func, shown_name):
        func.__qualname__ = "%s.%s" % (cls.__name__, shown_name)
        func.__module__ = cls.__module__
        setattr(cls, attr, func)

    check_placed = False
    for op in CATALOGUE:
        if op.facade == "comparer" and not check_placed:
            place(_CHECK_COMPARE, _comparison_check(home), "__check_compare")
            check_placed = True
        place(op.name, decorate_docs(_docstring(op.docs))(_build(op, home)), op.name)
    return cls
