"""The walker of constant-leaf trees."""

from __future__ import annotations

import numpy as np

from quorix.testsuite.interpret.fanova._trees import TreeArrays, key_feature

__all__ = ["search_nodes", "node_values"]


def node_values(value):
    """One number per node from a 1-D array or a nodes x 1 x k array (its first entry)."""
    v = np.asarray(value, dtype=np.float64)
    if v.ndim == 1:
        return v
    if v.ndim == 2:
        return v[:, 0]
    if v.ndim == 3:
        return v[:, 0, 0]
    raise ValueError("value must be a 1-D array or a nodes x 1 x k array.")


def search_nodes(tree, node_id=0, rule=None, lr=1.0):
    """The reachable leaves of one tree as flat leaf records.

    Parameters
    ----------
    tree : mapping
        Per-node arrays "value", "feature", "threshold", "children_left" and
        "children_right"; node 0 is the root.  A node whose feature is -2 is a leaf.
    node_id : int, default=0
        The node the walk starts at.
    rule : dict, optional
        Bounds every path starts with, by feature key ("f3": {"upper", "lower"}); it is
        never changed.
    lr : float, default=1.0
        Weight of the tree: each leaf's value is multiplied by it.

    Returns
    -------
    list of dict
        One record per reachable leaf, low side first: "splits" (one entry per feature
        the path tests, bounds narrowed to the tightest; an open side is infinite) and
        "values".  The left child of a split gets "upper" at the threshold, the right
        child "lower".  Leaves whose bounds contradict each other are left out.
    """
    start = [(key_feature(k), float(b["lower"]), float(b["upper"])) for k, b in (rule or {}).items()]
    arrays = TreeArrays()
    arrays.add(np.asarray(tree["feature"]).astype(np.int64), tree["threshold"],
               np.asarray(tree["children_left"]).astype(np.int64),
               np.asarray(tree["children_right"]).astype(np.int64), node_values(tree["value"]), lr)
    return arrays.walk(start=start, roots=[node_id]).to_records()
