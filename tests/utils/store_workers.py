"""Processes that write into a tracking store, for the concurrency and kill tests."""

import os

import numpy as np
import pandas as pd

PRELOAD = ["numpy", "pandas", "pyarrow", "pyarrow.parquet", "alembic", "mlflow", "mlflow.tracking.client",
           "mlflow.store.tracking.sqlalchemy_store", "mlflow.store.model_registry.sqlalchemy_store",
           "quorix.data.local_dataset", "quorix.utils.store", "quorix.utils.tables"]


def frame(version):
    """A small table whose every column needs a faithful store: text with leading zeros,
    a long float, ±inf, a column of mixed kinds, a category and a date."""
    return pd.DataFrame(
        {
            "code": ["00501", "1", "007", "x"],
            "v": [float(version), 0.1234567890123, np.inf, -np.inf],
            "mixed": pd.Series([1, "1", None, 2.5], dtype=object),
            "cat": pd.Series(["a", "b", "a", None], dtype="category"),
            "day": pd.to_datetime(["2020-01-01", "2021-02-03", None, "2022-12-31"]),
            "y": [0, 1, 0, 1],
        }
    )


def data_set(version):
    from quorix.data.local_dataset import LocalDataSet

    return LocalDataSet().load_dataframe(frame(version))


def register(home, name, version, barrier=None, override=False):
    os.environ["MLFLOW_HOME"] = home
    ds = data_set(version)
    if barrier is not None:
        barrier.wait(timeout=300)
    ds.register(name, override=override)


def register_until_killed(home, ready, seconds, prefix, base):
    """Replace the entry "k" and add a new entry, again and again, until killed.

    ``ready`` is set once the first pair of registers is complete; ``seconds`` then holds
    how long that pair took.
    """
    import time

    os.environ["MLFLOW_HOME"] = home
    version = base
    while True:
        start = time.perf_counter()
        version += 1
        data_set(version).register("k", override=True)
        data_set(version).register("%s-%d" % (prefix, version))
        if not ready.is_set():
            seconds.value = time.perf_counter() - start
            ready.set()
