"""Tree diagrams of decision trees: the whole tree and one sample's path."""

from types import SimpleNamespace

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from quorix.testsuite.interpret.decision_tree import InterpretDecisionTree
from tests.testsuite.interpret.fanova.hosts import FakeDataSet

extract = InterpretDecisionTree._extract_tree_diagram


@pytest.fixture(scope="module")
def stump():
    # One split on x0 at 0.5: node 1 the left leaf, node 2 the right leaf.
    X = np.array([[0.0, 1.0], [1.0, 0.0], [0.2, 0.0], [0.9, 1.0]])
    return DecisionTreeRegressor(max_depth=1).fit(X, [0.0, 1.0, 0.0, 1.0]), X


def shape(node):
    out = {k: v for k, v in node.items() if k in ("id", "lineStyle")}
    if "children" in node:
        out["children"] = [shape(c) for c in node["children"]]
    return out


@pytest.mark.parametrize("display, colour, expected", [
    (None, "yellow", {"id": "0", "children": [{"id": "1"}, {"id": "2"}]}),
    (None, "red", {"id": "0", "children": [{"id": "1"}, {"id": "2"}]}),
    ([0, 2], "yellow", {"id": "0", "children": [{"id": "1"}, {"id": "2", "lineStyle": {"color": "yellow"}}],
                        "lineStyle": {"color": "yellow"}}),
    ([], "yellow", {"id": "0"}),
    ([0, 1, 2], "blue", {"id": "0", "children": [{"id": "1", "lineStyle": {"color": "blue"}},
                                                 {"id": "2", "lineStyle": {"color": "blue"}}],
                         "lineStyle": {"color": "blue"}}),
    ([0, 2], {}, {"id": "0", "children": [{"id": "1"}, {"id": "2"}]}),
])
def test_diagram_display_sets(stump, display, colour, expected):
    tree, _ = stump
    (root,) = extract(tree, feature_names=["x0", "x1"], display_nodes=display, highlight_color=colour)
    assert shape(root) == expected
    assert list(root) == ["name", "id"] + (["children"] if "children" in expected else []) + \
        (["lineStyle"] if "lineStyle" in expected else [])


def test_diagram_labels_lists_and_single_nodes(stump):
    tree, X = stump
    (root,) = extract(tree, feature_names=["x0", "x1"])
    assert root["name"].split("\n")[0] == "x0 <= 0.55" and len(root["name"].split("\n")) == 4
    single = DecisionTreeRegressor().fit(X, np.ones(4))
    assert extract(single, display_nodes=[0]) == [{"name": extract(single)[0]["name"], "id": "0",
                                                   "lineStyle": {"color": "yellow"}}]
    both = extract([tree, single], feature_names=["x0", "x1"], display_nodes=[[0, 1], [0]])
    assert [n["id"] for n in both] == ["0", "0"] and shape(both[0])["children"][0] == {"id": "1", "lineStyle":
                                                                                          {"color": "yellow"}}
    assert extract([]) == []
    with pytest.raises(Exception):
        extract((tree, single))
    with pytest.raises(IndexError):
        extract([tree, single], display_nodes=[[0]])


def test_labels_follow_node_numbers_of_best_first_trees():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 3))
    y = (X[:, 0] > 0) * 2 + (X[:, 1] > 0.5) + X[:, 2] * 0.1
    tree = DecisionTreeRegressor(max_leaf_nodes=4, random_state=0).fit(X, y)
    names = ["a", "b", "c"]
    nodes = {}

    def collect(node):
        nodes[int(node["id"])] = node["name"].split("\n")[0]
        for child in node.get("children", []):
            collect(child)

    collect(extract(tree, feature_names=names)[0])
    t = tree.tree_
    for k, first_line in nodes.items():
        if t.children_left[k] != -1:
            assert first_line == names[t.feature[k]] + " <= " + str(round(t.threshold[k], 3))
        else:
            assert first_line.startswith("squared_error")


def test_names_outside_ascii_survive():
    X = np.array([[0.0], [1.0], [0.1], [0.9]])
    tree = DecisionTreeClassifier(max_depth=1).fit(X, [0, 1, 0, 1])
    (root,) = extract(tree, feature_names=["température ☃"])
    assert root["name"].startswith("température ☃ <= 0.5")


def views(stump):
    tree, X = stump
    ds = FakeDataSet(X, names=["x0", "x1"])
    model = SimpleNamespace(estimator=tree, decision_path=tree.decision_path, name="dt")
    return InterpretDecisionTree(ds, model), ds


def test_global_and_local_views(stump):
    view, ds = views(stump)
    res = view.run_global_tree()
    assert (res.key, res.data, res.model, res.inputs, res.value, res.table) == (
        "interpret_tree_global", "ds", "dt", {}, None, None)
    assert shape(res.options["series"][0]["data"][0]) == {"id": "0", "children": [{"id": "1"}, {"id": "2"}]}
    res = view.run_local_tree()
    assert (res.key, res.data, res.model, res.value, res.table) == ("interpret_tree_local", None, None, None, None)
    assert res.inputs == {"dataset": "test", "sample_index": 0} and ds.reads == ["test"]
    assert shape(res.options["series"][0]["data"][0]) == {
        "id": "0", "children": [{"id": "1", "lineStyle": {"color": "yellow"}}, {"id": "2"}],
        "lineStyle": {"color": "yellow"}}
    last = view.run_local_tree("test", -1)  # x0 = 0.9 goes right
    assert shape(last.options["series"][0]["data"][0])["children"][1] == {"id": "2", "lineStyle": {"color": "yellow"}}


@pytest.mark.parametrize("kwargs", [{"sample_index": True}, {"sample_index": 0.0}, {"sample_index": np.int64(0)},
                                    {"dataset": None}])
def test_local_view_refuses_wrong_types(stump, kwargs):
    view, ds = views(stump)
    with pytest.raises(TypeError, match="has incorrect type"):
        view.run_local_tree(**kwargs)
    assert ds.reads == []
    with pytest.raises(IndexError):
        view.run_local_tree(sample_index=4)


def _relinked(model, left, right):
    tree = model.tree_
    tree.children_left[:] = left
    tree.children_right[:] = right
    return model


@pytest.mark.parametrize("links, message", [
    (([1, 0, -1], [2, -1, -1]), "estimator: its child links reach node 0 twice, so it is not a tree."),
    (([0, -1, -1], [2, -1, -1]), "estimator: its child links reach node 0 twice, so it is not a tree."),
    (([1, 2, -1], [2, -1, -1]), "estimator: its child links reach node 2 twice, so it is not a tree."),
    (([1, -1, -1], [7, -1, -1]), "estimator: node 0 has a child 7 outside the tree's 3 nodes."),
])
@pytest.mark.parametrize("as_list", [False, True])
def test_child_links_that_make_no_tree_are_refused_before_the_export(stump, links, message, as_list):
    # a link back up the tree sent the export and the walk round until the recursion limit
    model = _relinked(DecisionTreeRegressor(max_depth=1).fit(stump[1], [0.0, 1.0, 0.0, 1.0]), *links)
    with pytest.raises(ValueError) as info:
        extract([stump[0], model] if as_list else model, display_nodes=[[0], [0, 1]] if as_list else None)
    assert str(info.value) == message
    assert extract(stump[0])[0]["id"] == "0"  # a sound tree is drawn as before
