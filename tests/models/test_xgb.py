import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.inspection import permutation_importance
from sklearn.utils.validation import check_is_fitted

from threadpoolctl import threadpool_limits

from quorix.models import ModelBase, QxXGBClassifier, QxXGBRegressor


@pytest.fixture(autouse=True)
def few_threads():
    # Tiny fits: OpenMP workers that spin-wait slow down badly when the cores are shared.
    with threadpool_limits(limits=2):
        yield


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, size=(120, 3))
    y = 2 * X[:, 0] + X[:, 1] ** 2
    return X, y, (X[:, 0] + 0.3 * X[:, 2] > 0).astype(int)


def test_regressor_single_and_multi_output(data):
    X, y, _ = data
    m = QxXGBRegressor(max_depth=2, n_estimators=5)
    assert isinstance(m, ModelBase) and not m.__sklearn_is_fitted__()
    with pytest.raises(NotFittedError):
        m.predict(X)
    assert m.fit(X, y.reshape(-1, 1)) is m
    assert m.predict(X).shape == (120,)
    check_is_fitted(m)
    Y = np.column_stack([y, -y, X[:, 2]])
    m.fit(X, Y)
    pred = m.predict(X)
    assert pred.shape == (120, 3) and m.n_outputs_ == 3
    assert np.corrcoef(pred[:, 1], -y)[0, 1] > 0.9
    assert m.score(X, Y) > 0.5


def test_parameters_extra_keywords_and_clone():
    m = QxXGBRegressor(n_estimators=7, subsample=0.8, name="x")
    assert QxXGBRegressor().get_params()["n_estimators"] == 100
    assert m.get_params()["subsample"] == 0.8
    c = clone(m)
    assert c.get_params() == m.get_params() and c.kwargs is not m.kwargs
    m.set_params(max_depth=4, reg_lambda=2.0)
    assert m.max_depth == 4 and m.get_params()["reg_lambda"] == 2.0
    assert m._library_params()["reg_lambda"] == 2.0


def test_monotone_constraints_reach_the_library(data):
    X, _, _ = data
    y = -3 * X[:, 0] + 0.5 * np.sin(8 * X[:, 0])
    m = QxXGBRegressor(n_estimators=30, max_depth=3, monotone_constraints=(1, 0, 0)).fit(X, y)
    grid = np.column_stack([np.linspace(-1, 1, 50), np.zeros(50), np.zeros(50)])
    assert np.all(np.diff(m.predict(grid)) >= -1e-9)


def test_sample_weights_are_used(data):
    X, y, _ = data
    w = np.where(X[:, 0] > 0, 1.0, 1e-6)
    plain = QxXGBRegressor(n_estimators=5).fit(X, y).predict(X)
    weighted = QxXGBRegressor(n_estimators=5).fit(X, y, sample_weight=w).predict(X)
    assert not np.allclose(plain, weighted)
    with pytest.raises(ValueError, match="same number of rows"):
        QxXGBRegressor().fit(X, y, sample_weight=np.ones(3))


def test_classifier_labels_probabilities_and_booster(data, tmp_path):
    X, _, yc = data
    labels = np.where(yc == 1, "yes", "no")
    m = QxXGBClassifier(n_estimators=20).fit(X, labels.reshape(-1, 1))
    np.testing.assert_array_equal(m.classes_, ["no", "yes"])
    proba = m.predict_proba(X)
    assert proba.shape == (120, 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-6)
    np.testing.assert_array_equal(m.predict(X), np.where(proba[:, 1] >= 0.5, "yes", "no"))
    assert m.score(X, labels) > 0.9
    assert m.get_booster() is m.estimator.get_booster()
    imp = permutation_importance(m, X, labels, n_repeats=2, random_state=0).importances_mean
    assert imp[0] > imp[1]
    m.save(tmp_path / "xgb.pkl")
    with open(tmp_path / "xgb.pkl", "rb") as f:
        np.testing.assert_array_equal(pickle.load(f).predict_proba(X), proba)


def test_classifier_refuses_one_class(data):
    X, _, _ = data
    with pytest.raises(ValueError, match="at least two classes"):
        QxXGBClassifier().fit(X, np.zeros(120))
    with pytest.raises(NotFittedError):
        QxXGBClassifier().get_booster()


def test_interpretation_mixin_joins_both_models_when_installed():
    import subprocess
    import sys

    code = """
import sys, types
name = "quorix.models.wrappers.builtin.fanova_core"
mod = types.ModuleType(name)
class FANOVATreeInterpretBase:
    def extract_model_info(self, X, feature_names, feature_types):
        return "mixin"
mod.FANOVATreeInterpretBase = FANOVATreeInterpretBase
sys.modules[name] = mod
from quorix.models import QxXGBRegressor, QxXGBClassifier, ModelBase
for cls in (QxXGBRegressor, QxXGBClassifier):
    mro = cls.__mro__
    assert mro.index(FANOVATreeInterpretBase) < mro.index(ModelBase), mro
    assert cls().extract_model_info(X=None, feature_names=[], feature_types=[]) == "mixin"
print("ok")
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout.strip() == "ok", out.stderr
