"""Every model class of the package behaves as a scikit-learn estimator of its task."""

import pickle

import numpy as np
import pytest
from sklearn.base import clone, is_classifier, is_regressor
from sklearn.linear_model import LinearRegression, LogisticRegression

import quorix.models as qm
from quorix.utils.constants import CLASSIFICATION, REGRESSION


class DS:
    prediction_name = "p"
    prediction_proba_name = "q"


CASES = [
    (lambda: qm.QxSKLearnRegressor(LinearRegression(), name="a"), REGRESSION),
    (lambda: qm.QxSKLearnClassifier(LogisticRegression(), name="a"), CLASSIFICATION),
    (lambda: qm.QxRegressor(abs, name="a", alpha=1), REGRESSION),
    (lambda: qm.QxClassifier(abs, name="a", alpha=1), CLASSIFICATION),
    (lambda: qm.QxScoredRegressor(DS(), name="a"), REGRESSION),
    (lambda: qm.QxScoredClassifier(DS(), name="a"), CLASSIFICATION),
    (lambda: qm.QxXGBRegressor(name="a", gamma=0.1), REGRESSION),
    (lambda: qm.QxXGBClassifier(name="a", gamma=0.1), CLASSIFICATION),
]


@pytest.mark.parametrize("make, task", CASES)
def test_model_protocol(make, task):
    m = make()
    assert isinstance(m, qm.ModelBase) and m.task_type == task and m.name == "a"
    assert is_regressor(m) == (task == REGRESSION) and is_classifier(m) == (task == CLASSIFICATION)
    c = clone(m)
    assert type(c) is type(m)
    assert c.get_params().keys() == m.get_params().keys()
    assert "name" in m.get_params(deep=False)
    assert repr(m).startswith(type(m).__name__ + "(")


def test_package_exports_load_lazily():
    import subprocess
    import sys

    code = "import sys, quorix.models.base; print('xgboost' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"
    assert {"QxXGBRegressor", "QxSKLearnRegressor", "QxScoredClassifier"} <= set(dir(qm))
    with pytest.raises(AttributeError):
        qm.NoSuchModel


FITTED = [
    (lambda: qm.QxElasticNet(name="a", feature_names=["u", "v"], alpha=0.01), REGRESSION),
    (lambda: qm.QxLogisticRegression(name="a", feature_names=["u", "v"]), CLASSIFICATION),
    (lambda: qm.QxMoERegressor(n_clusters=2, name="a"), REGRESSION),
    (lambda: qm.QxMoEClassifier(n_clusters=2, expert="xgb", expert_params={"n_jobs": 1, "n_estimators": 5},
                                name="a"), CLASSIFICATION),
    (lambda: qm.QxReLUDNNRegressor(hidden_layer_sizes=(4,), n_epochs=2, verbose=False, name="a"), REGRESSION),
    (lambda: qm.QxReLUDNNClassifier(hidden_layer_sizes=(4,), n_epochs=2, verbose=False, name="a"), CLASSIFICATION),
]


@pytest.mark.usefixtures("one_torch_thread")
@pytest.mark.parametrize("make, task", FITTED)
def test_fitted_model_survives_clone_and_pickle(make, task):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(80, 2))
    y = X[:, 0] + X[:, 1] ** 2 if task == REGRESSION else (X[:, 0] * X[:, 1] > 0).astype(int)

    def output(model):
        return model.predict(X) if task == REGRESSION else model.predict_proba(X)

    m = make().fit(X, y)
    assert isinstance(m, qm.ModelBase) and m.task_type == task and is_regressor(m) == (task == REGRESSION)
    c = clone(m)
    assert type(c) is type(m) and c.name == "a" and c.get_params() == m.get_params()
    # The same parameters and seed give the same model; a pickled model predicts the same.
    np.testing.assert_array_equal(output(c.fit(X, y)), output(m))
    np.testing.assert_array_equal(output(pickle.loads(pickle.dumps(m))), output(m))
