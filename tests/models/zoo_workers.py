"""Processes that register models through a model zoo, for the concurrency test."""

import os

PRELOAD = ["numpy", "pandas", "sklearn.linear_model", "mlflow", "mlflow.tracking.client",
           "mlflow.store.tracking.sqlalchemy_store", "mlflow.store.model_registry.sqlalchemy_store",
           "quorix.data.local_dataset", "quorix.models.model_catalog", "quorix.models.wrappers.sklearn"]


def small_dataset(name="toy", classification=False, n=40, seed=0):
    import numpy as np
    import pandas as pd

    from quorix.data.local_dataset import LocalDataSet

    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
    signal = 2 * df.a - df.b + 0.3 * rng.normal(size=n)
    df["y"] = (signal > 0).astype(int) if classification else signal
    ds = LocalDataSet().load_dataframe(df, name=name)
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


def register_many(home, experiment, register_name, times, barrier):
    from sklearn.linear_model import LinearRegression

    from quorix.models import QxSKLearnRegressor
    from quorix.models.model_catalog import LocalModelZoo

    os.environ["MLFLOW_HOME"] = home
    zoo = LocalModelZoo(small_dataset(), experiment_name=experiment)
    zoo.add_model(QxSKLearnRegressor(LinearRegression(), name="lr"))
    zoo.train("lr")
    barrier.wait(timeout=300)
    for _ in range(times):
        zoo.register("lr", register_name=register_name)


def register_and_delete(home, experiment, register_name, times, ready=None, seconds=None):
    """Register the model ``register_name`` and delete it again, ``times`` times (None:
    until killed); ``ready`` is set after the first round, ``seconds`` its duration."""
    import itertools
    import time

    from sklearn.linear_model import LinearRegression

    from quorix.models import QxSKLearnRegressor
    from quorix.models.model_catalog import LocalModelZoo

    os.environ["MLFLOW_HOME"] = home
    zoo = LocalModelZoo(small_dataset(), experiment_name=experiment)
    zoo.add_model(QxSKLearnRegressor(LinearRegression(), name="lr"))
    zoo.train("lr")
    for _ in itertools.count() if times is None else range(times):
        start = time.perf_counter()
        zoo.register("lr", register_name=register_name)
        zoo.register("lr", register_name=register_name)
        zoo.delete_registered_model(register_name, "toy")
        if ready is not None and not ready.is_set():
            seconds.value = time.perf_counter() - start
            ready.set()
