"""Helper models the tests fit on the user's rows get threads by the row count."""

import numpy as np
import pytest
from sklearn.ensemble import HistGradientBoostingRegressor  # loads the OpenMP runtime
from threadpoolctl import threadpool_info

from quorix import _native
from quorix.utils.threads import ROWS_PER_THREAD, helper_thread_limit, helper_threads


@pytest.fixture
def four_native_threads():
    old = _native.set_max_threads(4)
    yield
    _native.set_max_threads(old)


@pytest.mark.parametrize("rows, threads", [
    (0, 1), (300, 1), (ROWS_PER_THREAD, 1), (ROWS_PER_THREAD + 1, 2), (3 * ROWS_PER_THREAD, 3), (10**7, 4),
])
def test_threads_follow_the_rows_up_to_the_native_limit(four_native_threads, rows, threads):
    assert helper_threads(rows) == threads


def _openmp_threads():
    return [pool["num_threads"] for pool in threadpool_info() if pool["user_api"] == "openmp"]


def test_the_limit_holds_only_inside_the_block(four_native_threads):
    before = _openmp_threads()
    with helper_thread_limit(300):
        assert _openmp_threads() and set(_openmp_threads()) == {1}
    assert _openmp_threads() == before


def test_reliability_quantile_models_fit_on_one_thread_for_small_data(monkeypatch):
    from quorix.testsuite.diagnose.reliability import ReliabilityTest

    seen = []
    original = HistGradientBoostingRegressor.fit

    def recording_fit(self, *args, **kwargs):
        seen.append(_openmp_threads())
        return original(self, *args, **kwargs)

    monkeypatch.setattr(HistGradientBoostingRegressor, "fit", recording_fit)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 3))
    y = X[:, 0] + rng.normal(scale=0.1, size=300)
    ReliabilityTest._run_regressor(X, y, X[:, 0], alpha=0.1, max_depth=3)
    assert len(seen) == 2 and all(threads and set(threads) == {1} for threads in seen)
