"""Option nodes and the conversion of option trees to plain JSON-able data."""

from __future__ import annotations

import math
import numbers

import numpy as np

__all__ = ["OptionNode", "to_plain", "as_node", "node_copy", "plain_structure"]


class OptionNode(dict):
    """A dictionary whose keys can also be read and written as attributes.

    ``axis.axisLine = {"show": False}`` and ``axis["axisLine"] = {...}`` are the same
    edit.  Reading a missing attribute raises ``AttributeError`` (so ``getattr`` with a
    default and ``hasattr`` behave as usual); reading a missing item raises ``KeyError``.
    """

    __slots__ = ()

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __deepcopy__(self, memo):
        import copy

        out = type(self)()
        memo[id(self)] = out
        for k, v in self.items():
            out[copy.deepcopy(k, memo)] = copy.deepcopy(v, memo)
        return out

    def __reduce__(self):
        return (type(self), (dict(self),))


def as_node(value):
    """Wrap a mapping (recursively, the nested mappings too) as option nodes."""
    if isinstance(value, dict):
        return OptionNode({k: as_node(v) for k, v in value.items()})
    if isinstance(value, (list, tuple)):
        return [as_node(v) for v in value]
    return value


_COPIED_AS_IS = frozenset((str, int, float, bool, type(None)))


def node_copy(value):
    """``as_node(copy.deepcopy(value))`` in one pass: a fresh tree of option nodes (mappings),
    lists (lists and tuples) and copied arrays; plain atoms are shared, anything else is
    deep-copied."""
    t = type(value)
    if t in _COPIED_AS_IS:
        return value
    if isinstance(value, dict):
        return OptionNode({k: node_copy(v) for k, v in value.items()})
    if t is list or t is tuple:
        return [v if type(v) in _COPIED_AS_IS else node_copy(v) for v in value]
    if t is np.ndarray:
        return value.copy()
    if isinstance(value, np.generic):  # immutable
        return value
    import copy

    return as_node(copy.deepcopy(value))


def _plain_key(key):
    if isinstance(key, str):
        return key
    if isinstance(key, np.generic):
        key = key.item()
    if isinstance(key, bool) or key is None:
        return key
    if isinstance(key, numbers.Integral):
        return int(key)
    if isinstance(key, numbers.Real):
        return float(key)
    return str(key)


# exact types that are plain already (subclasses such as IntEnum are converted below)
_ATOMS = frozenset((str, int, float, bool, type(None)))


def to_plain(value):
    """A fresh copy of an option tree made of plain Python data.

    Mappings become ``dict``, tuples, lists and arrays become ``list``, NumPy scalars
    become Python numbers (``bool``, ``int``, ``float``), NaN stays a float NaN.
    Anything else (text, None, Python numbers) is kept as it is.
    """
    if type(value) in _ATOMS:
        return value
    if isinstance(value, dict):
        return {_plain_key(k): to_plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        # large series are lists of points: plain numbers are taken without a call
        return [v if type(v) in _ATOMS else to_plain(v) for v in value]
    if isinstance(value, np.ndarray):
        if value.dtype.kind in "biuf":
            return value.tolist()  # plain Python numbers already
        return to_plain(value.tolist())
    if isinstance(value, np.generic):
        return to_plain(value.item())
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        return float(value)
    if isinstance(value, (set, frozenset)):
        return [to_plain(v) for v in value]
    return value


# lists longer than this are data: copied without looking at their items
_DATA_LENGTH = 64


def plain_structure(value):
    """A fresh copy of an option tree for writing out as JSON, made as ``to_plain`` makes it
    but for the data: arrays of numbers stay arrays and long lists are copied without
    converting their items (nothing in the drawing code edits either).
    """
    if type(value) in _ATOMS:
        return value
    if isinstance(value, dict):
        return {_plain_key(k): plain_structure(v) for k, v in value.items()}
    if isinstance(value, np.ndarray) and value.dtype.kind in "biuf":
        return value
    if isinstance(value, (list, tuple)):
        if len(value) > _DATA_LENGTH:
            return list(value)
        return [v if type(v) in _ATOMS else plain_structure(v) for v in value]
    return to_plain(value)


def finite_or_none(value):
    """NaN and infinities as None (JSON null), other numbers unchanged."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value
