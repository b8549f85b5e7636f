"""The tree kernels against the plain Python reference on random trees (tolerance 1e-10)."""

import numpy as np
import pytest

from quorix import _native
from quorix.testsuite.interpret.fanova._trees import LeafBoxes, TreeArrays
from tests.testsuite.interpret.fanova import trees_reference as ref

THRESHOLDS = np.array([-1.0, -0.5, 0.0, 0.5, 1.0])


def random_forest(seed, n_trees, depth, n_features=4):
    rng = np.random.default_rng(seed)
    trees = [ref.random_tree(rng, n_features, depth, THRESHOLDS) for _ in range(n_trees)]
    lr = rng.uniform(0.1, 1.0, n_trees)
    arrays = TreeArrays()
    for t, w in zip(trees, lr):
        arrays.add(*t, lr=w)
    return trees, lr, arrays


def sample(seed, n, n_features=4, missing=0.0):
    rng = np.random.default_rng(seed)
    # Values on the thresholds and between them.
    X = rng.choice(np.linspace(-1.5, 1.5, 13), size=(n, n_features))
    X[rng.random(X.shape) < missing] = np.nan
    return X


@pytest.mark.parametrize("seed, n_trees, depth", [(0, 1, 1), (1, 7, 3), (2, 40, 5)])
def test_walk_matches_reference(seed, n_trees, depth):
    trees, lr, arrays = random_forest(seed, n_trees, depth)
    boxes = arrays.walk()
    expected = [leaf for t, w in zip(trees, lr) for leaf in ref.walk(*t, lr=w)]
    got = ref.leaves_of(boxes)
    assert len(got) == len(expected)
    for (gb, gv), (eb, ev) in zip(got, expected):
        assert gb == eb
        assert gv == pytest.approx(ev, abs=1e-12)
    # Each leaf knows its tree.
    assert list(boxes.tree) == sorted(boxes.tree)


def test_walk_start_bounds_root_and_contradictions():
    # A path that tests f0 <= 0 and then f0 > 0.5 is unreachable; equal bounds are kept.
    feature = np.array([0, 0, -2, -2, 0, -2, -2])
    threshold = np.array([0.0, 0.5, 0, 0, 0.0, 0, 0])
    left, right = np.array([1, 2, -1, -1, 5, -1, -1]), np.array([4, 3, -1, -1, 6, -1, -1])
    value = np.arange(7.0)
    arrays = TreeArrays()
    arrays.add(feature, threshold, left, right, value)
    got = ref.leaves_of(arrays.walk())
    assert got == ref.walk(feature, threshold, left, right, value)
    assert [v for _, v in got] == [2.0, 5.0, 6.0]  # leaf 3 (f0 <= 0 and f0 > 0.5) is gone
    assert got[1][0] == [(0, 0.0, 0.0)]  # lower == upper stays
    start = [(1, -1.0, 2.0)]
    got = ref.leaves_of(arrays.walk(start=start, roots=[4]))
    assert got == [([(1, -1.0, 2.0), (0, -np.inf, 0.0)], 5.0), ([(1, -1.0, 2.0), (0, 0.0, np.inf)], 6.0)]


@pytest.mark.parametrize("left, right, message", [
    ([1, 5, -1], [2, -1, -1], "child outside the tree"),
    ([1, 0, -1], [2, 2, -1], "not a tree"),
])
def test_walk_refuses_broken_trees(left, right, message):
    arrays = TreeArrays()
    arrays.add([0, 1, -2], [0.0, 0.0, 0.0], left, right, [0.0, 0.0, 1.0])
    with pytest.raises(ValueError, match=message):
        arrays.walk()


def test_walk_argument_checks():
    z = np.zeros(2, dtype=np.int64)
    with pytest.raises(TypeError, match="feature: expected a 1-D int64"):
        _native.tree_walk(np.array([0, 2]), np.zeros(2), np.zeros(2), z, z, np.zeros(2))
    with pytest.raises(ValueError, match="offsets must start at 0"):
        _native.tree_walk(np.array([0, 3]), z, np.zeros(2), z, z, np.zeros(2))


@pytest.mark.parametrize("width", [1, 3])
def test_box_sums_match_direct_sums(width):
    rng = np.random.default_rng(width)
    rows, cols, n = 6, 5, 40
    r0 = rng.integers(0, rows + 1, n)
    r1 = np.maximum(r0, rng.integers(0, rows + 1, n))
    c0 = rng.integers(0, cols + 1, n)
    c1 = np.maximum(c0, rng.integers(0, cols + 1, n))
    w = rng.normal(size=(n, width))
    one = np.zeros((rows, width))
    two = np.zeros((rows, cols, width))
    for i in range(n):
        one[r0[i]:r1[i]] += w[i]
        two[r0[i]:r1[i], c0[i]:c1[i]] += w[i]
    np.testing.assert_allclose(_native.tree_box_sum(rows, 0, r0, r1, weights=w), one, atol=1e-12)
    np.testing.assert_allclose(_native.tree_box_sum(rows, cols, r0, r1, c0, c1, weights=w), two, atol=1e-12)
    with pytest.raises(ValueError, match="outside the grid"):
        _native.tree_box_sum(rows, 0, np.array([0]), np.array([rows + 1]), weights=np.ones((1, width)))


@pytest.mark.parametrize("right_include", [True, False])
def test_cell_index_matches_searchsorted(right_include):
    grid = np.array([-np.inf, -1.0, 0.0, 0.5, np.inf])
    x = np.array([-2.0, -1.0, -0.5, 0.0, 0.25, 0.5, 3.0, np.nan, np.inf])
    got = _native.tree_cell_index(grid, x, right_include)
    np.testing.assert_array_equal(got, ref.cells(grid, x, right_include))
    with pytest.raises(ValueError, match="strictly ascending"):
        _native.tree_cell_index(np.array([0.0, 0.0]), x, right_include)


def test_purify_pair_moves_means_out():
    rng = np.random.default_rng(3)
    table = rng.normal(size=(4, 5))
    weight = rng.integers(0, 4, size=(4, 5)).astype(float)
    weight[2] = 0.0  # a row without rows of data keeps its values
    got, rows, cols, sweeps = _native.tree_purify_pair(table, weight, 1e-9, 1000)
    exp, erows, ecols = ref.purify_pair(table, weight, 1e-9, 1000)
    np.testing.assert_allclose(got, exp, atol=1e-10)
    np.testing.assert_allclose(rows, erows, atol=1e-10)
    np.testing.assert_allclose(cols, ecols, atol=1e-10)
    np.testing.assert_allclose(table - got, rows[:, None] + cols[None, :], atol=1e-12)  # nothing lost
    assert abs((weight * got).sum()) < 1e-10
    np.testing.assert_allclose((weight * got).sum(axis=1), 0.0, atol=1e-7)
    assert sweeps >= 1


def effects_of(boxes, X, right_include, purify, tol=1e-6):
    return boxes.effects(X, right_include, purify, tol)


@pytest.mark.parametrize("right_include", [True, False])
@pytest.mark.parametrize("purify", [True, False])
@pytest.mark.parametrize("missing", [0.0, 0.1])
def test_effects_match_reference_and_add_up(right_include, purify, missing):
    _, _, arrays = random_forest(5, 30, 2)
    boxes = arrays.walk()
    X = sample(6, 300, missing=missing)
    got = effects_of(boxes, X, right_include, purify)
    intercept, mains, pairs = ref.effects(ref.leaves_of(boxes), X, right_include, purify, tol=1e-6)
    assert got["intercept"] == pytest.approx(intercept, abs=1e-10)
    assert list(got["main_feature"]) == sorted(mains)
    for f, grid, values, weights in zip(got["main_feature"], got["main_grid"], got["main_values"],
                                        got["main_weight"]):
        np.testing.assert_array_equal(grid, mains[f][0])
        np.testing.assert_allclose(values, mains[f][1], atol=1e-10)
        np.testing.assert_array_equal(weights, mains[f][2])
    assert list(zip(got["pair_a"], got["pair_b"])) == sorted(pairs)
    for k, key in enumerate(sorted(pairs)):
        g1, g2, values, weights = pairs[key]
        np.testing.assert_array_equal(got["pair_grid1"][k], g1)
        np.testing.assert_array_equal(got["pair_grid2"][k], g2)
        np.testing.assert_allclose(got["pair_values"][k], values, atol=1e-10)
        np.testing.assert_array_equal(got["pair_weight"][k], weights)
    # Intercept plus every effect is the ensemble's output, on complete rows.
    full = X[~np.isnan(X).any(axis=1)]
    total = got["intercept"] + sum(
        ref.effect_values(g, v, full[:, f], right_include) for f, g, v in
        zip(got["main_feature"], got["main_grid"], got["main_values"]))
    total = total + sum(
        ref.effect_values(g1, v, full[:, a], right_include, g2, full[:, b]) for a, b, g1, g2, v in
        zip(got["pair_a"], got["pair_b"], got["pair_grid1"], got["pair_grid2"], got["pair_values"]))
    np.testing.assert_allclose(total, ref.leaves_output(ref.leaves_of(boxes), full, right_include), atol=1e-9)
    if purify:
        for values, weights in zip(got["main_values"] + got["pair_values"],
                                   got["main_weight"] + got["pair_weight"]):
            assert abs((weights * values).sum()) < 1e-9 * max(weights.sum(), 1)


def test_effect_values_match_reference():
    _, _, arrays = random_forest(8, 20, 2)
    boxes = arrays.walk()
    X = sample(9, 200, missing=0.1)
    t = effects_of(boxes, X, True, True)
    grids1 = list(t["main_grid"]) + list(t["pair_grid1"])
    grids2 = [np.zeros(0)] * len(t["main_grid"]) + list(t["pair_grid2"])
    tables = list(t["main_values"]) + list(t["pair_values"])
    fa = np.concatenate([t["main_feature"], t["pair_a"]]).astype(np.int64)
    fb = np.concatenate([np.full(len(t["main_feature"]), -1), t["pair_b"]]).astype(np.int64)
    got = _native.tree_effect_values(grids1, grids2, tables, fa, fb, X, True)
    for e in range(len(tables)):
        g2 = grids2[e] if grids2[e].size else None
        exp = ref.effect_values(grids1[e], tables[e], X[:, fa[e]], True, g2, X[:, fb[e]] if g2 is not None else None)
        np.testing.assert_allclose(got[:, e], exp, atol=1e-12)
    one = _native.tree_effect_values(grids1[:1], grids2[:1], tables[:1], fa[:1], fb[:1], X, True)
    np.testing.assert_allclose(one[:, 0], got[:, 0])
    with pytest.raises(ValueError, match="not a column of X"):
        _native.tree_effect_values(grids1[:1], grids2[:1], tables[:1], np.array([9]), fb[:1], X, True)


def effect_arguments(t):
    """tree_effect_values' arguments for every effect of a tree_effects result."""
    grids1 = list(t["main_grid"]) + list(t["pair_grid1"])
    grids2 = [np.zeros(0)] * len(t["main_grid"]) + list(t["pair_grid2"])
    tables = list(t["main_values"]) + list(t["pair_values"])
    fa = np.concatenate([t["main_feature"], t["pair_a"]]).astype(np.int64)
    fb = np.concatenate([np.full(len(t["main_feature"]), -1), t["pair_b"]]).astype(np.int64)
    return grids1, grids2, tables, fa, fb


def _running_variances_of(values):
    return _native.running_variances([np.ascontiguousarray(values[:, e]) for e in range(values.shape[1])])


@pytest.mark.parametrize("right_include", [True, False])
@pytest.mark.parametrize("threads", [1, 3])
def test_effect_variances_are_those_of_the_values(right_include, threads):
    # Every effect's variance in one pass equals running_variances of its column of
    # tree_effect_values to the bit: rows on the grid points (the thresholds), between and
    # beyond them and missing, features whose main effect and pairs have other grids.
    _, _, arrays = random_forest(11, 30, 2)
    X = sample(12, 5000, missing=0.05)
    X[:50] = np.linspace(-1e9, 1e9, 50)[:, None]
    args = effect_arguments(effects_of(arrays.walk(), X, right_include, True))
    assert len(args[0]) > 4 and any(g.size for g in args[1])
    old = _native.set_max_threads(threads)
    try:
        got = _native.tree_effect_variances(*args, X, right_include)
        exp = _running_variances_of(_native.tree_effect_values(*args, X, right_include))
    finally:
        _native.set_max_threads(old)
    np.testing.assert_array_equal(got, exp)
    np.testing.assert_array_equal(_native.tree_effect_variances(*args, X[:0], right_include),
                                  np.zeros(len(args[0])))
    with pytest.raises(ValueError, match="not a column of X"):
        _native.tree_effect_variances(*args, np.ascontiguousarray(X[:, :1]), right_include)


def test_effect_variances_on_a_grid_of_many_points():
    # more grid cells than 16 bits number: the wider cell codes
    rng = np.random.default_rng(5)
    grid = np.arange(70_001, dtype=np.float64)
    table = rng.normal(size=70_000)
    X = np.column_stack([rng.integers(-5, 70_010, 4000).astype(np.float64), rng.normal(size=4000)])
    X[::97, 0] = np.nan
    args = ([grid, np.array([-1.0, 0.0, 1.0])], [np.zeros(0), np.array([-1.0, 0.5, 2.0])],
            [table, rng.normal(size=(2, 2))], np.array([0, 1], dtype=np.int64), np.array([-1, 0], dtype=np.int64))
    for right_include in (True, False):
        np.testing.assert_array_equal(_native.tree_effect_variances(*args, X, right_include),
                                      _running_variances_of(_native.tree_effect_values(*args, X, right_include)))


@pytest.mark.parametrize("linear", [None, {0: 0.5, 2: -1.5, 3: 2.0}], ids=["constant", "linear"])
def test_higher_order_leaves_are_projected_onto_pairs(linear):
    # One leaf of three features on correlated data: the pair parts are its weighted
    # least-squares projection, the rest is dropped, counted and kept per row.  A linear
    # leaf (linear-leaf trees) is projected with its linear part, also on a column that
    # its path does not test.
    rng = np.random.default_rng(11)
    z = rng.normal(size=500)
    X = np.column_stack([z + rng.normal(size=500) * 0.5, z, rng.normal(size=500), rng.normal(size=500)])
    boxes = LeafBoxes.from_records([{"splits": {"f0": {"upper": 0.3, "lower": -np.inf},
                                                "f1": {"upper": np.inf, "lower": -0.2},
                                                "f2": {"upper": 1.0, "lower": 0.0}}, "values": 2.0}])
    g = ref.leaves_output(ref.leaves_of(boxes), X, True)
    if linear is None:
        t = effects_of(boxes, X, True, True, tol=1e-12)
    else:
        inside = g != 0
        g = g + inside * sum(c * X[:, j] for j, c in linear.items())
        t = _native.tree_effects(boxes.offsets, boxes.feature, boxes.lower, boxes.upper, boxes.value, X,
                                 right_include=True, purify=True, tolerance=1e-12,
                                 coef_offsets=np.array([0, len(linear)]),
                                 coef_feature=np.array(list(linear), dtype=np.int64),
                                 coef_value=np.array(list(linear.values()), dtype=np.float64))
    # Design: one indicator per coarse cell of each pair of the leaf's features.
    cuts = [np.array([-np.inf, 0.3, np.inf]), np.array([-np.inf, -0.2, np.inf]), np.array([-np.inf, 0.0, 1.0, np.inf])]
    codes = [ref.cells(c, X[:, i], True) for i, c in enumerate(cuts)]
    cols = []
    for i in range(3):
        for j in range(i + 1, 3):
            key = codes[i] * 3 + codes[j]
            cols.extend((key == v).astype(float) for v in np.unique(key))
    D = np.column_stack(cols)
    fitted = D @ np.linalg.lstsq(D, g, rcond=None)[0]
    total = t["intercept"] + sum(ref.effect_values(gr, v, X[:, f], True) for f, gr, v in
                                 zip(t["main_feature"], t["main_grid"], t["main_values"]))
    total = total + sum(ref.effect_values(g1, v, X[:, a], True, g2, X[:, b]) for a, b, g1, g2, v in
                        zip(t["pair_a"], t["pair_b"], t["pair_grid1"], t["pair_grid2"], t["pair_values"]))
    np.testing.assert_allclose(total, fitted, atol=1e-6)
    assert t["dropped_variance"] == pytest.approx(np.var(g - fitted), rel=1e-5)
    np.testing.assert_allclose(t["residual"], g - total, atol=1e-9)
    with pytest.raises(ValueError, match="Leaf with more than two features; use purification=True."):
        effects_of(boxes, X, True, False)


def test_linear_parts_only_on_leaves_the_tables_cannot_hold():
    boxes = LeafBoxes.from_records([{"splits": {"f0": {"upper": 0.0, "lower": -np.inf}}, "values": 1.0}])
    X = np.zeros((3, 2))
    args = (boxes.offsets, boxes.feature, boxes.lower, boxes.upper, boxes.value, X)
    with pytest.raises(ValueError, match="only leaves of three or more features may have a linear part"):
        _native.tree_effects(*args, coef_offsets=np.array([0, 1]), coef_feature=np.array([1]),
                             coef_value=np.array([2.0]))
    with pytest.raises(ValueError, match="go together"):
        _native.tree_effects(*args, coef_offsets=np.array([0, 0]))
    t = _native.tree_effects(*args)
    np.testing.assert_array_equal(t["residual"], np.zeros(3))


def test_effects_argument_checks():
    boxes = LeafBoxes.from_records([{"splits": {"f5": {"upper": 0.0, "lower": -np.inf}}, "values": 1.0}])
    with pytest.raises(ValueError, match="not a column of X"):
        effects_of(boxes, np.zeros((3, 2)), True, True)
    with pytest.raises(TypeError, match="X: expected a 2-D float64"):
        _native.tree_effects(boxes.offsets, boxes.feature, boxes.lower, boxes.upper, boxes.value, np.zeros(3))
