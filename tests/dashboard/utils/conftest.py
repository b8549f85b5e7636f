"""A 300-row split data set, small fitted models and helpers for the dashboard views."""

import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

from quorix.data.local_dataset import LocalDataSet


@pytest.fixture(scope="module", autouse=True)
def mlflow_home(tmp_path_factory):
    """Every suite of a test module opens its experiment in a store of its own."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("mlflow")))
        yield


@pytest.fixture(autouse=True)
def one_thread():
    # the interval models of the reliability tests oversubscribe a shared machine badly
    with threadpool_limits(limits=1):
        yield


def make_frame(n=300, seed=0):
    """x1 on [0, 20] (both ends in the test rows), x2 normal, a category c, response y."""
    rng = np.random.default_rng(seed)
    x1 = rng.uniform(0.5, 19.5, n)
    x1[-2:] = [0.0, 20.0]
    frame = pd.DataFrame({"x1": x1, "x2": rng.normal(size=n), "c": rng.choice(["a", "b", "c"], n)})
    frame["y"] = np.sin(frame.x1 / 3) + frame.x2 + (frame.c == "b") * 0.5 + rng.normal(scale=0.3, size=n)
    return frame


@pytest.fixture(scope="module")
def ds():
    """300 rows: the first 200 train, the last 100 test."""
    data = LocalDataSet()
    data.load_dataframe(make_frame(), name="toy")
    data.set_target("y")
    data.set_train_idx(np.arange(200))
    data.set_test_idx(np.arange(200, 300))
    return data


@pytest.fixture(scope="module")
def models(ds):
    from quorix.models import QxDecisionTreeRegressor, QxXGBRegressor

    X, y, _ = ds.get_X_y_data("train")
    with threadpool_limits(limits=1):
        return {
            "xgb": QxXGBRegressor(n_estimators=5, max_depth=2, n_jobs=1, name="xgb").fit(X, y),
            "tree": QxDecisionTreeRegressor(max_depth=3, name="tree").fit(X, y),
        }
