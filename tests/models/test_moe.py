"""Mixture-of-experts models: clusters, experts, gates and the weighted prediction."""

import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.metrics import r2_score

from quorix.models import QxElasticNet, QxMoEClassifier, QxMoERegressor, QxXGBRegressor

XGB = {"n_jobs": 1, "n_estimators": 10, "max_depth": 2}


@pytest.fixture(scope="module")
def regimes():
    # Two regimes, far apart in x0, each linear with its own slope of x1.
    rng = np.random.default_rng(0)
    side = rng.integers(0, 2, 400)
    X = np.column_stack([np.where(side == 1, 5.0, -5.0) + rng.normal(size=400), rng.normal(size=400)])
    y = np.where(side == 1, 3.0 * X[:, 1] + 10.0, -2.0 * X[:, 1]) + 0.05 * rng.normal(size=400)
    return X, y


def test_fitted_members(regimes):
    X, y = regimes
    m = QxMoERegressor(n_clusters=2, feature_names=["x0", "x1"]).fit(X, y)
    assert list(m.estimators_) == list(m.pr_estimators_) == ["0", "1"]
    assert all(isinstance(e, QxElasticNet) and e.feature_names_ == ["x0", "x1"] for e in m.estimators_.values())
    assert m.cluster_features_index_ == [0, 1] and m.get_params()["n_clusters"] == 2
    np.testing.assert_allclose(m.centroids_, m.scaler_.inverse_transform(m.centroids_scaled_))
    weights, names = m.get_pr_weight(X=X[:5])
    assert names == ["0", "1"] and weights.shape == (5, 2)
    np.testing.assert_allclose(weights.sum(axis=1), 1.0)
    experts = np.column_stack([e.predict(X[:5]) for e in m.estimators_.values()])
    np.testing.assert_allclose(m.predict(X[:5]), (weights * experts).sum(axis=1))
    # Each gate reads the raw cluster columns and holds its own scaling.
    raw = np.column_stack([g.predict_proba(X[:5])[:, -1] for g in m.pr_estimators_.values()])
    np.testing.assert_allclose(weights, raw / raw.sum(axis=1, keepdims=True))
    # Light regularisation: the linear experts fit their regimes.
    assert r2_score(y, m.predict(X)) > 0.99
    assert r2_score(y, QxMoERegressor(n_clusters=2, cluster_features=["x0"], feature_names=["x0", "x1"])
                    .fit(X, y).predict(X)) > 0.99


def test_same_seed_same_model_clone_and_pickle(regimes):
    X, y = regimes
    m = QxMoERegressor(n_clusters=2, expert="xgb", expert_params=XGB, random_state=3, name="moe").fit(X, y)
    again = clone(m)
    assert again.get_params() == m.get_params() and not hasattr(again, "estimators_")
    np.testing.assert_array_equal(again.fit(X, y).predict(X), m.predict(X))
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(m)).predict(X), m.predict(X))
    assert all(isinstance(e, QxXGBRegressor) and e.n_estimators == 10 for e in m.estimators_.values())
    assert hasattr(m.estimators_["0"], "interpret")


def test_classifier(regimes):
    X, y = regimes
    # The sign of x1 decides the class, the other way round in each regime.
    labels = np.where((X[:, 1] > 0) == (X[:, 0] > 0), "yes", "no")
    m = QxMoEClassifier(n_clusters=2).fit(X, labels)
    assert list(m.classes_) == ["no", "yes"]
    p = m.predict_proba(X)
    assert p.shape == (400, 2) and np.all((p >= 0) & (p <= 1))
    np.testing.assert_allclose(p.sum(axis=1), 1.0)
    assert (m.predict(X) == labels).mean() > 0.95
    assert m.estimators_["0"].estimator.solver == "newton-cholesky"


@pytest.mark.parametrize("make, fit, message", [
    (lambda: QxMoERegressor(n_clusters=2, monotone_constraints=(1, 0)), "y", "monotone_constraints"),
    (lambda: QxMoERegressor(n_clusters=2, expert="xgb", monotone_constraints=(1,)), "y", "monotone_constraints"),
    (lambda: QxMoERegressor(n_clusters=2, cluster_features=["x0"]), "y", "cluster_features"),
    (lambda: QxMoERegressor(n_clusters=200), "y", "n_clusters"),
    (lambda: QxMoERegressor(n_clusters=0), "y", "n_clusters"),
    (lambda: QxMoERegressor(expert="tree"), "y", "expert"),
    # One regime holds a single class: its cluster cannot train a classifier.
    (lambda: QxMoEClassifier(n_clusters=2), "one class", "n_clusters"),
])
def test_refusals_name_the_argument(regimes, make, fit, message):
    X, y = regimes
    target = (X[:, 0] > 0) & (y > 10) if fit == "one class" else y
    with pytest.raises(ValueError, match=message):
        make().fit(X, target)


def test_too_few_rows_in_one_cluster():
    X = np.vstack([np.zeros((40, 1)), [[100.0]]])
    with pytest.raises(ValueError, match=r"n_clusters=2: cluster \d holds 1 training rows"):
        QxMoERegressor(n_clusters=2).fit(X, X[:, 0])


def test_xgb_experts_take_constraints(regimes):
    X, y = regimes
    m = QxMoERegressor(n_clusters=2, expert="xgb", monotone_constraints=(0, -1), expert_params=XGB).fit(X, y)
    grid = np.column_stack([np.full(20, 5.0), np.linspace(-2, 2, 20)])
    assert all(np.all(np.diff(e.predict(grid)) <= 1e-12) for e in m.estimators_.values())
