"""Every copy of the vector-lane kernels is checked, not only the widest one this processor
runs: the tests of the kernels built on them run again in processes capped at AVX2 and at the
baseline (QUORIX_NATIVE_LANES)."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from quorix import _native

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KERNEL_TESTS = ["tests/native/test_conformal.py", "tests/native/test_distances.py", "tests/native/test_groups.py",
                "tests/native/test_slicing.py", "tests/testsuite/utils/test_fairness_kernels.py"]


def _level(env):
    out = subprocess.run([sys.executable, "-c", "from quorix import _native; print(_native.lanes_level())"],
                         env=env, capture_output=True, text=True, check=True)
    return int(out.stdout)


@pytest.mark.parametrize("cap, level", [("avx2", 1), ("base", 0)])
def test_the_kernel_tests_pass_in_every_narrower_copy(cap, level):
    widest = _native.lanes_level()
    env = dict(os.environ, QUORIX_NATIVE_LANES=cap)
    assert _level(env) == min(level, widest)
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", *KERNEL_TESTS],
                         cwd=ROOT, env=env, capture_output=True, text=True, timeout=1200)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-2000:]


def test_an_unknown_cap_keeps_the_widest_copy():
    assert _level(dict(os.environ, QUORIX_NATIVE_LANES="avx1024")) == _native.lanes_level()


_SAME_BITS = """
import pickle, sys
import numpy as np
from quorix import _native
rng = np.random.default_rng(5)
n = 200_003
codes = rng.integers(0, 7, n)
codes[[3, 150_000]] = -1  # two blocks counted by their targets, the others straight
pred, labels = rng.integers(0, 2, n), rng.integers(0, 2, n)
score = rng.normal(3.0, 2.0, n)
weights = [rng.random(n), (rng.random(n) < 0.3).astype(float)]
out = [_native.weighted_sums(score, [], True), _native.weighted_sums(codes, weights, True),
       _native.code_counts_two(codes, 7, pred, labels, score, False, spread=True),
       _native.code_counts(codes, 7, score, None, False, spread=True),
       _native.fairness_sums([labels, score], [False, True], pred, labels, weights)]
sys.stdout.buffer.write(pickle.dumps(out))
"""


@pytest.mark.parametrize("cap", ["avx2", "base"])
def test_every_copy_gives_the_same_bits(cap):
    # the lanes add the same terms in the same order whatever their width: sums, spreads and
    # counts are the widest copy's, bit for bit
    runs = [subprocess.run([sys.executable, "-c", _SAME_BITS], env=env, capture_output=True, check=True).stdout
            for env in (dict(os.environ), dict(os.environ, QUORIX_NATIVE_LANES=cap))]
    assert runs[0] == runs[1]
