"""What the value of every parameter must be: the mechanism of the declared tables.

The operations share their parameter names, and a name means the same wherever it
appears: ``n_repeats`` is a number of repeats, ``alpha`` a share strictly between 0 and
1, ``random_state`` a seed.  So the constraints are declared per parameter name, once
per family of operations, with the few operations that differ listed beside.  This
module holds the mechanism and the rules the families share (split names, column
names, seeds, bin counts); each family declares its own table beside its operations,
when its package is imported:

* ``"suite"``: the fifty test operations of the test suite (``diagnose_robustness``,
  ``explain_pdp``, ...), declared by :mod:`quorix.testsuite`; the test classes and
  interpretation hosts behind them check by the same rows;
* ``"data tools"``: the data set's tool operations, named as the data set offers them
  (``eda_umap``, ``subsample_random``, ``bin_numerical``, ...), declared by
  :mod:`quorix.data`; the tool classes (``EDAUMAP.run`` and so on) check by the same rows;
* ``"data set"``: the data set's split and role setters (``set_random_split``, ...),
  declared by :mod:`quorix.data`.

A table (:class:`Table`) maps a parameter name to its :class:`Constraint` for every
operation of its family that has the parameter; ``operations`` maps
``(operation, parameter)`` to the constraint of that operation alone, or to
:data:`UNCHECKED` where the shared row does not apply.  Operation names are unique
across the families, so an operation's name alone finds its row.

The order of the checks
-----------------------
The type checks of the operations (:func:`quorix.utils.calls.compiled`) come first and
keep their messages; the gate of an operation (a data set and a model are set, the
model offers the view) comes next where the operation has one.  The declared rows are
then checked in this order:

1. ``TEXT``: the operation's own checks, with the test's own texts ("Invalid metric name
   encountered.", "Invalid argument for features", a test that takes one task type
   only); whatever else is bad, these answer first.  They run in the order the
   operation's ``texts`` gives (the order its test makes them), the others in
   parameter order after those;
2. ``SPLIT``: the split names, before any rule that reads a split;
3. ``VALUE``: the ranges the value alone decides;
4. ``DATA``: the ranges that need the data set (a feature name, a row of a split).

Stages 2 to 4 run each in parameter order.  A check the test makes of the call as a
whole (the data set's task type, say) is no parameter's: it is declared in ``texts``,
where it runs at its place in the ``TEXT`` stage.

Before any check a table's ``conversions`` give a value its meaning ("All Features" is
every feature, None); the checks see, and the operation receives, the converted value.

A rule reads the call's other arguments as bound, with the operation's own defaults
(never a default of its guessing): through :meth:`Call.value`.  A value the call does
not know (a panel asking about one field alone) leaves the rules that need it unchecked.
A rule that asks the object whose operation runs (an interpretation host: the effects
its model has) reads :attr:`Call.subject`, None where the road does not know it.

A refusal is a ``ValueError`` (a ``TypeError`` where a value of another kind reaches a
parameter that takes several kinds) whose message names the parameter, the value given
and what is allowed, in one form::

    n_repeats must be a positive number of repeats (1 or more), got 0.

The operation's own checks keep the test's own exception and text (``InvalidArgument``
of the feature check, for one: such a check names what it raises in ``raises``).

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
    Raise the refusal of ``value`` (nothing when it is allowed); returns the value as
    the operation receives it (after the table's conversion).
``check_arguments(operation, values, dataset=None, data=None, subject=None)``
    Check every declared parameter of ``values`` (the call's arguments as bound, name
    -> value), and the operation's checks of the call as a whole, in the order above:
    the value stages when ``data`` is False, the data stages (split names included) when
    True, all when None (data stages only with a ``dataset``).  ``subject``: the object
    whose operation runs, where a rule asks it.  Returns the values as the operation
    receives them (conversions made).  The boundary of an operation calls this once;
    see :func:`quorix.utils.calls.compiled`.
``declare(table)``
    Add a family (a :class:`Table`); a later table of the same family replaces it.

The constraint kinds (:class:`Count`, :class:`Seed`, :class:`Real`, :class:`Choice`,
:class:`Flag`, :class:`Rule`, :class:`All`) are public, so that every family uses the
same forms.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass, field
from numbers import Integral, Real as _RealNumber

import numpy as np

from quorix.utils import numerals

__all__ = [
    "Constraint", "Count", "Seed", "Real", "Choice", "Flag", "Rule", "All", "Table", "UNCHECKED",
    "TEXT", "SPLIT", "VALUE", "DATA", "Call",
    "FAMILIES", "MAX_BINS", "SEED_MAX", "declare", "family_of", "constraint", "problem", "read", "check",
    "check_arguments", "refusal", "rows_of", "names_in", "unknown_split",
    "SPLIT_NAME", "COLUMN", "SEED", "BIN_COUNT",
]

# The most bins a slicing or binning takes: far more than any chart can show, and a
# count beyond it only multiplies the work by empty segments.
MAX_BINS = 1000

# Seeds are what NumPy's and scikit-learn's generators take: 0 to 2**32 - 1.
SEED_MAX = 2 ** 32 - 1

# The stages of the checks, in the order they run (see the module's documentation).
TEXT, SPLIT, VALUE, DATA = 0, 1, 2, 3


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


def names_in(value):
    """Every feature name in ``value``: a name, or (nested) tuples and lists of names."""
    if isinstance(value, str):
        return [value]
    if isinstance(value, (tuple, list)):
        return [name for item in value for name in names_in(item)]
    return []


# ---------------------------------------------------------------------------------------
# Constraint kinds
# ---------------------------------------------------------------------------------------


class Constraint:
    """What a parameter's value must be.

    ``allowed``: the phrase of what is allowed, used in every refusal.  ``number``: how a
    typed field of this parameter is read ("int", "float" or None).  ``low``/``high``:
    numeric bounds where there are (None: none).  ``data``: the check needs the data
    set.  ``none``: None is allowed.  ``order``: the stage the check runs in (None: the
    ``DATA`` stage for a data check, else ``VALUE``).  ``raises``: the exceptions of a
    refusal besides ``TypeError`` and ``ValueError`` (a test's own, kept as it is).
    """

    allowed = "an allowed value"
    number = None
    low = None
    high = None
    data = False
    none = False
    order = None
    raises = ()

    @property
    def stage(self):
        """The stage the check runs in: ``TEXT``, ``SPLIT``, ``VALUE`` or ``DATA``."""
        if self.order is not None:
            return self.order
        return DATA if self.data else VALUE

    def parts(self):
        """The single checks this constraint is made of, in order."""
        return (self,)

    def check(self, name, value, call=None):
        """Raise ``ValueError`` (or ``TypeError``) when ``value`` is not allowed."""
        raise NotImplementedError

    def problem(self, name, value, call=None):
        """The refusal message of ``value``, or None when it is allowed."""
        try:
            self.check(name, value, call)
        except (TypeError, ValueError) + tuple(self.raises) as error:
            return str(error)
        return None

    def __repr__(self):
        return "<%s: %s>" % (type(self).__name__, self.allowed)


def _whole(name, allowed, value):
    """The refusal of a real number where a whole number is needed."""
    if _is_real(value) and not _is_int(value):
        return ValueError("%s must be %s, got %s, which is not a whole number." % (name, allowed, _shown(value)))
    return ValueError(refusal(name, allowed, value))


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
            raise _whole(name, self.allowed, value)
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
    """One of the texts ``options`` (None where ``none``).

    ``message``: the operation's own refusal text for any other value (a ``ValueError``
    with that text, ``{value}`` and ``{value!r}`` filled with the value given, checked in
    the ``TEXT`` stage); without it, the usual form.
    """

    options: tuple = ()
    none: bool = False
    message: str | None = None

    @property
    def allowed(self):
        names = ['"%s"' % o for o in self.options]
        text = names[0] if len(names) == 1 else "%s or %s" % (", ".join(names[:-1]), names[-1])
        if len(names) > 2:
            text = "one of " + text
        return text + (", or None" if self.none else "")

    @property
    def order(self):
        return TEXT if self.message else None

    def check(self, name, value, call=None):
        if value is None and self.none:
            return
        if not (isinstance(value, str) and value in self.options):
            if self.message:
                raise ValueError(self.message.format(value=value))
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
    needs ``call.dataset``; ``number``: how a typed field is read; ``order``: the stage
    it runs in (None: by ``data``); ``raises``: what it raises besides ``TypeError`` and
    ``ValueError``; ``low``/``high``: the numeric ends of what it allows, where it has
    them (a field states them).
    """

    test: object = None
    allowed: str = "an allowed value"
    data: bool = False
    number: str | None = None
    none: bool = False
    order: int | None = None
    raises: tuple = ()
    low: float | None = None
    high: float | None = None

    def check(self, name, value, call=None):
        if value is None and self.none:
            return
        self.test(name, value, call)


@dataclass(frozen=True, repr=False)
class All(Constraint):
    """Every one of ``parts``, in order (value constraints and data constraints mixed)."""

    members: tuple = ()

    def __init__(self, *parts):
        object.__setattr__(self, "members", tuple(parts))

    def parts(self):
        return tuple(single for part in self.members for single in part.parts())

    @property
    def allowed(self):
        return "; ".join(p.allowed for p in self.members)

    @property
    def number(self):
        return next((p.number for p in self.members if p.number), None)

    @property
    def low(self):
        return next((p.low for p in self.members if p.low is not None), None)

    @property
    def high(self):
        return next((p.high for p in self.members if p.high is not None), None)

    @property
    def none(self):
        return all(p.none for p in self.members)

    @property
    def data(self):
        return any(p.data for p in self.members)

    @property
    def raises(self):
        return tuple(dict.fromkeys(error for p in self.members for error in p.raises))

    def check(self, name, value, call=None):
        for part in sorted(self.parts(), key=lambda p: p.stage):
            part.check(name, value, call)


# The mark of a parameter that the shared row of its name does not cover in one operation.
UNCHECKED = None


# ---------------------------------------------------------------------------------------
# What a rule sees of a call
# ---------------------------------------------------------------------------------------


class Unbound(LookupError):
    """A rule needs an argument the call does not know (and the operation has no default for)."""


def rows_of(dataset, split):
    """The number of rows of the split ``split`` of ``dataset`` (counted without reading the
    cells where the data set can)."""
    counter = getattr(dataset, "_split_rows", None)
    if callable(counter):
        return int(counter(split))
    return int(np.shape(dataset.get_X_y_data(dataset=split)[0])[0])


class Call:
    """What a constraint sees of one call: the operation, its arguments, the data set.

    ``values``: the arguments as bound, over the operation's own defaults (the table's
    ``defaults``); a rule reads another argument with :meth:`value`.  ``subject``: the
    object whose operation runs (a test or an interpretation host), None where unknown.
    """

    def __init__(self, operation, values, dataset=None, defaults=None, subject=None):
        self.operation = operation
        self.values = dict(defaults or {}, **values)
        self.dataset = dataset
        self.subject = subject
        self._rows = {}

    def value(self, name):
        """The argument ``name`` of the call; :class:`Unbound` when the call does not know it."""
        try:
            return self.values[name]
        except KeyError:
            raise Unbound(name) from None

    def rows(self, split):
        """The number of rows of the split ``split`` of the data set."""
        if split not in self._rows:
            self._rows[split] = rows_of(self.dataset, split)
        return self._rows[split]


# ---------------------------------------------------------------------------------------
# The rules the families share
# ---------------------------------------------------------------------------------------


def unknown_split(name, value, splits):
    """The one refusal of a split name that the data set does not hold."""
    return ValueError(refusal(name, "the name of a split of the data set (%s)"
                              % ", ".join(repr(s) for s in splits), value))


def _split(name, value, call):
    lister = getattr(call.dataset, "get_data_list", None)
    if not callable(lister):
        return
    splits = list(lister())
    if value not in splits:
        raise unknown_split(name, value, splits)


def _a_column(name, value, call):
    names = getattr(call.dataset, "all_feature_names", None)
    if value is None or names is None:
        return
    if value not in list(names):
        raise ValueError(refusal(name, "the name of a column of the data set", value))


def _binning_method(call):
    """The binning method of the call (``method`` or ``binning_method``), None when it has none."""
    for parameter in ("method", "binning_method"):
        try:
            return call.value(parameter)
        except Unbound:
            continue
    return None


def _bins(name, value, call):
    """A number of bins (1 to ``MAX_BINS``), or with the method "precompute" a dictionary
    of bin edges per feature."""
    method = _binning_method(call) if call is not None else None
    if isinstance(value, Mapping):
        if method is not None and method != "precompute":
            raise ValueError(
                '%s must be a number of bins from 1 to %d with method %r (a dictionary of bin edges goes with '
                'method "precompute"), got %s.' % (name, MAX_BINS, method, _shown(value)))
        for feature, edges in value.items():
            if isinstance(edges, (str, bytes, Mapping, bool, np.bool_)) or edges is None:
                raise TypeError("%s[%r] must be the bin edges of the feature, got %s." % (name, feature, _shown(edges)))
            count = None
            if _is_real(edges):  # a single edge makes no bin
                count = 0
            elif isinstance(edges, (tuple, list, np.ndarray)) and np.ndim(edges) == 1:
                count = len(edges) - 1
            if count is not None and count > MAX_BINS:
                raise ValueError(
                    "%s[%r] asks for %d bins; at most %d bins are allowed." % (name, feature, count, MAX_BINS)
                )
            if count is not None and count < 1:
                raise ValueError(
                    "%s[%r] asks for %d bins; at least 1 bin is needed." % (name, feature, count)
                )
        return
    if method == "precompute":
        raise ValueError('%s must be a dictionary from feature name to bin edges with method "precompute", got %s.'
                         % (name, _shown(value)))
    if _is_int(value):
        if value > MAX_BINS:
            raise ValueError("%s must be at most %d bins, got %d." % (name, MAX_BINS, value))
        BIN_COUNT.check(name, value, call)
        return
    # A float, a text, a Boolean or None is no count of bins, whatever it holds.
    raise TypeError("%s must be %s, got %s (%s, not int)." % (name, BINS.allowed, _shown(value), type(value).__name__))


# A split of the data set ("main", "train", "test" or an extra one), checked before any
# rule that reads a split.
SPLIT_NAME = Rule(_split, "the name of a split of the data set", data=True, order=SPLIT)
# A column of the data set (a feature, the response or another column), or None.
COLUMN = Rule(_a_column, "the name of a column of the data set", data=True, none=True)
SEED = Seed()
# A number of bins, wherever bins are counted.
BIN_COUNT = Count("bins")
BINS = Rule(_bins, "a number of bins from 1 to %d, or a dictionary of bins per feature" % MAX_BINS, number="int",
            low=1, high=MAX_BINS)


# ---------------------------------------------------------------------------------------
# Tables and lookup
# ---------------------------------------------------------------------------------------


@dataclass
class Table:
    """The constraints of one family of operations.

    ``parameters``: parameter name -> constraint, for every operation of the family that
    has the parameter.  ``operations``: (operation, parameter) -> the constraint of that
    operation alone, or :data:`UNCHECKED`.  ``members``: the operation names of the
    family, or a function returning them (read when first needed).  ``defaults``:
    operation -> {parameter: default}, the operation's own defaults, which a rule reads
    for an argument the call does not name (a function of the operation, or a mapping).
    ``conversions``: parameter (or (operation, parameter)) -> a function giving a value
    its meaning before any check.  ``texts``: operation -> its own checks in the order
    its test makes them, each a parameter name (the ``TEXT`` stage of that parameter's
    row) or a :class:`Constraint` of the call as a whole (checked with the operation's
    name and the value None, in the ``TEXT`` stage); an operation without an entry
    makes its own checks in parameter order.
    """

    family: str
    parameters: dict
    operations: dict = field(default_factory=dict)
    members: object = ()
    defaults: object = None
    conversions: dict = field(default_factory=dict)
    texts: dict = field(default_factory=dict)

    def names(self):
        if callable(self.members):
            self.members = tuple(self.members())
        return self.members

    def constraint(self, operation, parameter):
        key = (operation, parameter)
        if key in self.operations:
            return self.operations[key]
        return self.parameters.get(parameter)

    def defaults_of(self, operation):
        if callable(self.defaults):
            return self.defaults(operation) or {}
        if isinstance(self.defaults, Mapping):
            return self.defaults.get(operation, {})
        return {}

    def convert(self, operation, parameter, value):
        conversion = self.conversions.get((operation, parameter), self.conversions.get(parameter))
        return value if conversion is None else conversion(value)

    def checks(self, operation, values):
        """The single checks of a call with the arguments ``values`` (name -> value), each as
        (stage, place, name, value, check) and sorted into the order they run: stage by
        stage, the ``TEXT`` stage in the order of ``texts`` (then parameter order), the
        others in parameter order."""
        order = tuple(self.texts.get(operation, ()))
        named = {item: place for place, item in enumerate(order) if isinstance(item, str)}
        found = []
        for place, item in enumerate(order):
            if isinstance(item, Constraint):
                found.extend((TEXT, place, operation, None, part) for part in item.parts())
        for position, (name, value) in enumerate(values.items()):
            row = self.constraint(operation, name)
            if row is None:
                continue
            for part in row.parts():
                stage = part.stage
                place = named.get(name, len(order) + position) if stage == TEXT else position
                found.append((stage, place, name, value, part))
        return sorted(found, key=lambda item: item[:2])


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


def _has_data(dataset):
    return callable(getattr(dataset, "get_X_y_data", None))


def _run(parts, call, dataset, data):
    """Check ``parts`` ((stage, place, name, value, part), in the order they run); data
    checks only with a data set, and only the stages ``data`` asks for (False: the value
    stages, True: the data stages, None: all)."""
    with_data = None  # asked of the data set when a data check is first reached
    for stage, _, name, value, part in parts:
        needs_data = part.data or stage == SPLIT
        if data is not None and needs_data != bool(data):
            continue
        if needs_data:
            if with_data is None:
                with_data = _has_data(dataset)
            if not with_data:
                continue
        try:
            part.check(name, value, call)
        except Unbound:
            continue  # decided by an argument the call does not know


def check(operation, parameter, value, dataset=None, values=None):
    """Raise the refusal of ``value`` for ``parameter`` of ``operation`` (``values``: the
    call's other arguments, read by rules that need them).  Returns the value as the
    operation receives it."""
    table = family_of(operation)
    if table is None:
        return value
    value = table.convert(operation, parameter, value)
    found = table.constraint(operation, parameter)
    if found is None:
        return value
    call = Call(operation, dict(values or {}, **{parameter: value}), dataset, table.defaults_of(operation))
    parts = sorted(found.parts(), key=lambda part: part.stage)
    _run([(part.stage, 0, parameter, value, part) for part in parts], call, dataset, None)
    return value


def problem(operation, parameter, value, label=None, dataset=None, values=None):
    """The message refusing ``value`` for ``parameter`` of ``operation``, or None."""
    refusals = (TypeError, ValueError) + tuple(getattr(constraint(operation, parameter), "raises", ()))
    try:
        check(operation, parameter, value, dataset, values)
    except refusals as error:
        message = str(error)
        if label is not None and message.startswith(parameter):
            message = label + message[len(parameter):]
        return message
    return None


def read(operation, parameter, text, label=None, dataset=None):
    """A typed text read as the number of ``parameter`` and checked.

    Returns ``(value, None)`` when allowed and ``(None, message)`` when not.  The text is
    read by the one rule of typed numbers (:func:`quorix.utils.numerals.number`: decimal
    or exponent notation with an optional sign, for a whole-number parameter a number that
    names a whole number exactly; blanks around allowed; empty text, or "None", is None).  A text that is no such number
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


def check_arguments(operation, values, dataset=None, data=None, subject=None):
    """Check the declared parameters of ``values`` (the call's arguments as bound, name
    -> value) of ``operation`` and its checks of the call as a whole, and return the
    values as the operation receives them.

    The checks run stage by stage (``TEXT``, ``SPLIT``, ``VALUE``, ``DATA``): the
    operation's own checks first, in the order its test makes them (:meth:`Table.checks`),
    the other stages in parameter order.  ``data`` False: the value stages only; True:
    the data stages only (with a data set that offers ``get_X_y_data``; otherwise none);
    None: all.  ``subject``: the object whose operation runs, for the rules that ask it.
    """
    table = family_of(operation)
    if table is None:
        return dict(values)
    values = {name: table.convert(operation, name, value) for name, value in values.items()}
    call = Call(operation, values, dataset, table.defaults_of(operation), subject)
    _run(table.checks(operation, values), call, dataset, data)
    return values
