"""Small data sets and models for the slicing and fairness tests."""

import numpy as np
import pandas as pd
import pytest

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
