"""The built-in tree models on LightGBM, CatBoost and scikit-learn trees."""

import os
import subprocess
import sys

import numpy as np
import pytest
from sklearn.base import clone, is_classifier
from threadpoolctl import threadpool_limits

import quorix.models as qm
from quorix.models.wrappers.builtin.fanova_core import FANOVATreeInterpretBase


@pytest.fixture(autouse=True)
def few_threads():
    with threadpool_limits(limits=2):
        yield


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, size=(150, 3))
    y = 2 * X[:, 0] + X[:, 1] ** 2
    return X, y, np.where(X[:, 0] + 0.3 * X[:, 2] > 0, "yes", "no")


CLASSES = [
    ("QxLGBMRegressor", dict(n_estimators=5, num_leaves=4, n_jobs=1), "estimator.n_estimators", 5),
    ("QxLGBMClassifier", dict(n_estimators=5, num_leaves=4, n_jobs=1), "estimator.n_estimators", 5),
    ("QxCatBoostRegressor", dict(n_estimators=5, max_depth=2, thread_count=1), "estimator.tree_count_", 5),
    ("QxCatBoostClassifier", dict(n_estimators=5, max_depth=2, thread_count=1), "estimator.tree_count_", 5),
    ("QxDecisionTreeRegressor", dict(max_depth=2, min_samples_split=4), "estimator.min_samples_split", 4),
    ("QxDecisionTreeClassifier", dict(max_depth=2, min_samples_split=4), "estimator.min_samples_split", 4),
]


def attr(obj, path):
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("name, params, check, expected", CLASSES, ids=[c[0] for c in CLASSES])
def test_fit_predict_params_and_clone(data, name, params, check, expected, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    X, y, labels = data
    cls = getattr(qm, name)
    model = cls(name="m", **params)
    assert isinstance(model, (qm.ModelBase, FANOVATreeInterpretBase)) and model.name == "m"
    assert isinstance(cls(), qm.ModelBase)  # every parameter has a default
    c = clone(model)
    assert type(c) is cls and c.get_params() == model.get_params()
    target = labels if is_classifier(model) else y
    assert model.fit(X, target) is model
    assert attr(model, check) == expected  # named and extra keywords reach the library
    if is_classifier(model):
        assert list(model.classes_) == ["no", "yes"]
        proba = model.predict_proba(X)
        assert proba.shape == (150, 2) and np.mean(model.predict(X) == labels) > 0.8
    else:
        assert model.predict(X).shape == (150,) and model.score(X, y) > 0.5
    assert os.listdir(tmp_path) == []  # no training files left behind
    model.set_params(max_depth=3, extra_option=1)
    assert model.max_depth == 3 and model.get_params()["extra_option"] == 1


@pytest.mark.parametrize("name, library_key, params", [
    ("QxLGBMRegressor", "monotone_constraints", dict(n_estimators=20, n_jobs=1)),
    ("QxCatBoostRegressor", "monotone_constraints", dict(n_estimators=20, thread_count=1)),
    ("QxDecisionTreeRegressor", "monotonic_cst", {}),
])
def test_monotone_constraints_reach_the_library(data, name, library_key, params):
    X, _, _ = data
    y = -3 * X[:, 0] + 0.5 * np.sin(8 * X[:, 0])
    model = getattr(qm, name)(monotone_constraints=(-1, 0, 0), **params).fit(X, y)
    assert list(model._library_params()[library_key]) == [-1, 0, 0]
    grid = np.zeros((50, 3))
    grid[:, 0] = np.linspace(-1, 1, 50)
    assert np.all(np.diff(model.predict(grid)) <= 1e-9)


def test_decision_tree_paths(data):
    X, y, _ = data
    model = qm.QxDecisionTreeRegressor(max_depth=2).fit(X, y)
    path = model.decision_path(X[:1].astype(np.float32))
    nodes = path.indices[path.indptr[0]:path.indptr[1]]
    assert nodes[0] == 0 and len(nodes) == 3


def test_unfitted_models_refuse_to_predict(data):
    from sklearn.exceptions import NotFittedError

    with pytest.raises(NotFittedError):
        qm.QxLGBMRegressor().predict(data[0])


def test_models_load_only_their_own_library():
    code = ("import sys, quorix.models as qm; qm.QxDecisionTreeRegressor; "
            "print(sorted(m for m in ('xgboost', 'lightgbm', 'catboost') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
    assert {"QxLGBMRegressor", "QxCatBoostClassifier", "QxDecisionTreeClassifier"} <= set(dir(qm))
