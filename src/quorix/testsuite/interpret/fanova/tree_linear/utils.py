"""The walker of LightGBM trees (constant or linear leaves)."""

from __future__ import annotations

from quorix.testsuite.interpret.fanova._readers import dense_coef, flatten_lightgbm_tree
from quorix.testsuite.interpret.fanova._trees import TreeArrays, key_feature

__all__ = ["search_nodes_lgbm"]


def search_nodes_lgbm(tree_structure, rule=None, lr=1.0, n_features=None):
    """The leaves of one ``tree_structure`` of a LightGBM ``dump_model()`` as linear leaf records.

    Parameters
    ----------
    tree_structure : dict
        The nested nodes of one tree: splits with "split_feature", "threshold",
        "decision_type" ("<=" only), "left_child" and "right_child"; leaves with
        "leaf_value" and, for linear trees, "leaf_const", "leaf_features" and "leaf_coeff".
    rule : dict, optional
        Bounds every path starts with, by feature key; it is never changed.
    lr : float, default=1.0
        The tree's shrinkage.  A LightGBM dump already holds the shrunk leaf outputs, so
        it is not applied again.
    n_features : int, optional
        Number of input columns (the length of every "coef"); by default one more than
        the largest column the tree uses.

    Returns
    -------
    list of dict
        One record per reachable leaf, low side (value <= threshold) first: "splits",
        "coef" (one coefficient per input column, zeros for a constant leaf) and
        "intercept" (the leaf's constant).

    Raises
    ------
    ValueError
        "Categorical splits are not supported." for a split other than "<=".
    """
    feature, threshold, left, right, const, linear = flatten_lightgbm_tree(tree_structure)
    if n_features is None:
        used = [f for f in feature if f >= 0] + [int(f) for fs, _ in linear.values() for f in fs]
        n_features = max(used) + 1 if used else 0
    start = [(key_feature(k), float(b["lower"]), float(b["upper"])) for k, b in (rule or {}).items()]
    arrays = TreeArrays()
    arrays.add(feature, threshold, left, right, const)
    boxes = arrays.walk(start=start)
    return [
        {"splits": boxes.splits(leaf), "coef": dense_coef(linear, int(node), int(n_features)),
         "intercept": float(value)}
        for leaf, (node, value) in enumerate(zip(boxes.node, boxes.value))
    ]
