"""Values that a declared constraint refuses, and the refusal they get, for the
table-driven tests of the constraint families."""

import math

from quorix.utils import constraints
from quorix.utils.constraints import Choice, Count, Real, Seed


def refused_values(found):
    """Values of a declared kind that it refuses (what its phrase says is not allowed)."""
    if isinstance(found, Seed):
        return [-1, 2 ** 32]
    if isinstance(found, Count):
        return [found.low - 1] + ([found.high + 1] if found.high is not None else [])
    if isinstance(found, Real):
        values = [float("nan")] + ([float("inf")] if found.finite else [])
        if found.low is not None:
            values.append(float(found.low) if found.low_open else found.low - 0.5)
        if found.high is not None:
            values.append(float(found.high) if found.high_open else found.high + 0.5)
        return values
    if isinstance(found, Choice):
        return ["nope"]
    return []


def refusal_of(operation, name, value):
    """The one message form, written out: "<name> must be <allowed>, got <value>."; a name
    the tests look up and refuse with their own text gets that text."""
    found = constraints.constraint(operation, name)
    if isinstance(found, Choice) and found.message:
        return found.message.format(value=value)
    shown = str(value) if isinstance(value, float) and not math.isfinite(value) else repr(value)
    return "%s must be %s, got %s." % (name, found.allowed, shown)
