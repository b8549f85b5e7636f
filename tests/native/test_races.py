"""The native core under real concurrency: the thread limit changed while kernels run,
index arrays written while kernels read them, fork() while threads use the scratch-block
cache.  Each scenario runs in a child process (a crash or a hang must fail the test, not
end the test run) with a deadline."""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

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


ROOT = Path(__file__).resolve().parents[2]
# The harness is a plain build of its own: no sanitizer runtime preloaded into it (the
# sanitizer run of the native tests preloads one for the extension).
PLAIN_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


@pytest.fixture(scope="module")
def stress_harness(tmp_path_factory):
    """The C++ stress harness of the pool and the cache, as a plain optimised build."""
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    assert cxx, "no C++ compiler (c++ or g++) on PATH: the native core cannot be built either"
    exe = tmp_path_factory.mktemp("stress") / "stress"
    subprocess.run([cxx, "-std=c++17", "-O2", "-pthread", f"-I{ROOT / 'src' / 'native'}",
                    str(ROOT / "tests" / "native" / "stress" / "stress.cpp"), "-o", str(exe)],
                   check=True, capture_output=True, timeout=300, env=PLAIN_ENV)
    return exe


def test_fork_while_threads_use_the_block_cache(stress_harness):
    # Six threads take and give cached blocks without pause while the main thread forks
    # 40 times; each child takes a block and runs a parallel loop, within 5 s.
    done = subprocess.run([str(stress_harness), "fork"], capture_output=True, text=True, timeout=600,
                          env=PLAIN_ENV)
    assert done.returncode == 0, done.stderr[-3000:]


def test_the_measured_path_choice(stress_harness):
    # the rule on given times (the faster path, the other one as a probe, a new thread limit
    # measured afresh) and threads timing their calls under one choice at once
    done = subprocess.run([str(stress_harness), "paths"], capture_output=True, text=True, timeout=600,
                          env=PLAIN_ENV)
    assert done.returncode == 0, done.stderr[-3000:]


def test_new_blocks_on_huge_pages_only_where_they_pay(stress_harness):
    # a new block of a size the cache keeps is advised onto huge pages; a larger one (fresh at
    # every call) is not, nor is any new block of a forked child
    done = subprocess.run([str(stress_harness), "pages"], capture_output=True, text=True, timeout=120,
                          env=PLAIN_ENV)
    assert done.returncode == 0, done.stderr[-3000:]


# Forks from Python while threads run kernels: per case the data, the call the threads
# repeat, the child's check, (threads, forks, seconds each child may take).  "cache":
# kernels that take cached scratch blocks and use the pool.  "large": 8-thread calls of the
# grouped kernels with 4.5 million groups (a 180 MB scratch block, fresh at every call),
# and every child runs such a call itself.
FORK_CASES = {
    "cache": ("""
        big = rng.normal(size=1 << 17)  # a cached scratch block per quantile
        X, Y = rng.normal(size=(20_000, 4)), rng.normal(size=(20_000, 4))
        want = _native.distance_variables(X, Y, 4, 2)

        def call(k):
            try:
                _native.conformal_quantile(big, 2.0)  # takes a block, fails, gives it back
            except ValueError:
                pass
            _native.distance_variables(X, Y, 4, 2)

        def child_ok():
            return (_native.conformal_quantile(big, 0.5) == np.quantile(big, 0.5)
                    and (_native.distance_variables(X, Y, 4, 2) == want).all())
    """, (4, 100, 10)),
    "large": ("""
        G, N = 4_500_000, 2_000_000
        codes, x = rng.integers(0, G, N), rng.normal(size=N)
        y = (x > 0).astype(float)

        def call(k):
            if k % 2:
                _native.group_moments(codes, G, x, None, 1.0)
            else:
                _native.group_confusion(codes, G, y, y, None)

        def child_ok():
            return int(_native.group_moments(codes, G, x, None, 1.0)["count"].sum()) == N
    """, (2, 12, 60)),
}


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's own allocator is not fork-safe beside running threads")
@pytest.mark.parametrize("case", sorted(FORK_CASES))
def test_fork_from_python_while_threads_run_kernels(case):
    # Threads in 8-thread kernel calls that use the block cache and the pool while the main
    # thread forks; every child runs those kernels too and ends within its bound (a child
    # still running then is killed and reported with its times in user space and the kernel).
    data, (threads, forks, seconds) = FORK_CASES[case]
    out = run_child(textwrap.dedent("""
        import os, signal, threading, time
        import numpy as np
        from quorix import _native

        rng = np.random.default_rng(5)
        _native.set_max_threads(8)
    """) + textwrap.dedent(data) + textwrap.dedent(f"""
        stop = threading.Event()

        def use(k):
            while not stop.is_set():
                call(k)

        users = [threading.Thread(target=use, args=(k,)) for k in range({threads})]
        for t in users:
            t.start()
        slow = []
        try:
            for _ in range({forks}):
                start = time.monotonic()
                pid = os.fork()
                if pid == 0:
                    os._exit(0 if child_ok() else 3)
                while True:
                    got, status = os.waitpid(pid, os.WNOHANG)
                    if got == pid:
                        assert os.waitstatus_to_exitcode(status) == 0, status
                        break
                    if time.monotonic() - start > {seconds}:
                        with open("/proc/%d/stat" % pid) as f:
                            fields = f.read().rsplit(")", 1)[1].split()
                        slow.append("state %s, %s s in user space, %s s in the kernel"
                                    % (fields[0], int(fields[11]) / 100, int(fields[12]) / 100))
                        os.kill(pid, signal.SIGKILL)
                        os.waitpid(pid, 0)
                        break
                    time.sleep(0.001)
        finally:
            stop.set()
            for t in users:
                t.join()
        print("slow", slow)
    """), timeout=600)
    assert "slow []" in out, out


# Kernels that check an index array and read it again without the GIL.  A thread flips one
# entry between a valid position and one far outside; every call must raise IndexError or
# give the result of the valid array, as np.take does.
INDEX_KERNELS = {
    "gather_columns": ("rows", "_native.gather_columns([col, col2], rows)",
                       "np.stack([col[r], col2[r]], axis=1)", "IndexError"),
    "finite_rows": ("cols", "_native.finite_rows(M, cols)",
                    "np.isfinite(M[:, c]).all(axis=1).astype(np.uint8)", "IndexError"),
}


@pytest.mark.parametrize("name", sorted(INDEX_KERNELS))
def test_index_array_written_while_a_kernel_reads_it(name):
    index, call, want, error = INDEX_KERNELS[name]
    out = run_child(f"""
        import threading, time
        import numpy as np
        from quorix import _native

        rng = np.random.default_rng(11)
        n = 400_000
        col, col2 = rng.normal(size=n), rng.integers(0, 9, n).astype(np.int32)
        M = rng.normal(size=(50_000, 6))
        M[rng.random(M.shape) < 0.01] = np.inf
        rows = rng.integers(0, n, 300_000)
        cols = np.array([0, 3, 5, 1] * 8, dtype=np.int64)
        target = {index}
        good, bad = int(target[len(target) // 2]), 1 << 40
        stop = threading.Event()

        def flip():
            while not stop.is_set():
                target[len(target) // 2] = bad
                target[len(target) // 2] = good

        r, c = rows.copy(), cols.copy()
        expected = {want}  # the far position has no result: it must raise
        flipper = threading.Thread(target=flip)
        flipper.start()
        raised = calls = 0
        end = time.monotonic() + 3
        try:
            while time.monotonic() < end or calls < 20:
                try:
                    got = {call}
                except {error}:
                    raised += 1
                else:
                    assert np.array_equal(got, expected)
                calls += 1
        finally:
            stop.set()
            flipper.join()
        print("calls", calls, "raised", raised)
    """)
    assert "calls" in out
