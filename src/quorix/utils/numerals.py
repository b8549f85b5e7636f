"""Typed numbers: the one rule for what a text typed into a number field stands for.

Every number field of the dashboard (the panels' setting rows, the tuning rows, the model
parameters, the processing widgets and dialog) and :func:`quorix.utils.constraints.read`
read their text with :func:`number`, and build the refusal of a field with
:func:`typed`, so that one text means the same number, or is refused with the same
words, wherever it is typed.

The rule
--------
A text is read with the blanks around it ignored (the ASCII blanks: space, tab, line
feed, carriage return, form feed, vertical tab).  What remains:

* nothing, or the text ``None``: no value (None);
* a number: decimal or exponent notation with an optional sign,
  ``[+-]?([0-9]+(.[0-9]*)?|.[0-9]+)([eE][+-]?[0-9]+)?`` ("7", "0.25", ".5", "3.", "1e3",
  "-2.5E-4"), read as the nearest double; its size must be finite as a double ("1e309"
  is refused);
* a whole number: a number that names a whole number exactly, decided on the decimal
  text itself, never on a rounded double: "7", "+3", "007", "3.0", "1e3" (1000) and
  "2.50e1" (25) are whole numbers; "2.5", "1e-1" and "1.0000000000000001" (whose
  nearest double is 1.0) are not.  A whole number ends where a double ends, as any
  number does ("1e999999999" is refused before any integer is made of it).

Nothing else is a number: not Python's own extras ("1_000", digits of other scripts such
as "٣", "inf", "nan", "infinity", "0x10"), not blanks inside ("1 0") and not other spaces
around (a no-break space).  These are the numbers a browser's number field produces and
the decimal numerals the processing run's conversions take; the extras that Python's
``int`` and ``float`` accept are refused because no field offers them and their reading
surprises (a thousands separator, a digit of another script, infinity).
"""

from __future__ import annotations

import math
import re

__all__ = ["BLANKS", "REAL", "NotANumber", "number", "text_refusal", "typed"]

# The pattern texts (the same in Python's and the browser's regular expressions).
BLANKS = "[ \\t\\n\\r\\f\\v]*"
REAL = "[+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?"

_BLANK_CHARACTERS = " \t\n\r\f\v"
_REAL = re.compile(REAL, re.ASCII)
# The parts of a number's text: sign, digits before the point, after it, exponent.
_PARTS = re.compile("([+-]?)([0-9]*)(?:\\.([0-9]*))?(?:[eE]([+-]?[0-9]+))?", re.ASCII)

# What a text is not, by kind of number.
_NOT = {True: "is not a whole number", False: "is not a number"}
_TOO_LARGE = {True: "is too large a whole number", False: "is not a finite number"}

class NotANumber(ValueError):
    """A text that is not a number of the kind asked for; ``reason`` says what it is not
    ("is not a whole number", "is not a number", "is not a finite number", "is too large
    a whole number")."""

    def __init__(self, text, reason):
        super().__init__('"%s" %s.' % (text, reason))
        self.text = text
        self.reason = reason


def _plain(text):
    """The typed text with the blanks around it removed (None for no text)."""
    if text is None:
        return None
    if not isinstance(text, str):
        text = str(text)
    return text.strip(_BLANK_CHARACTERS)


def _whole(plain):
    """The whole number the number text ``plain`` names exactly, or None when it names a
    fraction.  ``plain`` is finite as a double, so the result has at most 309 digits."""
    sign, before, after, exponent = _PARTS.fullmatch(plain).groups()
    after = after or ""
    digits = before + after
    significant = digits.rstrip("0")
    if not significant.lstrip("0"):
        return 0
    exponent = (exponent or "0").lstrip("+")
    negative = exponent.startswith("-")
    exponent = exponent.lstrip("-").lstrip("0") or "0"
    if len(exponent) > len(str(len(digits) + 400)):
        # more places than the text has digits, and than a double has: a fraction (so
        # large a number would not be finite); no integer is made of such an exponent
        return None
    # the power of ten of the last significant digit
    power = (-1 if negative else 1) * int(exponent) - len(after) + (len(digits) - len(significant))
    if power < 0:
        return None
    value = int(significant.lstrip("0")) * 10 ** power
    return -value if sign == "-" else value


def number(text, whole=False):
    """The number the typed ``text`` stands for, by the rule of this module.

    ``whole``: a whole number is wanted (an ``int``); otherwise a ``float``.  Returns None
    for an empty text (or "None"); raises :class:`NotANumber` for a text that is no such
    number.
    """
    plain = _plain(text)
    if plain is None or plain in ("", "None"):
        return None
    if not _REAL.fullmatch(plain):
        raise NotANumber(text, _NOT[whole])
    value = float(plain)
    if not math.isfinite(value):
        raise NotANumber(text, _TOO_LARGE[whole])
    if not whole:
        return value
    exact = _whole(plain)
    if exact is None:
        raise NotANumber(text, _NOT[True])
    return exact


def text_refusal(label, text, reason, allowed=None):
    """The refusal of a field's text: '<label>: "<text>" <reason>; allowed is <allowed>.'
    (without the allowed part when ``allowed`` is None); an empty text is "a value is
    needed"."""
    plain = _plain(text)
    if plain is None or plain in ("", "None"):
        head = "%s: a value is needed" % label
    else:
        head = '%s: "%s" %s' % (label, text, reason)
    return head + ("; allowed is %s." % allowed if allowed else ".")


def typed(label, text, whole=False, rule=None, allowed=None):
    """A field's text read and checked: ``(value, None)`` or ``(None, alert)``.

    The text is read by :func:`number`; a text that is no number is refused in the
    field's words (:func:`text_refusal`, naming ``label``, the text as typed and
    ``allowed``).  The number (None for an empty text) is then given to ``rule``, a
    function returning the refusal of a value (the alert) or None; a rule returns the
    empty text for an empty field it does not take, which is refused as "a value is
    needed" (so is any empty field without a rule).
    """
    try:
        value = number(text, whole)
    except NotANumber as error:
        return None, text_refusal(label, text, error.reason, allowed)
    if rule is not None:
        message = rule(value)
    else:
        message = None if value is not None else ""
    if message is None:
        return value, None
    if message == "":  # an empty field the rule does not take
        return None, text_refusal(label, text, "", allowed)
    return None, message
