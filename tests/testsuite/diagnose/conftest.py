"""Small data sets and models for the diagnose tests."""

import inspect

import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

from quorix.data.local_dataset import LocalDataSet
from quorix.models import QxClassifier, QxRegressor


def _split(ds, n):
    idx = np.arange(n)
    ds.set_train_idx(idx[idx % 3 != 0])
    ds.set_test_idx(idx[idx % 3 == 0])
    return ds


@pytest.fixture
def reg_data():
    """40 rows: a numerical feature, a text category whose "c" rows the model gets badly
    wrong, a protected 0/1 column and the response."""
    n = 40
    x = np.arange(n, dtype=float)
    cat = np.array(["a", "b", "c", "a"] * 10)
    grp = np.array([0, 1] * 20)
    y = 0.5 * x + np.where(cat == "c", 5.0, 0.0)
    frame = pd.DataFrame({"x": x, "cat": cat, "grp": grp, "y": y})
    ds = LocalDataSet().load_dataframe(frame, name="toy-reg")
    ds.set_protected_features(["grp"])
    return _split(ds, n)


@pytest.fixture
def reg_model():
    # The model knows x only: the "c" rows are off by 5.
    return QxRegressor(lambda X: 0.5 * X[:, 0], name="half-x")


@pytest.fixture
def cls_data():
    n = 40
    rng = np.random.default_rng(0)
    x = rng.uniform(size=n)
    grp = np.array([0, 1] * 20)
    y = (rng.uniform(size=n) < x).astype(int)
    frame = pd.DataFrame({"x": np.round(x, 3), "grp": grp, "y": y})
    ds = LocalDataSet().load_dataframe(frame, name="toy-cls")
    ds.set_protected_features(["grp"])
    return _split(ds, n)


@pytest.fixture
def cls_model():
    def proba(X):
        p = np.clip(X[:, 0], 0, 1)
        return np.column_stack([1 - p, p])

    return QxClassifier(proba, name="identity")


GROUPS = {"G": {"feature": "grp", "protected": 0, "reference": 1}}


class LinearModel:
    """A fitted-model stand-in: a fixed linear score; counts its calls and rows.

    Regression predicts the score.  Classification gives the logistic of the score as
    the class-1 probability and its 0.5 cut as the label.
    """

    def __init__(self, coef, classification=False, name="lin"):
        self.coef = np.asarray(coef, dtype=float)
        self.classification = classification
        self.name = name
        self.calls = 0
        self.rows = 0

    def _score(self, X):
        self.calls += 1
        self.rows += len(X)
        return np.asarray(X, dtype=float) @ self.coef

    def predict(self, X):
        s = self._score(X)
        return (s > 0).astype(float) if self.classification else s

    def predict_proba(self, X):
        p = 1 / (1 + np.exp(-self._score(X)))
        return np.column_stack([1 - p, p])


def make_dataset(n_train=60, n_test=40, classification=False, weights=False, seed=0, n_extra=0):
    """Two numerical features, one text category, optional weights; "train" then "test" rows."""
    rng = np.random.default_rng(seed)
    n = n_train + n_test
    frame = pd.DataFrame(
        {
            "x1": rng.normal(size=n),
            "x2": rng.normal(size=n),
            "c": rng.choice(["a", "b", "c"], size=n),
        }
    )
    for j in range(n_extra):
        frame["z%d" % j] = rng.normal(size=n)
    signal = frame["x1"] * 1.5 - frame["x2"] + (frame["c"] == "b") * 0.5
    if weights:
        frame["w"] = rng.uniform(0.5, 2.0, size=n)
    if classification:
        frame["y"] = np.where(signal + rng.logistic(size=n) * 0.5 > 0, "yes", "no")
    else:
        frame["y"] = signal + rng.normal(scale=0.5, size=n)
    ds = LocalDataSet()
    ds.load_dataframe(frame, name="toy")
    ds.set_target("y")
    if weights:
        ds.set_sample_weight("w")
    ds.set_train_idx(np.arange(n_train))
    ds.set_test_idx(np.arange(n_train, n))
    return ds


def model_for(ds, classification=None):
    classification = ds.task_type == "Classification" if classification is None else classification
    coef = np.zeros(len(ds.feature_names))
    k = min(3, len(coef))
    coef[:k] = [1.5, -1.0, 0.3][:k]
    return LinearModel(coef, classification=classification)


@pytest.fixture(autouse=True)
def one_library_thread():
    # scikit-learn's histogram boosting runs OpenMP threads; the test machine is shared.
    with threadpool_limits(limits=1):
        yield


@pytest.fixture
def reg_ds():
    return make_dataset()


@pytest.fixture
def clf_ds():
    return make_dataset(classification=True)


def check_drift_record(ds, record):
    """The record passes whole, as keywords, to the data set's drift test."""
    assert list(record) == ["dataset1", "dataset2", "sample_idx1", "sample_idx2", "name1", "name2"]
    assert all(type(i) is int for i in record["sample_idx1"] + record["sample_idx2"])
    try:
        import quorix.data.data_tests.drift_check  # noqa: F401
    except ImportError:
        inspect.signature(LocalDataSet.drift_check_test).bind(ds, **record)
    else:
        if record["sample_idx1"] and record["sample_idx2"]:
            assert ds.drift_check_test(**record) is not None
