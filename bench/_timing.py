"""Timing helpers of the first benchmarks: best-of-N wall time and a ratio line, and
``CallClock``, the time spent inside wrapped calls.

New benchmarks use ``_harness.compare`` (checked outputs, interleaved rounds, thread
speed-up, memory, a row of the final table).  ``report`` also adds its line to that
table, so benchmarks written with these helpers show up there too.
"""

import functools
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


class CallClock:
    """Wall time spent inside the calls wrapped by ``timed(fn)``.

    Only outermost calls count: a wrapped call made inside another wrapped call is part of
    the outer one's time and is not counted again.  ``seconds`` and ``calls`` add up until
    ``reset()``.
    """

    def __init__(self):
        self.seconds = 0.0
        self.calls = 0
        self._depth = 0

    def reset(self):
        self.seconds, self.calls = 0.0, 0

    def timed(self, fn):
        """``fn`` wrapped so that its calls are timed by this clock."""
        clock = self

        @functools.wraps(fn)
        def timed(*args, **kwargs):
            if clock._depth:
                return fn(*args, **kwargs)
            clock._depth += 1
            t0 = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                clock.seconds += time.perf_counter() - t0
                clock.calls += 1
                clock._depth -= 1

        return timed
