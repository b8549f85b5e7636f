"""The numeric encoding of the data tools and the row cleaning, on their fast paths.

A numeric matrix is encoded by the native core; an object table takes the cell-by-cell
path, which serves as the reference: both must give the same numbers.
"""

import decimal

import numpy as np
import pandas as pd
import pytest

from quorix import _native
from quorix.data.utils.checks import check_inf, check_nan
from quorix.data.utils.preprocess import clean_nan_inf, preprocess_data

TOL = dict(rtol=1e-12, atol=1e-12)


def mixed_matrix(n, seed):
    """Columns: two categorical (small codes, with NaN/inf/-0.0), four numerical (one with
    NaN and infinities, one constant, one without finite value, one of large offset), and a
    categorical one of whole numbers far apart."""
    rng = np.random.default_rng(seed)
    X = np.empty((n, 7))
    X[:, 0] = rng.integers(-2, 4, n)
    X[:, 1] = rng.choice([0.5, 2.5, 10.0, np.inf, -np.inf, -0.0, 0.0], n)
    X[:, 2] = rng.normal(3.0, 2.0, n)
    X[:, 3] = 0.3
    X[:, 4] = np.nan
    X[:, 5] = 1e6 + rng.normal(0.0, 1.0, n)
    X[:, 6] = rng.choice([0.0, 3.0, 5000.0, 1e9, -7.0, 2.0**52 + 2], n)
    holes = rng.random((n, 7)) < 0.05
    X[holes[:, 0], 0] = np.nan
    X[holes[:, 1], 1] = np.nan
    X[holes[:, 2], 2] = np.nan
    X[holes[:, 5], 5] = rng.choice([np.nan, np.inf, -np.inf], int(holes[:, 5].sum()))
    return X


TYPES = ["categorical", "categorical", "numerical", "numerical", "numerical", "numerical", "categorical"]


@pytest.mark.parametrize("n", [0, 1, 7, 70_001])
def test_native_encoding_equals_cell_path(n):
    X = mixed_matrix(n, n)
    matrix, transform = preprocess_data(X, feature_types=TYPES)
    reference, ref_transform = preprocess_data(X.astype(object), feature_types=TYPES)
    assert matrix.dtype == np.float64 and matrix.shape == X.shape and matrix.flags.c_contiguous
    np.testing.assert_allclose(matrix, reference, **TOL)
    # New rows: unseen categories, gaps and infinities, through both transforms.
    new = mixed_matrix(50, n + 1)
    new[:5, 0] = [7.0, -9.0, np.nan, 0.25, 3.0]
    np.testing.assert_allclose(transform(new), ref_transform(new.astype(object)), **TOL)
    np.testing.assert_allclose(transform(new.astype(object)), transform(new), **TOL)
    if n:
        # Constant and value-less columns encode as 0; cells that are not finite too.
        assert np.all(matrix[:, 3] == 0.0) and np.all(matrix[:, 4] == 0.0)
        assert np.all(matrix[~np.isfinite(X[:, 2]), 2] == 0.0)


def test_encoding_codes_and_scales():
    X = np.array([[2.0, 1.0], [-0.0, 2.0], [0.0, np.nan], [np.inf, 4.0], [2.0, 5.0], [np.nan, -np.inf]])
    matrix, transform = preprocess_data(X, feature_types=["categorical", "numerical"])
    # Sorted categories 0.0 (= -0.0), 2.0, inf; the gap takes the most frequent code, the
    # smallest on ties (0.0 and 2.0 occur twice each).
    assert matrix[:, 0].tolist() == [1.0, 0.0, 0.0, 2.0, 1.0, 0.0]
    finite = np.array([1.0, 2.0, 4.0, 5.0])
    expected = np.where(np.isfinite(X[:, 1]), (X[:, 1] - finite.mean()) / finite.std(), 0.0)
    np.testing.assert_allclose(matrix[:, 1], expected, **TOL)
    assert transform(np.array([3.0, 1.0])).tolist()[0][0] == -1.0  # one row, unseen category
    with pytest.raises(ValueError, match="columns"):
        transform(np.zeros((2, 3)))


@pytest.mark.parametrize(
    "X",
    [
        np.array([[1, 5], [3, 5], [2, 7]], dtype=np.int64),
        np.array([[True, 1], [False, 2], [True, 2]], dtype=np.int8).astype(bool),
        pd.DataFrame({"a": [1.5, 2.5, np.nan], "b": [1, 2, 2]}),
        np.array([[2**60, 1], [3, 2], [5, 2]], dtype=np.int64),  # beyond float64's exact integers
        pd.DataFrame({"a": ["x", "y", None], "b": [1.0, 2.0, 3.0]}),
    ],
)
def test_inputs_of_other_kinds_encode_like_their_cells(X):
    types = ["numerical", "categorical"]
    matrix, transform = preprocess_data(X, feature_types=types)
    cells = X.to_numpy(dtype=object) if isinstance(X, pd.DataFrame) else np.asarray(X, dtype=object)
    reference, _ = preprocess_data(cells, feature_types=types)
    np.testing.assert_allclose(matrix, reference, **TOL)
    np.testing.assert_allclose(transform(X), reference, **TOL)


def test_native_kernel_checks_its_arguments():
    X = np.zeros((3, 2))
    flags = np.zeros(2, dtype=np.uint8)
    with pytest.raises(TypeError, match="X: expected a 2-D float64"):
        _native.prep_fit(X.astype(np.float32), flags)
    with pytest.raises(ValueError, match="is_categorical has length 3"):
        _native.prep_fit(X, np.zeros(3, dtype=np.uint8))
    center, scale, values, offsets = _native.prep_fit(X, flags)
    with pytest.raises(ValueError, match="cat_offsets"):
        _native.prep_transform(X, flags, center, scale, values, np.array([0, 5, 0], dtype=np.int64))


def reference_clean(arr, cols):
    part = np.asarray(arr)[:, cols]
    return np.asarray(arr)[~(check_nan(part) | check_inf(part)).any(axis=1)]


def object_table():
    rows = [
        [1.0, "a", pd.Timestamp("2020-01-01")],
        [np.inf, "inf", pd.NaT],
        [np.float32("-inf"), None, pd.Timestamp("2020-01-02")],
        [decimal.Decimal("Infinity"), "b", pd.Timestamp("2020-01-03")],
        [pd.NA, "c", pd.Timestamp("2020-01-04")],
        [2, np.nan, pd.Timestamp("2020-01-05")],
        [3.5, "d", None],
    ]
    return np.array(rows, dtype=object)


@pytest.mark.parametrize(
    "arr, cols",
    [
        (object_table(), [0]),
        (object_table(), [1, 2]),
        (object_table(), None),
        (mixed_matrix(500, 3), [1, 2, 5]),
        (mixed_matrix(500, 4), [-1, 2]),
        (np.asfortranarray(mixed_matrix(50, 5)), [0, -1]),
        (np.array(["2020-01-01", "NaT", "2020-03-01"], dtype="datetime64[D]").reshape(-1, 1), [0]),
        (np.array([[1, 2], [3, 4]]), [0, 1]),
    ],
)
def test_clean_nan_inf_equals_cell_checks(arr, cols):
    expected = reference_clean(arr, list(range(arr.shape[1])) if cols is None else cols)
    got = clean_nan_inf(arr, clean_features=cols)
    assert got.dtype == arr.dtype and got.shape == expected.shape
    assert [list(map(str, r)) for r in got] == [list(map(str, r)) for r in expected]


def test_clean_nan_inf_refuses_positions_outside_the_table():
    for arr in (mixed_matrix(5, 0), mixed_matrix(5, 0).astype(object)):
        with pytest.raises(IndexError):
            clean_nan_inf(arr, clean_features=[7])
