"""The worker pool: the same results on any number of threads, after fork, from several
Python threads at once, and errors raised on the caller."""

import concurrent.futures
import os
import pickle

import numpy as np
import pytest

from quorix import _native

PSI, WD1, KS = 0, 1, 2


@pytest.fixture
def threads():
    """Runs a function on 1, 2 and all threads; the thread limit is restored afterwards."""
    full = _native.max_threads()

    def run(fn):
        out = []
        for n in (1, 2, max(full, 3)):
            _native.set_max_threads(n)
            out.append(fn())
        return out

    yield run
    _native.set_max_threads(full)


def _data():
    rng = np.random.default_rng(42)
    n = 70_000  # several fixed chunks, above the sorting engine's threshold
    X = rng.normal(size=(n, 5))
    Y = rng.normal(0.1, 1.2, size=(n, 5))
    X[:, 1] = np.round(X[:, 1] * 2)  # ties
    X[rng.random(n) < 0.02, 2] = np.nan
    codes = rng.integers(-1, 40, n).astype(np.int64)
    w = rng.random(n)
    return X, Y, codes, w


X, Y, CODES, W = _data()
LABELS = (X[:, 0] > 0).astype(float)
PRED = (Y[:, 0] > 0).astype(float)

# Every kernel whose reduction order is fixed gives the same bits on any thread count.
KERNELS = {
    "psi uniform": lambda: _native.distance_variables(X, Y, 5, PSI, 0, 10),
    "psi quantile": lambda: _native.distance_variables(X, Y, 5, PSI, 1, 10),
    "psi percent": lambda: _native.distance_variables(X, Y, 5, PSI, 2, 10),
    "ks": lambda: _native.distance_variables(X, Y, 5, KS),
    "wd1": lambda: _native.distance_variables(X, Y, 5, WD1),
    "psi per column": lambda: _native.psi_variables(X, Y, 1, 10),
    "energy": lambda: _native.energy_distance(X[:600], Y[:500]),
    "group moments": lambda: _native.group_moments(CODES, 40, X[:, 0].copy(), W),
    "group confusion": lambda: _native.group_confusion(CODES, 40, LABELS, PRED, W),
    "weighted sums": lambda: _native.weighted_sums(X[:, 0].copy(), [W, LABELS], True),
    "weighted confusion": lambda: _native.weighted_confusion(LABELS, PRED, [W, 1 - W]),
    "code counts": lambda: _native.code_counts(CODES, 40, PRED, LABELS),
    "fairness sums": lambda: _native.fairness_sums([X[:, 0].copy(), PRED], [True, False], LABELS, PRED, [W, 1 - W]),
    "kde grid": lambda: _native.kde_grid(X[:, 0].copy(), np.linspace(-5, 5, 256), 0.1, W),
    "grouped densities": lambda: _native.grouped_densities(Y[:, 3].copy(), CODES, 40),
    "pooled columns": lambda: _native.pooled_columns(X, Y, np.array([4, 0], dtype=np.int64)),
    "line extremes": lambda: _native.line_extremes(X[:, 2].copy(), np.linspace(0, len(X), 1001).astype(np.int64)),
}


@pytest.mark.parametrize("name", sorted(KERNELS))
def test_same_bits_on_any_number_of_threads(threads, name):
    runs = [pickle.dumps(out) for out in threads(KERNELS[name])]
    assert runs[0] == runs[1] == runs[2]


def test_thread_limit_is_set_and_checked():
    full = _native.max_threads()
    try:
        assert _native.set_max_threads(3) == full
        assert _native.max_threads() == 3
    finally:
        _native.set_max_threads(full)
    with pytest.raises(ValueError, match="at least 1"):
        _native.set_max_threads(0)


def test_pool_works_in_a_forked_child():
    want = KERNELS["ks"]()  # the parent's pool is running
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - runs in the child
        try:
            os.write(w, pickle.dumps(KERNELS["ks"]()))
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as fh:
        got = pickle.loads(fh.read())
    os.waitpid(pid, 0)
    np.testing.assert_array_equal(got, want)


def test_kernels_run_from_several_python_threads_at_once():
    names = sorted(KERNELS)
    want = {n: pickle.dumps(KERNELS[n]()) for n in names}
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda n: (n, pickle.dumps(KERNELS[n]())), names * 3))
    assert all(out == want[n] for n, out in got)


def test_errors_inside_parallel_loops_reach_the_caller(threads):
    bad = CODES.copy()
    bad[-5] = 40
    for run in threads(lambda: pytest.raises(ValueError, _native.group_moments, bad, 40, None, None)):
        assert "not below n_groups=40" in str(run.value)


def test_an_interrupt_during_a_pool_call_takes_effect_when_it_returns_and_the_pool_keeps_working():
    """The kernel's interrupt (SIGINT) arriving while the pool runs a kernel: the kernel runs to
    its end (its result whole), KeyboardInterrupt is raised as it returns, and the pool gives
    the same numbers afterwards."""
    import signal
    import threading
    import time

    rng = np.random.default_rng(0)
    n = 400_000
    x, y, z = rng.normal(size=(n, 1)), rng.normal(size=(n, 3)), rng.normal(size=(n, 2))
    draws = [rng.normal(size=(5, 1)), rng.random(5), rng.normal(size=(5, 3)), rng.random(5),
             rng.normal(size=(25, 2)), rng.random(25)]
    args = [x, y, z] + draws
    expected = _native.rcit_feature_moments(*args)
    stopped = []

    def interrupted(signum, frame):
        stopped.append(time.perf_counter())
        raise KeyboardInterrupt

    try:
        previous = signal.signal(signal.SIGINT, interrupted)
    except ValueError:  # not the main thread: no signal handler can be set
        pytest.skip("signals reach only the main thread")
    results = []
    try:
        timer = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            for _ in range(100_000):
                results.append(_native.rcit_feature_moments(*args))
        timer.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert len(stopped) == 1
    for got in results:
        for a, b in zip(got, expected):
            np.testing.assert_array_equal(a, b)
    again = _native.rcit_feature_moments(*args)
    for a, b in zip(again, expected):
        np.testing.assert_array_equal(a, b)
