"""The native core under real concurrency: the thread limit changed while kernels run,
index arrays written while kernels read them, fork() while threads use the scratch-block
cache.  Each scenario runs in a child process (a crash or a hang must fail the test, not
end the test run) with a deadline."""

import subprocess
import sys
import textwrap

import pytest


def run_child(code, timeout=120):
    """Runs `code` in a fresh interpreter (same environment); returns its stdout."""
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"the child hung (no end after {timeout} s): {exc.stderr or ''}"[-3000:])
    assert done.returncode == 0, (
        f"the child ended with code {done.returncode}\n{done.stdout[-2000:]}\n{done.stderr[-4000:]}")
    return done.stdout


# The sorted two-sample engine sizes per-thread scratch from the thread limit.
LIMIT_KERNELS = {
    "ks": "_native.distance_variables(X, Y, P, 2)",
    "wd1": "_native.distance_variables(X, Y, P, 1)",
}


@pytest.mark.parametrize("name", sorted(LIMIT_KERNELS))
def test_thread_limit_changed_while_a_kernel_runs(name):
    # Another thread flips the limit between 1 and 8 as fast as it can; every call must
    # still give the bits of a quiet run.
    out = run_child(f"""
        import pickle, threading, time
        import numpy as np
        from quorix import _native

        rng = np.random.default_rng(3)
        P = 24
        X = rng.normal(size=(40_000, P))
        Y = rng.normal(0.1, 1.3, size=(40_000, P))
        X[:, 2] = np.round(X[:, 2])
        kernel = lambda: {LIMIT_KERNELS[name]}
        _native.set_max_threads(8)
        want = pickle.dumps(kernel())
        stop = threading.Event()

        def flip():
            while not stop.is_set():
                _native.set_max_threads(1)
                _native.set_max_threads(8)

        flipper = threading.Thread(target=flip)
        flipper.start()
        calls, end = 0, time.monotonic() + 3
        try:
            while time.monotonic() < end or calls < 20:
                assert pickle.dumps(kernel()) == want
                calls += 1
        finally:
            stop.set()
            flipper.join()
        print("calls", calls)
    """)
    assert "calls" in out
