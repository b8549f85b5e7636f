"""Timing helpers shared by the benchmarks: best-of-N wall time and a ratio line."""

import os
import time


def best_time(fn, repeat=None):
    repeat = repeat or int(os.environ.get("QUORIX_BENCH_REPEAT", "3"))
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def report(name, ours, reference, ref_name):
    print(f"{name}: quorix {ours * 1e3:9.2f} ms | {ref_name} {reference * 1e3:9.2f} ms | "
          f"speed-up x{reference / ours:6.2f}")
