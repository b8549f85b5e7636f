"""Distinct values of columns on the native core against pandas' nunique()."""

import numpy as np
import pandas as pd
import pytest

from quorix import _native
from quorix.data.utils.checks import check_type, check_types, type_census

_RNG = np.random.default_rng(7)


def _mostly_distinct():
    # past the small table's reach (counted by parts of the hashes), 0 among the values:
    # the key whose hash is 0
    x = _RNG.random(120_000)
    x[::5] = 0.0
    x[1::7] = np.nan
    x[2::11] = -0.0
    return x


COLUMNS = {
    "few floats": np.array([1.0, 2.0, np.nan, -0.0, 0.0, 2.0]),
    "few halves": np.array([0.5, 1.0, 1.5, 1.0]),
    "infinity": np.array([1.0, np.inf, 1.0, -np.inf]),
    "all missing": np.full(5, np.nan),
    "empty": np.zeros(0),
    "ints": _RNG.integers(0, 4, 50_000),
    "many ints": _RNG.integers(-2**62, 2**62, 90_000),
    "ints with zero": np.r_[np.arange(40_000), np.arange(40_000)],
    "mostly distinct": _mostly_distinct(),
    "strided": _RNG.integers(0, 9, (60_000, 3)).astype(np.float64)[:, 1],
}


@pytest.mark.parametrize("threads", [1, 4])
def test_counts_and_whole_numbers_are_those_of_pandas(threads):
    columns = list(COLUMNS.values())
    want = [pd.Series(c).nunique() for c in columns]
    old = _native.set_max_threads(threads)
    try:
        counts, whole, missing = _native.distinct_counts_whole(columns, 10)
        plain = _native.distinct_counts(columns)
        capped = [_native.distinct_at_most(c, 2) for c in columns]
    finally:
        _native.set_max_threads(old)
    assert counts.tolist() == want and plain.tolist() == want
    assert missing.tolist() == [int(pd.Series(c).isna().sum()) for c in columns]
    assert capped == [min(n, 3) for n in want]
    for name, c, n, w in zip(COLUMNS, columns, want, whole.tolist()):
        values = c[~np.isnan(c)] if c.dtype.kind == "f" else c
        exp = n <= 10 and bool(np.all(np.isfinite(values)) and np.all(values == np.round(values)))
        assert bool(w) == exp, name


@pytest.mark.parametrize("threads", [1, 4])
def test_distinct_values_are_those_of_pandas_in_first_row_order(threads):
    signed_zeros = np.zeros(200_000)
    signed_zeros[150_000:] = -0.0
    signed_zeros[70_000] = -0.0  # the first -0.0 before any 0.0 of a later slice
    signed_zeros[:70_000] = np.nan
    columns = list(COLUMNS.values()) + [signed_zeros, np.r_[np.full(100_000, 5.0), [2.0, np.nan, 2.0]]]
    old = _native.set_max_threads(threads)
    try:
        found = [_native.distinct_values(c, 64) for c in columns]
    finally:
        _native.set_max_threads(old)
    for c, got in zip(columns, found):
        want = pd.Series(c).dropna().unique()
        if len(want) > 64:
            assert got is None
            continue
        assert got.dtype == want.dtype
        assert got.tobytes() == want.tobytes()  # the same values, each as its first row holds it


def test_column_types_and_missing_values_are_those_of_one_column_at_a_time():
    frame = pd.DataFrame({
        "floats": COLUMNS["few floats"][:4], "halves": COLUMNS["few halves"],
        "inf": COLUMNS["infinity"], "missing": COLUMNS["all missing"][:4], "ints": np.array([3, 1, 3, 2]),
        "text": ["a", "b", "a", None],
    })
    checked, missing = type_census(frame)
    assert checked == check_types(frame) == [check_type(frame[c]) for c in frame.columns]
    assert missing == frame.isna().sum().tolist()


def test_limits_are_checked():
    with pytest.raises(ValueError, match="limit"):
        _native.distinct_at_most(np.zeros(3), -1)
    with pytest.raises(ValueError, match="limit"):
        _native.distinct_counts_whole([np.zeros(3)], 5000)
    with pytest.raises(TypeError, match="float64 or int64"):
        _native.distinct_at_most(np.zeros(3, dtype=np.float32), 2)
    with pytest.raises(ValueError, match="limit"):
        _native.distinct_values(np.zeros(3), 1025)
