"""The mixture-of-experts interpreter: fan-out over experts, averaged effects, gates, clusters."""

import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

from quorix import DataSet
from quorix.exceptions import InvalidArgument
from quorix.models import QxMoERegressor
from quorix.testsuite.interpret.moe import InterpretMoeFANOVA
from quorix.utils.constants import CLASSIFICATION
from quorix.utils.results import ValidationResult
from tests.testsuite.interpret.fanova.hosts import FakeDataSet

TYPE_ERROR = r"Argument '{}' has incorrect type \(expected {}, got {}\)"


class FakeInterpreter:
    """An expert host: each view records its keywords and answers with tagged parts."""

    def __init__(self, key, effects=(), slope=1.0, grid=None):
        self.key, self.effects, self.slope, self.grid = key, list(effects), slope, grid
        self.calls = []

    def _result(self, view, kwargs):
        self.calls.append((view, dict(kwargs)))
        kwargs.clear()  # an expert that changes what it was given must not change the inputs
        return ValidationResult(key="own", data="x", model="y", inputs={}, value={"v": self.key},
                                table=pd.DataFrame({"t": [self.key]}), options={"chart_id": self.key})

    def run_fi(self, **kw):
        return self._result("run_fi", kw)

    def run_ei(self, **kw):
        return self._result("run_ei", kw)

    def run_fi_pointwise(self, **kw):
        return self._result("run_fi_pointwise", kw)

    def run_ei_pointwise(self, **kw):
        return self._result("run_ei_pointwise", kw)

    def get_main_effects(self):
        return [e for e in self.effects if " & " not in e]

    def get_interactions(self):
        return [e for e in self.effects if " & " in e]

    def run_effects(self, features, dataset, grid_size):
        self.calls.append(("run_effects", {"features": features, "dataset": dataset, "grid_size": grid_size}))
        if len(features) == 1:
            grid = self.grid if self.grid is not None else np.linspace(0, 1, grid_size)
            value = {"Value": grid, "Effect": self.slope * grid, "Details": {}}
            table = pd.DataFrame({"Value": grid, "Effect": value["Effect"]})
        else:
            g1, g2 = np.linspace(0, 1, 3), np.linspace(10, 20, 2)
            value = {"Value": [g1, g2], "Effect": self.slope * np.add.outer(g1, g2), "Details": {}}
            table = pd.DataFrame(value["Effect"])
        return ValidationResult(key="interpret_effect", value=value, table=table,
                                options={"chart_id": "e" + self.key})


class FakeExpert:
    def __init__(self, interpreter):
        self.interpreter = interpreter

    def interpret(self, dataset):
        return self.interpreter


class Gate:
    """A gate whose raw weight is a fixed function of the cluster columns."""

    def __init__(self, fn):
        self.fn = fn
        self.calls = 0

    def predict_proba(self, X):
        self.calls += 1
        p = self.fn(np.asarray(X))
        return np.column_stack([1 - p, p])


class FakeMoE:
    name = "moe"

    def __init__(self, interpreters, gates=None, cluster_index=(0,)):
        self.estimators_ = {i.key: FakeExpert(i) for i in interpreters}
        self.pr_estimators_ = gates if gates is not None else {i.key: Gate(lambda X: np.full(len(X), 0.5))
                                                               for i in interpreters}
        self.cluster_features_index_ = list(cluster_index)


def host(interpreters, X=None, **kw):
    ds = FakeDataSet(np.zeros((4, 3)) if X is None else X, names=["a", "b", "c"])
    return ds, InterpretMoeFANOVA(ds, FakeMoE(interpreters, **kw))


@pytest.mark.parametrize("view, args, inputs", [
    ("run_fi", (), {"dataset": "test"}),
    ("run_ei", ("train",), {"dataset": "train"}),
    ("run_fi_pointwise", (), {"centered": True, "dataset": "test", "sample_index": 0}),
    ("run_fi_pointwise", ("main", 2, 0), {"centered": 0, "dataset": "main", "sample_index": 2}),
    ("run_ei_pointwise", ("train", 3), {"dataset": "train", "sample_index": 3}),
])
def test_views_fan_out_in_expert_order(view, args, inputs):
    experts = [FakeInterpreter(k) for k in ("2", "0", "1")]
    ds, h = host(experts)
    assert h._InterpretMoeFANOVA__interpreter == {"2": experts[0], "0": experts[1], "1": experts[2]}
    res = getattr(h, view)(*args)
    assert res.key == view.replace("run_", "interpret_") and (res.data, res.model) == ("ds", "moe")
    assert res.inputs == inputs and list(res.inputs) == sorted(inputs)
    assert all(e.calls == [(view, inputs)] for e in experts)
    assert list(res.value) == list(res.table) == list(res.options) == ["2", "0", "1"]
    assert res.value["0"] == {"v": "0"} and res.options["1"] == {"chart_id": "1"}
    assert getattr(h, view)(*args) is not res  # recomputed every call
    assert all(len(e.calls) == 2 for e in experts)


@pytest.mark.parametrize("call, message", [
    (lambda h: h.run_fi(None), TYPE_ERROR.format("dataset", "str", "NoneType")),
    (lambda h: h.run_fi_pointwise(sample_index=True), TYPE_ERROR.format("sample_index", "int", "bool")),
    (lambda h: h.run_ei_pointwise(sample_index=np.int64(1)), TYPE_ERROR.format("sample_index", "int", "numpy.int64")),
    (lambda h: h.run_effects("a", grid_size=True), TYPE_ERROR.format("grid_size", "int", "bool")),
    (lambda h: h.run_effects_moe_average("a", sample_size=5000.0), TYPE_ERROR.format("sample_size", "int", "float")),
    (lambda h: h.run_effects_moe_average("a", random_state=True), TYPE_ERROR.format("random_state", "int", "bool")),
    (lambda h: h.run_local_moe_weights(sample_index=True), TYPE_ERROR.format("sample_index", "int", "bool")),
    (lambda h: h.run_cluster_analysis(metric=["MSE"]), TYPE_ERROR.format("metric", "str", "list")),
    (lambda h: h.run_cluster_analysis(None), TYPE_ERROR.format("dataset", "str", "NoneType")),
])
def test_type_errors_come_before_any_work(call, message):
    expert = FakeInterpreter("0", effects=["a"])
    ds, h = host([expert])
    with pytest.raises(TypeError, match=message):
        call(h)
    assert expert.calls == [] and ds.reads == []


def test_empty_and_missing_experts():
    ds, h = host([])
    res = h.run_fi_pointwise()
    assert (res.value, res.table, res.options) == ({}, {}, {}) and res.inputs["sample_index"] == 0
    with pytest.raises(ValueError, match="^This effect does not exist.$"):
        h.run_effects_moe_average("a")
    model = FakeMoE([])
    model.estimators_ = None
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        InterpretMoeFANOVA(FakeDataSet(np.zeros((2, 1))), model)


def test_per_expert_effects():
    experts = [FakeInterpreter(k, slope=s) for k, s in (("0", 1.0), ("1", -2.0))]
    ds, h = host(experts)
    single = h.run_effects("b", grid_size=5)
    assert single.key == "interpret_effects" and single.inputs == {"dataset": "test", "features": "b", "grid_size": 5}
    assert experts[0].calls == [("run_effects", {"features": ("b",), "dataset": "test", "grid_size": 5})]
    assert list(single.options) == ["0", "1", "all"]
    combined = single.options["all"]
    assert [s["name"] for s in combined["series"]] == ["0", "1"] and len(combined["series"][1]["data"]) == 5
    assert combined["legend"]["data"] == ["0", "1"] and combined["xAxis"][0]["show"] is False
    tuple_form = h.run_effects(("b",), grid_size=5)
    assert tuple_form.inputs["features"] == ("b",) and list(tuple_form.value) == ["0", "1"]
    pair = h.run_effects(("c", "a"))
    assert experts[1].calls[-1][1]["features"] == ("a", "c") and list(pair.options) == ["0", "1"]
    ds.feature_types[1] = "categorical"
    bars = h.run_effects("b", grid_size=3).options["all"]
    assert {s["type"] for s in bars["series"]} == {"bar"}
    with pytest.raises(InvalidArgument, match="features must be a string, tuple, or None."):
        h.run_effects(["a"])


@pytest.mark.parametrize("features", [None, (), (("a",),), (("a",), ("b",))])
@pytest.mark.parametrize("view", ["run_effects", "run_effects_moe_average"])
def test_features_naming_no_effect_are_refused(view, features):
    expert = FakeInterpreter("0", effects=["a", "b"])
    ds, h = host([expert])
    with pytest.raises(ValueError, match="^features must be one feature name"):
        getattr(h, view)(features)
    assert expert.calls == [] and ds.reads == []


def test_average_effect_weights_experts_by_their_gates():
    X = np.column_stack([np.linspace(0, 1, 8), np.zeros(8), np.zeros(8)])
    # Gate "0" prefers high values of column "a", gate "1" low ones; expert "1" lacks the effect.
    gates = {"0": Gate(lambda Z: 0.2 + 0.6 * Z[:, 0]), "1": Gate(lambda Z: 0.8 - 0.6 * Z[:, 0])}
    experts = [FakeInterpreter("0", effects=["a"], slope=2.0), FakeInterpreter("1", effects=["b"], slope=5.0)]
    ds, h = host(experts, X=X, gates=gates)
    res = h.run_effects_moe_average("a", grid_size=4)
    grid = np.linspace(0, 1, 4)
    w0 = 0.2 + 0.6 * grid  # every row's column "a" is set to the grid value; the weights sum to 1
    np.testing.assert_allclose(res.value["Effect"], w0 * 2.0 * grid)
    np.testing.assert_array_equal(res.value["Value"], grid)
    assert experts[1].calls == [] and res.key == "interpret_effects_moe_average"
    assert res.inputs == {"dataset": "test", "features": "a", "grid_size": 4, "random_state": 0,
                          "sample_size": 5000}
    assert list(res.table.columns) == ["Value", "Effect"] and res.options["title"]["text"] == "a"
    # The gates were asked in stacked calls, not once per grid point.
    assert gates["0"].calls == 1
    # A feature the gates do not read: the weights are those of the rows as they are.
    res_b = h.run_effects_moe_average("b", grid_size=4)
    w1 = np.mean(0.8 - 0.6 * X[:, 0])
    np.testing.assert_allclose(res_b.value["Effect"], w1 * 5.0 * grid)


def test_average_interaction_table_follows_column_order():
    experts = [FakeInterpreter("0", effects=["a & c"], slope=1.0), FakeInterpreter("1", slope=9.0)]
    ds, h = host(experts, X=np.zeros((5, 3)))
    res = h.run_effects_moe_average(("c", "a"))
    assert res.inputs["features"] == ("c", "a") and experts[0].calls[0][1]["features"] == ("a", "c")
    expected = 0.5 * np.add.outer(np.linspace(0, 1, 3), np.linspace(10, 20, 2))  # expert "1": 0 at half weight
    np.testing.assert_allclose(res.value["Effect"], expected)
    assert (res.table.index.name, res.table.columns.name) == ("a", "c") and res.table.shape == (3, 2)
    assert res.options["title"]["text"] == "a & c" and res.options["xAxis"][0]["name"] == "a"


@pytest.mark.parametrize("sample_size, reseeded", [(3, True), (10, False), (None, False)])
def test_average_effect_sample(sample_size, reseeded):
    X = np.column_stack([np.arange(10.0), np.zeros(10), np.zeros(10)])
    gate = Gate(lambda Z: 1 / (1 + Z[:, 0]))
    ds, h = host([FakeInterpreter("0", effects=["b"]), FakeInterpreter("1", effects=["b"], slope=3.0)], X=X,
                 gates={"0": gate, "1": Gate(lambda Z: np.full(len(Z), 0.5))})
    np.random.seed(123)
    first = h.run_effects_moe_average("b", sample_size=sample_size, random_state=7).value["Effect"]
    after = np.random.rand()
    np.random.seed(7)
    rows = np.random.choice(10, 3, replace=False)
    assert (after == np.random.rand()) is reseeded
    np.random.seed(123)
    assert (after == np.random.rand()) is not reseeded
    used = rows if reseeded else np.arange(10)
    g = 1 / (1 + X[used, 0])
    w = np.mean(g / (g + 0.5))
    np.testing.assert_allclose(first, (w * 1.0 + (1 - w) * 3.0) * np.linspace(0, 1, 100))


def test_local_gate_weights():
    X = np.array([[0.0, 1, 2], [1.0, 3, 4], [0.5, 5, 6]])
    gates = {"0": Gate(lambda Z: Z[:, 0] * 0 + 0.25), "1": Gate(lambda Z: Z[:, 0] * 0 + 0.75)}

    class Model(FakeMoE):
        def get_pr_weight(self, X):
            self.rows = X
            return np.array([[0.25, 0.75]]), ["0", "1"]

    ds = FakeDataSet(X, names=["a", "b", "c"])
    h = InterpretMoeFANOVA(ds, Model([FakeInterpreter("0"), FakeInterpreter("1")], gates=gates))
    res = h.run_local_moe_weights()
    assert res.inputs == {"dataset": "test", "sample_index": 0}
    assert res.options["title"]["text"] == "Weights for test Data with Index 0"
    assert res.value["name"] == ["0", "1"] and res.value["weight"].tolist() == [0.25, 0.75]
    assert res.value["feature_name"] == ["a", "b", "c"] and res.table is None
    last = h.run_local_moe_weights("main", -1)
    assert last.options["title"]["text"] == "Weights for main Data with Index -1"
    assert last.value["feature_value"].tolist() == [0.5, 5, 6]
    assert last.options["xAxis"][0]["name"] == "Cluster ID" and last.options["yAxis"][0]["name"] == "Weights"
    with pytest.raises(ValueError, match=r"^sample_index must be the index of a row of the 'test' split, which has 3 "
                                         r"rows \(0 to 2, or -3 to -1 from its end\), got 3\.$"):
        h.run_local_moe_weights(sample_index=3)


class ClusterModel:
    """Three centres on a line; cluster 2 lies far from every row."""

    name = "moe"
    n_clusters = 3
    cluster_features_index_ = [1]
    centroids_scaled_ = np.array([[0.0], [2.0], [100.0]])
    centroids_ = np.array([[10.0], [12.0], [110.0]])
    estimators_ = {}

    class scaler_:
        @staticmethod
        def transform(X):
            return X

    def predict(self, X):
        return X[:, 0]

    def predict_proba(self, X):
        return np.column_stack([1 - X[:, 0], X[:, 0]])


@pytest.mark.parametrize("metric, order", [
    # Worst cluster first; the empty one (NaN) sorts last for a score, first for a loss.
    (None, ["2", "1", "0"]), ("MSE", ["2", "1", "0"]), ("R2", ["1", "0", "2"]),
])
def test_cluster_analysis(metric, order):
    # Column 1 places the rows; the row at 1.0 is as near to centre 0 as to centre 1.
    X = np.array([[1.0, -0.5], [2.0, 0.2], [4.0, 1.0], [3.0, 2.1], [0.0, 2.4], [5.0, 1.9]])
    y = np.array([1.0, 2.5, 4.0, 2.0, 1.0, 5.0])
    w = np.array([1.0, 2.0, 1.0, 1.0, 3.0, 1.0])
    ds = FakeDataSet(X, y=y, names=["p", "q"])
    ds.get_X_y_data = lambda dataset="main": (X, y.reshape(-1, 1), w)
    res = InterpretMoeFANOVA(ds, ClusterModel()).run_cluster_analysis(metric=metric)
    used = metric or "MSE"
    assert res.key == "interpret_cluster_analysis" and res.inputs == {"dataset": "test", "metric": metric}
    assert list(res.value) == [0, 1, 2]
    zero, one, empty = res.value[0], res.value[1], res.value[2]
    assert list(zero) == ["score", "size", "center", "data_info"]
    assert zero["data_info"] == {"dataset1": "test", "dataset2": "test", "sample_idx1": [0, 1, 2],
                                 "sample_idx2": [3, 4, 5], "name1": "Cluster-0", "name2": "Remaining"}
    assert (zero["size"], one["size"], empty["size"]) == (3, 3, 0) and np.isnan(empty["score"])
    assert empty["data_info"]["sample_idx1"] == [] and empty["data_info"]["sample_idx2"] == list(range(6))
    np.testing.assert_array_equal(one["center"], [12.0])
    if used == "MSE":
        assert zero["score"] == pytest.approx(np.average((X[:3, 0] - y[:3]) ** 2, weights=w[:3]))
    assert list(res.table.columns) == [used, "Size"] and res.table["Size"].dtype == float
    chart = res.options["cluster_performance"]
    assert chart["title"]["text"] == "Cluster Performance"
    assert chart["xAxis"][0]["data"] == order and chart["xAxis"][1]["name"] == "Cluster ID"
    assert chart["yAxis"][0]["name"] == used and chart["xAxis"][0]["show"] is False


def test_cluster_analysis_metric_defaults_and_refusal():
    X = np.array([[0.2, 0.0], [0.9, 1.9], [0.4, 0.1], [0.7, 2.0]])
    ds = FakeDataSet(X, y=[0, 1, 1, 0], names=["p", "q"])
    ds.task_type = CLASSIFICATION
    res = InterpretMoeFANOVA(ds, ClusterModel()).run_cluster_analysis()
    assert list(res.table.columns) == ["AUC", "Size"] and res.inputs["metric"] is None
    ds.task_type = "Clustering"
    with pytest.raises(ValueError, match="^Invalid metric name encountered.$"):
        InterpretMoeFANOVA(ds, ClusterModel()).run_cluster_analysis()


@pytest.fixture(scope="module")
def moe_data_set():
    rng = np.random.default_rng(0)
    n = 400
    side = rng.integers(0, 2, n)
    frame = pd.DataFrame({"r": np.where(side == 1, 4.0, -4.0) + rng.normal(size=n), "u": rng.normal(size=n),
                          "k": rng.choice([0.0, 1.0, 2.0], n)})
    frame["y"] = np.where(side == 1, 2.0, -1.0) * frame["u"] + 0.5 * frame["k"] + 0.01 * rng.normal(size=n)
    ds = DataSet().load_dataframe(frame, name="regimes")
    ds.set_feature_type("k", "categorical")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


def test_linear_experts_averaged_over_a_feature_the_gates_do_not_read(moe_data_set):
    ds = moe_data_set
    X, y, _ = ds.get_X_y_data("train")
    model = QxMoERegressor(n_clusters=2, cluster_features=["r"], feature_names=ds.feature_names,
                           feature_types=ds.feature_types, name="moe").fit(X, y)
    h = InterpretMoeFANOVA(ds, model)
    res = h.run_effects_moe_average("u", grid_size=7)
    X_test = ds.get_X_y_data("test")[0]
    mean_weights = model.get_pr_weight(X_test)[0].mean(axis=0)
    slopes = np.array([e.quorix_effects_["main_effect"]["u"]["coefs"][0] for e in model.estimators_.values()])
    grid = np.linspace(X_test[:, 1].min(), X_test[:, 1].max(), 7)
    np.testing.assert_allclose(res.value["Effect"], mean_weights @ slopes * grid, rtol=1e-10, atol=1e-12)
    assert sorted(np.round(slopes, 1).tolist()) == [-1.0, 2.0]
    fi = h.run_fi()
    assert list(fi.value) == ["0", "1"] and fi.value["0"]["Name"].tolist() == ds.feature_names
    assert set(h.run_effects("k").options) == {"0", "1", "all"}


def test_tree_experts_and_their_interactions(moe_data_set):
    ds = moe_data_set
    X, y, _ = ds.get_X_y_data("train")
    with threadpool_limits(limits=1):
        model = QxMoERegressor(n_clusters=2, expert="xgb", name="moe",
                               expert_params={"n_jobs": 1, "n_estimators": 8, "max_depth": 2}).fit(X, y)
        h = InterpretMoeFANOVA(ds, model)
        names = [n for e in h._InterpretMoeFANOVA__interpreter.values() for n in e.get_interactions()]
        res = h.run_effects_moe_average(tuple(names[0].split(" & ")), grid_size=6, sample_size=50)
    assert res.value["Effect"].shape == (6, len(res.value["Value"][1]))
    assert res.options["series"][0]["type"] == "heatmap"
