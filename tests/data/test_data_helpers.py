import numpy as np
import pandas as pd
import pytest
from scipy import stats

from quorix.data.utils.correlation import calculate_corr, correlation_ratio, theils_u, xicor
from quorix.data.utils.preprocess import clean_nan_inf, preprocess_data


def test_clean_nan_inf_keeps_columns_and_order():
    arr = np.array([[1, np.nan, "x"], [2, 3, None], [np.inf, 1, "y"], [4, 5, "z"]], dtype=object)
    kept = clean_nan_inf(arr, clean_features=[0, 1])
    assert kept[:, 0].tolist() == [2, 4] and kept[0, 2] is None  # the text column is not checked
    assert clean_nan_inf(arr, clean_features=[2])[:, 0].tolist() == [1, np.inf, 4]


def test_preprocess_data_and_transform():
    X = np.array([[1.0, "a"], [3.0, "b"], [np.nan, "a"], [5.0, None]], dtype=object)
    matrix, transform = preprocess_data(X, feature_types=["numerical", "categorical"])
    assert matrix.dtype == np.float64 and matrix.shape == (4, 2)
    np.testing.assert_allclose(matrix[:, 0], [-np.sqrt(1.5), 0, 0, np.sqrt(1.5)])
    assert matrix[:, 1].tolist() == [0, 1, 0, 0]  # a gap takes the most frequent code
    np.testing.assert_array_equal(transform(X), matrix)
    assert transform(np.array([[3.0, "new"]], dtype=object)).tolist() == [[0.0, -1.0]]
    with pytest.raises(ValueError, match="columns"):
        transform(np.zeros((1, 3)))


def test_pair_associations():
    rng = np.random.default_rng(0)
    x = rng.normal(size=400)
    y = 2 * x + rng.normal(scale=0.1, size=400)
    c = np.where(x > 0, "pos", "neg")
    data = np.empty((400, 3), dtype=object)
    data[:, 0], data[:, 1], data[:, 2] = x, y, c
    names, types = ["x", "y", "c"], ["numerical", "numerical", "categorical"]
    for method, ref in [("pearson", stats.pearsonr), ("spearman", stats.spearmanr), ("kendall", stats.kendalltau)]:
        frame = calculate_corr(data=data, features=("x", "y"), feature_names=names, feature_types=types, method=method)
        assert list(frame.index) == list(frame.columns) == ["x", "y"]
        assert frame.iloc[0, 1] == pytest.approx(ref(x, y)[0])
    assert xicor(x, x**2) > 0.9 and abs(xicor(x**2, x)) < 0.5  # y a function of x, not the reverse
    eta = calculate_corr(data=data, features=("c", "x"), feature_names=names, feature_types=types, method="pearson")
    assert eta.iloc[0, 1] == pytest.approx(correlation_ratio(c, x)) and 0.7 < eta.iloc[0, 1] < 1
    assert theils_u(c, c) == pytest.approx(1.0) and theils_u(c, rng.permutation(c)) < 0.05
    with pytest.raises(ValueError, match="^Unsupported correlation method: cosine$"):
        calculate_corr(data=data, features=("x", "y"), feature_names=names, feature_types=types, method="cosine")
    constant = calculate_corr(data=np.ones((5, 2)), features=("a", "b"), feature_names=["a", "b"],
                              feature_types=["numerical"] * 2, method="pearson")
    assert np.isnan(constant.iloc[0, 1])
