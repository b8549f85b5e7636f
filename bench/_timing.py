"""Timing helpers shared by the benchmarks: best-of-N wall time and a ratio line."""

import os
import time


def best_of(fn, repeat=None, warmup=False):
    """(best wall time in seconds, result of the last call) over ``repeat`` calls."""
    repeat = repeat or int(os.environ.get("QUORIX_BENCH_REPEAT", "3"))
    if warmup:
        fn()
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def best_time(fn, repeat=None):
    return best_of(fn, repeat)[0]


def report(name, ours, reference, ref_name):
    print(f"{name}: quorix {ours * 1e3:9.2f} ms | {ref_name} {reference * 1e3:9.2f} ms | "
          f"speed-up x{reference / ours:6.2f}")
