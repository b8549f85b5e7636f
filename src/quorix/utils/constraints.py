"""What the value of every parameter must be: one declared table per family of operations.

The operations share their parameter names, and a name means the same wherever it
appears: ``n_repeats`` is a number of repeats, ``alpha`` a share strictly between 0 and
1, ``random_state`` a seed.  So the constraints are declared per parameter name, once
per family of operations, with the few operations that differ listed beside:

* ``"suite"``: the fifty test operations of the test suite (``diagnose_robustness``,
  ``explain_pdp``, ...);
* ``"data tools"``: the data set's tool operations, named as the data set offers them
  (``eda_umap``, ``eda_3d``, ``subsample_random``, ``detect_outlier_cblof``,
  ``drift_check_test``, ``bin_numerical``, ...); the tool classes themselves
  (``EDAUMAP.run`` and so on) check by the same rows;
* ``"data set"``: the data set's split and role setters (``set_random_split``,
  ``set_train_idx``, ``set_target``, ``set_active_features``, ...).

A table (:class:`Table`) maps a parameter name to its :class:`Constraint` for every
operation of its family that has the parameter; ``operations`` maps
``(operation, parameter)`` to the constraint of that operation alone, or to
:data:`UNCHECKED` where the shared row does not apply.  Operation names are unique
across the families, so an operation's name alone finds its row.

The type checks of the operations (:func:`quorix.utils.calls.compiled`) come first and
keep their messages; the constraint of a parameter is checked after them, before any
work.  A refusal is a ``ValueError`` (a ``TypeError`` where a value of another kind
reaches a parameter that takes several kinds) whose message names the parameter, the
value given and what is allowed, in one form::

    n_repeats must be a positive number of repeats (1 or more), got 0.

Constraints marked ``data`` need the operation's data set (a split name, a feature
name, a row of a split); they run once the data set is known.

Interface
---------
``constraint(operation, parameter)``
    The :class:`Constraint` of that parameter of that operation, or None when nothing
    is declared.  ``constraint.allowed`` is the phrase of what is allowed ("a positive
    number of repeats (1 or more)"); ``constraint.number`` tells how a typed field is
    read ("int", "float", or None for a parameter that is no number); ``low`` and
    ``high`` are its numeric bounds where it has them (None: unbounded).
``problem(operation, parameter, value, label=None, dataset=None, values=None)``
    The message that refuses ``value``, or None when the value is allowed.  ``label``
    names the parameter in the message in place of its own name (a panel passes its
    field's label); data constraints are checked only when ``dataset`` is given, and
    read the call's other arguments from ``values`` (the split a row index is of, say).
``read(operation, parameter, text, label=None, dataset=None)``
    A typed text read as the parameter's number and checked: ``(value, None)`` when
    allowed, ``(None, message)`` when not.  A text that is no number (by the rule of
    :mod:`quorix.utils.numerals`) is refused naming ``label`` and the text as typed:
    ``Repeats: "abc" is not a whole number; allowed is a positive number of repeats (1
    or more).``; a number the constraint refuses gets its refusal, ``label`` in place of
    the parameter.  Empty text reads as None.
``check(operation, parameter, value, dataset=None, values=None)``
    Raise the refusal of ``value`` (nothing when it is allowed).
``check_arguments(operation, values, dataset=None, data=None)``
    Check every declared parameter of ``values`` (a mapping of parameter name to
    value): the value constraints when ``data`` is False, the data constraints when
    True, both when None (data constraints only with a ``dataset``).  The boundary of
    an operation calls this once; see :func:`quorix.utils.calls.compiled`.
``declare(table)``
    Add a family (a :class:`Table`); a later table of the same family replaces it.

The constraint kinds (:class:`Count`, :class:`Seed`, :class:`Real`, :class:`Choice`,
:class:`Flag`, :class:`Rule`, :class:`All`) are public, so that a family declared
elsewhere uses the same forms.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from numbers import Integral, Real as _RealNumber

import numpy as np

from quorix.utils import numerals

__all__ = [
    "Constraint", "Count", "Seed", "Real", "Choice", "Flag", "Rule", "All", "Table", "UNCHECKED",
    "FAMILIES", "MAX_BINS", "SEED_MAX", "declare", "family_of", "constraint", "problem", "read", "check",
    "check_arguments", "refusal", "rows_of",
]

# The most bins a slicing or binning takes: far more than any chart can show, and a
# count beyond it only multiplies the work by empty segments.
MAX_BINS = 1000

# Seeds are what NumPy's and scikit-learn's generators take: 0 to 2**32 - 1.
SEED_MAX = 2 ** 32 - 1


def refusal(name, allowed, value):
    """The one message form: "<name> must be <allowed>, got <value>."."""
    return "%s must be %s, got %s." % (name, allowed, _shown(value))


def _shown(value):
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and not math.isfinite(value):
        return repr(value)  # nan, inf, -inf
    if isinstance(value, np.ndarray):
        return "an array of shape %s" % (value.shape,)
    if isinstance(value, (tuple, list)) and not value:
        return "an empty %s" % type(value).__name__
    return repr(value)


def _is_int(value):
    return isinstance(value, Integral) and not isinstance(value, (bool, np.bool_))


def _is_real(value):
    return isinstance(value, _RealNumber) and not isinstance(value, (bool, np.bool_))


# ---------------------------------------------------------------------------------------
# Constraint kinds
# ---------------------------------------------------------------------------------------


class Constraint:
    """What a parameter's value must be.

    ``allowed``: the phrase of what is allowed, used in every refusal.  ``number``: how a
    typed field of this parameter is read ("int", "float" or None).  ``low``/``high``:
    numeric bounds where there are (None: none).  ``data``: the check needs the data
    set.  ``none``: None is allowed.
    """

    allowed = "an allowed value"
    number = None
    low = None
    high = None
    data = False
    none = False

    def check(self, name, value, call=None):
        """Raise ``ValueError`` (or ``TypeError``) when ``value`` is not allowed."""
        raise NotImplementedError

    def problem(self, name, value, call=None):
        """The refusal message of ``value``, or None when it is allowed."""
        try:
            self.check(name, value, call)
        except (TypeError, ValueError) as error:
            return str(error)
        return None

    def __repr__(self):
        return "<%s: %s>" % (type(self).__name__, self.allowed)


@dataclass(frozen=True, repr=False)
class Count(Constraint):
    """A whole number of ``what`` from ``low`` (1 by default) to ``high``; None where ``none``."""

    what: str = "items"
    low: int = 1
    high: int | None = None
    none: bool = False
    text: str | None = None  # the phrase of what is allowed, when not the usual one
    number = "int"

    @property
    def allowed(self):
        if self.text:
            return self.text
        if self.high is not None:
            return "a number of %s from %d to %d" % (self.what, self.low, self.high)
        if self.low == 1:
            return "a positive number of %s (1 or more)" % self.what
        return "a number of %s of at least %d" % (self.what, self.low)

    def check(self, name, value, call=None):
        if value is None and self.none:
            return
        if not _is_int(value):
            raise ValueError(refusal(name, self.allowed, value))
        if value < self.low or (self.high is not None and value > self.high):
            raise ValueError(refusal(name, self.allowed, value))


@dataclass(frozen=True, repr=False)
class Seed(Constraint):
    """A seed of the random generators: a whole number from 0 to 2**32 - 1 (None where ``none``)."""

    none: bool = False
    number = "int"
    low = 0
    high = SEED_MAX

    @property
    def allowed(self):
        return "a whole number from 0 to %d (a seed)%s" % (SEED_MAX, ", or None" if self.none else "")

    def check(self, name, value, call=None):
        if value is None and self.none:
            return
        if not _is_int(value) or not 0 <= value <= SEED_MAX:
            raise ValueError(refusal(name, self.allowed, value))


@dataclass(frozen=True, repr=False)
class Real(Constraint):
    """A real number within ``low``..``high`` (either end open where ``*_open``); never NaN.

    ``finite``: infinite values are refused too.  ``none``: None is allowed.  ``kind``:
    a value that is no number raises ``TypeError`` (for parameters that take several
    kinds); otherwise ``ValueError``.
    """

    low: float | None = None
    high: float | None = None
    low_open: bool = False
    high_open: bool = False
    finite: bool = True
    none: bool = False
    text: str | None = None
    kind: bool = False
    number = "float"

    @property
    def allowed(self):
        if self.text:
            return self.text
        parts = []
        if self.low is not None and self.high is not None:
            if self.low_open and self.high_open:
                parts.append("a number strictly between %g and %g" % (self.low, self.high))
            else:
                parts.append("a number from %g%s to %g%s" % (
                    self.low, " (excluded)" if self.low_open else "", self.high,
                    " (excluded)" if self.high_open else ""))
        elif self.low is not None:
            parts.append("a %snumber %s %g" % ("finite " if self.finite else "",
                                                "above" if self.low_open else "not below", self.low))
        elif self.high is not None:
            parts.append("a %snumber %s %g" % ("finite " if self.finite else "",
                                                "below" if self.high_open else "not above", self.high))
        else:
            parts.append("a finite number" if self.finite else "a number (not NaN)")
        if self.none:
            parts.append("or None")
        return " ".join(parts) if len(parts) == 1 else "%s, %s" % tuple(parts)

    def inside(self, value):
        if math.isnan(value) or (self.finite and math.isinf(value)):
            return False
        if self.low is not None and (value < self.low or (self.low_open and value == self.low)):
            return False
        if self.high is not None and (value > self.high or (self.high_open and value == self.high)):
            return False
        return True

    def check(self, name, value, call=None):
        if value is None and self.none:
            return
        if not _is_real(value):
            error = TypeError if self.kind else ValueError
            raise error(refusal(name, self.allowed, value))
        if not self.inside(float(value)):
            raise ValueError(refusal(name, self.allowed, value))


@dataclass(frozen=True, repr=False)
class Choice(Constraint):
    """One of the texts ``options`` (None where ``none``)."""

    options: tuple = ()
    none: bool = False

    @property
    def allowed(self):
        names = ['"%s"' % o for o in self.options]
        text = names[0] if len(names) == 1 else "%s or %s" % (", ".join(names[:-1]), names[-1])
        if len(names) > 2:
            text = "one of " + text
        return text + (", or None" if self.none else "")

    def check(self, name, value, call=None):
        if value is None and self.none:
            return
        if not (isinstance(value, str) and value in self.options):
            raise ValueError(refusal(name, self.allowed, value))


@dataclass(frozen=True, repr=False)
class Flag(Constraint):
    """Exactly True or False."""

    allowed = "True or False"

    def check(self, name, value, call=None):
        if not isinstance(value, (bool, np.bool_)):
            raise ValueError(refusal(name, self.allowed, value))


@dataclass(frozen=True, repr=False)
class Rule(Constraint):
    """A constraint checked by a function ``test(name, value, call)`` that raises.

    ``allowed`` is the phrase for what the function allows; ``data``: the function
    needs ``call.dataset``; ``number``: how a typed field is read.
    """

    test: object = None
    allowed: str = "an allowed value"
    data: bool = False
    number: str | None = None
    none: bool = False

    def check(self, name, value, call=None):
        if value is None and self.none:
            return
        self.test(name, value, call)


@dataclass(frozen=True, repr=False)
class All(Constraint):
    """Every one of ``parts``, in order (value constraints and data constraints mixed)."""

    parts: tuple = ()

    def __init__(self, *parts):
        object.__setattr__(self, "parts", tuple(parts))

    @property
    def allowed(self):
        return "; ".join(p.allowed for p in self.parts)

    @property
    def number(self):
        return next((p.number for p in self.parts if p.number), None)

    @property
    def low(self):
        return next((p.low for p in self.parts if p.low is not None), None)

    @property
    def high(self):
        return next((p.high for p in self.parts if p.high is not None), None)

    @property
    def data(self):
        return any(p.data for p in self.parts)

    def value_part(self):
        parts = tuple(p for p in self.parts if not p.data)
        return All(*parts) if parts else None

    def data_part(self):
        parts = tuple(p for p in self.parts if p.data)
        return All(*parts) if parts else None

    def check(self, name, value, call=None):
        for part in self.parts:
            part.check(name, value, call)


# The mark of a parameter that the shared row of its name does not cover in one operation.
UNCHECKED = None


# ---------------------------------------------------------------------------------------
# Tables and lookup
# ---------------------------------------------------------------------------------------


@dataclass
class Table:
    """The constraints of one family of operations.

    ``parameters``: parameter name -> constraint, for every operation of the family that
    has the parameter.  ``operations``: (operation, parameter) -> the constraint of that
    operation alone, or :data:`UNCHECKED`.  ``members``: the operation names of the
    family, or a function returning them (read when first needed).
    """

    family: str
    parameters: dict
    operations: dict = field(default_factory=dict)
    members: object = ()

    def names(self):
        if callable(self.members):
            self.members = tuple(self.members())
        return self.members

    def constraint(self, operation, parameter):
        key = (operation, parameter)
        if key in self.operations:
            return self.operations[key]
        return self.parameters.get(parameter)


FAMILIES: dict = {}
_OWNER: dict = {}  # operation name -> family, filled on first lookup


def declare(table):
    """Add (or replace) the family of ``table``."""
    FAMILIES[table.family] = table
    _OWNER.clear()
    return table


def family_of(operation):
    """The :class:`Table` of the family that holds ``operation`` (None: no family does)."""
    if not _OWNER:
        for table in FAMILIES.values():
            for name in table.names():
                _OWNER.setdefault(name, table)
    return _OWNER.get(operation)


def constraint(operation, parameter):
    """The constraint of ``parameter`` of ``operation`` (None: nothing declared)."""
    table = family_of(operation)
    if table is None:
        return None
    return table.constraint(operation, parameter)


def rows_of(dataset, split):
    """The number of rows of the split ``split`` of ``dataset`` (counted without reading the
    cells where the data set can)."""
    counter = getattr(dataset, "_split_rows", None)
    if callable(counter):
        return int(counter(split))
    return int(np.shape(dataset.get_X_y_data(dataset=split)[0])[0])


class Call:
    """What a constraint sees of one call: the operation, every bound argument, the data set."""

    def __init__(self, operation, values, dataset=None):
        self.operation = operation
        self.values = values
        self.dataset = dataset
        self._rows = {}

    def rows(self, split):
        """The number of rows of the split ``split`` of the data set."""
        if split not in self._rows:
            self._rows[split] = rows_of(self.dataset, split)
        return self._rows[split]


def _has_data(dataset):
    return callable(getattr(dataset, "get_X_y_data", None))


def _stage(found, data):
    """The part of constraint ``found`` checked at a stage (value: data False, data: True)."""
    if found is None:
        return None
    if isinstance(found, All):
        return found.data_part() if data else found.value_part()
    return found if bool(found.data) == data else None


def check(operation, parameter, value, dataset=None, values=None):
    """Raise the refusal of ``value`` for ``parameter`` of ``operation`` (``values``: the
    call's other arguments, read by data constraints)."""
    found = constraint(operation, parameter)
    if found is None:
        return
    call = Call(operation, dict(values or {}, **{parameter: value}), dataset)
    for part in (_stage(found, False), _stage(found, True) if _has_data(dataset) else None):
        if part is not None:
            part.check(parameter, value, call)


def problem(operation, parameter, value, label=None, dataset=None, values=None):
    """The message refusing ``value`` for ``parameter`` of ``operation``, or None."""
    try:
        check(operation, parameter, value, dataset, values)
    except (TypeError, ValueError) as error:
        message = str(error)
        if label is not None and message.startswith(parameter):
            message = label + message[len(parameter):]
        return message
    return None


def read(operation, parameter, text, label=None, dataset=None):
    """A typed text read as the number of ``parameter`` and checked.

    Returns ``(value, None)`` when allowed and ``(None, message)`` when not.  The text is
    read by the one rule of typed numbers (:func:`quorix.utils.numerals.number`: ASCII
    digits with an optional sign, and for a real parameter decimal or exponent notation;
    blanks around allowed; empty text, or "None", is None).  A text that is no such number
    is refused naming ``label`` (or the parameter) and the text as typed; a number the
    constraint refuses gets the constraint's own refusal with ``label`` in place of the
    parameter's name; an empty text that the parameter does not take "needs a value".
    """
    found = constraint(operation, parameter)
    shown = label or parameter
    whole = (getattr(found, "number", None) or "float") == "int"

    def rule(value):
        if found is None:
            return None
        message = problem(operation, parameter, value, label=shown, dataset=dataset)
        return "" if message is not None and value is None else message

    return numerals.typed(shown, text, whole=whole, rule=rule, allowed=getattr(found, "allowed", None))


def check_arguments(operation, values, dataset=None, data=None):
    """Check the declared parameters of ``values`` (name -> value) of ``operation``.

    ``data`` False: the value constraints only; True: the data constraints only (with
    a data set that offers ``get_X_y_data``; otherwise none); None: both.
    """
    table = family_of(operation)
    if table is None:
        return
    call = Call(operation, values, dataset)
    stages = (False, True) if data is None else (bool(data),)
    for stage in stages:
        if stage and not _has_data(dataset):
            continue
        for name, value in values.items():
            part = _stage(table.constraint(operation, name), stage)
            if part is not None:
                part.check(name, value, call)


# The tables of the three families are declared in :mod:`quorix.utils._constraint_tables`.
from quorix.utils import _constraint_tables  # noqa: E402,F401  (declares the families)
