"""The global effects view on a small host."""

import numpy as np
import pytest

from quorix.exceptions import InvalidArgument
from quorix.testsuite.interpret.fanova.effects_global import GlobalEffects
from tests.testsuite.interpret.fanova.hosts import FakeDataSet, FakeModel


def make_host(X=None, types=None, effects=None):
    X = np.array([[0.0, 1.0, 2.0], [1.0, 3.0, 1.0], [0.5, 2.0, 2.0], [np.nan, 1.5, 1.0]]) if X is None else X
    ds = FakeDataSet(X, names=["a", "b", "c"], types=types or ["numerical", "numerical", "categorical"])
    model = FakeModel(effects or {"main_effect": {"a": {}, "c": {}}, "interaction": {"a & b": {}}},
                      {0: lambda P: 10 * P[:, 0], 2: lambda P: P[:, 2], (0, 1): lambda P: P[:, 0] * 100 + P[:, 1]})

    class Host(GlobalEffects):
        dataset = ds

        def calculate_ei(self, X):
            return np.array(["a", "c", "a & b"]), [0.125, 0.5, 1.0]

    host = Host()
    host.model = model
    return host


def test_batch_of_every_feature():
    host = make_host()
    res = host.run_effects(grid_size=5)
    assert res.key == "interpret_effect" and res.inputs == {"dataset": "test", "features": None, "grid_size": 5}
    assert list(res.options) == ["a", "b", "c"] and len(res.value) == len(res.table) == 3
    a, b, c = res.value
    np.testing.assert_allclose(a["Value"], np.linspace(0, 1, 5))  # the missing value is no grid point
    np.testing.assert_allclose(a["Effect"], 10 * np.linspace(0, 1, 5))
    assert a["Details"] is host.model.quorix_effects_["main_effect"]
    assert not b["Effect"].any() and res.options["b"]["title"]["text"] == "b (0.0 %)"
    assert res.options["a"]["title"]["text"] == "a (12.5 %)"
    np.testing.assert_array_equal(c["Value"], [1.0, 2.0])  # categories, whatever grid_size
    assert res.options["c"]["xAxis"][0]["data"] == ["1.0", "2.0"]
    assert res.options["c"]["title"]["text"] == "c (50.0 %)"
    assert list(res.table[0].columns) == ["Value", "Effect"]
    assert "name" not in res.options["a"]["xAxis"][0] and res.options["a"]["tooltip"]["precision"] == 4


@pytest.mark.parametrize("features", ["a", ("a",), ("a", "a")])
def test_single_main_effect_forms_agree(features):
    host = make_host()
    res = host.run_effects(features, grid_size=4)
    ref = make_host().run_effects("a", grid_size=4)
    np.testing.assert_array_equal(res.value["Effect"], ref.value["Effect"])
    assert res.inputs["features"] == features


def test_pair_in_dataset_order():
    host = make_host()
    res = host.run_effects(("b", "a"), grid_size=3)
    x, y = res.value["Value"]
    np.testing.assert_allclose(x, [0.0, 0.5, 1.0])
    np.testing.assert_allclose(y, [1.0, 2.0, 3.0])
    effect = res.value["Effect"]
    assert effect.shape == (3, 3)
    assert effect[0, 0] == pytest.approx(0 * 100 + 3.0)  # columns run through y descending
    assert res.table.index.name == "a" and res.table.columns.name == "b"
    assert res.table.loc[1.0, 3.0] == pytest.approx(103.0) and res.table.iloc[0, -1] == effect[0, 0]
    assert res.options["title"]["text"] == "a & b (100.0 %)"
    assert res.options["xAxis"][0]["name"] == "a" and res.options["yAxis"][0]["name"] == "b"
    assert host.model.calls == [([0, 1], 9)]  # one call over the whole grid


def test_pair_stored_under_other_order_or_absent_is_zero():
    host = make_host(effects={"main_effect": {}, "interaction": {"b & a": {}}})
    res = host.run_effects(("a", "b"), grid_size=3)
    assert not res.value["Effect"].any() and res.options["title"]["text"] == "a & b (0.0 %)"
    assert host.model.calls == []


def test_batch_repeats_count_once_and_constant_columns():
    X = np.array([[2.0, 1.0, 1.0], [2.0, 2.0, 2.0]])
    host = make_host(X=X)
    res = host.run_effects((("a",), ("a",), ("c",)), grid_size=3)
    assert list(res.options) == ["a", "c"] and len(host.model.calls) == 2
    np.testing.assert_array_equal(res.value[0]["Value"], [2.0, 2.0, 2.0])


@pytest.mark.parametrize("features", [("a", ("b",)), ()])
def test_mixed_or_empty_features_are_refused(features):
    host = make_host()
    with pytest.raises(ValueError, match="features"):
        host.run_effects(features)
    assert host.dataset.reads == []


@pytest.mark.parametrize("kwargs, error", [
    ({"dataset": None}, TypeError),
    ({"grid_size": 200.0}, TypeError),
    ({"grid_size": True}, TypeError),
    ({"features": "zz"}, InvalidArgument),
    ({"features": ["a"]}, InvalidArgument),
    ({"features": ("a", "b", "c")}, InvalidArgument),
])
def test_argument_refusals(kwargs, error):
    host = make_host()
    with pytest.raises(error):
        host.run_effects(**kwargs)
    assert host.dataset.reads == []


def test_features_of_other_types_are_refused():
    host = make_host(types=["numerical", "mixed", "categorical"])
    with pytest.raises(ValueError, match="'b' has the type 'mixed'"):
        host.run_effects("b")
