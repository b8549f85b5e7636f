"""Forest leaf distances and k-medoids clustering on the native core.

``leaf_distances`` gives, for two sets of rows passed through the same fitted forest
(``apply``), the share of trees in which two rows fall into different leaves: the same
numbers as scikit-learn's ``pairwise_distances(..., metric="hamming")`` on the leaf ids.
``kmedoids`` clusters points from their precomputed distance matrix by PAM ("pam":
BUILD, then best-improvement swaps) or by alternating assignment and re-centring
("alternate", from the same BUILD start); ``nearest_medoid`` gives every row the
cluster of its nearest medoid (the first one on ties); ``forest_nearest_medoid`` does
that for rows passed through a forest, a block of rows at a time.
"""

from __future__ import annotations

import numpy as np

from quorix import _native
from quorix.testsuite._rules import CLUSTER_METHODS
from quorix.utils.progress import progress

__all__ = [
    "CLUSTER_METHODS",
    "check_cluster_method",
    "check_n_clusters",
    "leaf_distances",
    "kmedoids",
    "nearest_medoid",
    "forest_nearest_medoid",
]

_METHOD_CODES = {"pam": 0, "alternate": 1}
_MAX_ITER = 1000
# Rows whose leaves are held at once by forest_nearest_medoid (8 bytes per row and tree).
_BLOCK_ROWS = 1 << 16


def check_cluster_method(cluster_method):
    if cluster_method not in _METHOD_CODES:
        raise ValueError(
            "Invalid cluster_method %r; expected one of %s."
            % (cluster_method, ", ".join(repr(m) for m in CLUSTER_METHODS))
        )


def check_n_clusters(n_clusters, n_samples=None):
    """Refuse a cluster count below 1 or (when ``n_samples`` is given) above ``n_samples``."""
    if n_clusters < 1:
        raise ValueError("Invalid n_clusters %d; at least one cluster is needed." % n_clusters)
    if n_samples is not None and n_clusters > n_samples:
        raise ValueError(
            "Invalid n_clusters %d; there are only %d samples to cluster." % (n_clusters, n_samples)
        )


def _leaves(leaves):
    arr = np.asarray(leaves)
    if arr.ndim == 1:
        arr = arr.reshape(-1, 1)
    return np.ascontiguousarray(arr, dtype=np.int64)


def leaf_distances(leaves, ref_leaves):
    """n x m float64 matrix: share of trees (columns) where a row and a reference differ."""
    return _native.leaf_hamming(_leaves(leaves), _leaves(ref_leaves))


def kmedoids(distances, n_clusters, cluster_method="pam"):
    """Medoid positions (into the rows of the square ``distances``), in cluster-id order."""
    check_cluster_method(cluster_method)
    distances = np.ascontiguousarray(distances, dtype=np.float64)
    check_n_clusters(n_clusters, distances.shape[0])
    medoids, _, _ = _native.kmedoids(distances, n_clusters, _METHOD_CODES[cluster_method], _MAX_ITER)
    return medoids


def nearest_medoid(distances_to_medoids):
    """The column of the smallest distance in every row (the first one on ties)."""
    return np.argmin(distances_to_medoids, axis=1)


def forest_nearest_medoid(forest, X, medoid_leaves, block_rows=_BLOCK_ROWS):
    """``nearest_medoid(leaf_distances(forest.apply(X), medoid_leaves))``, a block of rows
    at a time: the leaves of at most ``block_rows`` rows are held at once, not those of
    every row (a million rows under a hundred trees hold 800 MB of leaf ids)."""
    n = X.shape[0] if hasattr(X, "shape") else len(X)
    if n <= block_rows:
        return nearest_medoid(leaf_distances(forest.apply(X), medoid_leaves))
    rows = X.iloc if hasattr(X, "iloc") else X  # a data frame's rows by position
    labels = np.empty(n, dtype=np.intp)
    starts = range(0, n, block_rows)
    with progress(len(starts), "nearest medoids", unit="blocks") as bar:
        for start in starts:
            stop = min(n, start + block_rows)
            labels[start:stop] = nearest_medoid(leaf_distances(forest.apply(rows[start:stop]), medoid_leaves))
            bar.advance(detail="%d of %d rows" % (stop, n))
    return labels
