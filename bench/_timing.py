"""Timing helpers of the first benchmarks: best-of-N wall time and a ratio line.

New benchmarks use ``_harness.compare`` (checked outputs, interleaved rounds, thread
speed-up, memory, a row of the final table).  ``report`` also adds its line to that
table, so benchmarks written with these helpers show up there too.
"""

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
    try:
        from _harness import record
    except ImportError:  # pragma: no cover - run from elsewhere
        return
    record({"kernel": name, "size": "", "ours": ours, "peer": ref_name, "peer_time": reference,
            "ratio": reference / ours, "speedup": None, "threads": None, "mem_ours": None,
            "mem_peer": None, "note": None})
