"""Argument binding and type checks with the behaviour of compiled extension modules.

Every public operation of the package binds and checks its arguments the way a compiled
module does: positional-count and keyword errors carry the compiled modules' texts, a
parameter annotated ``str``, ``int``, ``tuple``, ``list`` or ``dict`` must be exactly that
type (a ``bool`` is no ``int``, a list is no tuple), and a parameter annotated ``float``
is converted to a float first (a value without a conversion to a real number gets the
same incorrect-type error, naming the parameter and "float").  One decorator,
:func:`compiled`, reads the declarations from the function's own annotations and
defaults, so the checks never have to be written by hand and ``inspect.signature``
keeps showing the real parameters.

    @compiled
    def run(self, dataset: str = "test", alpha: float = 0.1, features: Tuple = None):
        ...

The declarations are kept on the wrapper as ``__quorix_args__`` (a :class:`ArgSpec`), so
that one table-driven test can exercise the refusals of every operation.

Checked once: an operation declared with ``checks=<operation name>`` is a boundary.  After
its type checks it checks the values by that operation's rows of the constraint table
(:mod:`quorix.utils.constraints`) and runs its body as a trusted call: every compiled
operation that the body reaches binds its arguments and converts its ``float``
parameters as always, but makes no type or value check of its own, since the boundary
made them.  Called by themselves, the same operations check as they always do.
"""

from __future__ import annotations

import contextvars
import functools
import inspect
import operator
from contextlib import contextmanager
from dataclasses import dataclass, field

from quorix.utils.constraints import check_arguments

__all__ = [
    "compiled",
    "ArgSpec",
    "ParamSpec",
    "incorrect_type",
    "type_name",
    "check_exact",
    "to_double",
    "sorted_inputs",
    "trusted",
    "is_trusted",
]

# True while a boundary's body runs: the layers below trust its arguments.
_TRUSTED = contextvars.ContextVar("quorix_trusted_call", default=False)


@contextmanager
def trusted():
    """Run the block as part of a call whose arguments a boundary has checked."""
    token = _TRUSTED.set(True)
    try:
        yield
    finally:
        _TRUSTED.reset(token)


def is_trusted():
    """Whether the current call runs inside a boundary that checked its arguments."""
    return _TRUSTED.get()

_EMPTY = inspect.Parameter.empty

# Annotation text -> (exact type, name used in the message).
_EXACT = {
    "str": (str, "str"),
    "int": (int, "int"),
    "tuple": (tuple, "tuple"),
    "Tuple": (tuple, "tuple"),
    "list": (list, "list"),
    "List": (list, "list"),
    "dict": (dict, "dict"),
    "Dict": (dict, "dict"),
}
_BY_TYPE = {str: "str", int: "int", tuple: "tuple", list: "list", dict: "dict"}


_HEAPTYPE = 1 << 9  # Py_TPFLAGS_HEAPTYPE: classes made at run time (class statements)


def type_name(value):
    """The name of a value's type as compiled modules print it (the C type's ``tp_name``).

    Types defined in C outside the builtins carry their module ("numpy.int64",
    "numpy.str_"); builtins and classes created by class statements show their bare name.
    """
    tp = type(value)
    module = getattr(tp, "__module__", "builtins")
    if tp.__flags__ & _HEAPTYPE or module == "builtins":
        return tp.__name__
    return "%s.%s" % (module, tp.__name__)


def incorrect_type(name, expected, value):
    """The compiled modules' TypeError for an argument of the wrong type."""
    return TypeError(
        "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
        % (name, expected, type_name(value))
    )


def check_exact(name, value, expected_type, none_ok=False):
    """Raise the incorrect-type error unless ``value`` is exactly ``expected_type``."""
    if type(value) is expected_type or (none_ok and value is None):
        return value
    raise incorrect_type(name, _BY_TYPE.get(expected_type, expected_type.__name__), value)


def to_double(value):
    """Convert like a compiled ``double`` parameter: real numbers only, never text."""
    if type(value) is float:
        return value
    tp = type(value)
    if hasattr(tp, "__float__"):
        return float(value)
    if hasattr(tp, "__index__"):
        return float(operator.index(value))
    raise TypeError("must be real number, not %.200s" % type_name(value))


def sorted_inputs(mapping=None, **kwargs):
    """A run's ``inputs`` dictionary: the given names with their keys in alphabetical order."""
    items = dict(mapping or {}, **kwargs)
    return {k: items[k] for k in sorted(items)}


def _annotation_text(annotation):
    if annotation is _EMPTY:
        return None
    if isinstance(annotation, str):
        return annotation.strip()
    if isinstance(annotation, type):
        return annotation.__name__
    return str(annotation).replace("typing.", "")


@dataclass(frozen=True)
class ParamSpec:
    name: str
    kind: str  # "exact", "float" or "any"
    expected: type | None = None
    expected_name: str | None = None
    none_ok: bool = False


@dataclass(frozen=True)
class ArgSpec:
    """What a compiled operation checks; read by tests and by :func:`compiled` itself."""

    func_name: str
    positional: tuple  # names of positional-or-keyword parameters, in order
    n_required: int
    defaults: dict  # name -> default, for parameters that have one
    kwonly: tuple
    kwonly_required: tuple
    varargs: str | None
    varkw: str | None
    params: dict = field(default_factory=dict)  # name -> ParamSpec, in parameter order


def _classify(name, annotation, default, exact=None, none_ok=()):
    if exact is not None and name in exact:
        tp = exact[name]
        return ParamSpec(name, "exact", tp, _BY_TYPE.get(tp, tp.__name__), default is None or name in none_ok)
    text = _annotation_text(annotation)
    optional = False
    if text and text.startswith("Optional[") and text.endswith("]"):
        text, optional = text[len("Optional["):-1].strip(), True
    if text in _EXACT:
        tp, label = _EXACT[text]
        return ParamSpec(name, "exact", tp, label, optional or default is None or name in none_ok)
    if text == "float":
        # A float parameter whose default is None keeps accepting None.
        return ParamSpec(name, "float", none_ok=default is None)
    return ParamSpec(name, "any")


def _build_spec(func, name, exact, untested, none_ok):
    sig = inspect.signature(func)
    positional, kwonly, kwonly_required = [], [], []
    defaults, params = {}, {}
    varargs = varkw = None
    n_required = 0
    for p in sig.parameters.values():
        if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD):
            positional.append(p.name)
            if p.default is _EMPTY:
                if defaults:
                    raise TypeError(f"{name}: required parameter {p.name!r} follows a default")
                n_required += 1
        elif p.kind is p.VAR_POSITIONAL:
            varargs = p.name
            continue
        elif p.kind is p.KEYWORD_ONLY:
            kwonly.append(p.name)
            if p.default is _EMPTY:
                kwonly_required.append(p.name)
        else:
            varkw = p.name
            continue
        if p.default is not _EMPTY:
            defaults[p.name] = p.default
        if p.name in untested:
            params[p.name] = ParamSpec(p.name, "any")
        else:
            params[p.name] = _classify(p.name, p.annotation, p.default, exact, none_ok)
    return ArgSpec(
        func_name=name,
        positional=tuple(positional),
        n_required=n_required,
        defaults=defaults,
        kwonly=tuple(kwonly),
        kwonly_required=tuple(kwonly_required),
        varargs=varargs,
        varkw=varkw,
        params=params,
    )


def _count_error(spec, given):
    n_max = len(spec.positional)
    n_min = spec.n_required
    exact = n_min == n_max and spec.varargs is None
    if given < n_min:
        word, limit = "at least", n_min
    else:
        word, limit = "at most", n_max
    if exact:
        word = "exactly"
    return TypeError(
        "%.200s() takes %.8s %d positional argument%.1s (%d given)"
        % (spec.func_name, word, limit, "" if limit == 1 else "s", given)
    )


def _bind(spec, args, kwargs):
    """Bind like a compiled module; returns (values, extra_args, extra_kwargs)."""
    positional = spec.positional
    n_pos = len(positional)
    nargs = len(args)
    if nargs > n_pos and spec.varargs is None:
        raise _count_error(spec, nargs)
    values = dict(zip(positional, args))
    extra_args = args[n_pos:]
    extra_kwargs = {}
    if kwargs:
        for key in kwargs:
            if not isinstance(key, str):
                raise TypeError("%.200s() keywords must be strings" % spec.func_name)
        # Required parameters not given by position are looked up by keyword first,
        # in parameter order, as compiled modules do.
        for i in range(nargs, spec.n_required):
            pname = positional[i]
            if pname not in kwargs:
                raise _count_error(spec, i)
        for key, value in kwargs.items():
            if key in spec.params and key not in spec.kwonly:
                if key in values:
                    raise TypeError(
                        "%s() got multiple values for keyword argument '%s'" % (spec.func_name, key)
                    )
                values[key] = value
            elif key in spec.kwonly:
                values[key] = value
            elif spec.varkw is not None:
                extra_kwargs[key] = value
            else:
                raise TypeError(
                    "%s() got an unexpected keyword argument '%s'" % (spec.func_name, key)
                )
    elif nargs < spec.n_required:
        raise _count_error(spec, nargs)
    for pname in spec.kwonly_required:
        if pname not in values:
            raise TypeError("%s() needs keyword-only argument %s" % (spec.func_name, pname))
    for pname, default in spec.defaults.items():
        if pname not in values:
            values[pname] = default
    return values, extra_args, extra_kwargs


def _convert(spec, values):
    # Every float parameter is converted before any exact test, as compiled code does; a
    # value with no conversion to a real number is refused naming the parameter.
    for p in spec.params.values():
        if p.kind == "float":
            v = values[p.name]
            if not (v is None and p.none_ok):
                try:
                    values[p.name] = to_double(v)
                except TypeError:
                    raise incorrect_type(p.name, "float", v) from None


def _check(spec, values):
    _convert(spec, values)
    for p in spec.params.values():
        if p.kind == "exact":
            v = values[p.name]
            if type(v) is not p.expected and not (v is None and p.none_ok):
                raise incorrect_type(p.name, p.expected_name, v)


def _data_set_of(owner):
    """The data set a boundary's constraints read: the owner itself when it is one, else its ``dataset``."""
    if callable(getattr(owner, "get_X_y_data", None)):
        return owner
    return getattr(owner, "dataset", None)


def compiled(func=None, *, name=None, exact=None, untested=(), none_ok=(), checks=None):
    """Give ``func`` the argument behaviour of a compiled extension module.

    ``name`` overrides the name used in messages (default: the function's ``__name__``);
    ``exact`` maps parameter names to a type tested exactly whatever the annotation;
    ``untested`` names parameters left unchecked; ``none_ok`` names parameters that also
    accept None although their default is not None.  ``checks`` names the operation
    whose rows of the constraint table the values are checked by, after the type checks
    (every declared parameter, as bound with the function's own defaults; the data set
    is the first argument when it is one, else that argument's ``dataset``; the first
    argument is the subject the rules may ask); the
    function then receives the values as the table converts them, and is a boundary
    whose body runs as a trusted call.  Inside a trusted call, no check is made.

    The kernel's interrupt stopping a call made from outside the package's operations (a
    user's call) reaches the caller as a bare ``KeyboardInterrupt`` raised by this call,
    not as a traceback through the operation's internals.
    """

    def decorate(f):
        spec = _build_spec(f, name or f.__name__, exact, frozenset(untested), frozenset(none_ok))
        positional = spec.positional
        kwonly = spec.kwonly
        owner = positional[0] if positional and positional[0] in ("self", "cls") else None
        if checks is not None and not isinstance(checks, str):
            raise TypeError("checks names one operation, got %r" % (checks,))

        @functools.wraps(f)
        def wrapper(*args, **kwargs):
            outermost = not _TRUSTED.get()
            try:
                values, extra_args, extra_kwargs = _bind(spec, args, kwargs)
                boundary = False
                if not outermost:
                    _convert(spec, values)
                else:
                    _check(spec, values)
                    if checks is not None:
                        given = {k: v for k, v in values.items() if k != owner}
                        subject = values[owner] if owner else None
                        with trusted():  # the data constraints' own reads need no checks
                            values.update(check_arguments(checks, given,
                                                          dataset=_data_set_of(subject) if owner else None,
                                                          subject=subject))
                        boundary = True
                call_args = [values[p] for p in positional]
                call_args.extend(extra_args)
                call_kwargs = {p: values[p] for p in kwonly}
                call_kwargs.update(extra_kwargs)
                if boundary:
                    with trusted():
                        return f(*call_args, **call_kwargs)
                return f(*call_args, **call_kwargs)
            except KeyboardInterrupt:
                if not outermost:
                    raise
            # the user's stop, not a fault: it reaches the caller from this call alone, without
            # the frames it passed through inside the operation (and without holding them)
            raise KeyboardInterrupt

        wrapper.__quorix_args__ = spec
        return wrapper

    if func is not None:
        return decorate(func)
    return decorate
