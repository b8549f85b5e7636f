import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from quorix.data.local_dataset import LocalDataSet
from quorix.models import QxSKLearnClassifier, QxSKLearnRegressor


def _frame(n, classification, seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.normal(size=n)})
    signal = 2 * df.a - df.b + rng.normal(scale=0.5, size=n)
    df["w"] = rng.uniform(0.5, 2.0, size=n)
    df["y"] = (signal > 0).astype(int) if classification else signal
    return df


def _dataset(classification, weights):
    ds = LocalDataSet().load_dataframe(_frame(60, classification), name="toy")
    if weights:
        ds.set_sample_weight("w")
    else:
        ds.set_inactive_features(["w"])
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


@pytest.fixture(scope="session")
def reg_ds():
    """A small regression set: three features, no weights."""
    return _dataset(False, weights=False)


@pytest.fixture(scope="session")
def weighted_ds():
    """The same kind of set with a sample-weight column."""
    return _dataset(False, weights=True)


@pytest.fixture(scope="session")
def clf_ds():
    return _dataset(True, weights=False)


@pytest.fixture
def tree():
    return QxSKLearnRegressor(DecisionTreeRegressor(random_state=0), name="tree")


@pytest.fixture
def tree_clf():
    return QxSKLearnClassifier(DecisionTreeClassifier(random_state=0), name="tree_clf")


class Offset(RegressorMixin, BaseEstimator):
    """Predicts the response mean plus the sum of ``offset``; fails on ``fail`` above 0.5."""

    def __init__(self, offset=0.0, fail=0.0, kind="a"):
        self.offset = offset
        self.fail = fail
        self.kind = kind

    def fit(self, X, y, sample_weight=None):
        if self.fail > 0.5:
            raise ValueError("fit fails")
        self.mean_ = float(np.average(y, weights=sample_weight)) + float(np.sum(self.offset))
        return self

    def predict(self, X):
        return np.full(len(X), self.mean_)


class NoData:
    """A data set stand-in whose reads are an error: shows that a run stopped before them."""

    task_type = "Regression"
    name = "none"

    def get_X_y_data(self, dataset="main"):
        raise AssertionError("the data set was read")
