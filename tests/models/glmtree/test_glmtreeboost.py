import numpy as np
import pytest
from scipy.special import expit
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.metrics import r2_score
from sklearn.utils.validation import check_is_fitted

from quorix import _native
from quorix.models import ModelBase
from quorix.models.glmtree.glmtreeboost import QxGLMTreeBoostClassifier, QxGLMTreeBoostRegressor


def ridge(X, y, w, lam):
    """NumPy ridge fit of [X, 1] (intercept unpenalised): (beta, objective)."""
    Z = np.column_stack([X, np.ones(len(X))])
    D = np.eye(Z.shape[1])
    D[-1, -1] = 0
    beta = np.linalg.solve(Z.T @ (w[:, None] * Z) + lam * D, Z.T @ (w * y))
    return beta, float(np.sum(w * (y - Z @ beta) ** 2) + lam * beta[:-1] @ beta[:-1])


def reference_split(X, y, w, lam, min_leaf, thresholds, offsets):
    """Refit both sides of every candidate; the first strictly best one wins."""
    best = dict(loss=np.inf, feature=-1)
    for f in range(X.shape[1]):
        for c, t in enumerate(thresholds[offsets[f]:offsets[f + 1]]):
            low = X[:, f] <= t
            if (w[low] > 0).sum() < min_leaf or (w[~low] > 0).sum() < min_leaf:
                continue
            bl, ll = ridge(X[low], y[low], w[low], lam)
            bh, lh = ridge(X[~low], y[~low], w[~low], lam)
            if ll + lh < best["loss"]:
                best = dict(loss=ll + lh, feature=f, candidate=c, threshold=t, beta_below=bl, beta_above=bh)
    return best


@pytest.mark.parametrize(
    "n, p, max_bins, lam, min_leaf, weighted",
    [(300, 3, 256, 0.1, 10, False), (500, 4, 16, 1.0, 25, True), (200, 2, 256, 1e-3, 5, True)],
)
def test_native_split_matches_numpy_refit(n, p, max_bins, lam, min_leaf, weighted):
    rng = np.random.default_rng(n + p)
    X = rng.normal(size=(n, p))
    X[:, -1] = rng.integers(0, 5, n)  # a coded category: few distinct values
    y = np.where(X[:, 0] > 0.2, 1.5 * X[:, 1] + 1, -X[:, 1]) + 0.3 * rng.normal(size=n)
    w = rng.uniform(0.2, 3, n) if weighted else np.ones(n)
    if weighted:
        w[:7] = 0.0  # rows of zero weight count for nothing
    thresholds, offsets, codes = _native.glmtree_bins(X, max_bins)
    got = _native.glmtree_split(X, codes, thresholds, offsets, y, w, lam, min_leaf, True)
    ref = reference_split(X, y, w, lam, min_leaf, thresholds, offsets)
    assert (got["feature"], got["candidate"], got["threshold"]) == (ref["feature"], ref["candidate"], ref["threshold"])
    for key in ("beta_above", "beta_below"):
        np.testing.assert_allclose(got[key], ref[key], rtol=1e-8, atol=1e-8, err_msg=key)
    assert got["loss"] == pytest.approx(ref["loss"], rel=1e-8)
    base_beta, base_loss = ridge(X, y, w, lam)
    np.testing.assert_allclose(got["base_beta"], base_beta, rtol=1e-8, atol=1e-8)
    assert got["base_loss"] == pytest.approx(base_loss, rel=1e-8)


def test_native_bins_are_midpoints_and_codes_count_thresholds():
    rng = np.random.default_rng(3)
    X = np.column_stack([rng.integers(0, 4, 100) * 1.5, rng.normal(size=100), np.full(100, 2.0)])
    thresholds, offsets, codes = _native.glmtree_bins(X, 8)
    u = np.unique(X[:, 0])
    np.testing.assert_array_equal(thresholds[offsets[0]:offsets[1]], (u[:-1] + u[1:]) / 2)
    many = thresholds[offsets[1]:offsets[2]]
    assert len(many) <= 7 and np.all(np.diff(many) > 0)
    u1 = np.unique(X[:, 1])
    pos = np.searchsorted(u1, many)  # each threshold lies between two adjacent distinct values
    np.testing.assert_allclose(many, (u1[pos - 1] + u1[pos]) / 2)
    assert offsets[3] == offsets[2]  # a constant feature has no candidate
    for f in range(3):
        t = thresholds[offsets[f]:offsets[f + 1]]
        np.testing.assert_array_equal(codes[:, f], (X[:, f][:, None] > t[None, :]).sum(1))


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda X: _native.glmtree_bins(X.astype(np.float32), 8), TypeError, "X: expected a 2-D float64 array"),
        (lambda X: _native.glmtree_bins(np.where(X > 1, np.nan, X), 8), ValueError, "NaN or infinite"),
        (lambda X: _native.glmtree_bins(X, 1), ValueError, "max_bins must be at least 2"),
        (lambda X: _native.glmtree_split(X, *_bad_codes(X), np.ones(len(X)), np.ones(len(X)), 0.1, 1),
         ValueError, "codes out of range"),
    ],
)
def test_native_glmtree_rejects_bad_input(call, exc, message):
    X = np.random.default_rng(0).normal(size=(20, 2))
    with pytest.raises(exc, match=message):
        call(X)


def _bad_codes(X):
    thresholds, offsets, codes = _native.glmtree_bins(X, 4)
    codes = codes.copy()
    codes[0, 0] = 99
    return codes, thresholds, offsets


def numpy_raw(model, X):
    return sum(rate * rnd.predict(X) for rate, rnd in zip(model.learning_rates_, model.estimators_))


def test_regressor_is_an_additive_sum_with_above_leaf_first(step_data):
    X, y = step_data
    m = QxGLMTreeBoostRegressor(n_estimators=30, val_ratio=0).fit(X, y)
    first = m.estimators_[0]
    assert len(first.tree_) == 1 and m.learning_rates_[0] == 1.0  # the linear round holds the level
    split_rounds = [r for r in m.estimators_[1:]]
    assert split_rounds and all(len(r.tree_) == 3 for r in split_rounds)
    np.testing.assert_allclose(m.predict(X), numpy_raw(m, X), rtol=1e-10, atol=1e-10)
    # The first split cuts feature 0 near 0.3; its first listed leaf serves the rows above.
    r = split_rounds[0]
    feature, threshold = r.tree_[1]["feature"], r.tree_[1]["threshold"]
    assert feature == 0 and abs(threshold - 0.3) < 0.1
    leaves = [est for est in r.leaf_estimators_.values() if est is not None]
    resid = y - m.learning_rates_[0] * first.predict(X)
    above = X[:, 0] > threshold
    for rows in (above, ~above):
        errs = [np.mean((resid[rows] - leaf.predict(X[rows])) ** 2) for leaf in leaves]
        assert np.argmin(errs) == (0 if rows is above else 1)
    assert r2_score(y, m.predict(X)) > 0.99


def test_classifier_decision_is_additive_and_proba_its_sigmoid(step_data):
    X, y = step_data
    labels = np.where(y > 0.5, "yes", "no")
    m = QxGLMTreeBoostClassifier(n_estimators=20, val_ratio=0).fit(X, labels)
    d = m.decision_function(X)
    np.testing.assert_allclose(d, numpy_raw(m, X), rtol=1e-10, atol=1e-10)
    proba = m.predict_proba(X)
    np.testing.assert_allclose(proba[:, 1], expit(d))
    np.testing.assert_allclose(proba.sum(1), 1)
    assert list(m.classes_) == ["no", "yes"] and set(m.predict(X)) <= {"no", "yes"}
    assert np.mean(m.predict(X) == labels) > 0.95


def test_thresholds_lie_midway_between_training_values():
    rng = np.random.default_rng(1)
    X = np.column_stack([rng.integers(0, 6, 500), rng.normal(size=500)]).astype(float)
    y = np.sin(2 * X[:, 0]) + X[:, 1] * (X[:, 0] > 2) + 0.1 * rng.normal(size=500)
    m = QxGLMTreeBoostRegressor(n_estimators=25, val_ratio=0).fit(X, y)
    for r in m.estimators_[1:]:
        f, t = r.tree_[1]["feature"], r.tree_[1]["threshold"]
        u = np.unique(X[:, f])
        k = np.searchsorted(u, t)
        assert 0 < k < len(u) and t == pytest.approx((u[k - 1] + u[k]) / 2, abs=1e-12)
        if f == 0:
            assert t % 1 == 0.5  # never on a coded category


def test_early_stopping_keeps_the_best_round():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(300, 2))
    y = X[:, 0] + rng.normal(size=300)  # a linear signal: splits only fit noise
    m = QxGLMTreeBoostRegressor(n_estimators=200, n_iter_no_change=5).fit(X, y)
    assert len(m.estimators_) == m.best_iteration_ == int(np.argmin(m.valid_loss_)) + 1
    assert len(m.valid_loss_) <= m.best_iteration_ + 5


def _with_cell(value):
    def mutate(X, y, sw):
        X = X.copy()
        X[3, 1] = value
        return X, y, sw
    return mutate


@pytest.mark.parametrize(
    "params, mutate, message",
    [
        (dict(max_depth=2), None, "max_depth must be 1"),
        (dict(max_depth=True), None, "max_depth must be 1"),
        (dict(learning_rate=0), None, "learning_rate must be a finite number > 0"),
        (dict(val_ratio=1.0), None, "val_ratio must be a finite number >= 0 and < 1"),
        (dict(n_estimators=1.5), None, "n_estimators must be an integer >= 1"),
        ({}, _with_cell(np.nan), "X holds NaN or infinite values"),
        ({}, _with_cell(np.inf), "X holds NaN or infinite values"),
        ({}, lambda X, y, sw: (X, y, -sw), "sample_weight must be finite and non-negative"),
    ],
)
@pytest.mark.parametrize("cls", [QxGLMTreeBoostRegressor, QxGLMTreeBoostClassifier])
def test_fit_refuses_bad_settings_and_values(cls, params, mutate, message):
    rng = np.random.default_rng(0)
    X, y, sw = rng.normal(size=(60, 2)), rng.integers(0, 2, 60), np.ones(60)
    if mutate is not None:
        X, y, sw = mutate(X, y, sw)
    m = cls(**params)
    with pytest.raises(ValueError, match=message):
        m.fit(X, y, sw)
    with pytest.raises(NotFittedError):
        check_is_fitted(m)  # a failed fit leaves nothing that looks fitted


def test_classifier_needs_two_classes():
    X = np.random.default_rng(0).normal(size=(30, 2))
    m = QxGLMTreeBoostClassifier()
    with pytest.raises(ValueError, match="exactly two classes, got 3"):
        m.fit(X, np.arange(30) % 3)
    with pytest.raises(NotFittedError):
        check_is_fitted(m)


def test_predict_refuses_non_finite_rows_and_unfitted_use(step_data):
    X, y = step_data
    with pytest.raises(NotFittedError):
        QxGLMTreeBoostRegressor().predict(X)
    m = QxGLMTreeBoostRegressor(n_estimators=3).fit(X, y)
    bad = X[:5].copy()
    bad[2, 0] = np.inf
    with pytest.raises(ValueError, match="X holds NaN or infinite values"):
        m.predict(bad)
    with pytest.raises(ValueError, match="X has 2 features"):
        m.predict(X[:, :2])


def test_clone_keeps_extra_keywords_and_refits_identically(step_data):
    X, y = step_data
    m = QxGLMTreeBoostRegressor(n_estimators=8, name="g", extra_setting="kept")
    assert isinstance(m, ModelBase)
    c = clone(m)
    assert c.get_params() == m.get_params() and c.get_params()["extra_setting"] == "kept"
    assert "name" not in m.get_params()  # a neural tree merging these keeps its own name
    c.set_params(learning_rate=0.2, another=1, name="h")
    assert c.learning_rate == 0.2 and c.get_params()["another"] == 1 and c.name == "h"
    np.testing.assert_array_equal(clone(m).fit(X, y).predict(X), m.fit(X, y).predict(X))


def test_glm_tree_beats_linear_regression_on_california(california):
    X_tr, X_te, y_tr, y_te = california
    linear = r2_score(y_te, LinearRegression().fit(X_tr, y_tr).predict(X_te))
    tree = r2_score(y_te, QxGLMTreeBoostRegressor().fit(X_tr, y_tr).predict(X_te))
    assert tree > linear + 0.03
