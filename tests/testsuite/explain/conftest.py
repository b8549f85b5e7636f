"""Small data sets and models for the explainer tests."""

import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

from quorix.data.local_dataset import LocalDataSet
from quorix.models import QxClassifier, QxRegressor


def dataset(frame, n_test=None, target="y", name="toy", classification=False):
    """A data set on ``frame``: the first rows train, the last ``n_test`` rows test."""
    ds = LocalDataSet().load_dataframe(frame, name=name)
    ds.set_target(target)
    if classification:
        ds.set_task_type("Classification")
    n = len(frame)
    n_test = n // 2 if n_test is None else n_test
    ds.set_train_idx(np.arange(n - n_test))
    ds.set_test_idx(np.arange(n - n_test, n))
    return ds


def regressor(func, name="reg"):
    """A model of ``func`` of the feature matrix (arrays and data frames alike); counts its calls."""
    def predict(X):
        model.calls += 1
        return np.asarray(func(np.asarray(X, dtype=np.float64)), dtype=np.float64)

    model = QxRegressor(predict, name=name)
    model.calls = 0
    return model


def classifier(score, name="cls"):
    """A classifier whose class-1 probability is the logistic of ``score``; counts its calls."""
    def proba(X):
        model.calls += 1
        p = 1 / (1 + np.exp(-score(np.asarray(X, dtype=np.float64))))
        return np.column_stack([1 - p, p])

    model = QxClassifier(proba, name=name)
    model.calls = 0
    return model


@pytest.fixture
def mixed_frame():
    """60 rows: two numerical features, a text category and a response that depends on all three."""
    rng = np.random.default_rng(0)
    n = 60
    frame = pd.DataFrame({"x0": rng.normal(size=n), "x1": rng.normal(size=n),
                          "c": rng.choice(["a", "b", "c"], size=n)})
    frame["y"] = 2 * frame["x0"] - frame["x1"] + (frame["c"] == "b") + rng.normal(scale=0.1, size=n)
    return frame


@pytest.fixture
def reg_ds(mixed_frame):
    return dataset(mixed_frame)


@pytest.fixture
def reg_model():
    return regressor(lambda X: 2 * X[:, 0] - X[:, 1] + (X[:, 2] == 1), name="lin")


@pytest.fixture
def cls_ds(mixed_frame):
    frame = mixed_frame.copy()
    frame["y"] = np.where(frame["y"] > 0, "yes", "no")
    return dataset(frame, classification=True)


@pytest.fixture
def cls_model():
    return classifier(lambda X: 2 * X[:, 0] - X[:, 1] + 0.5 * X[:, 0] * X[:, 1], name="logit")


@pytest.fixture(autouse=True)
def one_library_thread():
    with threadpool_limits(limits=1):
        yield
