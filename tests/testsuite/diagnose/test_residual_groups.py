import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestRegressor
from sklearn.metrics import pairwise_distances

from quorix.data.local_dataset import LocalDataSet
from quorix.testsuite.diagnose.residual_groups import ResidualClusterTest as RCT
from quorix.testsuite.diagnose.robustness import RobustnessTest
from quorix.testsuite.utils.proximity import forest_nearest_medoid, kmedoids
from quorix.testsuite.utils.metric_tools import safe_mean_squared_error

from .conftest import check_drift_record, make_dataset, model_for

TYPE_MSG = "Argument '%s' has incorrect type (expected %s, got %s)"
SMALL = dict(rf_n_estimators=10, n_clusters=3)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(n_clusters=True), TypeError, TYPE_MSG % ("n_clusters", "int", "bool")),
        (dict(n_clusters=5.0), TypeError, TYPE_MSG % ("n_clusters", "int", "float")),
        (dict(n_clusters=np.int64(5)), TypeError, TYPE_MSG % ("n_clusters", "int", "numpy.int64")),
        (dict(rf_max_depth=None), TypeError, TYPE_MSG % ("rf_max_depth", "int", "NoneType")),
        (dict(metric=5), TypeError, TYPE_MSG % ("metric", "str", "int")),
        (dict(dataset=np.str_("test")), TypeError, TYPE_MSG % ("dataset", "str", "numpy.str_")),
        (dict(alpha=None, dataset=1), TypeError, "Argument 'alpha' has incorrect type (expected float, got NoneType)"),  # alpha first
        # values that cannot work are refused before the model is asked
        (dict(response_type="residual"), ValueError, "Invalid response_type 'residual'"),
        (dict(cluster_method="fasterpam"), ValueError, "Invalid cluster_method 'fasterpam'"),
        (dict(n_clusters=0), ValueError, "n_clusters must be a positive number of clusters (1 or more), got 0."),
        (dict(metric="AUC "), ValueError, "Invalid metric name encountered."),
    ],
)
def test_refusals(reg_ds, kwargs, error, message):
    model = model_for(reg_ds)
    with pytest.raises(error) as err:
        RCT(reg_ds, model).run(**kwargs)
    assert message in str(err.value) and model.calls == 0


def test_more_clusters_than_samples_is_refused_before_the_forest(reg_ds, monkeypatch):
    monkeypatch.setattr(RandomForestRegressor, "fit", lambda *a, **k: pytest.fail("forest fitted"))
    with pytest.raises(ValueError, match="Invalid n_clusters 6; there are only 5 samples"):
        RCT(reg_ds, model_for(reg_ds)).run(n_clusters=6, sample_size=5)


def test_pairwise_distances_equal_sklearn_hamming(reg_ds):
    X, y, _ = reg_ds.get_X_y_data("test")
    rf = RandomForestRegressor(n_estimators=7, max_depth=3, random_state=0).fit(X, y.ravel())
    leaves = rf.apply(X)
    full = RCT.get_pairwise_distances(rf, X)
    np.testing.assert_array_equal(full, pairwise_distances(leaves, leaves, metric="hamming"))
    assert np.array_equal(full, full.T) and not full.diagonal().any()
    assert np.all(np.isclose(full * 7, np.round(full * 7)))  # multiples of 1/T
    two = RCT.get_pairwise_distances(rf_model=rf, X=X, subidx=[4, 2])
    assert two.shape == (40, 2) and two[4, 0] == 0 and two[2, 1] == 0
    with pytest.raises(IndexError):
        RCT.get_pairwise_distances(rf, X, [40])
    with pytest.raises(TypeError, match=r"takes at least 2 positional arguments \(1 given\)"):
        RCT.get_pairwise_distances(rf)


def test_report_on_regression():
    ds = make_dataset(n_train=10, n_test=80, weights=True, seed=2)
    model = model_for(ds)
    result = RCT(ds, model).run(**SMALL)
    assert model.calls == 1  # the metric's prediction is the response model's as well
    value = result.value
    assert result.key == "diagnose_residual_groups" and list(result.inputs) == sorted(result.inputs)
    assert result.inputs["metric"] is None and result.inputs["alpha"] == 0.1
    assert list(value) == ["feature_importance", "cluster_X", "cluster_y", "cluster_sample_weight",
                           "cluster_labels", "cluster_pred_func", "clusters"]
    X, y, w = ds.get_X_y_data("test")
    np.testing.assert_array_equal(value["cluster_X"], X)
    assert len(value["feature_importance"]) == 3
    labels = value["cluster_labels"]
    assert np.array_equal(value["cluster_pred_func"](X), labels)
    assert list(value["clusters"]) == [0, 1, 2]
    response = np.abs(y.ravel() - model.predict(X))
    for cid, record in value["clusters"].items():
        assert list(record) == ["score", "size", "residual", "data_info"]
        idx = np.flatnonzero(labels == cid)
        assert record["size"] == len(idx) and type(record["size"]) is int
        assert np.isclose(record["residual"], response[idx].mean())  # unweighted
        assert np.isclose(record["score"], safe_mean_squared_error(y[idx], model.predict(X[idx]), w[idx]))
        info = record["data_info"]
        assert info["sample_idx1"] == idx.tolist() and info["name1"] == "Cluster-%d" % cid
        assert sorted(info["sample_idx1"] + info["sample_idx2"]) == list(range(80))
        check_drift_record(ds, info)
    table = result.table
    assert table.columns.tolist() == ["MSE", "Size", "abs_residual"]
    assert all(dtype == np.float64 for dtype in table.dtypes)
    assert table["abs_residual"].is_monotonic_decreasing
    assert list(result.options) == ["cluster_residual", "cluster_performance", "feature_importance"]
    assert result.options["feature_importance"]["title"]["text"] == "Feature Importance for RF abs_residual Model"


def test_cluster_function_labels_new_rows_by_the_reference_leaves():
    ds = make_dataset(n_train=10, n_test=120, seed=4)
    result = RCT(ds, model_for(ds)).run(sample_size=50, **SMALL)
    func = result.value["cluster_pred_func"]
    X = result.value["cluster_X"]
    # a short matrix (fewer rows than the largest reference position) and rows on their own
    np.testing.assert_array_equal(func(X[:3]), result.value["cluster_labels"][:3])
    np.testing.assert_array_equal(func(X[::-1]), result.value["cluster_labels"][::-1])


def test_sampling_is_reproducible_and_reseeds_numpy(reg_ds):
    runs = []
    for _ in range(2):
        np.random.seed(99)
        runs.append(RCT(reg_ds, model_for(reg_ds)).run(sample_size=25, random_state=3, **SMALL))
        after = np.random.get_state()[1].copy()
    np.random.seed(3)
    np.random.choice(40, 25, replace=False)
    assert np.array_equal(after, np.random.get_state()[1])
    assert np.array_equal(runs[0].value["cluster_labels"], runs[1].value["cluster_labels"])
    assert runs[0].table.equals(runs[1].table)


def test_empty_clusters_get_nan_records():
    frame = pd.DataFrame({"x1": np.zeros(12), "x2": np.ones(12), "y": np.arange(12.0)})
    ds = LocalDataSet()
    ds.load_dataframe(frame, name="flat")
    ds.set_task_type("Regression")
    result = RCT(ds, model_for(ds)).run(dataset="main", rf_n_estimators=3, n_clusters=3, cluster_method="alternate")
    clusters = result.value["clusters"]
    assert clusters[0]["size"] == 12 and clusters[0]["data_info"]["sample_idx2"] == []
    for cid in (1, 2):
        assert clusters[cid]["size"] == 0 and np.isnan(clusters[cid]["score"]) and np.isnan(clusters[cid]["residual"])
        assert clusters[cid]["data_info"]["sample_idx1"] == [] and len(clusters[cid]["data_info"]["sample_idx2"]) == 12
    assert result.table.index.tolist()[0] == 0 and result.table["Size"].tolist()[1:] == [0.0, 0.0]


@pytest.mark.parametrize("response_type", ["sq_residual", "abs_residual_perturb", "sq_residual_perturb"])
def test_responses(reg_ds, response_type):
    model = model_for(reg_ds)
    result = RCT(reg_ds, model).run(response_type=response_type, n_repeats=2, **SMALL)
    X, y, _ = reg_ds.get_X_y_data("test")
    if response_type == "sq_residual":
        response = (y.ravel() - model.predict(X)) ** 2
    else:
        # the perturbation always uses seed 0, whatever the run's random_state
        preds = RobustnessTest(reg_ds, model)._repeat_perturb_pred(X, model.predict, 2)
        diff = y - preds
        response = np.mean(np.abs(diff) if response_type.startswith("abs") else diff**2, axis=1)
    labels = result.value["cluster_labels"]
    means = [response[labels == c].mean() for c in range(3)]
    assert np.allclose([result.value["clusters"][c]["residual"] for c in range(3)], means)
    assert result.table.columns[-1] == response_type


def test_interval_width_response_on_classification_with_a_label_metric():
    ds = make_dataset(n_train=30, n_test=90, classification=True, weights=True, seed=5)
    result = RCT(ds, model_for(ds)).run(response_type="pi_width", metric="ACC", **SMALL)
    idx = result.value["clusters"][0]["data_info"]["sample_idx1"] + result.value["clusters"][0]["data_info"]["sample_idx2"]
    assert len(idx) == 45  # the calibration half of "test" is left out
    X, y, w = ds.get_X_y_data("test")
    kept = np.sort(idx)
    np.testing.assert_array_equal(np.sort(result.value["cluster_X"], axis=0), np.sort(X[kept], axis=0))
    assert np.array_equal(np.sort(result.value["cluster_sample_weight"]), np.sort(w[kept]))
    # the clusters are scored on predicted labels, so accuracy is a number
    assert all(not np.isnan(r["score"]) for r in result.value["clusters"].values() if r["size"])
    assert result.table.columns.tolist() == ["ACC", "Size", "pi_width"]


@pytest.mark.parametrize("metric, worst_first", [("MSE", "descending"), ("R2", "ascending")])
def test_charts_put_the_worst_clusters_first(reg_ds, metric, worst_first):
    result = RCT(reg_ds, model_for(reg_ds)).run(metric=metric, **SMALL)
    table = result.table

    def bars(name):
        chart = result.options[name]
        ids = [int(c) for c in chart["xAxis"][0]["data"]]
        return ids, [bar["value"] for bar in chart["series"][0]["data"]]

    ids, values = bars("cluster_residual")
    assert values == table.loc[ids, "abs_residual"].tolist() and values == sorted(values, reverse=True)
    ids, values = bars("cluster_performance")
    assert values == table.loc[ids, metric].tolist()
    assert values == sorted(values, reverse=worst_first == "descending")


def _groups_on_one_thread(ds, model, response_type, sample_size, **kwargs):
    """The groups as the test made them with the forest fitted on one thread over the float64
    features and every row's leaves held at once: (labels, importances, data_info lists)."""
    X, y, w = ds.get_X_y_data("test")
    prediction = model.predict(X)
    response = np.abs(y.ravel() - prediction) if response_type == "abs_residual" else (y.ravel() - prediction) ** 2
    n = X.shape[0]
    if n > sample_size:
        np.random.seed(kwargs["random_state"])
        subidx = np.random.choice(n, sample_size, replace=False)
    else:
        subidx = np.arange(n)
    rf = RandomForestRegressor(n_estimators=kwargs["rf_n_estimators"], max_depth=5,
                               random_state=kwargs["random_state"]).fit(X, response, sample_weight=w)
    leaves = rf.apply(X)
    ref = leaves[subidx]
    medoids = kmedoids(pairwise_distances(ref, ref, metric="hamming"), kwargs["n_clusters"], kwargs["cluster_method"])
    labels = np.argmin(pairwise_distances(leaves, ref[medoids], metric="hamming"), axis=1)
    lists = [(np.flatnonzero(labels == c).tolist(), np.setdiff1d(np.arange(n), np.flatnonzero(labels == c)).tolist())
             for c in range(kwargs["n_clusters"])]
    return labels, rf.feature_importances_, lists


# the forest's batches: (the seconds a batch aims at, the tree counts after each batch by threads)
BATCHES = {
    "a-tree-per-thread": (0.0, {1: list(range(1, 13)), 3: [3, 6, 9, 12]}),
    "growing": (float("inf"), {1: [1, 5, 12], 3: [3, 12]}),  # four times the last batch each time
}


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("response_type, cluster_method, sample_size", [
    ("abs_residual", "pam", 2000), ("sq_residual", "alternate", 70)])
@pytest.mark.parametrize("batches", list(BATCHES))
def test_groups_do_not_depend_on_the_forest_threads(monkeypatch, threads, response_type, cluster_method, sample_size,
                                                    batches):
    """The same groups whatever the forest's threads, and however its trees are cut into
    batches (the forest grows batch by batch, so that its progress moves and an interrupt
    stops it)."""
    import quorix.testsuite.diagnose.residual_groups as module

    ds = make_dataset(n_train=20, n_test=300, weights=True, seed=7)
    model = model_for(ds)
    kwargs = dict(rf_n_estimators=12, n_clusters=4, cluster_method=cluster_method, random_state=3)
    monkeypatch.setattr(module, "model_threads", lambda: threads)
    seconds, grown = BATCHES[batches]
    monkeypatch.setattr(module, "_BATCH_SECONDS", seconds)
    fits = []
    real_fit = RandomForestRegressor.fit
    monkeypatch.setattr(RandomForestRegressor, "fit", lambda self, *a, **k: fits.append(
        (self.n_jobs, self.n_estimators)) or real_fit(self, *a, **k))
    result = RCT(ds, model).run(response_type=response_type, sample_size=sample_size, **kwargs)
    assert fits == [(threads, count) for count in grown[threads]]
    labels, importances, lists = _groups_on_one_thread(ds, model, response_type, sample_size, **kwargs)
    np.testing.assert_array_equal(result.value["cluster_labels"], labels)
    np.testing.assert_array_equal(result.value["feature_importance"], importances)
    for cid, (inside, outside) in enumerate(lists):
        info = result.value["clusters"][cid]["data_info"]
        assert info["sample_idx1"] == inside and info["sample_idx2"] == outside
    # the assignment function gives new rows the same clusters, whole or in blocks
    X = result.value["cluster_X"]
    np.testing.assert_array_equal(result.value["cluster_pred_func"](pd.DataFrame(X)), labels)


@pytest.mark.parametrize("seconds", [0.0, float("inf")], ids=["a-tree-per-thread", "growing"])
def test_a_forest_grown_in_batches_is_the_forest_of_one_fit_bit_for_bit(monkeypatch, seconds):
    import quorix.testsuite.diagnose.residual_groups as module

    rng = np.random.default_rng(5)
    X = rng.normal(size=(400, 5))
    response = np.abs(X[:, 0] * X[:, 1] + rng.normal(size=400))
    weights = rng.uniform(0.5, 2.0, size=400)
    monkeypatch.setattr(module, "model_threads", lambda: 2)
    monkeypatch.setattr(module, "_BATCH_SECONDS", seconds)
    grown = module._fitted_forest(X, response, weights, 23, 4, 11)
    whole = RandomForestRegressor(n_estimators=23, max_depth=4, random_state=11).fit(
        X.astype(np.float32), response, sample_weight=weights)
    assert len(grown.estimators_) == 23 and not grown.warm_start
    for ours, theirs in zip(grown.estimators_, whole.estimators_):
        assert ours.random_state == theirs.random_state  # each tree's own seed
        mine, other = ours.tree_.__getstate__(), theirs.tree_.__getstate__()
        assert mine["nodes"].tobytes() == other["nodes"].tobytes()
        assert mine["values"].tobytes() == other["values"].tobytes()
    assert grown.feature_importances_.tobytes() == whole.feature_importances_.tobytes()
    grown.set_params(n_jobs=1)  # (threads add the trees' predictions in the order they finish)
    assert grown.predict(X).tobytes() == whole.predict(X).tobytes()


def test_the_next_batch_aims_at_its_seconds_in_whole_trees_per_thread(monkeypatch):
    import quorix.testsuite.diagnose.residual_groups as module

    monkeypatch.setattr(module, "_BATCH_SECONDS", 0.5)
    cases = [  # (trees of the last batch, its seconds, threads, trees of the next)
        (8, 0.1, 8, 32),   # quick: four times as many, no more
        (8, 0.25, 8, 16),  # half the aim: twice as many
        (8, 2.0, 8, 8),    # slow: still a tree per thread
        (4, 0.35, 3, 3),   # 5.7 trees aimed at: whole trees per thread
        (5, 0.0, 1, 20),   # too quick to time
    ]
    assert [module._next_batch(trees, seconds, threads) for trees, seconds, threads, _ in cases] == \
        [expected for *_, expected in cases]


def test_rows_are_assigned_block_by_block_as_at_once():
    X = np.random.default_rng(0).normal(size=(500, 3))
    rf = RandomForestRegressor(n_estimators=6, max_depth=4, random_state=0).fit(X, X[:, 0] ** 2)
    medoid_leaves = rf.apply(X[[3, 77, 301]])
    whole = np.argmin(pairwise_distances(rf.apply(X), medoid_leaves, metric="hamming"), axis=1)
    for block in (1, 64, 499, 500, 10_000):
        np.testing.assert_array_equal(forest_nearest_medoid(rf, X, medoid_leaves, block_rows=block), whole)
        np.testing.assert_array_equal(forest_nearest_medoid(rf, pd.DataFrame(X), medoid_leaves, block_rows=block),
                                      whole)
