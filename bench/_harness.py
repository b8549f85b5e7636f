"""The one harness of the benchmarks: fair timings, checked outputs, one summary table.

``compare`` runs one kernel against its peers:

1. every side runs once and the outputs are checked equal (``check``) before any timing;
2. a warm-up call of every side;
3. interleaved rounds (ours, then each peer, N rounds, N >= 5 by default) on ``THREADS``
   threads, each side's time the median of its rounds; peers that can use threads get the
   same number (``pmap``, a thread pool of that size);
4. ours and every peer again on one thread, interleaved: the one-thread ratio and the
   thread speed-up;
5. the peak extra memory of each side, measured in a forked child (peak resident size
   during one call minus the resident size before it);
6. one printed line, and one row appended to the results file that ``_summary.py``
   prints as the final table of ``make bench``.

The native core's thread count is set explicitly (``set_max_threads``; never read from
OMP_NUM_THREADS), and NumPy's BLAS runs on one thread (threadpoolctl, else the BLAS
libraries' own variables set before NumPy is imported): a peer gets threads only through
``pmap``, so both sides use the same number.

Settings (environment): QUORIX_BENCH_REPEAT (rounds, default 5), QUORIX_BENCH_THREADS
(default: the native core's thread count; ``use_threads`` sets it for one bench),
QUORIX_BENCH_QUICK=1 (small sizes only), QUORIX_BENCH_RESULTS (the results file, default
build/bench-results.jsonl).
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import ctypes
import gc
import json
import os
import sys
import time

try:
    import resource
except ImportError:  # pragma: no cover - not on every platform
    resource = None

try:
    from threadpoolctl import threadpool_limits
except ImportError:  # pragma: no cover - the bench extra brings it
    threadpool_limits = None
    for _name in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
        os.environ.setdefault(_name, "1")

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from quorix import _native  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULTS = os.environ.get("QUORIX_BENCH_RESULTS") or os.path.join(ROOT, "build", "bench-results.jsonl")
REPEAT = int(os.environ.get("QUORIX_BENCH_REPEAT", "5"))
QUICK = os.environ.get("QUORIX_BENCH_QUICK", "") not in ("", "0")
THREADS = int(os.environ.get("QUORIX_BENCH_THREADS") or _native.max_threads())
_native.set_max_threads(THREADS)
# BLAS on one thread for the whole run (the peers' threads are pmap's)
_BLAS_LIMIT = threadpool_limits(limits=1, user_api="blas") if threadpool_limits else None


def use_threads(n):
    """Run the native core and ``pmap`` on ``n`` threads from now on (unless
    QUORIX_BENCH_THREADS says otherwise)."""
    global THREADS
    THREADS = int(os.environ.get("QUORIX_BENCH_THREADS") or n)
    _native.set_max_threads(THREADS)
    return THREADS


def sizes(*rows):
    """The row counts to run: all of them, or only the smallest with QUORIX_BENCH_QUICK."""
    return rows[:1] if QUICK else rows


@contextlib.contextmanager
def native_threads(n):
    """Run the native core on ``n`` threads inside the block."""
    previous = _native.set_max_threads(n)
    try:
        yield
    finally:
        _native.set_max_threads(previous)


_POOL = None


_PEER_THREADS = [None]  # the thread count of pmap while ours runs on one thread


@contextlib.contextmanager
def peer_threads(n):
    """Run ``pmap`` on ``n`` threads inside the block (the one-thread rounds of compare)."""
    _PEER_THREADS.append(n)
    try:
        yield
    finally:
        _PEER_THREADS.pop()


def peer_thread_count():
    """The threads a peer may use now: the bench's, or 1 in the one-thread rounds (``pmap``
    and the numba peers follow it)."""
    return _PEER_THREADS[-1] or THREADS


_USED_THREADS = [1]  # the most threads a peer's pmap or numba loop ran on since the last reset


def used_threads(n=None):
    """Notes that a peer runs ``n`` threads now (pmap and the numba peers call it); without
    ``n``, the most noted since the last ``reset_used_threads``."""
    if n is not None:
        _USED_THREADS[0] = max(_USED_THREADS[0], n)
    return _USED_THREADS[0]


def reset_used_threads():
    _USED_THREADS[0] = 1


def pmap(fn, items, threads=None):
    """``[fn(item) for item in items]`` on ``threads`` (default THREADS) Python threads.

    For peers whose work releases the GIL (NumPy sorts, searches, reductions), so that
    they run on as many cores as the native core does.
    """
    global _POOL
    threads = threads or _PEER_THREADS[-1] or THREADS
    items = list(items)
    if threads <= 1 or len(items) <= 1:
        return [fn(i) for i in items]
    used_threads(min(threads, len(items)))
    if _POOL is None or _POOL._max_workers != threads:
        _POOL = concurrent.futures.ThreadPoolExecutor(threads)
    # each Python thread runs its BLAS calls on one thread: THREADS threads in all
    with _blas_limit(1):
        return list(_POOL.map(fn, items))


def _blas_limit(n):
    if threadpool_limits is None:  # pragma: no cover - the bench extra brings it
        return contextlib.nullcontext()
    return threadpool_limits(limits=n, user_api="blas")


# ------------------------------------------------------------------------ timing

def _minor_faults():
    """The process's minor page faults so far (every thread's; None where the platform does
    not count them)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt if resource is not None else None


def _once(fn, clock=None, faults=None):
    if clock is not None:
        clock.reset()
    f0 = _minor_faults() if faults is not None else None
    t0 = time.perf_counter()
    fn()
    t = time.perf_counter() - t0
    if faults is not None and f0 is not None:
        faults.append(_minor_faults() - f0)
    return t if clock is None else t - clock.seconds


def interleaved(fns, repeat=None, clock=None, faults=None):
    """Median wall time of each function over ``repeat`` rounds that call them in turn;
    with a ``clock`` (a CallClock), the time outside the calls it times.  With a list
    ``faults``, the median minor page faults per call of each function are appended to it."""
    repeat = repeat or REPEAT
    times = [[] for _ in fns]
    counts = [[] for _ in fns]
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            times[k].append(_once(fn, clock, counts[k] if faults is not None else None))
    if faults is not None:
        faults.extend(float(np.median(c)) if c else None for c in counts)
    return [float(np.median(t)) for t in times]


SETTLE_ROUNDS = (3, 15)  # the warm-up's least and most rounds


def settle(fns, clock=None, rounds=SETTLE_ROUNDS):
    """Warm-up rounds (the functions in turn) until every function is in its steady state:
    its page faults per call no longer falling and its last time within 10% of its best so
    far (a peer's temporaries then come from the heap a user's warmed process would hold, not
    from a first call's fresh pages), at least ``rounds[0]`` rounds and at most ``rounds[1]``.
    Returns the rounds run."""
    least, most = rounds
    times = [[] for _ in fns]
    counts = [[] for _ in fns]
    for r in range(1, most + 1):
        for k, fn in enumerate(fns):
            times[k].append(_once(fn, clock, counts[k]))
        if r < least:
            continue
        if all(t[-1] <= 1.1 * min(t) and (not c or c[-1] <= min(c[:-1]) + 8) for t, c in zip(times, counts)):
            return r
    return most


# ------------------------------------------------------------------------ memory

def _status(key):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no %s in /proc/self/status" % key)


def _trim():
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def extra_memory(fn):
    """Peak extra resident memory (bytes) of one call of ``fn``, measured in a forked
    child so that the caller's heap and caches stay as they are; None where the
    platform cannot tell."""
    if not hasattr(os, "fork") or not os.path.exists("/proc/self/clear_refs"):
        return None
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: reset the peak, call, report, leave at once
        global _POOL
        _POOL = None  # the parent's Python threads do not exist here
        code = 1
        try:
            os.close(r)
            gc.collect()
            _trim()
            with open("/proc/self/clear_refs", "w") as fh:
                fh.write("5")
            base = _status("VmRSS")
            fn()
            os.write(w, str(max(0, _status("VmHWM") - base)).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    with os.fdopen(r) as fh:
        text = fh.read()
    os.waitpid(pid, 0)
    return int(text) if text else None


# ------------------------------------------------------------------------ checks

def close(rtol=1e-12, atol=0.0):
    """A check that two outputs (numbers, arrays, or tuples / lists / dicts of them) agree."""

    def check(a, b):
        if isinstance(a, dict):
            assert list(a) == list(b), "different keys"
            for k in a:
                check(a[k], b[k])
            return
        if isinstance(a, (tuple, list)) and not np.isscalar(a):
            assert len(a) == len(b), "different lengths"
            for x, y in zip(a, b):
                check(x, y)
            return
        np.testing.assert_allclose(np.asarray(a, dtype=float), np.asarray(b, dtype=float),
                                   rtol=rtol, atol=atol, equal_nan=True)

    return check


# ------------------------------------------------------------------------ rows

def fmt_time(s):
    if s is None:
        return "-"
    return "%.1f us" % (s * 1e6) if s < 1e-3 else "%.2f ms" % (s * 1e3) if s < 1 else "%.2f s" % s


def fmt_bytes(b):
    if b is None:
        return "-"
    for unit, scale in (("GB", 1 << 30), ("MB", 1 << 20), ("kB", 1 << 10)):
        if b >= scale:
            return "%.0f %s" % (b / scale, unit) if b >= 10 * scale else "%.1f %s" % (b / scale, unit)
    return "%d B" % b


def record(row):
    """Append one result row (a dict with the keys of ``compare``'s rows) to the table."""
    os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
    with open(RESULTS, "a") as fh:
        fh.write(json.dumps(row) + "\n")


def compare(kernel, size, ours, peers, check=None, repeat=None, speedup=True, memory=True,
            note=None, goal=None, clock=None, reads=None, fresh=None):
    """Time ``ours`` against the ``peers`` ({name: function}) and record the row.

    With a ``clock`` (a CallClock wrapping a model both sides call) every time is the time
    outside the calls it times.

    ``check(ours_output, peer_output)`` must raise when they differ (default: equal to
    1e-12); it runs for every peer before anything is timed.  ``goal`` (a dict, see
    ``goal_entry``) puts the row into the goal section of the summary.  ``reads`` (the bytes
    one call of ours reads) adds the row's thread scaling (``scaling``).  ``fresh`` (module,
    function, kwargs; see ``fresh_times``) times every side in fresh processes too and takes,
    per side, the faster of the two.  Returns the row.

    Every side is warmed up to its steady state first (``settle``) and its minor page faults
    per call are counted in the timed rounds: a peer's temporaries come from the heap a warmed
    process holds, and a side that still faults pages in shows it.
    """
    check = check or close()
    out = ours()
    peer_used = {}
    for name, peer in peers.items():
        reset_used_threads()
        got = peer()
        peer_used[name] = used_threads()
        try:
            check(out, got)
        except AssertionError as exc:
            raise AssertionError("%s (%s): ours and %s differ: %s" % (kernel, size, name, exc)) from None
        del got
    del out
    names = list(peers)
    fns = [ours] + [peers[k] for k in names]
    warm = settle(fns, clock)
    faults = []
    times = interleaved(fns, repeat, clock, faults)
    t_ours, peer_times = times[0], dict(zip(names, times[1:]))
    t_one = None
    peer_one = {}
    faults_one = []
    if speedup and THREADS > 1:

        def one_thread():
            with native_threads(1):
                ours()

        def peer_one_thread(peer):
            def run():
                with peer_threads(1):
                    peer()
            return run

        # ours and every peer on one thread too (peers on more threads only through pmap)
        fns_one = [one_thread] + [peer_one_thread(peers[k]) for k in names]
        settle(fns_one, clock)
        times_one = interleaved(fns_one, repeat, clock, faults_one)
        t_one = times_one[0]
        peer_one = dict(zip(names, times_one[1:]))
    in_process = None
    if fresh is not None:
        # every side in fresh processes too (alternated): each side's time is the faster of its
        # two allocator states, the process's own after the warm-up and a fresh one's
        in_process = {"times": dict(peer_times, ours=t_ours), "times_1t": dict(peer_one, ours=t_one),
                      "faults": dict(zip(["ours"] + names, faults)),
                      "faults_1t": dict(zip(["ours"] + names, faults_one))}
        row_fresh = fresh_times(fresh, names, repeat)
        faults, faults_one = list(faults), list(faults_one)

        def faster(side, k, t, which, counts):
            got = row_fresh[side][which]
            if t is None or got["time"] >= t:
                return t
            if counts:
                counts[k] = got["faults"]
            return got["time"]

        t_ours = faster("ours", 0, t_ours, "many", faults)
        peer_times = {k: faster(k, i + 1, v, "many", faults) for i, (k, v) in enumerate(peer_times.items())}
        t_one = faster("ours", 0, t_one, "one", faults_one)
        peer_one = {k: faster(k, i + 1, v, "one", faults_one) for i, (k, v) in enumerate(peer_one.items())}
    best_peer = min(peer_times, key=peer_times.get) if peer_times else None
    mem_ours = extra_memory(ours) if memory else None
    mem_peer = extra_memory(peers[best_peer]) if memory and best_peer else None
    best_1t = min(peer_one, key=peer_one.get) if peer_one else None
    row = {
        "kernel": kernel,
        "size": size,
        "ours": t_ours,
        "peer": best_peer,
        "peer_time": peer_times.get(best_peer),
        "ratio": peer_times[best_peer] / t_ours if best_peer else None,
        "speedup": t_one / t_ours if t_one else None,
        "ratio_1t": (peer_one[best_1t] / t_one) if t_one and best_1t else None,
        "peer_1t": best_1t,
        "peer_time_1t": peer_one[best_1t] if best_1t else None,
        "ours_1t": t_one,
        "peer_times": peer_times,
        "peer_times_1t": peer_one,
        # minor page faults per call (medians of the timed rounds), ours under "ours"
        "faults": dict(zip(["ours"] + names, faults)),
        "faults_1t": dict(zip(["ours"] + names, faults_one)),
        "warm_up_rounds": warm,
        "in_process": in_process,
        "fresh": row_fresh if fresh is not None else None,
        "peer_threads": peer_used,
        "load": os.getloadavg()[0] if hasattr(os, "getloadavg") else None,
        "threads": THREADS,
        "mem_ours": mem_ours,
        "mem_peer": mem_peer,
        "note": note,
    }
    if reads is not None and speedup and THREADS > 1:
        row["scaling"] = scaling(ours, reads, repeat, clock)
    if goal is not None:
        row["goal"] = goal(row) if callable(goal) else dict(goal)
        if callable(row["goal"].get("bound")):
            row["goal"]["bound"] = row["goal"]["bound"](row) if not goal_met(row) else None
    others = "  ".join("%s %s" % (k, fmt_time(v)) for k, v in peer_times.items() if k != best_peer)
    print("%-28s %-16s ours %-10s %s %-10s x%-6s 1 thread x%-6s threads x%s  mem %s / %s  load %s%s"
          % (kernel, size, fmt_time(t_ours), best_peer, fmt_time(row["peer_time"]),
             "%.2f" % row["ratio"] if row["ratio"] else "-",
             "%.2f" % row["ratio_1t"] if row["ratio_1t"] else "-",
             "%.2f" % row["speedup"] if row["speedup"] else "-",
             fmt_bytes(mem_ours), fmt_bytes(mem_peer),
             "%.1f" % row["load"] if row["load"] is not None else "-",
             ("   [" + others + "]") if others else ""),
          flush=True)
    print("  " + row_details(row), flush=True)
    if row.get("scaling"):
        print_scaling(row)
    if len({family(k) for k in names}) > 1:
        print("  %s" % "; ".join("vs %s x%s / x%s on 1 thread" % ((f,) + tuple(
            "%.2f" % r if r else "-" for r in family_ratios(row, f))) for f in FAMILIES if family_peers(row, f)),
              flush=True)
    record(row)
    return row


def _faults(n):
    return "-" if n is None else "%.0f" % n


def row_details(row):
    """One line of a row's conditions: every side's time, threads and minor page faults per
    call, on the bench's threads and on one, and the load."""
    faults, faults_1t = row.get("faults") or {}, row.get("faults_1t") or {}
    sides = ["quorix %d thr %s, %s faults/call%s" % (
        row["threads"], fmt_time(row["ours"]), _faults(faults.get("ours")),
        "" if row.get("ours_1t") is None else "; 1 thr %s, %s faults/call" % (
            fmt_time(row["ours_1t"]), _faults(faults_1t.get("ours"))))]
    for name, t in (row.get("peer_times") or {}).items():
        one = (row.get("peer_times_1t") or {}).get(name)
        sides.append("%s: %s thr %s, %s faults/call%s" % (
            name, (row.get("peer_threads") or {}).get(name, "-"), fmt_time(t), _faults(faults.get(name)),
            "" if one is None else "; 1 thr %s, %s faults/call" % (fmt_time(one), _faults(faults_1t.get(name)))))
    text = "%s | load %s, warm-up %s rounds" % (" | ".join(sides),
                                                "-" if row.get("load") is None else "%.1f" % row["load"],
                                                row.get("warm_up_rounds", "-"))
    if row.get("fresh"):
        inside = row["in_process"]
        text += "\n  in this process / in fresh processes (each side's time is the faster): " + " | ".join(
            "%s %s / %s (%s / %s faults), 1 thr %s / %s (%s / %s faults)" % (
                name, fmt_time(inside["times"].get(name)), fmt_time(got["many"]["time"]),
                _faults(inside["faults"].get(name)), _faults(got["many"]["faults"]),
                fmt_time(inside["times_1t"].get(name)), fmt_time(got["one"]["time"]),
                _faults(inside["faults_1t"].get(name)), _faults(got["one"]["faults"]))
            for name, got in row["fresh"].items())
    return text


# The peers of a row come in families: the NumPy forms (and other libraries'), and the
# one-pass numba loops (named "numba ...").  A goal may set a target for each.
FAMILIES = ("numpy", "numba")


def family(peer):
    return "numba" if peer.startswith("numba") else "numpy"


def family_peers(row, fam):
    return [k for k in (row.get("peer_times") or {}) if family(k) == fam]


def family_ratios(row, fam):
    """(ratio on all threads, ratio on one) of the row against the fastest peer of the family."""
    names = family_peers(row, fam)
    if not names:
        return None, None
    many = min(row["peer_times"][k] for k in names) / row["ours"]
    one = None
    if row.get("ours_1t") and row.get("peer_times_1t"):
        one = min(row["peer_times_1t"][k] for k in names) / row["ours_1t"]
    return many, one


def goal_entry(label, before, target, bound=None, now=None, met=None, target_1t=None, numba=None,
               numba_before=None):
    """The goal of a row: its label in the table of goals, the ratios measured before (text,
    as printed), the ratio to reach on all threads (``target``) and on one (``target_1t``),
    what bounds a row that stays below (text with the figures measured in the same run, or a
    function of the row giving it), and ``now`` and ``met`` where the row's own ratios are
    not the measure (default: both ratios, met when each reaches its numeric target).
    ``numba``: the (all threads, one thread) targets against the row's numba peers (the other
    targets are then against its other peers); ``numba_before`` their ratios before."""
    return {"label": label, "before": before, "target": target, "target_1t": target_1t, "bound": bound,
            "now": now, "met": met, "numba": numba, "numba_before": numba_before}


def goal_met(row):
    """Whether a row reaches its goal: its own ``met``, else both ratios at their targets (for
    each family of peers with a target)."""
    g = row["goal"]
    if g.get("met") is not None:
        return bool(g["met"])

    def reached(ratios, target, target_1t):
        many, one = ratios
        ok = many is not None and many >= float(target)
        if target_1t is not None:
            ok = ok and one is not None and one >= float(target_1t)
        return ok

    try:
        if g.get("numba"):
            return (reached(family_ratios(row, "numpy"), g["target"], g.get("target_1t"))
                    and reached(family_ratios(row, "numba"), *g["numba"]))
        return reached((row.get("ratio"), row.get("ratio_1t")), g["target"], g.get("target_1t"))
    except (TypeError, ValueError):
        return False


# ------------------------------------------------------------------------ thread scaling

SCALING_THREADS = (1, 2, 4, 8)


def read_bandwidth(threads, nbytes=1 << 28):
    """Bytes per second np.add.reduce reads from an ``nbytes`` array split over ``threads``
    Python threads: the rate a streaming kernel reading as many bytes can reach."""
    src = np.ones(nbytes // 8)
    parts = [(b[0], b[-1] + 1) for b in np.array_split(np.arange(src.size), threads) if b.size]
    t = interleaved([lambda: pmap(lambda b: np.add.reduce(src[b[0]:b[1]]), parts, threads)], 3)[0]
    return src.nbytes / t


def scaling(ours, nbytes, repeat=None, clock=None):
    """Our time on 1, 2, 4 and 8 threads (capped at THREADS; interleaved rounds), the rate at
    which each reads its ``nbytes`` of inputs and np.add.reduce's read rate on as many threads,
    measured beside them.  A thread count whose rate reaches 3/4 of the read rate is bound by
    the memory's bandwidth there.  (The thread count changes from call to call, so a kernel
    that picks its path by its measured times runs its many-thread path on every count above
    one here: the paths' own times; the row's time on all threads is the chosen path's.)"""
    counts = [k for k in SCALING_THREADS if k <= THREADS]

    def on(k):
        def run():
            with native_threads(k), peer_threads(k):
                ours()
        return run

    times = interleaved([on(k) for k in counts], repeat, clock)
    out = []
    for k, t in zip(counts, times):
        limit = read_bandwidth(k)
        rate = nbytes / t
        out.append({"threads": k, "time": t, "speedup": times[0] / t, "rate": rate, "read_rate": limit,
                    "bandwidth_bound": rate >= 0.75 * limit})
    return {"bytes": nbytes, "counts": out}


def print_scaling(row):
    sc = row["scaling"]
    cells = ["%d: %s x%.2f %.1f GiB/s (%.0f%% of %.1f)%s" % (
        c["threads"], fmt_time(c["time"]), c["speedup"], c["rate"] / 2**30, 100 * c["rate"] / c["read_rate"],
        c["read_rate"] / 2**30, " bandwidth-bound" if c["bandwidth_bound"] else "") for c in sc["counts"]]
    print("  threads (%.0f MB read): %s" % (sc["bytes"] / 1e6, "  ".join(cells)), flush=True)


# ------------------------------------------------------------------------ pinning

def _cpu_times():
    with open("/proc/stat") as fh:
        rows = [line.split() for line in fh if line.startswith("cpu") and line[3].isdigit()]
    return {int(r[0][3:]): (sum(map(int, r[1:])), int(r[4]) + int(r[5])) for r in rows}


def pin_cpus(n):
    """Pins the process (every thread it has and will start) to the ``n`` CPUs idlest over a
    short look at /proc/stat (or to QUORIX_BENCH_CPUS, the parent's in a fresh process of
    ``fresh_times``); returns them (None where the platform cannot pin)."""
    if not hasattr(os, "sched_setaffinity") or not os.path.exists("/proc/stat"):
        return None
    allowed = sorted(os.sched_getaffinity(0))
    given = os.environ.get("QUORIX_BENCH_CPUS")
    if given:
        cpus = [int(c) for c in given.split(",")]
    elif len(allowed) <= n:
        return allowed
    else:
        a = _cpu_times()
        time.sleep(0.5)
        b = _cpu_times()
        idle = {c: (b[c][1] - a[c][1]) / max(1, b[c][0] - a[c][0]) for c in allowed if c in a and c in b}
        cpus = sorted(sorted(idle, key=idle.get, reverse=True)[:n])
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except OSError:
            pass
    _PINNED[:] = cpus
    return cpus


_PINNED = []  # the CPUs pin_cpus chose


def fresh_times(spec, names, repeat=None, processes=3):
    """Every side of a row timed in fresh processes: ``spec`` = (module, function, kwargs), the
    function returning ``(ours, {peer name: peer})`` built afresh; for each side ("ours" and the
    ``names``) ``processes`` processes, the sides alternated, each warming its side up to the
    steady state and timing it on the bench's threads and on one (``_fresh.py``).  Returns
    {side: {"many": {"time", "faults"}, "one": {...}}}, the medians over the processes."""
    import subprocess

    module, function, kwargs = spec
    env = dict(os.environ, QUORIX_BENCH_THREADS=str(THREADS))
    if _PINNED:
        env["QUORIX_BENCH_CPUS"] = ",".join(map(str, _PINNED))
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_fresh.py")
    runs = {side: [] for side in ["ours"] + list(names)}
    for _ in range(processes):
        for side in runs:
            done = subprocess.run([sys.executable, script, module, function, json.dumps(kwargs), side,
                                   str(repeat or REPEAT)], env=env, capture_output=True, text=True, check=False)
            lines = [x for x in done.stdout.splitlines() if x.startswith("FRESH ")]
            if done.returncode or not lines:
                raise RuntimeError("fresh process of %s failed: %s" % (side, done.stderr[-2000:]))
            runs[side].append(json.loads(lines[-1][6:]))
    out = {}
    for side, got in runs.items():
        out[side] = {k: {"time": float(np.median([g[k]["time"] for g in got])),
                         "faults": float(np.median([g[k]["faults"] for g in got]))} for k in ("many", "one")}
    return out


def load_average():
    """The 1-minute load average (None where the platform does not tell)."""
    return os.getloadavg()[0] if hasattr(os, "getloadavg") else None


def copy_bandwidth(nbytes=1 << 28, threads=None):
    """Read + write bytes per second of np.copyto of an ``nbytes`` array, on one thread and
    split over ``threads`` (default THREADS) Python threads: the machine's memory
    reference for the streaming kernels."""
    src = np.ones(nbytes // 8)
    dst = np.empty_like(src)
    threads = threads or THREADS
    parts = np.array_split(np.arange(src.size), threads)
    bounds = [(p[0], p[-1] + 1) for p in parts if p.size]

    def split():
        pmap(lambda b: np.copyto(dst[b[0]:b[1]], src[b[0]:b[1]]), bounds, threads)

    one, many = interleaved([lambda: np.copyto(dst, src), split], 3)
    return 2 * src.nbytes / one, 2 * src.nbytes / many


def header(title):
    load = load_average()
    print("\n== %s (%d threads, medians of %d interleaved rounds; load average %s on %d cores)"
          % (title, THREADS, REPEAT, "-" if load is None else "%.1f" % load, os.cpu_count()), flush=True)


# ------------------------------------------------------------------------ time outside the model

def outside_row(operation, size, threads, rounds, peer, goal=None, before=None, bound=None, label=None):
    """Prints and records the row of an operation's time outside the model, from the rounds of
    ``_timing.operation_rounds``: the medians of the operation's wall time, of the model calls
    it makes timed alone beside it (the peer form, ``peer`` says which calls) and of the time
    the model's clock read inside the operation; outside = wall - the calls alone.  ``threads``:
    (the model's threads, quorix's).  ``goal``: the largest outside / model allowed (None: no
    goal); ``bound(row)`` gives, for a row below it, what bounds it, measured in the same run.
    Returns the row."""
    from _timing import median

    wall, alone, inside = median(rounds, "wall"), median(rounds, "alone"), median(rounds, "inside")
    outside = wall - alone
    ratio = outside / alone if alone > 0 else None
    met = None if goal is None else ratio is not None and ratio <= goal
    load = load_average()
    label = label or operation
    row = {"kernel": "%s outside the model" % label, "size": size, "ours": outside, "peer": peer,
           "peer_time": alone, "ratio": alone / outside if outside > 0 else None, "speedup": None,
           "ratio_1t": None, "load": load, "threads": threads[1], "model_threads": threads[0], "wall": wall,
           "inside": inside, "faults": median(rounds, "faults"), "alone_faults": median(rounds, "alone_faults"),
           "rounds": len(rounds), "mem_ours": None, "mem_peer": None}
    text = ("%s, %s, model on %d threads, quorix on %d: wall %s, the model alone %s (its clock inside the "
            "operation %s), outside %s: outside / model %s%s; page faults per call %.0f (the model alone %.0f); "
            "medians of %d rounds; load %.1f on %d cores; peer: %s"
            % (label, size, threads[0], threads[1], fmt_time(wall), fmt_time(alone), fmt_time(inside),
               fmt_time(outside), "-" if ratio is None else "%.2f" % ratio,
               "" if goal is None else " (goal <= %g %s)" % (goal, "met" if met else "below"), row["faults"],
               row["alone_faults"], len(rounds), load or 0.0, os.cpu_count(), peer))
    print(text, flush=True)
    bound_text = bound(row) if bound is not None and met is False else None
    if bound_text:
        print("    bound: %s" % bound_text, flush=True)
    row["note"] = text + ("; bound: %s" % bound_text if bound_text else "")
    if goal is not None:
        row["goal"] = goal_entry("%s, %s: outside / model (both on %d threads)" % (label, size, threads[1]),
                                 before or "-", "<= %g" % goal, bound_text, now="-" if ratio is None else
                                 "%.2f" % ratio, met=met)
    record(row)
    return row
