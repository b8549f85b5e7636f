"""Local-linear-model views of ReLU networks: profile, summary and the host."""

import numpy as np
import pandas as pd
import pytest

from quorix import DataSet
from quorix.models import QxReLUDNNClassifier, QxReLUDNNRegressor
from quorix.testsuite.interpret.tessimar.base import InterpretReLUDNN
from quorix.testsuite.interpret.tessimar.lin_profile import LLMProfile
from quorix.testsuite.interpret.tessimar.lin_summary import LLMSummary
from tests.testsuite.interpret.fanova.hosts import FakeDataSet, FakeModel, made

SMALL = {"hidden_layer_sizes": (6, 4), "n_epochs": 3, "batch_size": 64, "verbose": False}


pytestmark = pytest.mark.usefixtures("one_torch_thread")


def profile_host(X, groups, weights, importance=(0.125, 0.875)):
    stats = (len(groups), np.column_stack([np.zeros(len(groups)), weights]), groups,
             np.array([len(g) for g in groups]), None, None)
    ds = FakeDataSet(X, names=["x1", "x2"])
    return ds, made(LLMProfile, ds, FakeModel(), get_llm_statistics=stats,
                    calculate_fi=(["x1", "x2"], np.asarray(importance)))


def test_profile_points_labels_and_title():
    X = np.array([[3.0, 0], [1.0, 0], [2.0, 0], [5.0, 0], [5.0, 0], [4.0, 0], [6.0, 0]])
    groups = [np.array([0, 1, 2]), np.array([3, 4]), np.array([5, 6])]
    # Model 1 has one value of x1 only: it is left out, leaving a gap in the labels.
    ds, h = profile_host(X, groups, np.array([[2.0, 1], [1.0, 1], [-1.0, 1]]))
    res = h.run_lin_profile("x1")
    assert res.key == "lin_profile" and (res.data, res.model) == ("ds", "m") and ds.reads == ["test"]
    assert res.inputs == {"dataset": "test", "feature": "x1", "nllms": 30}
    assert list(res.value) == ["feature", "sample_idx_by_llms", "feature_names", "feature_importance"]
    assert res.value["sample_idx_by_llms"] is groups and res.table is None
    assert res.options["title"]["text"] == "LLM Feature Importance of x1: 12.5%"
    lines = [s for s in res.options["series"] if s["type"] == "line" and s.get("smooth") is not True]
    assert [s["name"] for s in lines] == ["0", "2"]
    # Sorted by the feature, contribution centred on its mean over the model's rows.
    assert lines[0]["data"] == [[1.0, -2.0], [2.0, 0.0], [3.0, 2.0]]
    assert lines[1]["data"] == [[4.0, 1.0], [6.0, -1.0]]
    # Both charts share the x range of the drawn points.
    assert {(ax.get("min"), ax.get("max")) for ax in res.options["xAxis"]} == {(1.0, 6.0)}


@pytest.mark.parametrize("importance, text", [(0.1, "10.0%"), (0.123456, "12.35%"), (1.0, "100.0%")])
def test_profile_title_percent(importance, text):
    X = np.array([[0.0, 1], [1.0, 1]])
    _, h = profile_host(X, [np.array([0, 1])], np.array([[1.0, 1]]), importance=(1 - importance, importance))
    assert h.run_lin_profile("x2").options is None  # x2 constant within the model: nothing drawn
    _, h = profile_host(X, [np.array([0, 1])], np.array([[1.0, 1]]), importance=(importance, 1 - importance))
    assert h.run_lin_profile("x1").options["title"]["text"].endswith(": " + text)


@pytest.mark.parametrize("n_models, nllms, drawn", [(35, 30, 30), (12, 30, 12), (35, 5, 5), (35, 0, 0)])
def test_profile_draws_at_most_the_models_there_are(n_models, nllms, drawn):
    X = np.column_stack([np.arange(2.0 * n_models), np.zeros(2 * n_models)])
    groups = [np.array([2 * k, 2 * k + 1]) for k in range(n_models)]
    _, h = profile_host(X, groups, np.ones((n_models, 2)))
    res = h.run_lin_profile("x1", nllms=nllms)
    names = [] if res.options is None else [s["name"] for s in res.options["series"] if s.get("smooth") is not True]
    assert names == [str(k) for k in range(drawn)] and res.inputs["nllms"] == nllms


def test_profile_edge_cases():
    # Population standard deviations 0.5e-5 and 0.25e-5: below 1e-5, no model is drawn.
    X = np.array([[0.0, 0], [1e-5, 0], [0.0, 0], [0.5e-5, 0]])
    _, h = profile_host(X, [np.array([0, 1]), np.array([2, 3])], np.ones((2, 2)))
    assert h.run_lin_profile("x1").options is None
    X = np.array([[0.0, 0], [2e-5, 0], [0.0, 0], [1e-5, 0]])  # standard deviations 1e-5 and 0.5e-5
    _, h = profile_host(X, [np.array([0, 1]), np.array([2, 3])], np.ones((2, 2)))
    res = h.run_lin_profile("x1")
    assert [s["name"] for s in res.options["series"] if s.get("smooth") is not True] == ["0"]
    _, none = profile_host(X, [], np.zeros((0, 2)))
    res = none.run_lin_profile("x1")
    assert res.options is None and res.value["sample_idx_by_llms"] == []
    for bad, message in ((None, "feature"), (True, "nllms"), (5.0, "nllms")):
        kwargs = {"feature": bad} if message == "feature" else {"feature": "x1", "nllms": bad}
        with pytest.raises(TypeError, match="Argument '" + message + "' has incorrect type"):
            h.run_lin_profile(**kwargs)
    with pytest.raises(ValueError):
        h.run_lin_profile("nope")


def test_summary_view_forwards_the_split():
    calls = []
    ds = FakeDataSet(np.zeros((3, 2)))
    table = pd.DataFrame({"LLM": [0]})
    h = made(LLMSummary, ds, FakeModel())
    h.summarize = lambda *args: calls.append(args) or table
    res = h.run_lin_summary()
    assert res.key == "lin_summary" and res.inputs == {"dataset": "test"} and res.table is table
    assert res.value is None and res.options is None and calls[0][2] is None and calls[0][0] is ds.X
    with pytest.raises(TypeError, match=r"Argument 'dataset' has incorrect type \(expected str, got NoneType\)"):
        h.run_lin_summary(None)


@pytest.fixture(scope="module")
def networks():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=240), "b": rng.uniform(0, 100, 240), "c": rng.normal(size=240)})
    frame["y"] = np.abs(frame["a"]) + frame["b"] / 50 + 0.1 * rng.normal(size=240)
    reg = DataSet().load_dataframe(frame, name="reg")
    reg.set_random_split(test_ratio=0.25, random_state=0)
    cls_frame = frame.assign(y=(frame["y"] > frame["y"].median()).astype(int))
    clf = DataSet().load_dataframe(cls_frame, name="clf")
    clf.set_random_split(test_ratio=0.25, random_state=0)
    out = {}
    for ds, model in ((reg, QxReLUDNNRegressor(name="net", **SMALL)), (clf, QxReLUDNNClassifier(name="net", **SMALL))):
        X, y, _ = ds.get_X_y_data("train")
        out[ds.name] = (ds, model.fit(X, y))
    return out


@pytest.mark.parametrize("which", ["reg", "clf"])
def test_host_statistics_and_summary(networks, which):
    ds, model = networks[which]
    h = model.interpret(ds)
    assert isinstance(h, InterpretReLUDNN) and h.model is model and h.dataset is ds
    X, y, _ = ds.get_X_y_data("test")
    n, abw, idx, counts, ymean, ystd = h.get_llm_statistics(X, y)
    ids, coef, bias = model._llm_info(X)
    assert n == len(idx) == abw.shape[0] == len(np.unique(ids)) and abw.shape[1] == 4
    assert list(counts) == sorted(counts, reverse=True) and counts.sum() == len(X)
    assert sorted(np.concatenate(idx).tolist()) == list(range(len(X)))
    for k in (0, n - 1):
        rows = idx[k]
        assert list(rows) == sorted(rows) and len(set(ids[rows])) == 1
        np.testing.assert_array_equal(abw[k], np.r_[bias[rows[0]], coef[rows[0]]])
        assert ymean[k] == pytest.approx(y[rows].mean()) and ystd[k] == pytest.approx(y[rows].std())
    names, fi = h.calculate_fi(X)
    assert list(names) == ["a", "b", "c"] and fi.sum() == pytest.approx(1.0)
    np.testing.assert_allclose(fi, (coef * X).var(axis=0) / (coef * X).var(axis=0).sum())
    table = h.run_lin_summary().table
    metric = "AUC" if which == "clf" else "MSE"
    assert list(table.columns) == ["LLM", "Count", "Response Mean", "Response Std", "Local " + metric,
                                   "Global " + metric]
    assert len(table) == min(10, n) and table["Count"].tolist() == counts[:len(table)].tolist()
    if metric == "MSE":
        # On its own rows an LLM's linear function is the network; "Global" scores it on every row.
        rows = idx[0]
        pred = model.predict(X)
        assert table["Local MSE"][0] == pytest.approx(np.mean((y.ravel()[rows] - pred[rows]) ** 2), rel=1e-4)
        linear = abw[0, 0] + X @ abw[0, 1:]
        assert table["Global MSE"][0] == pytest.approx(np.mean((y.ravel() - linear) ** 2))


def test_host_views(networks):
    ds, model = networks["reg"]
    h = model.interpret(ds)
    X, _, _ = ds.get_X_y_data("test")
    pc = h.run_llm_pc()
    n = len(h.get_llm_statistics(X, None)[2])
    assert pc.key == "interpret_llm_pc" and pc.inputs == {"dataset": "test"}
    assert pc.value["coefficients"].shape == (min(30, n), 3) and list(pc.table.columns) == ["a", "b", "c"]
    assert [ax["name"] for ax in pc.options["parallelAxis"]] == ["a", "b", "c", "Count"]
    assert len(pc.options["series"][0]["data"]) == min(30, n)
    violin = h.run_llm_violin()
    assert violin.key == "interpret_llm_violin" and violin.inputs == {"dataset": "test", "feature": None}
    assert list(violin.table.index) == ["a", "b", "c"] and list(violin.table.columns) == ["Min", "Q1", "Median",
                                                                                          "Q3", "Max"]
    one = h.run_llm_violin(feature="b", dataset="train")
    assert list(one.table.index) == ["b"] and one.value["Coefficients"].shape[1] == 1
    with pytest.raises(ValueError, match="feature"):
        h.run_llm_violin(feature="z")
    local = h.run_linear_fi_pointwise(sample_index=3, centered=False)
    _, coef, bias = model._llm_info(X[[3]])
    np.testing.assert_allclose(local.value["Coefficients"], coef[0])
    assert local.value["Importance"].sum() + bias[0] == pytest.approx(model.predict(X[[3]])[0], rel=1e-4)
    fi = h.run_fi()
    assert fi.table["Score"].sum() == pytest.approx(1.0)
    profile = h.run_lin_profile(feature="b")
    assert profile.options is None or profile.options["title"]["text"].startswith("LLM Feature Importance of b: ")
