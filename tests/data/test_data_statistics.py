import math

import numpy as np
import pandas as pd
import pytest

from quorix.data.utils import statistics as st
from quorix.data.utils.checks import check_duplicate, check_inf, check_nan, check_type, check_types, is_numeric


# --- cell checks ---------------------------------------------------------------------


def test_masks_keep_the_shape_and_handle_text():
    table = np.array([[1.0, "a", None], [np.inf, "b", pd.NaT], [2.0, np.nan, -np.inf]], dtype=object)
    nan = check_nan(table)
    inf = check_inf(table)
    assert nan.shape == inf.shape == (3, 3)
    assert nan.sum() == 3 and nan[0, 2] and nan[1, 2] and nan[2, 1]
    assert inf.sum() == 2 and inf[1, 0] and inf[2, 2]
    frame = pd.DataFrame({"x": [1.0, np.inf, None], "s": ["inf", None, "t"]})
    assert check_nan(frame).tolist() == [[False, False], [False, True], [True, False]]
    assert check_inf(frame).tolist() == [[False, False], [True, False], [False, False]]
    col = check_nan(frame[["x"]])
    assert col.shape == (3, 1) and col.ravel().tolist() == [False, False, True]


def test_duplicates():
    frame = pd.DataFrame({"a": [1, 1, 2, 1], "b": ["x", "x", "y", "x"]})
    assert check_duplicate(frame).shape[0] == 2
    assert check_duplicate(frame.to_numpy()).shape[0] == 2


@pytest.mark.parametrize(
    "value, expected",
    [(1, True), (2.5, True), (np.int32(3), True), (np.float64("nan"), True), ("1e3", True), (" 7 ", True),
     ("inf", True), ("abc", False), ("", False), (True, False), (None, False), ([1], False)],
)
def test_is_numeric(value, expected):
    assert is_numeric(value) is expected


@pytest.mark.parametrize(
    "values, expected",
    [([0, 1, 1, 0], "categorical"), ([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], "categorical"), (list(range(11)), "numerical"),
     ([0.5, 1.5, 0.5], "numerical"), (["a", "b", None], "categorical"), ([True, False], "categorical"),
     ([1.0, 2.0, np.nan], "categorical")],
)
def test_check_type(values, expected):
    assert check_type(pd.Series(values))[0] == expected


def test_table_types_counted_side_by_side_equal_one_column_at_a_time():
    rng = np.random.default_rng(0)
    n = 5000
    empty_key = np.frombuffer(np.uint64(0x7FF8DEAD0000BEEF).tobytes(), dtype=np.float64)[0]  # a NaN
    frame = pd.DataFrame({
        "wide": rng.normal(size=n),
        "codes": rng.integers(-2, 9, n).astype(float),
        "halves": rng.integers(0, 4, n) / 2,
        "zeros": np.where(rng.random(n) < 0.5, 0.0, -0.0),
        "gaps": np.where(rng.random(n) < 0.3, np.nan, rng.integers(0, 3, n)),
        "all missing": np.full(n, np.nan),
        "odd nan": np.where(rng.random(n) < 0.5, empty_key, 1.0),
        "inf": np.where(rng.random(n) < 0.5, np.inf, 1.0),
        "ints": rng.integers(0, 7, n),
        "big ints": rng.integers(-2**63, 2**63 - 1, n, dtype=np.int64),
        "text": rng.choice(["a", "b"], n),
        "flags": rng.random(n) < 0.5,
        "float32": rng.integers(0, 3, n).astype(np.float32),
    })
    frame["strided"] = frame["wide"].to_numpy()[::-1]
    block = pd.DataFrame(rng.integers(0, 5, (n, 3)).astype(float), columns=list("xyz"))  # one 2-D block
    for table in (frame, block, frame.iloc[::3]):
        assert check_types(table) == [check_type(table[c]) for c in table.columns]


# --- records ------------------------------------------------------------------------


def test_overview():
    data = pd.DataFrame(np.arange(20, dtype=float).reshape(4, 5))
    data.iloc[0, 0] = np.nan
    data.iloc[3, 4] = np.nan
    data.iloc[1, 1] = np.inf
    rec = st.analyze_overview(data, ["numerical", "categorical", "mixed", "date", "other"])
    assert list(rec) == ["samples", "features", "numerical", "categorical", "mixed", "date", "duplicated",
                         "missing cells", "missing cells (%)", "infinite cells", "infinite cells (%)"]
    assert rec["samples"] == 4 and rec["features"] == 5
    assert [rec[k] for k in ("numerical", "categorical", "mixed", "date")] == [1, 1, 1, 1]
    assert rec["missing cells"] == 2 and rec["missing cells (%)"] == pytest.approx(0.1)
    assert rec["infinite cells"] == 1 and rec["infinite cells (%)"] == pytest.approx(0.05)
    clean = st.analyze_overview(np.ones((3, 2)))
    assert clean["missing cells (%)"] == 0.0 and clean["duplicated"] == 2 and clean["numerical"] == 0


def test_numerical():
    rec = st.analyze_numerical("x", np.array([1, 2, 3, 4]))
    assert list(rec) == ["type", "name", "missing", "inf", "unique", "mean", "std", "min", "25%", "median", "75%", "max"]
    assert (rec["mean"], rec["min"], rec["25%"], rec["median"], rec["75%"], rec["max"]) == (2.5, 1.0, 1.75, 2.5, 3.25, 4.0)
    assert rec["std"] == pytest.approx(math.sqrt(1.25)) and rec["unique"] == 4
    rec = st.analyze_numerical("x", np.array([1.0, np.nan, np.inf, 3.0, 3.0]))
    assert (rec["missing"], rec["inf"], rec["unique"], rec["mean"], rec["max"]) == (1, 1, 2, pytest.approx(7 / 3), 3.0)
    rec = st.analyze_numerical("x", np.array([5.0, 5.0]))
    assert rec["std"] == 0.0 and {rec[k] for k in ("min", "25%", "median", "75%", "max")} == {5.0}
    rec = st.analyze_numerical("x", np.array([np.nan, np.inf]))
    assert rec["unique"] == 0 and math.isnan(rec["mean"]) and math.isnan(rec["median"])


def test_categorical():
    data = np.array(list("aaabcccdd") + [None], dtype=object)
    rec = st.analyze_categorical("c", data)
    assert rec["categories"].tolist() == ["a", "b", "c", "d"] and rec["counts"].tolist() == [3, 1, 3, 2]
    assert rec["percentage"] == pytest.approx([1 / 3, 1 / 9, 1 / 3, 2 / 9]) and rec["missing"] == 1
    assert [rec["top1"], rec["top2"], rec["top3"]] == ["c", "a", "d"]
    assert [rec["top1-counts"], rec["top2-counts"], rec["top3-counts"]] == [3, 3, 2]
    two = st.analyze_categorical("c", np.array(["x", "y", "y"]))
    assert "top2" in two and "top3" not in two and "top3-counts" not in two
    none = st.analyze_categorical("c", np.array([None, np.nan], dtype=object))
    assert none["unique"] == 0 and none["categories"].size == 0 and "top1" not in none


def test_mixed():
    rec = st.analyze_mixed("m", np.array([1, "2.5", "x", "y", "x", None, np.inf], dtype=object))
    assert len(rec) == 15 and (rec["missing"], rec["inf"]) == (1, 1)
    assert rec["unique"] == 2 and rec["mean"] == pytest.approx(1.75)
    assert rec["categories"].tolist() == ["x", "y"] and rec["percentage"].sum() == pytest.approx(1.0)
    numbers = st.analyze_mixed("m", np.array(["1", 2.0], dtype=object))
    assert numbers["categories"].size == 0 and numbers["percentage"].size == 0
    texts = st.analyze_mixed("m", np.array([1, 3, "inf", "nan", "x"], dtype=object))
    assert (texts["mean"], texts["max"], texts["unique"]) == (2.0, 3.0, 2)


def test_date():
    rec = st.analyze_date("d", np.array(["2020-01-01 00:00", "2020-01-03 12:00", "not a date", None], dtype=object))
    assert (rec["missing"], rec["unique"], rec["range_days"]) == (2, 2, 2)
    assert rec["min"] == pd.Timestamp("2020-01-01") and rec["max"] == pd.Timestamp("2020-01-03 12:00")
    assert st.analyze_date("d", ["2021-05-05"])["range_days"] == 0
    empty = st.analyze_date("d", np.array(["nope"], dtype=object))
    assert empty == {"type": "date", "name": "d", "missing": 1, "unique": 0, "min": None, "max": None,
                     "range_days": None}


def test_argument_errors():
    with pytest.raises(TypeError, match="positional argument"):
        st.analyze_numerical("x")
    with pytest.raises(TypeError, match="unexpected keyword"):
        st.analyze_numerical("x", [1.0], bins=3)
