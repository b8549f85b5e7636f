import itertools

import numpy as np
import pytest
from sklearn.metrics import pairwise_distances

from quorix import _native
from quorix.testsuite.utils import proximity as px


def sklearn_hamming(a, b):
    return pairwise_distances(a, b, metric="hamming")


@pytest.mark.parametrize(
    "n, m, trees, n_ids, seed",
    [
        (40, 15, 7, 32, 0),  # a few leaves per tree: byte codes
        (30, 400, 3, 2000, 1),  # more than 255 distinct leaves in a tree: 16-bit codes
        (20, 25, 300, 8, 2),  # more than 255 trees: the counts are taken in segments
        (10, 10, 1, 5, 3),  # one tree: every distance is 0 or 1
        (1, 1, 4, 3, 4),
    ],
)
def test_leaf_distances_equal_sklearn_hamming(n, m, trees, n_ids, seed):
    rng = np.random.default_rng(seed)
    ref = rng.integers(0, n_ids, size=(m, trees))
    rows = rng.integers(0, n_ids, size=(n, trees))
    rows[: n // 2] = ref[rng.integers(0, m, n // 2)]  # rows that share leaves with references
    rows[-1, 0] = n_ids + 7  # a leaf no reference reaches
    out = px.leaf_distances(rows, ref)
    assert out.dtype == np.float64 and out.shape == (n, m)
    np.testing.assert_array_equal(out, sklearn_hamming(rows, ref))


def test_leaf_distances_with_wide_codes_and_negative_ids():
    # 70000 distinct ids in one tree need 32-bit codes; ids may be any integers.
    rng = np.random.default_rng(5)
    ref = np.column_stack([np.arange(70000) - 35000, rng.integers(-3, 3, 70000)])
    rows = np.array([[5, 0], [-35000, 2], [10**12, -3]])
    np.testing.assert_array_equal(px.leaf_distances(rows, ref), sklearn_hamming(rows, ref))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: _native.leaf_hamming(np.zeros((3, 2), np.int64), np.zeros((3, 3), np.int64)),
         ValueError, "leaves has 2 tree(s) but ref_leaves has 3"),
        (lambda: _native.leaf_hamming(np.zeros((3, 0), np.int64), np.zeros((3, 0), np.int64)),
         ValueError, "at least one tree"),
        (lambda: _native.leaf_hamming(np.zeros((3, 2)), np.zeros((3, 2), np.int64)),
         TypeError, "leaves: expected a 2-D int64 array"),
        (lambda: _native.kmedoids(np.zeros((3, 2)), 1), ValueError, "square"),
        (lambda: _native.kmedoids(np.array([[0.0, np.nan], [np.nan, 0.0]]), 1), ValueError, "not finite"),
        (lambda: px.kmedoids(np.zeros((4, 4)), 5), ValueError, "Invalid n_clusters 5"),
        (lambda: px.kmedoids(np.zeros((4, 4)), 0), ValueError, "Invalid n_clusters 0"),
        (lambda: px.kmedoids(np.zeros((4, 4)), 2, "fastpam"), ValueError, "Invalid cluster_method 'fastpam'"),
    ],
)
def test_refusals(call, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        call()


# --- k-medoids against brute force ------------------------------------------------------


def total(D, medoids):
    return D[:, list(medoids)].min(axis=1).sum()


def build(D, k):
    medoids = [int(np.argmin(D.sum(axis=0)))]
    nearest = D[:, medoids[0]].copy()
    while len(medoids) < k:
        gains = [np.maximum(nearest - D[:, c], 0).sum() if c not in medoids else -1.0 for c in range(len(D))]
        medoids.append(int(np.argmax(gains)))
        nearest = np.minimum(nearest, D[:, medoids[-1]])
    return medoids


def naive_pam(D, k):
    """BUILD and best-improvement swaps, every swap's cost computed from scratch."""
    medoids = build(D, k)
    while True:
        best, swap = total(D, medoids), None
        for i, c in itertools.product(range(k), range(len(D))):
            if c not in medoids:
                trial = medoids.copy()
                trial[i] = c
                cost = total(D, trial)
                if cost < best - 1e-12:
                    best, swap = cost, (i, c)
        if swap is None:
            return medoids
        medoids[swap[0]] = swap[1]


def points(seed, n, spread=1.0, centres=None):
    rng = np.random.default_rng(seed)
    if centres is None:
        return rng.normal(size=(n, 2)) * spread
    return np.vstack([c + rng.normal(scale=spread, size=(n, len(c))) for c in centres])


@pytest.mark.parametrize("seed, n, k", [(0, 30, 3), (1, 45, 5), (2, 12, 1), (3, 25, 7), (4, 8, 8)])
def test_pam_finds_the_naive_pam_medoids_on_tie_free_matrices(seed, n, k):
    D = pairwise_distances(points(seed, n))
    assert px.kmedoids(D, k, "pam").tolist() == naive_pam(D, k)


@pytest.mark.parametrize("seed", range(4))
def test_no_single_swap_lowers_the_pam_cost_on_leaf_distances(seed):
    # Leaf distances are multiples of 1/T: full of ties.
    rng = np.random.default_rng(seed)
    leaves = rng.integers(0, 4, size=(40, 9))
    D = px.leaf_distances(leaves, leaves)
    k = 4
    medoids = px.kmedoids(D, k, "pam").tolist()
    assert len(set(medoids)) == k
    cost = total(D, medoids)
    for i, c in itertools.product(range(k), range(len(D))):
        trial = medoids.copy()
        trial[i] = c
        assert total(D, trial) >= cost - 1e-12


@pytest.mark.parametrize("method", ["pam", "alternate"])
def test_well_separated_clusters_give_the_global_optimum(method):
    centres = [(0.0, 0.0), (30.0, 0.0), (0.0, 30.0)]
    D = pairwise_distances(points(7, 6, spread=1.0, centres=centres))
    best = min(itertools.combinations(range(len(D)), 3), key=lambda c: total(D, c))
    medoids = px.kmedoids(D, 3, method)
    assert sorted(medoids.tolist()) == sorted(best)
    labels = px.nearest_medoid(D[:, medoids])
    assert [len(set(labels[g * 6:(g + 1) * 6])) for g in range(3)] == [1, 1, 1]


def test_alternate_stops_at_cluster_centres():
    D = pairwise_distances(points(11, 50))
    medoids = px.kmedoids(D, 4, "alternate")
    labels = px.nearest_medoid(D[:, medoids])
    for j, med in enumerate(medoids):
        members = np.flatnonzero(labels == j)
        own = D[np.ix_(members, members)].sum(axis=0)
        assert D[members, med].sum() <= own.min() + 1e-12  # no member is a better centre
    # alternating starts from BUILD and only ever lowers the total
    assert total(D, medoids) <= total(D, build(D, 4)) + 1e-12


def test_as_many_clusters_as_points_and_duplicate_points():
    D = pairwise_distances(points(3, 6))
    assert sorted(px.kmedoids(D, 6).tolist()) == list(range(6))
    # Three copies of one point: the second and third medoid lie on it as well and
    # their clusters stay empty, the nearest medoid being the first on ties.
    same = np.zeros((3, 3))
    medoids = px.kmedoids(same, 3)
    assert sorted(medoids.tolist()) == [0, 1, 2]
    assert px.nearest_medoid(same[:, medoids]).tolist() == [0, 0, 0]
