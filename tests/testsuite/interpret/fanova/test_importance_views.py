"""Global, per-sample and linear importance views and the coefficient table."""

import numpy as np
import pandas as pd
import pytest

from quorix.testsuite.interpret.fanova.ei_overall import GlobalEffectImportance
from quorix.testsuite.interpret.fanova.ei_pointwise import LocalEffectImportance
from quorix.testsuite.interpret.fanova.fi_overall import GlobalFeatureImportance
from quorix.testsuite.interpret.fanova.fi_pointwise import LocalFeatureImportance
from quorix.testsuite.interpret.fanova.linear_fi_pointwise import LocalLinearFeatureImportance
from quorix.testsuite.interpret.linear_model.coef_table import LinearCoefficients
from tests.testsuite.interpret.fanova.hosts import FakeDataSet, FakeModel, made

GLOBAL = [
    (GlobalFeatureImportance, "run_fi", "calculate_fi", "Score", "Feature Importance"),
    (GlobalEffectImportance, "run_ei", "calculate_ei", "Importance", "Effect Importance"),
]


def bars(options):
    return options["yAxis"][0]["data"], [d["value"] for d in options["series"][0]["data"]]


@pytest.mark.parametrize("cls, run, hook, column, title", GLOBAL)
def test_global_importance(cls, run, hook, column, title):
    ds = FakeDataSet(np.zeros((3, 3)))
    names, scores = ["a", "b", "c"], [0.5, -2, 1]
    host = made(cls, ds, FakeModel(), **{hook: (names, scores)})
    res = getattr(host, run)()
    assert res.key == "interpret_ei" and res.data == "ds" and res.model == "m"
    assert res.inputs == {"dataset": "test"} and ds.reads == ["test"]
    assert res.value["Name"] is names and res.value[column] is scores
    pd.testing.assert_frame_equal(res.table, pd.DataFrame({"Name": names, column: scores}))
    assert bars(res.options) == (["a", "c", "b"], [0.5, 1.0, -2.0])
    assert res.options["title"]["text"] == title and res.options["tooltip"]["precision"] == 4
    assert res.options["xAxis"][0]["name"] == "Importance"
    assert getattr(host, run)("train").inputs == getattr(host, run)(dataset="train").inputs == {"dataset": "train"}
    nan = made(cls, ds, FakeModel(), **{hook: (names, [np.nan, 1.0, -3.0])})
    assert bars(getattr(nan, run)().options)[0] == ["b", "c", "a"]
    empty = getattr(made(cls, ds, FakeModel(), **{hook: ([], [])}), run)()
    assert list(empty.table.columns) == ["Name", column] and len(empty.table) == 0
    ds.reads.clear()
    with pytest.raises(TypeError, match=r"Argument 'dataset' has incorrect type \(expected str, got NoneType\)"):
        getattr(host, run)(None)
    assert ds.reads == []
    with pytest.raises(TypeError):
        getattr(made(cls, ds, FakeModel()), run)()  # no hook: the mixin's own returns None


POINTWISE = [
    (LocalFeatureImportance, "run_fi_pointwise", "interpret_fi_local"),
    (LocalEffectImportance, "run_ei_pointwise", "interpret_ei_pointwise"),
]


def stems(options):
    bar = options["series"][0]
    return bar["x_value"], [d["value"] for d in bar["data"]], [d["label"]["formatter"] for d in bar["data"]]


@pytest.mark.parametrize("cls, run, key", POINTWISE)
def test_pointwise_importance(cls, run, key):
    X = np.array([[10.0, 20.0, 30.0], [1.0, 2.0, 3.0]])
    ds = FakeDataSet(X, y=[1.0, 0.0])
    scores = np.array([0.5, -2.0, 1.0])
    pred = np.array([0.123456])
    if cls is LocalFeatureImportance:
        host = made(cls, ds, FakeModel(), calculate_fi_pointwise=(["a", "b", "c"], scores, pred))
        res = host.run_fi_pointwise(centered=False)
        assert res.inputs == {"centered": False, "dataset": "test", "sample_index": 0}
        assert res.value["Values"] is not None and list(res.value["Values"]) == [10, 20, 30]
    else:
        values = np.array([10.0, 20.0, 30.0])
        host = made(cls, ds, FakeModel(), calculate_ei_pointwise=(["a", "b", "c"], values, scores, pred))
        res = host.run_ei_pointwise()
        assert res.inputs == {"dataset": "test", "sample_index": 0}
    assert res.key == key and res.value["Importance"] is scores
    assert list(res.table.columns) == ["Name", "Importance", "Values"]
    assert stems(res.options) == (["a", "c", "b"], [0.5, 1.0, -2.0], ["10", "30", "20"])
    assert res.options["title"]["text"] == "Predicted: 0.1235 | Actual: 1.0000"
    assert res.options["tooltip"]["precision"] == 4
    extra = {"centered": False} if cls is LocalFeatureImportance else {}
    assert getattr(host, run)(sample_index=-1, **extra).options["title"]["text"].endswith("Actual: 0.0000")
    for bad in (True, np.int64(0), 0.0):
        with pytest.raises(TypeError, match="Argument 'sample_index' has incorrect type"):
            getattr(host, run)(sample_index=bad)
    with pytest.raises(ValueError, match=r"^sample_index must be the index of a row of the 'test' split, which has 2 "
                                         r"rows \(0 to 1, or -2 to -1 from its end\), got 2\.$"):
        getattr(made(cls, ds, FakeModel()), run)(sample_index=2)  # before any hook


def test_pointwise_centering_and_hook_arguments():
    ds = FakeDataSet(np.array([[0.0, 1.0], [2.0, 3.0]]))
    seen = {}

    class Host(LocalFeatureImportance, LocalEffectImportance):
        dataset, model = ds, FakeModel()

        def calculate_fi_pointwise(self, X):
            seen["fi"] = X
            return ["a", "b"], [5.0, 5.0], np.array([1.0])

        def predict_main_effect(self, X):
            seen["main"] = X
            return np.array([[1.0, 4.0], [3.0, 8.0]])

        def calculate_ei_pointwise(self, X):
            seen["ei"] = X
            return [], np.array([]), np.array([]), np.array([0.0])

    res = Host().run_fi_pointwise()
    np.testing.assert_array_equal(res.value["Importance"], [3.0, -1.0])
    assert res.inputs == {"centered": True, "dataset": "test", "sample_index": 0}
    assert seen["fi"].shape == (2,) and seen["main"] is ds.X
    empty = Host().run_ei_pointwise(sample_index=1)
    assert seen["ei"].shape == (1, 2) and seen["ei"][0, 0] == 2.0
    assert len(empty.table) == 0 and list(empty.table.columns) == ["Name", "Importance", "Values"]


def test_linear_pointwise_importance():
    ds = FakeDataSet(np.array([[0.5, -1.0, 2.0], [1.5, 1.0, 0.0]]), y=[1.0, 0.0])
    coefs = np.array([1.0, 2.0, 0.5])
    host = made(LocalLinearFeatureImportance, ds, FakeModel(),
                calculate_linear_fi_pointwise=(["a", "b", "c"], "ignored", coefs, np.array([0.73])))
    res = host.run_linear_fi_pointwise(centered=False)
    assert res.key == "interpret_linear_fi_pointwise"
    assert res.inputs == {"centered": False, "dataset": "test", "sample_index": 0}
    np.testing.assert_array_equal(res.value["Importance"], [0.5, -2.0, 1.0])
    assert list(res.table.columns) == ["Name", "Importance", "Values", "Coefficients"]
    series = res.options["series"]
    assert series[0]["x_value"] == ["a", "c", "b"] and [d["value"] for d in series[0]["data"]] == [0.5, 1.0, -2.0]
    assert [s["data"] for s in series[1:]] == [[[0.0, "a"], [1.0, "a"]], [[0.0, "c"], [0.5, "c"]],
                                              [[0.0, "b"], [2.0, "b"]]]
    assert res.options["title"]["text"] == "Predicted: 0.7300 | Actual: 1.0000"
    centred = host.run_linear_fi_pointwise(sample_index=1)
    np.testing.assert_allclose(centred.value["Importance"], [0.5, 2.0, -0.5])
    one = made(LocalLinearFeatureImportance, FakeDataSet(np.array([[3.0, 4.0]])), FakeModel(),
               calculate_linear_fi_pointwise=(["a", "b"], None, np.array([1.0, 0.0]), np.array([0.0])))
    np.testing.assert_array_equal(one.run_linear_fi_pointwise().value["Importance"], [0.0, 0.0])


def coef_model():
    mains = {
        "x1": {"coefs": np.array([0.5]), "feature_names_out": ["x1"]},
        "x2": {"coefs": np.array([-2.0]), "feature_names_out": ["x2"]},
        "x3": {"coefs": np.array([0.0, 1.0, np.nan]), "feature_names_out": ["x3_a", "x3_b", "x3_c"]},
    }
    return FakeModel({"main_effect": mains})


@pytest.mark.parametrize("features, names", [
    (None, ["x1", "x2", "x3_a", "x3_b", "x3_c"]),
    ("x3", ["x3_a", "x3_b", "x3_c"]),
    (("x2", "x1"), ["x1", "x2"]),
])
def test_coefficient_table(features, names):
    host = made(LinearCoefficients, FakeDataSet(np.zeros((1, 3)), names=["x1", "x2", "x3"]), coef_model())
    res = host.run_coef(features)
    assert res.key == "interpret_glm_coef" and res.inputs == {"features": features}
    assert list(res.table["Name"]) == names
    cats, values = bars(res.options)
    assert cats[-1] == ("x3_c" if "x3_c" in names else cats[-1])  # NaN last
    assert res.options["title"]["text"] == "Model Coefficients"
    assert res.options["xAxis"][0]["type"] == "value"
    if features is None:
        assert cats == ["x3_a", "x1", "x3_b", "x2", "x3_c"]


def test_coefficient_table_of_no_feature_fails():
    with pytest.raises(ValueError):
        made(LinearCoefficients, FakeDataSet(np.zeros((1, 3))), coef_model()).run_coef("x")
    # a name that is no feature is refused (as the suite refuses it), never dropped without a word
    host = made(LinearCoefficients, FakeDataSet(np.zeros((1, 3)), names=["x1", "x2", "x3"]), coef_model())
    with pytest.raises(ValueError, match=r"^features names 'nothing', which is not a feature of the data set "):
        host.run_coef(("x1", "nothing"))
