"""Tables come back from a file exactly as they were written: dtypes, values, labels."""

import datetime as dt
import decimal

import numpy as np
import pandas as pd
import pytest

from quorix.utils.tables import read_table, write_table

N = 4

COLUMNS = {
    "leading_zeros": pd.Series(["00501", "1", None, "0"]),
    "long_floats": pd.Series([0.1234567890123, 1e-300, np.inf, -np.inf]),
    "nan_and_ints_as_floats": pd.Series([1.0, 2.0, np.nan, 4.0]),
    "int64": pd.Series([1, 2, 3, 2 ** 62]),
    "uint8_float32": pd.Series([1, 2, 3, 255], dtype=np.uint8),
    "float32": pd.Series([1.1, 2.2, np.nan, 4.0], dtype=np.float32),
    "bool": pd.Series([True, False, True, False]),
    "nullable": pd.Series([1, None, 3, 4], dtype="Int64"),
    "nullable_bool": pd.Series([True, None, False, True], dtype="boolean"),
    "object_text": pd.Series(["00501", "1", "a", "b"], dtype=object),
    "mixed": pd.Series([1, "1", 0.1234567890123, None], dtype=object),
    "missing_kinds": pd.Series([np.nan, None, pd.NA, pd.NaT], dtype=object),
    "numpy_scalars": pd.Series([np.float32(1.5), np.int16(3), np.True_, np.datetime64("2020-01-01", "D")], dtype=object),
    "python_objects": pd.Series(
        [dt.date(2020, 1, 2), decimal.Decimal("1.10"), (1, "a"), {"k": [1, 2.5, None]}], dtype=object
    ),
    "timestamps_in_objects": pd.Series(
        [pd.Timestamp("2020-01-01", tz="Europe/Paris"), pd.Timestamp("2020-01-01 00:00:00.000000001"),
         dt.datetime(2020, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=2))), pd.Timedelta(1, "ns")],
        dtype=object,
    ),
    "category": pd.Series(["b", "a", "b", None], dtype="category"),
    "ordered_category": pd.Series(pd.Categorical(["lo", "hi", "lo", "mid"], categories=["lo", "mid", "hi"],
                                                 ordered=True)),
    "mixed_category": pd.Series(pd.Categorical([1, "a", 1, None])),
    "datetime": pd.Series(pd.to_datetime(["2020-01-01", None, "2021-01-01 10:00:00.123456789", "2022-01-01"],
                                         format="ISO8601")),
    "datetime_tz": pd.Series(pd.to_datetime(["2020-01-01", None, "2021-06-01", "2022-01-01"]).tz_localize("Asia/Tokyo")),
    "timedelta": pd.Series(pd.to_timedelta([1, 2, None, 4], unit="s")),
    "period": pd.Series(pd.period_range("2020-01", periods=N, freq="M")),
    "interval": pd.Series(pd.interval_range(0, N)),
    "sparse": pd.Series(pd.arrays.SparseArray([0, 0, 1, 0])),
}


def round_trip(frame, tmp_path):
    path = str(tmp_path / "t.parquet")
    write_table(frame, path)
    return read_table(path)


def assert_identical(back, frame):
    assert back.equals(frame)
    assert back.dtypes.equals(frame.dtypes)
    assert back.index.equals(frame.index) and back.index.names == frame.index.names
    assert list(back.columns) == list(frame.columns) and back.columns.names == frame.columns.names
    for j in range(frame.shape[1]):
        # NaN, None, pd.NA and NaT stay apart; numbers keep their exact type
        assert [type(v) for v in back.iloc[:, j]] == [type(v) for v in frame.iloc[:, j]], frame.columns[j]
        assert [repr(v) for v in back.iloc[:, j]] == [repr(v) for v in frame.iloc[:, j]], frame.columns[j]


@pytest.mark.parametrize("name", list(COLUMNS))
def test_every_kind_of_column_comes_back_unchanged(tmp_path, name):
    frame = pd.DataFrame({name: COLUMNS[name], "other": np.arange(N)})
    assert_identical(round_trip(frame, tmp_path), frame)


@pytest.mark.parametrize(
    "index, columns",
    [
        (pd.RangeIndex(10, 10 + 2 * N, 2, name="r"), ["a", "b"]),
        (pd.Index(["r1", 2, 3.5, None], dtype=object, name="rows"), [1, (2, "x")]),
        (pd.MultiIndex.from_arrays([["a", "a", "b", "b"], [1, 2, 1, 2]], names=["g", "i"]),
         pd.MultiIndex.from_tuples([("x", 1), ("x", 2)], names=["top", None])),
        (pd.DatetimeIndex(["2020-01-01", "2020-01-02", "2020-01-03", "2020-01-04"], name="day"), ["dup", "dup"]),
    ],
)
def test_row_and_column_labels_come_back(tmp_path, index, columns):
    frame = pd.DataFrame(np.arange(2 * N, dtype=float).reshape(N, 2), index=index, columns=columns)
    assert_identical(round_trip(frame, tmp_path), frame)


@pytest.mark.parametrize("frame", [pd.DataFrame({"a": []}, dtype=object), pd.DataFrame(index=range(3))])
def test_empty_tables(tmp_path, frame):
    back = round_trip(frame, tmp_path)
    assert back.shape == frame.shape and back.dtypes.equals(frame.dtypes) and back.index.equals(frame.index)


def test_unstorable_values_are_refused_before_writing(tmp_path):
    frame = pd.DataFrame({"fine": [1, 2], "odd": pd.Series([1, object()], dtype=object)})
    with pytest.raises(TypeError, match="^Column 'odd' holds a value of type object, which cannot be stored.$"):
        write_table(frame, str(tmp_path / "t.parquet"))
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(TypeError, match="must be a pandas DataFrame"):
        write_table(np.zeros((2, 2)), str(tmp_path / "t.parquet"))
