"""The outlier detectors (CBLOF, PCA, isolation forest) and their shared run."""

import numpy as np
import pandas as pd
import pytest
from sklearn.cluster import KMeans
from sklearn.covariance import EmpiricalCovariance
from sklearn.decomposition import PCA, SparsePCA
from sklearn.ensemble import IsolationForest
from sklearn.mixture import GaussianMixture

import quorix.data.outlier_detection.pca as pca_module
from quorix.data.local_dataset import LocalDataSet
from quorix.data.outlier_detection.cblof import ODCBLOF
from quorix.data.outlier_detection.isolation_forest import ODIsolationForest
from quorix.data.outlier_detection.pca import ODPCA
from quorix.data.utils.preprocess import preprocess_data
from quorix.models import QxXGBRegressor


def make_set(frame, split=False):
    ds = LocalDataSet()
    ds.load_dataframe(frame, name="toy")
    if split:
        ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


@pytest.fixture(scope="module")
def mixed():
    """300 rows: three numbers (one with gaps), a text category, a response."""
    rng = np.random.default_rng(0)
    n = 300
    a = rng.normal(size=n)
    a[:5] = np.nan
    frame = pd.DataFrame({"a": a, "b": rng.normal(size=n) * 3 + 1, "c": rng.exponential(size=n),
                          "k": rng.choice(["p", "q", "r"], n), "y": rng.normal(size=n)})
    return make_set(frame, split=True)


@pytest.fixture(scope="module")
def numeric():
    rng = np.random.default_rng(1)
    X = rng.multivariate_normal([0, 1, 2], [[2, 1, 0], [1, 2, 0.5], [0, 0.5, 1]], size=200)
    return make_set(pd.DataFrame({"u": X[:, 0], "v": X[:, 1], "w": X[:, 2], "y": rng.normal(size=200)}))


def encoded(ds, split="main"):
    X = ds.get_X_y_data(dataset=split)[0]
    return X, preprocess_data(X, feature_types=ds.feature_types)[0]


@pytest.fixture
def xgb_calls(monkeypatch):
    """Builds the reconstruction regressor with one thread and records its keywords."""
    calls = []

    def build(**kwargs):
        calls.append(kwargs)
        return QxXGBRegressor(n_jobs=1, **kwargs)

    monkeypatch.setattr(pca_module, "QxXGBRegressor", build)
    return calls


DETECTORS = [
    (ODCBLOF, dict(n_clusters=3), "data_outlier_cblof"),
    (ODPCA, dict(), "data_outlier_pca"),
    (ODPCA, dict(method="reconst_error"), "data_outlier_pca"),
    (ODIsolationForest, dict(n_estimators=20), "data_outlier_isolationforest"),
]


@pytest.mark.parametrize("cls, kwargs, key", DETECTORS)
def test_run_flags_rows_above_the_quantile_of_its_scores(cls, kwargs, key, mixed, xgb_calls):
    np.random.seed(0)
    res = cls(mixed).run(dataset="test", threshold=0.9, **kwargs)
    X = mixed.get_X_y_data(dataset="test")[0]
    scores = res.func(X)
    assert scores.shape == (len(X),) and np.array_equal(res.func(X), scores)
    cut = np.quantile(scores, 0.9)
    outliers, others = res.table["outliers"], res.table["non-outliers"]
    assert list(res.table) == ["outliers", "non-outliers"]
    assert outliers.index.tolist() == np.flatnonzero(scores > cut).tolist()
    assert sorted(outliers.index.tolist() + others.index.tolist()) == list(range(len(X)))
    np.testing.assert_array_equal(outliers.to_numpy(), X[scores > cut])
    assert list(outliers.columns) == mixed.feature_names
    counts = [d["value"] for d in res.options["series"][0]["data"]]
    assert counts == np.histogram(scores, bins=10)[0].tolist()  # the chart shows these scores
    opts = res.options
    assert opts["title"]["text"] == "Score Distribution" and opts["xAxis"][0]["name"] == "Outlier Scores"
    assert opts["yAxis"][0]["name"] == "Counts" and opts["yAxis"][0]["axisLine"] == {"show": False}
    assert opts["tooltip"]["precision"] == 4 and "markLine" in opts["series"][0]
    assert res.key == key and res.data == "toy" and res.model is None and res.value is None
    assert res.inputs["threshold"] == 0.9 and list(res.inputs) == sorted(res.inputs)


@pytest.mark.parametrize("cls, kwargs, key", DETECTORS[:2] + DETECTORS[3:])
def test_extreme_thresholds(cls, kwargs, key, mixed):
    np.random.seed(0)
    everything = cls(mixed).run(threshold=1, **kwargs)
    assert everything.table["outliers"].shape == (0, 4) and len(everything.table["non-outliers"]) == 300
    assert everything.inputs["threshold"] == 1.0 and isinstance(everything.inputs["threshold"], float)
    scores = everything.func(mixed.get_X_y_data(dataset="main")[0])
    np.random.seed(0)
    lowest = cls(mixed).run(threshold=0, **kwargs).table["non-outliers"]
    assert len(lowest) == (scores == scores.min()).sum() >= 1


@pytest.mark.parametrize(
    "cls, kwargs, name",
    [
        (ODCBLOF, dict(dataset=None), "dataset"),
        (ODCBLOF, dict(method=None), "method"),
        (ODCBLOF, dict(n_clusters=10.0), "n_clusters"),
        (ODCBLOF, dict(random_state=True), "random_state"),
        (ODPCA, dict(method=None), "method"),
        (ODPCA, dict(random_state=None), "random_state"),
        (ODPCA, dict(random_state=0.0), "random_state"),
        (ODIsolationForest, dict(n_estimators=True), "n_estimators"),
        (ODIsolationForest, dict(dataset=1), "dataset"),
    ],
)
def test_argument_types_are_refused_before_reading(cls, kwargs, name):
    with pytest.raises(TypeError, match="^Argument '%s' has incorrect type" % name):
        cls(None).run(**kwargs)
    with pytest.raises(TypeError, match=r"^Argument 'threshold' has incorrect type \(expected float, got str\)$"):
        cls(None).run(threshold="0.9")
    with pytest.raises(TypeError, match="positional"):
        cls(None).run("main", 0.9, 1, 2, 3, 4, 5, 6)


def test_cblof_scores(mixed):
    X, scaled = encoded(mixed)
    res = ODCBLOF(mixed).run(n_clusters=1)
    np.testing.assert_allclose(res.func(X), np.linalg.norm(scaled - scaled.mean(axis=0), axis=1), atol=1e-9)
    assert res.inputs == {"cluster_threshold": 0.1, "dataset": "main", "method": "kmeans", "n_clusters": 1,
                          "random_state": 0, "threshold": 0.99, "use_weights": False}
    plain = ODCBLOF(mixed).run(n_clusters=4).func(X)
    weighted = ODCBLOF(mixed).run(n_clusters=4, use_weights=True)
    labels = KMeans(n_clusters=4, random_state=0).fit(scaled).predict(scaled)
    np.testing.assert_allclose(weighted.func(X), plain * np.bincount(labels)[labels])
    assert weighted.inputs["use_weights"] is True
    gmm = ODCBLOF(mixed).run(method="gmm", n_clusters=2, cluster_threshold=0)
    model = GaussianMixture(n_components=2, random_state=0).fit(scaled)
    own = model.means_[model.predict(scaled)]
    np.testing.assert_allclose(gmm.func(X), np.linalg.norm(scaled - own, axis=1))  # every cluster large
    assert gmm.inputs["cluster_threshold"] == 0.0
    with pytest.raises(ValueError, match="method 'KMeans'"):
        ODCBLOF(mixed).run(method="KMeans")


def blobs(sizes, seed=0):
    rng = np.random.default_rng(seed)
    parts = [rng.normal(size=(s, 2)) * 0.1 + 50 * i for i, s in enumerate(sizes)]
    X = np.vstack(parts)
    return make_set(pd.DataFrame({"f": X[:, 0], "g": X[:, 1], "y": rng.normal(size=len(X))}))


def test_cblof_small_clusters_measure_to_the_large_ones():
    ds = blobs([70, 30])
    X, scaled = encoded(ds)
    res = ODCBLOF(ds).run(n_clusters=2, cluster_threshold=0.5)
    model = KMeans(n_clusters=2, random_state=0).fit(scaled)
    labels = model.predict(scaled)
    big = np.bincount(labels).argmax()
    expected = np.linalg.norm(scaled - model.cluster_centers_[big], axis=1)  # own centre for the big one
    np.testing.assert_allclose(res.func(X), expected, atol=1e-9)
    with pytest.raises(ValueError, match="cluster_threshold=0.1"):
        ODCBLOF(blobs([20] * 10)).run()  # ten clusters of exactly a tenth: none is large


class FixedLabels:
    def __init__(self, labels):
        self.labels = np.asarray(labels)

    def predict(self, data):
        return self.labels


def test_cblof_rows_of_a_cluster_empty_at_fit_measure_to_the_large_ones():
    centres = np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 5.0]])
    data = np.array([[1.0, 0.0], [10.0, 2.0], [0.0, 8.0], [3.0, 4.0]])
    sizes = np.array([6, 3, 0])  # cluster 2 received no row when fitted
    for weights, factor in ((False, [1, 1, 1, 1]), (True, [6, 3, 0, 6])):
        score = ODCBLOF._wrapper_func(lambda d: d, FixedLabels([0, 1, 2, 0]), np.array([1]), np.array([0]),
                                      centres, sizes, weights)
        np.testing.assert_allclose(score(data), np.array([1.0, np.hypot(10, 2), 8.0, 5.0]) * factor)


def test_pca_mahalanobis_scores(numeric):
    X, scaled = encoded(numeric)
    one = ODPCA(numeric).run(cumulative_variance_threshold=0)
    assert one.func(X).mean() == pytest.approx(1.0, abs=1e-9)  # variances with the divisor n
    full = ODPCA(numeric).run(cumulative_variance_threshold=1.0)
    np.testing.assert_allclose(full.func(X), EmpiricalCovariance().fit(X).mahalanobis(X), rtol=1e-8)
    assert full.inputs == {"alpha": 1.0, "cumulative_variance_threshold": 1.0, "dataset": "main",
                           "method": "mahalanobis", "random_state": 0, "sparse_pca": False, "threshold": 0.99}
    projected = PCA(random_state=0).fit_transform(scaled)
    variances = projected.var(axis=0)
    k = int(np.argmax(np.cumsum(variances / variances.sum()) >= 0.9)) + 1
    np.testing.assert_allclose(ODPCA(numeric).run(threshold=0.5).func(X),
                               (projected[:, :k] ** 2 / variances[:k]).sum(axis=1), rtol=1e-8)
    # Shares whose float total falls just short of 1 still reach a threshold of 1.
    assert np.cumsum(np.full(10, 0.1))[-1] < 1.0
    assert pca_module._selected_components(np.full(10, 0.1), 1.0) == 10
    assert pca_module._selected_components(np.full(10, 0.1), 0.3) == 3
    with pytest.raises(ValueError, match="never reach"):
        pca_module._selected_components(np.full(3, np.nan), 0.5)  # constant data: no shares
    with pytest.raises(ValueError, match="cumulative_variance_threshold must be at most 1, got 1.5"):
        ODPCA(numeric).run(cumulative_variance_threshold=1.5)
    with pytest.raises(ValueError, match="method 'Mahalanobis'"):
        ODPCA(numeric).run(method="Mahalanobis")


def test_pca_reconstruction_error(numeric, xgb_calls):
    X, scaled = encoded(numeric)
    res = ODPCA(numeric).run(method="reconst_error", cumulative_variance_threshold=0.5, alpha=2)
    assert xgb_calls == [{"max_depth": 2, "n_estimators": 500}]
    assert res.inputs["alpha"] == 2.0 and res.inputs["method"] == "reconst_error"
    projection = PCA(random_state=0).fit(scaled)
    components = projection.transform(scaled)[:, :1]
    regressor = QxXGBRegressor(max_depth=2, n_estimators=500, n_jobs=1).fit(components, scaled)
    errors = regressor.predict(components) - scaled
    residual_model = PCA().fit(errors)
    expected = (residual_model.transform(errors) ** 2 / residual_model.explained_variance_).sum(axis=1)
    np.testing.assert_allclose(res.func(X), expected, rtol=1e-6)
    # One feature: the regressor predicts a vector, which must still line up with the rows.
    single = make_set(pd.DataFrame({"u": X[:40, 0], "y": X[:40, 1]}))
    scores = ODPCA(single).run(method="reconst_error").func(X[:40, :1])
    assert scores.shape == (40,)


def test_pca_sparse_projection(numeric, monkeypatch):
    built = []

    class Recording(SparsePCA):
        def __init__(self, **kwargs):
            built.append(kwargs)
            super().__init__(**kwargs)

    monkeypatch.setattr(pca_module, "SparsePCA", Recording)
    res = ODPCA(numeric).run(sparse_pca=1, alpha=0.5, random_state=3)
    assert built == [{"alpha": 0.5, "random_state": 3}] and res.inputs["sparse_pca"] == 1
    ODPCA(numeric).run(alpha=0.5)
    assert len(built) == 1


def test_isolation_forest_follows_the_seeded_global_generator(mixed):
    X, scaled = encoded(mixed)
    np.random.seed(7)
    first = ODIsolationForest(mixed).run(n_estimators=15)
    np.random.seed(7)
    forest = IsolationForest(n_estimators=15).fit(scaled)
    np.testing.assert_allclose(first.func(X), -forest.decision_function(scaled))
    np.random.seed(7)
    again = ODIsolationForest(mixed).run(n_estimators=15)
    pd.testing.assert_frame_equal(again.table["outliers"], first.table["outliers"])
    assert ODIsolationForest(mixed).run(n_estimators=1).inputs == {"dataset": "main", "n_estimators": 1,
                                                                   "threshold": 0.99}


def test_data_set_operations_reach_the_detectors():
    ds = LocalDataSet()
    ds.load("SimuCredit")
    np.random.seed(0)
    for res in (ds.detect_outlier_cblof(dataset="test", n_clusters=4),
                ds.detect_outlier_pca(dataset="test"),
                ds.detect_outlier_isolation_forest(dataset="test", n_estimators=10)):
        X = ds.get_X_y_data(dataset="test")[0]
        assert len(res.table["outliers"]) + len(res.table["non-outliers"]) == len(X)
        assert res.data == "SimuCredit" and res.func(X).shape == (len(X),)
