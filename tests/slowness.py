"""How much slower than an idle machine this one runs now, for the browser tests' waits.

A wait that a page meets in 5 s on an idle machine may need 20 s on a shared one at a load
of three times its cores.  Every wait of the browser tests is written for an idle machine
and scaled by ``factor()``:

- ``factor()``: at least 1.  A fixed CPU-bound probe is timed (the median of three runs);
  its wall time over its CPU time is the share of a core the tests get, and its CPU time
  over the probe's time on an idle reference machine is how much slower each core is.  A
  short probe may be lucky (a woken process runs first), so the load average of the last
  minute over the usable CPUs counts as well: the larger of the two.  It is measured once
  and again when the last measurement is older than two minutes (a session's load
  changes), and held to at most ``MAX_FACTOR``.
  ``QUORIX_TEST_SLOWNESS`` (a number) sets the factor instead.
- ``timeout_s(base)`` / ``timeout_ms(base)``: ``base`` seconds scaled, in seconds or in
  milliseconds (Playwright's unit).
"""

from __future__ import annotations

import os
import statistics
import time

#: CPU seconds of one probe on an idle reference machine
REFERENCE_SECONDS = 0.1
#: the longest stretch of a wait
MAX_FACTOR = 8.0
#: seconds a measurement is used for
FRESH_SECONDS = 120.0

_measured = []  # [(when, factor)]


def _probe():
    wall, cpu = time.perf_counter(), time.process_time()
    total = 0
    for i in range(1_000_000):
        total += i * i % 7
    return time.perf_counter() - wall, max(time.process_time() - cpu, 1e-6)


def _measure():
    runs = [_probe() for _ in range(3)]
    wall = statistics.median(w for w, _ in runs)
    cpu = statistics.median(c for _, c in runs)
    probed = max(1.0, wall / cpu) * max(1.0, cpu / REFERENCE_SECONDS)
    try:
        loaded = os.getloadavg()[0] / len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        loaded = 1.0
    return max(probed, loaded)


def factor():
    """How much longer than on an idle machine a wait may take now (1 to ``MAX_FACTOR``)."""
    forced = os.environ.get("QUORIX_TEST_SLOWNESS")
    if forced:
        return max(1.0, float(forced))
    now = time.monotonic()
    if not _measured or now - _measured[0][0] > FRESH_SECONDS:
        _measured[:] = [(now, min(MAX_FACTOR, _measure()))]
    return _measured[0][1]


def timeout_s(base):
    """``base`` seconds (a wait on an idle machine) scaled to this machine, in seconds."""
    return base * factor()


def timeout_ms(base):
    """``base`` seconds scaled to this machine, in milliseconds (Playwright's timeouts)."""
    return int(base * factor() * 1000)
