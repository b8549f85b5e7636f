"""The thread bound: what the process may use, the native pool sized to it, the built-in
models' fits held to it (a user's own count kept), and the helper models' threads by rows."""

import os
import subprocess
import sys

import numpy as np
import pytest
import torch
from sklearn.ensemble import HistGradientBoostingRegressor  # loads the OpenMP runtime
from threadpoolctl import threadpool_info

from quorix import _native
from quorix.utils import threads
from quorix.utils.threads import ROWS_PER_THREAD, helper_thread_limit, helper_threads, model_threads, process_threads


@pytest.fixture
def allowance(monkeypatch, tmp_path):
    """allowance(cpus, omp=None, files={}): the process may use ``cpus`` CPUs by its affinity,
    ``OMP_NUM_THREADS`` is ``omp`` (unset when None) and the cgroup folder holds ``files``."""

    def set_allowance(cpus, omp=None, files=None):
        monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(cpus)))
        if omp is None:
            monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
        else:
            monkeypatch.setenv("OMP_NUM_THREADS", omp)
        root = tmp_path / "cgroup"
        for name, text in (files or {}).items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        monkeypatch.setattr(threads, "CGROUP_ROOT", str(root))

    return set_allowance


@pytest.fixture
def native_threads():
    """native_threads(n): the native pool's size for the test; restored after."""
    old = _native.max_threads()
    yield _native.set_max_threads
    _native.set_max_threads(old)


@pytest.fixture
def four_native_threads(allowance, native_threads):
    allowance(8)
    native_threads(4)


V1 = "cpu/cpu.cfs_quota_us", "cpu/cpu.cfs_period_us"


@pytest.mark.parametrize("cpus, omp, files, expected", [
    (6, None, {}, 6),
    (6, "2", {}, 2),
    (6, "4,2", {}, 4),  # nested teams: the outer one counts
    (2, "8", {}, 2),
    (6, "", {}, 6), (6, "all", {}, 6), (6, "0", {}, 6),  # not a count: ignored
    (6, None, {"cpu.max": "150000 100000"}, 2),  # a quota of 1.5 CPUs: two threads
    (6, None, {"cpu.max": "max 100000"}, 6),
    (6, "3", {"cpu.max": "50000 100000"}, 1),
    (6, None, {V1[0]: "300000", V1[1]: "100000"}, 3),
    (6, None, {V1[0]: "-1", V1[1]: "100000"}, 6),
])
def test_what_the_process_may_use(allowance, cpus, omp, files, expected):
    allowance(cpus, omp, files)
    assert process_threads() == expected


def test_models_never_use_more_than_the_native_pool(allowance, native_threads):
    allowance(6)
    native_threads(3)
    assert model_threads() == 3
    native_threads(16)
    assert model_threads() == 6


@pytest.mark.parametrize("env, pool, models", [
    ({"OMP_NUM_THREADS": "1"}, 1, 1),
    ({"OMP_NUM_THREADS": "1", "QUORIX_NUM_THREADS": "5"}, 5, 1),  # the pool's size as named
])
def test_the_native_pool_is_sized_when_the_core_loads(env, pool, models):
    env = dict({k: v for k, v in os.environ.items() if k != "QUORIX_NUM_THREADS"}, **env)
    code = ("from quorix import _native\nfrom quorix.utils.threads import model_threads\n"
            "print(_native.max_threads(), model_threads())")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.split() == [str(pool), str(models)]


def _xy(n=200):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, 3))
    return X, (X[:, 0] + rng.normal(scale=0.5, size=n) > 0).astype(int)


def _library_models():
    from quorix.models import QxLGBMClassifier, QxXGBClassifier
    from quorix.models.catboost_model import QxCatBoostClassifier

    return {"lgbm": (QxLGBMClassifier, "n_jobs"), "xgb": (QxXGBClassifier, "n_jobs"),
            "catboost": (QxCatBoostClassifier, "thread_count")}


@pytest.mark.parametrize("kind, given, key, expected", [
    ("lgbm", {}, "n_jobs", 2),
    ("lgbm", {"n_jobs": 1}, "n_jobs", 1),
    ("lgbm", {"num_threads": 1}, "num_threads", 1),  # LightGBM's own name: no n_jobs beside it
    ("xgb", {}, "n_jobs", 2),
    ("xgb", {"n_jobs": 1}, "n_jobs", 1),
    ("catboost", {}, "thread_count", 2),
    ("catboost", {"thread_count": 1}, "thread_count", 1),
])
def test_library_models_fit_with_the_bound_unless_given_a_count(allowance, kind, given, key, expected):
    allowance(2)
    cls, default_key = _library_models()[kind]
    model = cls(n_estimators=3, **given).fit(*_xy())
    params = model.estimator.get_params()
    assert params[key] == expected
    if key != default_key:
        assert params.get(default_key) in (None, -1, 0)  # the library's "not set"
    assert model.get_params().get(default_key) == given.get(default_key)  # nothing added to the model's own


def _torch_models():
    from quorix.models.glmtree import nn_tree
    from quorix.models import reludnn

    return {
        "reludnn": (lambda: reludnn.QxReLUDNNClassifier(hidden_layer_sizes=(4,), n_epochs=1, verbose=False),
                    reludnn, "_build_network"),
        "neuraltree": (lambda: nn_tree.QxNeuralTreeClassifier(nn_max_epochs=1), nn_tree.NeuralTree, "_init_fit"),
    }


@pytest.mark.parametrize("kind", ["reludnn", "neuraltree"])
@pytest.mark.parametrize("before, during", [(4, 2), (1, 1)])  # a lower count of the user's stays
def test_torch_models_fit_with_at_most_the_bound(allowance, kind, before, during, monkeypatch):
    allowance(2)
    make, owner, step = _torch_models()[kind]
    seen = []
    original = getattr(owner, step)

    def recording(*args, **kwargs):
        seen.append(torch.get_num_threads())
        return original(*args, **kwargs)

    monkeypatch.setattr(owner, step, recording)
    threads_before = torch.get_num_threads()
    torch.set_num_threads(before)
    try:
        make().fit(*_xy())
        assert seen == [during] and torch.get_num_threads() == before
    finally:
        torch.set_num_threads(threads_before)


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
