"""Processes that register, delete and read test results, for the kill and concurrency tests."""

import os

PRELOAD = ["numpy", "pandas", "mlflow", "mlflow.tracking.client", "mlflow.store.tracking.sqlalchemy_store",
           "quorix.testsuite.validation_suite", "quorix.utils.store"]


def result(i, rows=200):
    import numpy as np
    import pandas as pd

    from quorix.utils.results import ValidationResult

    table = pd.DataFrame({"i": np.full(rows, i, dtype=float), "v": np.arange(rows) / 7.0})
    return ValidationResult(key="k", data="d", model="m", inputs={"i": i}, value={"i": i}, table=table,
                            options={})


def delete_until_killed(home, experiment, names, ready, seconds):
    """Delete the results ``names`` one by one; ``ready`` is set after the first delete,
    ``seconds`` then holds how long it took."""
    import time

    from quorix.testsuite.validation_suite import LocalTestSuite

    os.environ["MLFLOW_HOME"] = home
    suite = LocalTestSuite(name=experiment)
    for name in names:
        start = time.perf_counter()
        suite.delete_registed_test(name)
        if not ready.is_set():
            seconds.value = time.perf_counter() - start
            ready.set()
    time.sleep(600)


def register_and_delete(home, experiment, times):
    from quorix.testsuite.validation_suite import LocalTestSuite

    os.environ["MLFLOW_HOME"] = home
    suite = LocalTestSuite(name=experiment)
    for i in range(times):
        suite.register("x", result(i, rows=20))
        suite.delete_registed_test("x")
