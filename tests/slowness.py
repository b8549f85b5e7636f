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
  milliseconds (Playwright's unit), and never past the current test's end (below).

A stretched wait alone could still run far past what the whole run may take (eight times a
reload's 240 s is half an hour), so the waits are held to budgets as well:

- the run's end: ``QUORIX_TESTS_END``, the time (seconds since the epoch, as ``date +%s``)
  by which the whole test run must be over (``make test`` sets it from ``TEST_BUDGET``);
- a test's end: ``begin_test(base)`` starts a test that may take ``base`` seconds of an
  idle machine, stretched, and never past the run's end; it gives the seconds it has.
  ``end_test()`` ends it.

A wait that would reach past the test's end gets what is left of it (at least
``LAST_WAIT`` seconds, so that it still looks once and fails with what it saw): a test that
hangs fails within its ceiling, and every test after it within the run's end.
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
#: the shortest wait once a test's time is up
LAST_WAIT = 1.0

_measured = []  # [(when, factor)]
_test_end = [None]  # time.time() by which the current test must be over, or None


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


def run_end():
    """The time (``time.time()``) by which the whole test run must be over, or None."""
    end = os.environ.get("QUORIX_TESTS_END")
    return float(end) if end else None


def begin_test(base):
    """Start a test that may take ``base`` seconds of an idle machine: its end is that,
    stretched, or the run's end if sooner.  Returns the seconds the test has."""
    now = time.time()
    end = now + base * factor()
    limit = run_end()
    if limit is not None:
        end = min(end, limit)
    _test_end[0] = end
    return max(LAST_WAIT, end - now)


def end_test():
    """The current test is over: the waits after it are no longer held to its end."""
    _test_end[0] = None


def timeout_s(base):
    """``base`` seconds (a wait on an idle machine) scaled to this machine, in seconds, and
    no longer than what is left of the current test."""
    wait = base * factor()
    end = _test_end[0]
    if end is None:
        end = run_end()
    if end is not None:
        wait = min(wait, max(LAST_WAIT, end - time.time()))
    return wait


def timeout_ms(base):
    """``timeout_s(base)`` in milliseconds (Playwright's timeouts)."""
    return int(timeout_s(base) * 1000)
