"""One-pass readers of fitted tree ensembles into leaf boxes.

Each reader takes the library's own dump of every tree at once (XGBoost's JSON model,
LightGBM's ``dump_model``, CatBoost's JSON model, scikit-learn's ``tree_`` arrays), lays
the node arrays end to end and walks all trees in one native call.  They give the same
leaves, box for box, as the extractors' ``_leaf_flatting``; what a reader cannot read
exactly raises ``UnreadableTree`` with the reason.
"""

from __future__ import annotations

import json
import os
import tempfile

import numpy as np

from quorix.testsuite.interpret.fanova._trees import TreeArrays

__all__ = [
    "UnreadableTree",
    "XGB_SHIFT",
    "read_xgboost",
    "xgboost_low_side_bound",
    "xgboost_model_json",
    "flatten_lightgbm_tree",
    "read_lightgbm",
    "catboost_model_json",
    "read_catboost",
    "sklearn_tree_arrays",
    "class_one_share",
]

# The table dump's reading of XGBoost's x < split: bounds just below the split value.
XGB_SHIFT = 1e-7


class UnreadableTree(ValueError):
    """A tree that the decomposition cannot read exactly; ``reason`` says why."""

    def __init__(self, message, reason):
        super().__init__(message)
        self.reason = reason


# ------------------------------------------------------------------------ XGBoost
def xgboost_model_json(booster):
    """The booster's JSON model as a dictionary."""
    return json.loads(bytes(booster.save_raw("json")))


def xgboost_low_side_bound(split):
    """The double-precision bound of XGBoost's single-precision test float32(x) < split.

    XGBoost stores splits (and compares values) in single precision; float32(x) < s holds
    exactly when x lies below the midpoint of s and the single-precision number before
    it (up to ties), so that midpoint is the bound that reproduces the model's routing.
    """
    s = np.asarray(split, dtype=np.float32)
    below = np.nextafter(s, np.float32(-np.inf))
    return (s.astype(np.float64) + below.astype(np.float64)) / 2


def read_xgboost(booster):
    """(leaf boxes, summed value of the split-less trees) of an XGBoost booster.

    The bounds reproduce XGBoost's own single-precision routing of a value; the table
    dump that ``InterpretXGBoot._leaf_flatting`` reads gives the same leaves with bounds
    1e-7 below the printed split values.
    """
    learner = xgboost_model_json(booster)["learner"]
    gb = learner["gradient_booster"]
    if gb.get("name", "gbtree") != "gbtree":
        raise UnreadableTree(f"Booster type {gb.get('name')!r} is not supported.", f"booster {gb.get('name')}")
    # The node lists of all trees are joined first and converted once.
    left, right, feature, cond, sizes, intercept = [], [], [], [], [], 0.0
    for tree in gb["model"]["trees"]:
        if int(tree["tree_param"].get("size_leaf_vector", "1")) > 1:
            raise UnreadableTree("Trees with vector leaves are not supported.", "multi-output")
        children = tree["left_children"]
        if not children:
            continue
        if children[0] == -1:
            intercept += float(np.float32(tree["split_conditions"][0]))
            continue
        if any(tree.get("split_type", ())):
            raise UnreadableTree("Categorical splits are not supported.", "categorical splits")
        left += children
        right += tree["right_children"]
        feature += tree["split_indices"]
        cond += tree["split_conditions"]
        sizes.append(len(children))
    left = np.array(left, dtype=np.int64)
    value = np.array(cond, dtype=np.float32).astype(np.float64)
    leaf = left == -1
    arrays = TreeArrays.joined(sizes, np.where(leaf, -2, np.array(feature, dtype=np.int64)),
                               np.where(leaf, -2.0, xgboost_low_side_bound(value)), left,
                               np.array(right, dtype=np.int64), value)
    return arrays.walk(), intercept


# ----------------------------------------------------------------------- LightGBM
def flatten_lightgbm_tree(structure):
    """Node arrays of one ``tree_structure`` of a LightGBM dump, nodes in walk order.

    Returns (feature, threshold, left, right, constant, linear) where ``linear`` maps a
    leaf's node number to its (features, coefficients).  Only "<=" splits are read.
    """
    feature, threshold, left, right, const, linear = [], [], [], [], [], {}
    stack = [(structure, -1, 0)]  # (node, parent, side)
    seen = set()  # the nodes read, by identity: a node met again makes no tree (and no end)
    while stack:
        node, parent, side = stack.pop()
        if id(node) in seen:
            raise UnreadableTree("The tree's child links lead to a node read already (the %s child of node %d), "
                                 "so it is not a tree."
                                 % ("left" if side == 0 else "right", parent), "child links that make no tree")
        seen.add(id(node))
        nid = len(feature)
        if parent >= 0:
            (left if side == 0 else right)[parent] = nid
        if "leaf_value" in node or "split_feature" not in node:
            feature.append(-2)
            threshold.append(-2.0)
            left.append(-1)
            right.append(-1)
            const.append(float(node.get("leaf_const", node.get("leaf_value", 0.0))))
            if node.get("leaf_features"):
                linear[nid] = (node["leaf_features"], node["leaf_coeff"])
            continue
        if node.get("decision_type", "<=") != "<=":
            raise UnreadableTree("Categorical splits are not supported.", "categorical splits")
        feature.append(int(node["split_feature"]))
        threshold.append(float(node["threshold"]))
        left.append(-1)
        right.append(-1)
        const.append(0.0)
        stack.append((node["right_child"], nid, 1))
        stack.append((node["left_child"], nid, 0))
    return feature, threshold, left, right, const, linear


def dense_coef(linear, node, n_features):
    coef = [0.0] * n_features
    if node in linear:
        for f, c in zip(*linear[node]):
            coef[int(f)] += float(c)
    return coef


def read_lightgbm(dump, n_features):
    """(leaf boxes, dense coefficients per leaf, summed constant of split-less trees)."""
    arrays, linear, intercept = TreeArrays(), [], 0.0
    for tree in dump["tree_info"]:
        feature, threshold, left, right, const, lin = flatten_lightgbm_tree(tree["tree_structure"])
        if feature[0] == -2:
            intercept += const[0]
            continue
        arrays.add(feature, threshold, left, right, const)
        linear.append(lin)
    boxes = arrays.walk()
    coef = np.array([dense_coef(linear[t], node, n_features) for t, node in zip(boxes.tree, boxes.node)],
                    dtype=np.float64).reshape(len(boxes), n_features)
    return boxes, coef, intercept


# ----------------------------------------------------------------------- CatBoost
def catboost_model_json(model):
    """The CatBoost model as a dictionary (through a temporary JSON file)."""
    fd, path = tempfile.mkstemp(prefix="quorix-catboost-", suffix=".json")
    os.close(fd)
    try:
        model.save_model(path, format="json")
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    finally:
        os.unlink(path)


def _bit_reversed(q, depth):
    j = 0
    for k in range(depth):
        if q >> (depth - 1 - k) & 1:
            j |= 1 << k
    return j


def read_catboost(model):
    """(leaf boxes, summed value of the split-less trees) of a CatBoost model.

    An oblivious tree of depth d is laid out as a full binary tree whose level k tests
    split k; leaf j of the library sets bit k when its value lies above border k.
    """
    j = catboost_model_json(model)
    if "oblivious_trees" not in j:
        raise UnreadableTree("Only symmetric (oblivious) CatBoost trees are supported.", "non-symmetric trees")
    flat_index = {f["feature_index"]: f["flat_feature_index"]
                  for f in j.get("features_info", {}).get("float_features", [])}
    arrays, intercept, leaf_order = TreeArrays(), 0.0, []
    for tree in j["oblivious_trees"]:
        splits = tree.get("splits", [])
        values = np.asarray(tree["leaf_values"], dtype=np.float64)
        depth = len(splits)
        if values.shape[0] != 1 << depth:
            raise UnreadableTree("Trees with several values per leaf are not supported.", "multi-class or multi-output")
        if depth == 0:
            intercept += float(values[0])
            continue
        if any(s.get("split_type", "FloatFeature") != "FloatFeature" for s in splits):
            raise UnreadableTree("Categorical splits are not supported.", "categorical splits")
        n_inner = (1 << depth) - 1
        n_nodes = 2 * n_inner + 1
        level = np.floor(np.log2(np.arange(n_nodes) + 1)).astype(np.int64)
        feats = np.array([flat_index.get(s["float_feature_index"], s["float_feature_index"]) for s in splits])
        borders = np.array([s["border"] for s in splits], dtype=np.float64)
        inner = np.arange(n_nodes) < n_inner
        feature = np.where(inner, feats[np.minimum(level, depth - 1)], -2)
        threshold = np.where(inner, borders[np.minimum(level, depth - 1)], -2.0)
        idx = np.arange(n_nodes)
        left = np.where(inner, 2 * idx + 1, -1)
        right = np.where(inner, 2 * idx + 2, -1)
        leaf_of_node = np.array([_bit_reversed(q, depth) for q in range(1 << depth)])
        value = np.zeros(n_nodes)
        value[n_inner:] = values[leaf_of_node]
        arrays.add(feature, threshold, left, right, value)
        leaf_order.append(np.concatenate([np.zeros(n_inner, dtype=np.int64), leaf_of_node]))
    boxes = arrays.walk()
    if len(boxes):
        # The library's leaf order within each tree: ascending leaf index.
        index = np.array([leaf_order[t][node] for t, node in zip(boxes.tree, boxes.node)])
        boxes = boxes.take(np.lexsort((index, boxes.tree)))
    return boxes, intercept


# ---------------------------------------------------------------------- scikit-learn
def class_one_share(value):
    """Per node, the fraction of class 1 of a classification tree's value array."""
    v = np.asarray(value, dtype=np.float64)[:, 0, :]
    return v[:, 1] / v.sum(axis=1)


def sklearn_tree_arrays(trees, lr, value=None):
    """Node arrays of fitted scikit-learn trees; ``value`` maps a ``tree_`` to node values."""
    arrays = TreeArrays()
    for est in trees:
        t = est.tree_
        v = np.asarray(t.value, dtype=np.float64)[:, 0, 0] if value is None else value(t.value)
        arrays.add(t.feature, t.threshold, t.children_left, t.children_right, v, lr)
    return arrays
