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
