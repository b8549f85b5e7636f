"""Leaf extractors read fake fitted models as their libraries lay them out."""

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from quorix.testsuite.interpret.fanova.tree_constant.extractor import gradientboosting, randomforest
from quorix.testsuite.interpret.fanova.tree_constant.extractor import xgboost as xgb_extractor
from quorix.testsuite.interpret.fanova.tree_constant.extractor.catboost import InterpretCATBoost
from quorix.testsuite.interpret.fanova.tree_constant.utils import search_nodes
from quorix.testsuite.interpret.fanova.tree_linear.extractor import lightgbm as lgbm_extractor
from quorix.testsuite.interpret.fanova.tree_linear.utils import search_nodes_lgbm

INF = np.inf


def bare(cls, model, **attrs):
    obj = cls.__new__(cls)
    obj.model = model
    for k, v in attrs.items():
        setattr(obj, k, v)
    return obj


def record(splits, value):
    return {"splits": {k: {"upper": u, "lower": lo} for k, (lo, u) in splits.items()}, "values": value}


# ------------------------------------------------------------------ search_nodes
def test_search_nodes_reads_sklearn_layout_and_keeps_the_rule():
    tree = {"value": np.array([[[0.0]], [[1.0]], [[0.0]], [[2.0]], [[3.0]]]),
            "feature": np.array([1, -2, 0, -2, -2]), "threshold": np.array([0.5, -2, 2.0, -2, -2]),
            "children_left": np.array([1, -1, 3, -1, -1]), "children_right": np.array([2, -1, 4, -1, -1])}
    rule = {"f0": {"upper": 3.0, "lower": -INF}}
    leaves = search_nodes(tree=tree, node_id=0, rule=rule, lr=0.5)
    assert leaves == [record({"f0": (-INF, 3.0), "f1": (-INF, 0.5)}, 0.5),
                      record({"f0": (-INF, 2.0), "f1": (0.5, INF)}, 1.0),
                      record({"f0": (2.0, 3.0), "f1": (0.5, INF)}, 1.5)]
    assert rule == {"f0": {"upper": 3.0, "lower": -INF}}
    assert list(leaves[0]["splits"]["f0"]) == ["upper", "lower"]


# ---------------------------------------------------------------------- XGBoost
def xgb_frame(trees):
    rows = []
    for t, nodes in enumerate(trees):
        for n, node in enumerate(nodes):
            if node[0] == "Leaf":
                rows.append((t, n, f"{t}-{n}", "Leaf", np.nan, np.nan, np.nan, node[1]))
            else:
                f, split, yes, no = node
                rows.append((t, n, f"{t}-{n}", f, split, f"{t}-{yes}", f"{t}-{no}", 1.0))
    return pd.DataFrame(rows, columns=["Tree", "Node", "ID", "Feature", "Split", "Yes", "No", "Gain"])


def fake_xgb(trees, names=None):
    booster = SimpleNamespace(trees_to_dataframe=lambda: xgb_frame(trees), feature_names=names)
    return SimpleNamespace(get_booster=lambda: booster)


def test_xgboost_single_leaf_trees_go_to_the_intercept(monkeypatch):
    calls = []
    monkeypatch.setattr(xgb_extractor, "search_nodes", lambda **kw: calls.append(kw) or [])
    ext = bare(xgb_extractor.InterpretXGBoot, fake_xgb([[("Leaf", 0.5)], [("Leaf", -0.25)]]))
    assert ext._leaf_flatting() == ([], 0.25)
    assert calls == []


@pytest.mark.parametrize("names, feature, expected", [(None, "f12", 12), (["u", "v", "w"], "w", 2)])
def test_xgboost_split_rows(monkeypatch, names, feature, expected):
    calls = []
    monkeypatch.setattr(xgb_extractor, "search_nodes", lambda **kw: calls.append(kw) or [{"t": len(calls)}])
    trees = [[(feature, 1.0, 1, 2), ("Leaf", -1.0), ("Leaf", 2.0)], [(feature, 0.5, 1, 2), ("Leaf", 0.0), ("Leaf", 3.0)]]
    leaves, intercept = bare(xgb_extractor.InterpretXGBoot, fake_xgb(trees, names))._leaf_flatting()
    assert leaves == [{"t": 1}, {"t": 2}] and intercept == 0  # trees in ascending order
    first = calls[0]
    assert first["node_id"] == 0 and first["rule"] == {} and first["lr"] == 1.0
    assert first["rule"] is not calls[1]["rule"]
    tree = first["tree"]
    assert list(tree) == ["value", "feature", "threshold", "children_left", "children_right"]
    np.testing.assert_array_equal(tree["feature"], [expected, -2, -2])
    np.testing.assert_allclose(tree["threshold"], [0.9999999, -2.0000001, -2.0000001])
    np.testing.assert_array_equal(tree["children_left"], [1, -2, -2])
    np.testing.assert_array_equal(tree["children_right"], [2, -2, -2])
    np.testing.assert_array_equal(tree["value"], [1.0, -1.0, 2.0])
    np.testing.assert_array_equal(calls[1]["tree"]["children_left"], [1, -2, -2])  # relative to its root


def test_xgboost_unknown_feature_name_fails():
    trees = [[("zz", 1.0, 1, 2), ("Leaf", -1.0), ("Leaf", 2.0)]]
    with pytest.raises(ValueError):
        bare(xgb_extractor.InterpretXGBoot, fake_xgb(trees, ["a"]))._leaf_flatting()


# ---------------------------------------------------------------------- CatBoost
class FakeCatBoost:
    def __init__(self, trees, borders):
        # trees: list of (splits [(feature, written border)], leaf values)
        self._trees = trees
        self._borders = borders
        self.tree_count_ = len(trees)
        self._object = SimpleNamespace(_get_tree_leaf_counts=lambda: np.array([len(v) for _, v in trees]))

    def get_leaf_values(self):
        return np.concatenate([np.asarray(v, dtype=float) for _, v in self._trees])

    def _get_tree_splits(self, i, pool):
        return [f"{f}, bin={b}" for f, b in self._trees[i][0]]

    def get_borders(self):
        return self._borders


@pytest.mark.parametrize("trees, borders, expected, intercept", [
    ([([], [1.5])], {}, [], 1.5),
    ([([(0, 0.5), (3, 2)], [1, 2, 3, 4])], {0: [0.5], 3: [2.0]},
     [record({"f0": (-INF, 0.5), "f3": (-INF, 2.0)}, 1), record({"f0": (0.5, INF), "f3": (-INF, 2.0)}, 2),
      record({"f0": (-INF, 0.5), "f3": (2.0, INF)}, 3), record({"f0": (0.5, INF), "f3": (2.0, INF)}, 4)], 0),
    # At most 1 on level 0 and above 2 on level 1 cannot be reached: left out.
    ([([(0, 1), (0, 2)], [1, 2, 3, 4])], {0: [1.0, 2.0]},
     [record({"f0": (-INF, 1.0)}, 1), record({"f0": (1.0, 2.0)}, 2), record({"f0": (2.0, INF)}, 4)], 0),
    # A border written with fewer digits is snapped to the model's own.
    ([([(1, 0.33)], [5, 6])], {1: [0.1, 0.3333333333, 0.9]},
     [record({"f1": (-INF, 0.3333333333)}, 5), record({"f1": (0.3333333333, INF)}, 6)], 0),
])
def test_catboost_leaves(trees, borders, expected, intercept):
    ext = bare(InterpretCATBoost, FakeCatBoost(trees, borders))
    leaves, got = ext._leaf_flatting()
    assert leaves == expected and got == intercept


# ------------------------------------------------------- random forest / gradient boosting
def sk_tree(value):
    value = np.asarray(value, dtype=float)
    n = value.shape[0]
    return SimpleNamespace(tree_=SimpleNamespace(value=value, feature=np.full(n, -2), threshold=np.zeros(n),
                                                 children_left=np.full(n, -1), children_right=np.full(n, -1)))


@pytest.fixture
def walker_calls(monkeypatch):
    calls = []

    def fake(**kw):
        calls.append(kw)
        return iter([{"tree": len(calls)}])

    for module in (randomforest, gradientboosting):
        monkeypatch.setattr(module, "search_nodes", fake)
    return calls


def test_random_forest_weights_and_class_share(walker_calls):
    rf = SimpleNamespace(estimators_=[])
    assert bare(randomforest.InterpretRFRegressor, rf)._leaf_flatting() == ([], 0) and walker_calls == []
    rf = SimpleNamespace(estimators_=[sk_tree([[[1.0]]])] * 4)
    leaves, intercept = bare(randomforest.InterpretRFRegressor, rf)._leaf_flatting()
    assert leaves == [{"tree": k} for k in range(1, 5)] and intercept == 0
    assert [c["lr"] for c in walker_calls] == [0.25] * 4
    assert len({id(c["rule"]) for c in walker_calls}) == 4
    walker_calls.clear()
    rf = SimpleNamespace(estimators_=[sk_tree([[[3.0, 1.0]], [[0.75, 0.25]]])])
    bare(randomforest.InterpretRFClassifier, rf)._leaf_flatting()
    np.testing.assert_allclose(walker_calls[0]["tree"]["value"], [0.25, 0.25])
    assert walker_calls[0]["lr"] == 1.0


@pytest.mark.parametrize("cls, init, expected", [
    (gradientboosting.InterpretGBDTClassifier, SimpleNamespace(class_prior_=np.array([0.5, 0.5])), 0.0),
    (gradientboosting.InterpretGBDTClassifier, SimpleNamespace(class_prior_=np.array([0.2, 0.8])), np.log(4)),
    (gradientboosting.InterpretGBDTClassifier, SimpleNamespace(class_prior_=np.array([0.75, 0.25])), -1.0986),
    (gradientboosting.InterpretGBDTRegressor, SimpleNamespace(constant_=np.array([[3.5]])), 3.5),
])
def test_gradient_boosting_intercept_and_trees(walker_calls, cls, init, expected):
    trees = np.array([[sk_tree([[[1.0]]])], [sk_tree([[[2.0]]])]], dtype=object)
    gb = SimpleNamespace(estimators_=trees, learning_rate=0.1, init_=init)
    leaves, intercept = bare(cls, gb)._leaf_flatting()
    assert intercept == pytest.approx(expected, abs=1e-4)
    assert leaves == [{"tree": 1}, {"tree": 2}]
    assert [c["lr"] for c in walker_calls] == [0.1, 0.1]
    assert walker_calls[0]["tree"]["value"] is trees[0, 0].tree_.value  # handed over unchanged


def test_extractor_constructors_pass_their_settings_on():
    ext = randomforest.InterpretRFClassifier(model="m", feature_names=["a"], feature_types=["numerical"])
    assert (ext.model, ext.purification, ext.tolerance, ext.sample_size) == ("m", True, 0.001, 1000)
    ext = gradientboosting.InterpretGBDTRegressor("m", ["a"], ["numerical"], tolerance=0.01)
    assert ext.tolerance == 0.01
    # The family bases read no trees themselves.
    assert "_leaf_flatting" not in vars(randomforest.InterpretRF)
    assert "_leaf_flatting" not in vars(gradientboosting.InterpretGBDT)


# ---------------------------------------------------------------------- LightGBM
def lgbm_leaf(value, features=(), coeff=()):
    return {"leaf_value": value, "leaf_const": value, "leaf_features": list(features), "leaf_coeff": list(coeff)}


def lgbm_split(feature, threshold, left, right, decision="<="):
    return {"split_feature": feature, "threshold": threshold, "decision_type": decision,
            "left_child": left, "right_child": right}


def fake_lgbm(trees, n_features=3):
    dump = {"tree_info": [{"tree_structure": s, "shrinkage": r} for s, r in trees]}
    return SimpleNamespace(booster_=SimpleNamespace(dump_model=lambda: dump), n_features_in_=n_features)


def test_lightgbm_trees_in_order_with_their_shrinkage(monkeypatch):
    calls = []
    monkeypatch.setattr(lgbm_extractor, "search_nodes_lgbm",
                        lambda s, **kw: calls.append((s, kw)) or [{"splits": {"f0": {}}, "n": len(calls)}])
    trees = [(lgbm_leaf(float(k)), r) for k, r in enumerate((1.0, 0.1, 0.05))]
    ext = bare(lgbm_extractor.InterpretLGBMLinear, fake_lgbm(trees))
    leaves, intercept = ext._leaf_flatting()
    assert [leaf["n"] for leaf in leaves] == [1, 2, 3] and intercept == 0
    assert [kw["lr"] for _, kw in calls] == [1.0, 0.1, 0.05]
    assert all(kw["rule"] == {} and kw["n_features"] == 3 for _, kw in calls)
    assert calls[0][1]["rule"] is not calls[1][1]["rule"]
    empty = bare(lgbm_extractor.InterpretLGBMLinear, fake_lgbm([]))
    assert empty._leaf_flatting() == ([], 0)


def test_lightgbm_split_less_trees_go_to_the_intercept():
    trees = [(lgbm_leaf(0.75), 1.0), (lgbm_split(1, 0.5, lgbm_leaf(-1.0), lgbm_leaf(2.0, [1], [0.5])), 0.1)]
    leaves, intercept = bare(lgbm_extractor.InterpretLGBMLinear, fake_lgbm(trees))._leaf_flatting()
    assert intercept == 0.75
    assert leaves == [{"splits": {"f1": {"upper": 0.5, "lower": -INF}}, "coef": [0.0, 0.0, 0.0], "intercept": -1.0},
                      {"splits": {"f1": {"upper": INF, "lower": 0.5}}, "coef": [0.0, 0.5, 0.0], "intercept": 2.0}]


def test_lightgbm_walker_refuses_categorical_splits():
    with pytest.raises(ValueError, match="Categorical splits are not supported."):
        search_nodes_lgbm(lgbm_split(0, 1, lgbm_leaf(0.0), lgbm_leaf(1.0), decision="=="), rule={}, lr=1.0,
                          n_features=1)


def linear(splits, coef, intercept):
    return {"splits": {k: {"upper": u, "lower": lo} for k, (lo, u) in splits.items()}, "coef": coef,
            "intercept": intercept}


def rearranged(leaves, names=("a", "b", "c")):
    ext = bare(lgbm_extractor.InterpretLGBMLinear, None, leaf_nodes_=leaves, feature_names=list(names), effects_={})
    ext._leaf_rearrangement()
    return ext.effects_


def test_rearrangement_sums_overlapping_leaves_and_drops_other_coefficients():
    effects = rearranged([
        linear({"f0": (-INF, 1.0)}, [2.0, 9.0, 0.0], 1.0),
        linear({"f0": (0.0, INF)}, [3.0, 0.0, 0.0], 10.0),
        linear({"f0": (0.5, 0.5)}, [7.0, 0.0, 0.0], 100.0),  # an empty interval adds nothing
        linear({"f1": (-INF, 0.0), "f2": (1.0, INF)}, [0.0, 4.0, 5.0], 6.0),
    ])
    main = effects["main_effect"]["a"]
    assert main["fidx"] == [0]
    np.testing.assert_array_equal(main["splits"], [-INF, 0.0, 0.5, 1.0, INF])
    np.testing.assert_array_equal(main["coef"], [2.0, 5.0, 5.0, 3.0])
    np.testing.assert_array_equal(main["intercept"], [1.0, 11.0, 11.0, 10.0])
    pair = effects["interaction"]["b & c"]
    assert pair["fidx"] == [1, 2] and pair["coef1"].shape == (2, 2)
    np.testing.assert_array_equal(pair["coef1"], [[0, 4], [0, 0]])
    np.testing.assert_array_equal(pair["coef2"], [[0, 5], [0, 0]])
    np.testing.assert_array_equal(pair["intercept"], [[0, 6], [0, 0]])
    assert list(effects["main_effect"]) == ["a"]


def test_rearrangement_orders_keys_as_text_and_leaves_empty_input_alone():
    names = [f"x{j}" for j in range(11)]
    effects = rearranged([linear({"f2": (-INF, 0.0)}, [0.0] * 11, 1.0),
                          linear({"f10": (-INF, 0.0)}, [0.0] * 11, 1.0),
                          linear({"f2": (-INF, 0.0), "f10": (0.0, INF)}, [0.0] * 11, 1.0)], names)
    assert list(effects["main_effect"]) == ["x10", "x2"]
    assert list(effects["interaction"]) == ["x10 & x2"] and effects["interaction"]["x10 & x2"]["fidx"] == [10, 2]
    assert rearranged([]) == {}


def test_rearrangement_leaves_deeper_leaves_to_the_base():
    # Leaves of three features (trees deeper than two) go into no table here; all of them
    # deep still gives both tables, empty.
    deep = linear({"f0": (-INF, 0.0), "f1": (0.0, INF), "f2": (-INF, 1.0)}, [1.0, 2.0, 3.0], 5.0)
    effects = rearranged([linear({"f1": (-INF, 0.0)}, [0.0, 1.0, 0.0], 1.0), deep,
                          linear({"f0": (0.0, INF), "f2": (-INF, 1.0)}, [0.0] * 3, 2.0)])
    assert list(effects["main_effect"]) == ["b"] and list(effects["interaction"]) == ["a & c"]
    np.testing.assert_array_equal(effects["main_effect"]["b"]["intercept"], [1.0, 0.0])
    assert rearranged([deep]) == {"main_effect": {}, "interaction": {}}


def _cyclic_lgbm():
    inner = lgbm_split(1, 0.5, lgbm_leaf(1.0), None)
    root = lgbm_split(0, 0.5, inner, lgbm_leaf(2.0))
    inner["right_child"] = root  # back to the root: a walk without end
    return root


def _shared_lgbm():
    leaf = lgbm_leaf(1.0)
    return lgbm_split(0, 0.5, leaf, leaf)


SKLEARN_LAYOUT = {"value": np.array([0.0, 0.0, 1.0]), "feature": np.array([0, 1, -2]),
                  "threshold": np.array([0.5, 0.5, -2.0])}


@pytest.mark.parametrize("walk, message", [
    (lambda: search_nodes(tree=dict(SKLEARN_LAYOUT, children_left=np.array([1, 0, -2]),
                                    children_right=np.array([2, 2, -2])), node_id=0, rule={}, lr=1.0),
     "tree 0: its child links revisit nodes, so it is not a tree"),
    (lambda: search_nodes(tree=dict(SKLEARN_LAYOUT, children_left=np.array([0, 2, -2]),
                                    children_right=np.array([1, 2, -2])), node_id=0, rule={}, lr=1.0),
     "tree 0: its child links revisit nodes, so it is not a tree"),
    (lambda: search_nodes_lgbm(_cyclic_lgbm(), rule={}, lr=1.0, n_features=2),
     "The tree's child links lead to a node read already (the right child of node 1), so it is not a tree."),
    (lambda: search_nodes_lgbm(_shared_lgbm(), rule={}, lr=1.0, n_features=1),
     "The tree's child links lead to a node read already (the right child of node 0), so it is not a tree."),
])
def test_child_links_that_make_no_tree_are_refused(walk, message):
    # a link back up the tree made the LightGBM reader read for good; every walker ends
    # with a refusal that says the tree is none
    with pytest.raises(ValueError) as info:
        walk()
    assert str(info.value) == message
