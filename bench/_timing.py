"""Timing helpers of the first benchmarks: best-of-N wall time and a ratio line,
``CallClock``, the time spent inside wrapped calls (and those calls made again alone), and
``operation_rounds``, an operation against the model calls it makes, timed alone beside it.

New benchmarks use ``_harness.compare`` (checked outputs, interleaved rounds, thread
speed-up, memory, a row of the final table).  ``report`` also adds its line to that
table, so benchmarks written with these helpers show up there too.
"""

import functools
import os
import resource
import time

import numpy as np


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


def page_faults():
    """The process's page faults so far (minor and major)."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_minflt + usage.ru_majflt


def _held_bytes(value):
    """The bytes an argument holds (its array's, or a frame's columns'; 0 for anything else)."""
    size = getattr(value, "nbytes", None)
    if isinstance(size, (int, np.integer)):
        return int(size)
    usage = getattr(value, "memory_usage", None)
    if callable(usage):
        try:
            return int(np.asarray(usage(index=False)).sum())
        except TypeError:
            return 0
    return 0


class CallClock:
    """Wall time spent inside the calls wrapped by ``timed(fn)``.

    Only outermost calls count: a wrapped call made inside another wrapped call is part of
    the outer one's time and is not counted again.  ``seconds`` and ``calls`` add up until
    ``reset()``.  With ``recording`` set, the outermost calls are also kept (the function and
    its arguments) so that ``replay()`` can make them again, alone, as long as the arguments
    kept hold at most ``RECORD_BYTES``: an operation of thousands of calls on fresh arrays
    (the H-statistics' grids) would otherwise keep every one of them alive.  The calls past
    that count with their own time inside the operation.
    """

    RECORD_BYTES = 2 << 30

    def __init__(self):
        self.seconds = 0.0
        self.calls = 0
        self._depth = 0
        self.recording = False
        self.reset()

    def reset(self):
        self.seconds, self.calls = 0.0, 0
        self.made = []
        self._held = 0  # bytes of the recorded calls' arguments
        self._unrecorded = 0.0  # seconds of the recorded stretch's calls past the budget

    def replay(self):
        """(seconds, page faults) of the calls recorded since the last reset, made again in
        their order on the same arguments, nothing else running (plus the time inside the
        operation of those past the budget, which are not made again)."""
        made, unrecorded = self.made, self._unrecorded
        self.made, self._held, self._unrecorded = [], 0, 0.0
        faults = page_faults()
        t0 = time.perf_counter()
        for fn, args, kwargs in made:
            fn(*args, **kwargs)
        seconds = time.perf_counter() - t0
        return seconds + unrecorded, page_faults() - faults

    def timed(self, fn):
        """``fn`` wrapped so that its calls are timed by this clock."""
        clock = self

        @functools.wraps(fn)
        def timed(*args, **kwargs):
            if clock._depth:
                return fn(*args, **kwargs)
            skipped = False
            if clock.recording:
                size = sum(_held_bytes(a) for a in args) + sum(_held_bytes(a) for a in kwargs.values())
                skipped = clock._held + size > clock.RECORD_BYTES
                if not skipped:
                    clock._held += size
                    clock.made.append((fn, args, kwargs))
            clock._depth += 1
            t0 = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                dt = time.perf_counter() - t0
                clock.seconds += dt
                clock.calls += 1
                clock._depth -= 1
                if skipped:
                    clock._unrecorded += dt

        return timed


def operation_rounds(call, clock, rounds, reset=None, snapshot=None):
    """Interleaved rounds of an operation and of the model calls it makes, alone.

    Each round runs ``call(round)`` (its wall time, the time inside the calls ``clock`` times
    and the process's page faults during it; its result is dropped after the clock stops,
    freeing it is no part of the wait), then makes the calls it made to the clock's functions
    again, on the same arguments with nothing else running (``CallClock.replay``): the model's
    own time beside the operation's.  ``reset()`` runs before each call, ``snapshot()`` right
    after it (other clocks' readings).  Returns one dict per round; ``median(rounds, key)``
    takes their medians."""
    out = []
    for r in range(rounds):
        if reset is not None:
            reset()
        clock.reset()
        clock.recording = True
        faults = page_faults()
        t0 = time.perf_counter()
        try:
            result = call(r)
            wall = time.perf_counter() - t0
            faults = page_faults() - faults
        finally:
            clock.recording = False
        inside, calls = clock.seconds, clock.calls
        taken = snapshot() if snapshot is not None else None
        del result
        alone, alone_faults = clock.replay()
        out.append({"wall": wall, "inside": inside, "calls": calls, "alone": alone, "faults": faults,
                    "alone_faults": alone_faults, "taken": taken})
    return out


def median(rounds, key):
    return float(np.median([r[key] for r in rounds]))
