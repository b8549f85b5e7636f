"""Tables stored without loss: a pandas DataFrame in one Parquet file and back.

:func:`write_table` and :func:`read_table` keep every column's dtype and every value: text
with leading zeros stays text, floats keep all their digits, ±inf and NaN stay what they
are, categories keep their categories and order, datetimes their unit and time zone.
Columns that Parquet holds natively (numbers, booleans, text, datetimes, categories,
pandas' nullable types, ...) are stored as Parquet columns; each one is checked to come
back identical.  Every other column (object columns with values of several kinds, for
example numbers beside text) is stored cell by cell as tagged text that records each
value's type.  Column labels, the row index and their names are kept as well.

A value that has no faithful stored form (an arbitrary Python object) is refused with a
``TypeError`` naming its column before anything is written.
"""

from __future__ import annotations

import base64
import datetime as dt
import decimal
import json
import os

import numpy as np
import pandas as pd

__all__ = ["write_table", "read_table", "encode_table", "decode_table"]

_LAYOUT_KEY = b"quorix.table"
_FORMAT = 1


# ---------------------------------------------------------------------------------------
# Tagged values
# ---------------------------------------------------------------------------------------


class _Unstorable(TypeError):
    pass


def _enc(v):
    """A JSON-ready description of one value that :func:`_dec` turns back into it."""
    if v is None:
        return ["none"]
    if v is pd.NA:
        return ["na"]
    if v is pd.NaT:
        return ["nat"]
    if isinstance(v, np.generic):
        if isinstance(v, np.datetime64):
            return ["dt64", np.datetime_data(v.dtype)[0], int(v.view(np.int64))]
        if isinstance(v, np.timedelta64):
            return ["td64", np.datetime_data(v.dtype)[0], int(v.view(np.int64))]
        if isinstance(v, (np.bool_, np.integer, np.floating, np.complexfloating, np.str_, np.bytes_)):
            return ["np", v.dtype.str, _enc(v.item())]
        raise _Unstorable(type(v).__name__)
    if isinstance(v, bool):
        return ["bool", v]
    if isinstance(v, int):
        return ["int", str(v)]
    if isinstance(v, float):
        return ["float", repr(v)]
    if isinstance(v, complex):
        return ["complex", repr(v.real), repr(v.imag)]
    if isinstance(v, str):
        return ["str", str(v)]
    if isinstance(v, bytes):
        return ["bytes", base64.b64encode(v).decode("ascii")]
    if isinstance(v, pd.Timestamp):
        return ["ts", v.isoformat(), v.unit, None if v.tz is None else str(v.tz)]
    if isinstance(v, pd.Timedelta):
        return ["tdelta", str(v.as_unit("ns").value), v.unit]
    if isinstance(v, pd.Period):
        return ["period", str(v), v.freqstr]
    if isinstance(v, pd.Interval):
        return ["interval", _enc(v.left), _enc(v.right), v.closed]
    if isinstance(v, dt.datetime):
        return ["datetime", v.isoformat()]
    if isinstance(v, dt.date):
        return ["date", v.isoformat()]
    if isinstance(v, dt.time):
        return ["time", v.isoformat()]
    if isinstance(v, dt.timedelta):
        return ["timedelta", v.days, v.seconds, v.microseconds]
    if isinstance(v, decimal.Decimal):
        return ["decimal", str(v)]
    if type(v) in (tuple, list, set, frozenset):
        return [type(v).__name__, [_enc(x) for x in v]]
    if type(v) is dict:
        return ["dict", [[_enc(k), _enc(x)] for k, x in v.items()]]
    raise _Unstorable(type(v).__name__)


def _timestamp(iso, unit, tz):
    ts = pd.Timestamp(iso).as_unit(unit)
    if tz is not None:
        try:
            ts = ts.tz_convert(tz)
        except Exception:  # a fixed offset without a zone name: the parsed offset is it
            pass
    return ts


_DECODERS = {
    "none": lambda: None,
    "na": lambda: pd.NA,
    "nat": lambda: pd.NaT,
    "dt64": lambda unit, i: np.datetime64(i, unit),
    "td64": lambda unit, i: np.timedelta64(i, unit),
    "np": lambda dtype, x: np.dtype(dtype).type(_dec(x)),
    "bool": lambda b: bool(b),
    "int": lambda s: int(s),
    "float": lambda s: float(s),
    "complex": lambda re_, im: complex(float(re_), float(im)),
    "str": lambda s: s,
    "bytes": lambda s: base64.b64decode(s),
    "ts": _timestamp,
    "tdelta": lambda ns, unit: pd.Timedelta(int(ns), unit="ns").as_unit(unit),
    "period": lambda s, freq: pd.Period(s, freq=freq),
    "interval": lambda a, b, closed: pd.Interval(_dec(a), _dec(b), closed=closed),
    "datetime": lambda s: dt.datetime.fromisoformat(s),
    "date": lambda s: dt.date.fromisoformat(s),
    "time": lambda s: dt.time.fromisoformat(s),
    "timedelta": lambda d, s, us: dt.timedelta(days=d, seconds=s, microseconds=us),
    "decimal": lambda s: decimal.Decimal(s),
    "tuple": lambda xs: tuple(_dec(x) for x in xs),
    "list": lambda xs: [_dec(x) for x in xs],
    "set": lambda xs: {_dec(x) for x in xs},
    "frozenset": lambda xs: frozenset(_dec(x) for x in xs),
    "dict": lambda items: {_dec(k): _dec(x) for k, x in items},
}


def _dec(tagged):
    return _DECODERS[tagged[0]](*tagged[1:])


def _enc_text(v):
    return json.dumps(_enc(v), allow_nan=False, separators=(",", ":"))


# ---------------------------------------------------------------------------------------
# Columns
# ---------------------------------------------------------------------------------------


def _same(a, b):
    try:
        pd.testing.assert_series_equal(a, b, check_exact=True, check_names=False, check_index=False)
    except AssertionError:
        return False
    return True


def _native_ok(series):
    """Whether Parquet gives this column back unchanged."""
    import pyarrow as pa

    plain = series.reset_index(drop=True)
    try:
        back = pa.Table.from_pandas(pd.DataFrame({"v": plain}), preserve_index=False).to_pandas()["v"]
    except Exception:
        return False
    return _same(back, plain)


def _tagged(values, label):
    try:
        return pd.Series([_enc_text(v) for v in values], dtype=object)
    except _Unstorable as exc:
        raise TypeError("Column %r holds a value of type %s, which cannot be stored." % (label, exc)) from None


def _encode_column(series, label):
    """(stored column, its layout entry)."""
    plain = series.reset_index(drop=True)
    dtype = plain.dtype
    if isinstance(dtype, pd.CategoricalDtype) and dtype.categories.dtype == object:
        return (
            pd.Series(plain.cat.codes.to_numpy(), dtype=plain.cat.codes.dtype),
            {"kind": "category", "categories": [_enc(c) for c in dtype.categories], "ordered": bool(dtype.ordered)},
        )
    if dtype != object and _native_ok(plain):
        return plain, {"kind": "native"}
    entry = {"kind": "tagged"}
    if dtype != object:
        entry["dtype"] = str(dtype)
        restored = _decode_column(_tagged(plain, label), entry)
        if not _same(restored, plain):
            raise TypeError("Column %r of dtype %s cannot be stored without loss." % (label, dtype))
    return _tagged(plain, label), entry


def _decode_column(stored, entry):
    kind = entry["kind"]
    if kind == "native":
        return stored
    if kind == "category":
        categories = pd.Index([_dec(c) for c in entry["categories"]], dtype=object)
        return pd.Series(pd.Categorical.from_codes(stored.to_numpy(), categories=categories, ordered=entry["ordered"]))
    values = pd.Series([_dec(json.loads(s)) for s in stored], dtype=object)
    if "dtype" in entry:
        values = values.astype(pd.api.types.pandas_dtype(entry["dtype"]))
    return values


def _labels(index):
    return {"labels": [_enc(v) for v in index], "names": [_enc(n) for n in index.names], "dtype": str(index.dtype),
            "multi": isinstance(index, pd.MultiIndex)}


def _unlabels(entry):
    labels = [_dec(v) for v in entry["labels"]]
    names = [_dec(n) for n in entry["names"]]
    if entry["multi"]:
        return pd.MultiIndex.from_tuples(labels, names=names)
    try:
        return pd.Index(labels, dtype=entry["dtype"], name=names[0])
    except (TypeError, ValueError):
        return pd.Index(labels, dtype=object, name=names[0])


# ---------------------------------------------------------------------------------------
# Tables
# ---------------------------------------------------------------------------------------


def encode_table(frame):
    """The frame as a pyarrow Table that :func:`decode_table` turns back into an equal frame."""
    import pyarrow as pa

    if not isinstance(frame, pd.DataFrame):
        raise TypeError("A table must be a pandas DataFrame, got %s." % type(frame).__name__)
    stored, entries = {}, []
    for j in range(frame.shape[1]):
        column, entry = _encode_column(frame.iloc[:, j], frame.columns[j])
        stored["c%d" % j] = column
        entries.append(entry)
    index = frame.index
    layout = {"format": _FORMAT, "rows": int(frame.shape[0]), "columns": _labels(frame.columns), "cells": entries}
    if isinstance(index, pd.RangeIndex):
        layout["index"] = {"range": [index.start, index.stop, index.step], "name": _enc(index.name)}
    else:
        levels = []
        for i in range(index.nlevels):
            column, entry = _encode_column(pd.Series(index.get_level_values(i)), "index level %d" % i)
            stored["i%d" % i] = column
            levels.append(entry)
        layout["index"] = {"levels": levels, "names": [_enc(n) for n in index.names],
                           "multi": isinstance(index, pd.MultiIndex)}
    table = pa.Table.from_pandas(pd.DataFrame(stored, index=pd.RangeIndex(frame.shape[0])), preserve_index=False)
    metadata = dict(table.schema.metadata or {})
    metadata[_LAYOUT_KEY] = json.dumps(layout).encode("utf-8")
    return table.replace_schema_metadata(metadata)


def decode_table(table):
    """The DataFrame that :func:`encode_table` stored in ``table``."""
    metadata = table.schema.metadata or {}
    if _LAYOUT_KEY not in metadata:
        raise ValueError("The file holds no table written by quorix.")
    layout = json.loads(metadata[_LAYOUT_KEY].decode("utf-8"))
    if layout.get("format") != _FORMAT:
        raise ValueError("Unknown table format %r." % (layout.get("format"),))
    stored = table.to_pandas()
    columns = [_decode_column(stored["c%d" % j], entry) for j, entry in enumerate(layout["cells"])]
    spec = layout["index"]
    if "range" in spec:
        index = pd.RangeIndex(*spec["range"], name=_dec(spec["name"]))
    else:
        levels = [_decode_column(stored["i%d" % i], entry) for i, entry in enumerate(spec["levels"])]
        names = [_dec(n) for n in spec["names"]]
        if spec["multi"]:
            index = pd.MultiIndex.from_arrays(levels, names=names)
        else:
            index = pd.Index(levels[0], name=names[0])
    frame = pd.DataFrame({j: col.reset_index(drop=True) for j, col in enumerate(columns)},
                         index=pd.RangeIndex(layout["rows"]))
    frame.columns = _unlabels(layout["columns"])
    frame.index = index
    return frame


def write_table(frame, path):
    """Write ``frame`` to the Parquet file ``path`` (through a temporary file beside it)."""
    import pyarrow.parquet as pq

    table = encode_table(frame)
    tmp = path + ".part"
    pq.write_table(table, tmp)
    os.replace(tmp, path)


def read_table(path):
    """The DataFrame stored by :func:`write_table` at ``path``."""
    import pyarrow.parquet as pq

    return decode_table(pq.read_table(path))
