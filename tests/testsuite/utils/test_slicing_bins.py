"""Slice bins of every method, and the segment codes cut from them."""

import numpy as np
import pytest

from quorix.testsuite.utils.slicing_utils import get_slicing_bins, segment_columns


def _bins(X, types, **kw):
    names = ["c%d" % j for j in range(np.asarray(X).shape[1])]
    return get_slicing_bins(X=X, feature_names=names, feature_types=types, **kw)


def test_uniform_and_quantile_edges_with_their_counts():
    x = np.linspace(0, 10, 101)
    ties = np.repeat([1.0, 2.0, 3.0], [50, 1, 50])
    edges, counts = _bins(np.column_stack([x, ties]), ["numerical", "numerical"], bins=5)
    np.testing.assert_allclose(edges["c0"], [0, 2, 4, 6, 8, 10])
    assert counts["c0"].tolist() == [20, 20, 20, 20, 21] and counts["c0"].sum() == 101
    assert list(counts["c0"].index) == ["[0.0000, 2.0000)", "[2.0000, 4.0000)", "[4.0000, 6.0000)",
                                        "[6.0000, 8.0000)", "[8.0000, 10.0000]"]
    q_edges, q_counts = _bins(np.column_stack([x, ties]), ["numerical", "numerical"], method="quantile", bins=4)
    np.testing.assert_allclose(q_edges["c0"], [0, 2.5, 5, 7.5, 10])
    # Ties merge quantiles: fewer bins than asked, edges ascending and distinct.
    assert len(q_edges["c1"]) < 5 and np.all(np.diff(q_edges["c1"]) > 0)
    assert q_counts["c1"].sum() == ties.size


def test_precompute_categories_and_degenerate_columns():
    X = np.array([[0.5, 3.0, "b", 7.0, np.nan],
                  [1.5, 1.0, "a", 7.0, np.nan],
                  [2.5, 3.0, "b", 7.0, np.nan]], dtype=object)
    types = ["numerical", "categorical", "categorical", "numerical", "numerical"]
    edges, counts = _bins(X, types, method="precompute", bins={"c0": [3, 0, 1], "c1": [99]})
    np.testing.assert_allclose(edges["c0"], [0, 1, 3])  # given edges, sorted
    assert counts["c0"].tolist() == [1, 2]
    np.testing.assert_allclose(edges["c1"], [0.5, 2.0, 3.5])  # one bin per category, edges ignored
    assert counts["c1"].tolist() == [1, 2] and list(counts["c1"].index) == ["1", "3"]
    assert edges["c2"].tolist() == ["a", "b"] and counts["c2"].tolist() == [1, 2]
    np.testing.assert_allclose(edges["c3"], [7, 7])  # a constant column is one bin
    assert edges["c4"].size == 0 and counts["c4"].size == 0  # no finite value, no bin


def test_precompute_fills_missing_features_and_returns_reusable_bins():
    x = np.linspace(0, 1, 11).reshape(-1, 1)
    edges, _ = _bins(x, ["numerical"], method="precompute", bins={})
    assert len(edges["c0"]) == 11
    again, _ = _bins(x, ["numerical"], method="precompute", bins=edges)
    np.testing.assert_allclose(again["c0"], edges["c0"])


def test_auto_xgb1_cuts_where_the_residuals_jump():
    rng = np.random.default_rng(0)
    X = np.column_stack([np.linspace(0, 10, 200), rng.uniform(size=200), np.zeros(200)])
    residuals = np.where(X[:, 0] > 6.3, 2.0, -1.0)
    edges, counts = _bins(X, ["numerical"] * 3, method="auto-xgb1", bins=64, n_estimators=5, residuals=residuals)
    assert edges["c0"][0] == 0.0 and edges["c0"][-1] == 10.0
    assert np.any(np.abs(edges["c0"][1:-1] - 6.3) < 0.2)
    np.testing.assert_allclose(edges["c2"], [0.0, 0.0])  # never split: [min, max]
    assert counts["c0"].sum() == 200
    with pytest.raises(ValueError, match="residuals"):
        _bins(X, ["numerical"] * 3, method="auto-xgb1")


@pytest.mark.parametrize("kw, message", [
    ({"method": "kmeans"}, r"^method must be one of \"uniform\", \"quantile\", \"auto-xgb1\" or \"precompute\", got "
                           r"'kmeans'\.$"),
    ({"method": "precompute", "bins": 5}, "dictionary"),
    ({"bins": 0}, r"^bins must be a positive number of bins \(1 or more\), got 0\.$"),
])
def test_bad_arguments(kw, message):
    with pytest.raises(ValueError, match=message):
        _bins(np.zeros((3, 1)), ["numerical"], **kw)


def test_segment_columns_follow_the_edge_rules():
    data = np.array([[-5.0, 1.0], [0.0, 2.0], [1.0, 2.0], [2.0, np.nan], [9.0, 1.0]])
    (c0, l0, i0, n0, *_), (c1, l1, i1, n1, *_) = segment_columns(
        data, [0, 1], ["numerical", "categorical"], [np.array([0.0, 1.0, 2.0]), None])
    # Below the first edge: first bin; on an interior edge: the upper bin; beyond: last bin.
    assert c0.tolist() == [0, 0, 1, 1, 1] and l0 == ["[0.0000, 1.0000)", "[1.0000, 2.0000]"]
    assert i0[1] == {"type": "numerical", "lower": 1.0, "upper": 2.0, "lower_inclusive": True,
                     "upper_inclusive": True}
    assert c1.tolist() == [0, 1, 1, -1, 0] and l1 == ["1", "2"] and n1.tolist() == [2, 2]
    assert i1[0] == {"type": "categorical", "category": 1.0}
