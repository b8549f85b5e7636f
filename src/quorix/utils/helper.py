"""Small helpers shared across the package."""

from __future__ import annotations

import copy
import datetime as _dt
import functools
import json

import numpy as np
import pandas as pd


def safe_execute(default):
    """Decorator factory: the decorated function returns ``default`` instead of raising.

    Any ``Exception`` raised by the call is turned into ``default``; ``BaseException``
    (keyboard interrupts, exits) passes through.
    """

    def decorator(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            try:
                return func(*args, **kwargs)
            except Exception:
                return default

        return wrapper

    return decorator


def add_docs(docstring):
    """Decorator factory that sets a function's docstring in place and returns the same function."""

    def decorator(func):
        func.__doc__ = docstring
        return func

    return decorator


def hash_list_dict(value):
    """Normalise a list or dictionary argument before it is forwarded to a test.

    A list becomes a tuple of its elements; a dictionary becomes a deep copy, so a test
    that fills in parts of a configuration never changes the caller's own object.
    Every other value is returned unchanged (the same object).
    """
    if isinstance(value, list):
        return tuple(value)
    if isinstance(value, dict):
        try:
            return copy.deepcopy(value)
        except Exception:
            return dict(value)
    return value


class NumpyEncoder(json.JSONEncoder):
    """JSON encoder for results: NumPy scalars and arrays, pandas objects, dates and sets.

    Objects it cannot represent are written as the text ``"<TypeName>"`` so that a result
    holding, say, a fitted model can still be stored.
    """

    def default(self, o):
        if isinstance(o, np.bool_):
            return bool(o)
        if isinstance(o, np.integer):
            return int(o)
        if isinstance(o, np.floating):
            return float(o)
        if isinstance(o, np.ndarray):
            return o.tolist()
        if isinstance(o, (pd.Timestamp, _dt.datetime, _dt.date)):
            return o.isoformat()
        if isinstance(o, (set, frozenset)):
            return list(o)
        if isinstance(o, pd.Series):
            return o.tolist()
        if isinstance(o, pd.DataFrame):
            return o.to_dict(orient="split")
        return f"<{type(o).__name__}>"


def convert_timestamp_to_datetime(ms):
    """Tracking-store time stamp (milliseconds since the epoch) as local time text."""
    if ms is None:
        return ""
    return _dt.datetime.fromtimestamp(ms / 1000.0).strftime("%Y-%m-%d %H:%M:%S")
