"""The rows with a speed goal: ours against the form a careful NumPy user writes.

Every row is a ``compare`` row: the outputs checked equal first, every side warmed up to its
steady state, then interleaved rounds (medians of at least five) on 8 threads and on 1 (the
kernel rows also in fresh processes, each side's time the faster of the two; page faults per
call and the threads of every side printed), the native core's thread count set
explicitly (``use_threads``; BLAS pinned to one thread, so a peer's threads are those of a
thread pool of the same size), the load average beside each row.  A row carries its goal:
the ratios before (on 8 / 1 threads: this bench's own figures for the kernels of the round
before, against the same peers, with the load of that run), the ratios to reach and, for a
row that stays below, what bounds it, measured in the same run (bytes an interface must read
at np.copyto's rate on the same threads, the model's own time, an output the result must
hold).  The summary of ``make bench`` prints them as the table of
goals.  The peers (the form the bench times; a stronger one is said in its name):

- the four fairness metrics (AIR, SMD, PR, RR) of 10, 100 and 1000 groups given by integer
  codes (1e6 rows): one integer ``np.bincount`` of ``codes * 4 + label * 2 + y`` and one
  weighted bincount of the scores, all four metrics from those counts;
- the same from membership vectors (``calculate_metrics``; 10 groups, one protected and
  one reference vector each): the same bincounts, the codes built from the memberships
  inside the timed peer (the protected groups are disjoint, the reference the rows
  outside them);
- ``group_confusion`` (1e6 rows, 1e5 groups, weighted): one weighted bincount of
  ``code * 4 + cell``;
- ``diagnose_slicing_accuracy`` (MSE, 20 features, 5e5 test rows), the time outside the
  model on both sides: per feature its uniform edges, ``np.searchsorted`` on them and two
  bincounts (rows, squared errors), the features on the thread pool;
- WD1 scores (5e5 x 20): per feature the mean distance of the order statistics (equal
  sample sizes), or both sorted samples merged by a stable argsort and t = i * n2 - j * n1
  by one integer cumsum, the features on the thread pool;
- ``ReliabilityTest`` classification (5e5 + 5e5): ``np.quantile`` of the scores, the
  comparisons ``p <= q`` and ``1 - p <= q``, coverage and width, and the list of
  prediction sets as pointers to four shared set objects;
- conformal regression intervals (2e5 + 2e5): ``np.maximum`` of the two scores,
  ``np.quantile``, bounds, coverage and width;
- KS scores (5e5 x 20): both samples sorted per feature, then merged by a stable argsort
  (NumPy's timsort merges the two runs) and t = i * n2 - j * n1 by one integer cumsum, its
  extremes at the ends of tied runs; or ``np.searchsorted`` of the merged values;
- the PSI's read rate (4e6 x 20) as a share of ``np.copyto``'s on the same threads;
- beside the NumPy forms of the fairness rows and of ``group_confusion``, the one-pass loops a
  careful numba user writes (``_numba_peers``, both at every thread count, the faster counts:
  the ``@njit`` serial loop, and ``prange`` over as many row blocks as threads with block-local
  counts padded apart, the ``workqueue`` layer),
  with a goal of its own (at least as fast on 8 threads and on 1); for the memberships the
  loop builds each row's group from the protected vectors as the NumPy form does;
- (item of the suite's own time, outside the model) ``diagnose_fairness`` and
  ``diagnose_reliability`` on TaiwanCredit drawn with replacement, at 2 and at 8 threads (the
  model, quorix and BLAS on the same count): the peer is the model calls the operation makes,
  replayed alone on the same inputs beside it; outside = wall - those calls alone.

The kernel rows also time ours on 1, 2, 4 and 8 threads beside the rate at which they read
their inputs and the machine's read rate on as many threads (``reads=``), so that a row bound
by the memory's bandwidth says so.  All threads of the run (ours, numba's, the pool of
``pmap``) run on the same 8 CPUs, the idlest when the bench starts (printed with the load).
"""

from __future__ import annotations

import os
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

from _harness import (QUICK, REPEAT, close, compare, copy_bandwidth, fmt_time, goal_entry, header, interleaved,
                      load_average, native_threads, peer_threads, pin_cpus, pmap, read_bandwidth, record,
                      use_threads)
from quorix import _native

os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="quorix-bench-mlflow-"))

FEATURES = 20
THREADS = use_threads(8)
# every thread of the run (ours, numba's, pmap's) on the same THREADS CPUs, the idlest now
CPUS = pin_cpus(THREADS)

import _numba_peers as nbp  # noqa: E402  (numba's threading layer is set before numba loads)
from _timing import median, operation_rounds  # noqa: E402


def _copy_rate():
    """np.copyto's read + write rate on all the bench's threads (bytes per second), measured
    anew beside the row that asks (the machine is shared: a rate from another moment says
    little)."""
    return copy_bandwidth()[1]


def _read_bound(nbytes, what):
    """A bound of a row that reads ``nbytes``: that many bytes at np.copyto's rate on the same
    threads and on one (the peer reads them too, or a part of them)."""

    def bound(row):
        one, rate = copy_bandwidth()
        return ("%s: %.0f MB, %s at np.copyto's rate on %d threads (%.1f GiB/s), %s on 1 thread (%.1f GiB/s); "
                "ours %s / %s on 1 thread, the peer %s / %s"
                % (what, nbytes / 1e6, fmt_time(nbytes / rate), THREADS, rate / 2**30, fmt_time(nbytes / one),
                   one / 2**30, fmt_time(row["ours"]), fmt_time(row.get("ours_1t")), fmt_time(row["peer_time"]),
                   fmt_time(row.get("peer_time_1t"))))

    return bound


# ------------------------------------------------------------------- the tests' own time

def _credit(test_rows, seed=0):
    """TaiwanCredit drawn with replacement to 2 x ``test_rows`` rows, half of them "test", its
    amounts jittered; SEX and AGE protected (as in the built-in set)."""
    from quorix import DataSet

    base = DataSet("TaiwanCredit")
    base.load("TaiwanCredit")
    rng = np.random.default_rng(seed)
    frame = base.raw_data.iloc[rng.integers(0, base.shape[0], 2 * test_rows)].reset_index(drop=True)
    # the amounts jittered, so that the model's outputs are (nearly) all distinct, as on fresh data
    for name in frame.columns:
        if name.startswith(("LIMIT_BAL", "BILL_AMT", "PAY_AMT")):
            frame[name] = frame[name] * rng.lognormal(0.0, 0.2, len(frame))
    ds = DataSet("TaiwanCredit")
    ds.load_dataframe(frame, name="TaiwanCredit")
    protected = list(base.protected_feature_names)
    if protected:
        ds.set_protected_features(protected)
        ds.set_active_features(list(base.feature_names))
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return base, ds


def _model(base, clock, threads):
    from quorix.models import QxXGBClassifier

    model = QxXGBClassifier(n_estimators=200, max_depth=2, name="XGB-depth2", nthread=threads)
    X, y, w = base.get_X_y_data("train")
    model.fit(X, y.ravel(), sample_weight=w)
    return clock.wrap(model)


GROUPS = {"Female": {"feature": "SEX", "protected": 2, "reference": 1},
          "Age 40 and over": {"feature": "AGE", "protected": {"lower": 40, "lower_inclusive": True},
                              "reference": {"upper": 40}}}
# outside / model measured before this form of the rows, by (operation, test rows, threads of
# the model and of quorix)
BEFORE = {("diagnose_fairness", 1_000_000, 8): "1.19-1.44", ("diagnose_reliability", 1_000_000, 8): "2.1-3.1"}
# the operations' calls of the model: the peer form of the rows
SUITE_PEERS = {"diagnose_fairness": "the model's predict and predict_proba of the split (the calls the "
                                    "operation makes), replayed alone on the same inputs",
               "diagnose_reliability": "the model's predict_proba of the split (the call the operation "
                                       "makes), replayed alone on the same input"}
OWN_THREADS = (2, 8)
OWN_ROWS = (200_000, 1_000_000)


def own_time():
    """The tests' own time outside the model at 2 and at 8 threads, the model, quorix's pool and
    BLAS on the same count: per round the operation, then the model calls it made replayed
    alone beside it (``operation_rounds``); outside = wall - those calls alone."""
    from threadpoolctl import threadpool_limits

    import quorix
    from _harness import outside_row
    from bench_suite import ModelClock

    header("the tests' own time against the model's alone (XGBoost 200 x depth 2; the model, quorix and BLAS "
           "on the same threads)")
    clock = ModelClock()
    for test_rows in OWN_ROWS[:1] if QUICK else OWN_ROWS:
        base, ds = _credit(test_rows)
        cases = [("diagnose_fairness", {"group_config": {k: v for k, v in GROUPS.items()
                                                         if v["feature"] in ds.protected_feature_names}}),
                 ("diagnose_reliability", {"alpha": 0.1})]
        for threads in OWN_THREADS:
            model = _model(base, clock, threads)
            suite = quorix.TestSuite(ds, model, name="quorix-bench-goals")
            with native_threads(threads), threadpool_limits(limits=threads):
                for operation, kwargs in cases:
                    def call(_, run=getattr(suite, operation), kwargs=kwargs):
                        return run(**kwargs)

                    call(None)  # warm-up
                    rounds = operation_rounds(call, clock, REPEAT)
                    # the same call on few rows, where no exact KS p-value (a fairness test's
                    # groups of at most 10^4 rows) makes a call's cost grow
                    parts = [_positions_bound(ds, kwargs["group_config"])] if operation == "diagnose_fairness" else \
                        [fixed_floor(operation, call, clock, [model], REPEAT), _listing_bound(ds)]

                    def bound(row, parts=parts):
                        return "; ".join(part(row["peer_time"], row["ours"]) for part in parts)

                    outside_row(operation, "%.0e test rows" % test_rows, (threads, threads), rounds,
                                SUITE_PEERS[operation], goal=1.0, before=BEFORE.get((operation, test_rows, threads)),
                                bound=bound)
            del suite, model
        del ds


FLOOR_ROWS = 10_000


def fixed_floor(operation, call, clock, models, rounds):
    """``bound(model, outside)``: the operation's time outside the model on a data set of 10^4
    test rows (``_credit``; the same models, threads and keywords: ``call(round, run=...)`` is
    the row's call with the suite's operation given), measured now as the row is: the part of a
    call's cost that does not grow with the rows."""
    import quorix

    if getattr(fixed_floor, "ds", None) is None:
        fixed_floor.ds = _credit(FLOOR_ROWS)[1]
    suite = quorix.TestSuite(fixed_floor.ds, models[0], models=list(models), name="quorix-bench-floor")

    def small(r):
        return call(r, run=getattr(suite, operation))

    def bound(model, outside):
        small(None)
        timed = operation_rounds(small, clock, rounds)
        floor = median(timed, "wall") - median(timed, "alone")
        return ("the same call on %d test rows: outside %s (= %.2f x the model here), the cost of a call that does "
                "not grow with the rows; here %s beside it" % (FLOOR_ROWS, fmt_time(floor), floor / model,
                                                                fmt_time(max(0.0, outside - floor))))

    return bound


def _positions_bound(ds, group_config):
    """``bound(model, outside)``: what the fairness result's lists of the groups' row positions
    cost alone (as the test makes them: one integer per row, shared), now, beside the
    operation's time outside the model and the model's own time."""
    from _timing import page_faults
    from quorix.testsuite.utils.fairness_tools import split_groups
    from quorix.utils.lists import SharedInts

    groups = split_groups(ds, "test", group_config)
    members = [np.where(g[side] == 1.0)[0] for g in groups.values() if not g["by_weights"]
               for side in ("protected", "reference")]
    n = len(next(iter(groups.values()))["protected"])

    def bound(model, outside):
        times, faults = [], []
        for _ in range(3):
            before = page_faults()
            t0 = time.perf_counter()
            ids = SharedInts(np.arange(n))
            lists = [ids.take(m) for m in members]
            times.append(time.perf_counter() - t0)
            faults.append(page_faults() - before)
            del lists, ids
        t = float(np.median(times))
        return ("the result lists the row positions of every group (%d integers, one per row shared, one interpreter "
                "thread): %s alone (%.0f page faults), %.2f x the model; outside the model %s, the model %s"
                % (sum(len(m) for m in members), fmt_time(t), np.median(faults), t / model, fmt_time(outside),
                   fmt_time(model)))

    return bound


def _listing_bound(ds):
    """``bound(model, outside)``: what the reliability result's lists of the evaluation rows'
    features cost alone (on the caller's threads, now), beside the operation's time outside the
    model and the model's own time."""
    from _timing import page_faults
    from quorix.utils.lists import to_list

    X = ds.get_X_y_data("test")[0]
    rows = np.random.default_rng(0).permutation(X.shape[0])[: X.shape[0] // 2]

    def bound(model, outside):
        times, faults = [], []
        for _ in range(3):
            before = page_faults()
            t0 = time.perf_counter()
            lists = to_list(X, rows)
            times.append(time.perf_counter() - t0)
            faults.append(page_faults() - before)
            del lists
        t = float(np.median(times))
        return ("the result lists the features of every evaluation row (%d x %d numbers, one interpreter thread): "
                "%s alone (%.0f page faults), %.2f x the model; outside the model %s, the model %s"
                % (len(rows), X.shape[1], fmt_time(t), np.median(faults), t / model, fmt_time(outside),
                   fmt_time(model)))

    return bound


# ------------------------------------------------------------------- fairness metrics

METRICS = ("AIR", "SMD", "PR", "RR")


def _four_from_counts(cells, sums, std, pairs):
    """The four metrics of every (protected code, reference code) pair from the cells
    (tn, fn, fp, tp by code) and the score sums by code."""
    rows = cells.sum(axis=1)
    tn, fn, fp, tp = (cells[:, k] for k in range(4))
    with np.errstate(divide="ignore", invalid="ignore"):
        rates = {"AIR": (tp + fp) / rows, "SMD": sums / rows, "PR": tp / (tp + fp), "RR": tp / (tp + fn)}
    names = list(pairs)
    pro = np.array([pairs[g][0][0] for g in names])
    ref = np.array([pairs[g][1][0] for g in names])
    out = []
    for m in METRICS:
        r = rates[m]
        values = (r[pro] - r[ref]) / std * 100 if m == "SMD" else r[pro] / r[ref]
        out.append(dict(zip(names, values)))
    return out


def bincount_four(codes, y, label, score, groups, pairs):
    """The issue's peer: one integer bincount of the cells, one weighted bincount of the
    scores, all four metrics from them."""
    cells = np.bincount(codes * 4 + label * 2 + y, minlength=4 * groups).reshape(groups, 4)
    sums = np.bincount(codes, weights=score, minlength=groups)
    return _four_from_counts(cells, sums, score.std(ddof=1), pairs)


def membership_four(y, label, score, parsed):
    """The same from membership vectors: the codes built from them first (group j + 1 where
    its protected vector holds the row, 0 elsewhere: the groups are disjoint and the
    reference is the rows outside them), row slices on the thread pool."""
    names = list(parsed)
    n = len(y)
    bounds = np.linspace(0, n, THREADS + 1).astype(int)

    def part(k):
        b, e = bounds[k], bounds[k + 1]
        c = np.zeros(e - b, dtype=np.int64)
        for j, g in enumerate(names):
            c += (j + 1) * (parsed[g]["protected"][b:e] > 0)
        return c

    codes = np.concatenate(pmap(part, range(THREADS)))
    pairs = {g: ([j + 1], [0]) for j, g in enumerate(names)}
    return bincount_four(codes, y, label, score, len(names) + 1, pairs)


def numba_four(codes, y, label, score, groups, pairs, serial=False):
    """The numba peer: the cells, score sums and the scores' spread from one pass over the rows
    (``_numba_peers``; ``serial``: the serial loop), all four metrics from them as the NumPy peer
    makes them."""
    cells, sums, std = nbp.counts_by_codes(codes, y, label, score, groups, serial)
    return _four_from_counts(cells, sums, std, pairs)


def numba_membership_four(y, label, score, parsed, serial=False):
    """The numba peer from membership vectors: each row's group from the protected vectors in the
    same pass as the counts (as the NumPy peer's codes)."""
    names = list(parsed)
    protected = tuple(parsed[g]["protected"] for g in names)
    cells, sums, std = nbp.counts_from_memberships(protected, y, label, score, serial)
    return _four_from_counts(cells, sums, std, {g: ([j + 1], [0]) for j, g in enumerate(names)})


# The ratios before (8 / 1 threads; against the fastest NumPy form, against the fastest numba
# loop): this bench's own figures for the kernels of the round before (commit 186556c), each
# with the load of its run.
ROUND_BEFORE = {"codes 10": ("5.62 / 7.07 (load 70)", "1.26 / 1.31"), "codes 100": ("6.22 / 6.95 (load 37)", "1.05 / 0.94"),
          "codes 1000": ("5.06 / 4.63 (load 34)", "1.46 / 1.41"),
          "memberships": ("1.27 / 1.27 (load 47)", "0.23 / 0.22"),
          "confusion": ("1.65 / 2.41 (load 33)", "1.10 / 1.61"),
          "KS": ("3.41 / 2.77 (load 35)", None), "WD1": ("2.75 / 3.83 (load 17)", None)}


def _bandwidth_bound(nbytes, what, peer_bytes=None):
    """A bound of a row whose kernel streams ``nbytes`` (the peer ``peer_bytes``): those bytes at
    the machine's read rate on the bench's threads and on one, measured now."""

    def bound(row):
        many, one = read_bandwidth(THREADS), read_bandwidth(1)
        text = ("%s: %.0f MB, at least %s at the read rate on %d threads (%.1f GiB/s), %s on 1 thread "
                "(%.1f GiB/s); ours %s / %s on 1 thread"
                % (what, nbytes / 1e6, fmt_time(nbytes / many), THREADS, many / 2**30, fmt_time(nbytes / one),
                   one / 2**30, fmt_time(row["ours"]), fmt_time(row.get("ours_1t"))))
        if peer_bytes:
            text += ("; the peers read %.0f MB: at least %s / %s, so ours can be at most x%.2f as fast on "
                     "reads alone" % (peer_bytes / 1e6, fmt_time(peer_bytes / many), fmt_time(peer_bytes / one),
                                      peer_bytes / nbytes))
        return text

    return bound


def _counting_bound(kernel, loops, values, nbytes, what, inputs=()):
    """A bound of a fairness row below its goal: the rates at which ours and the fastest numba
    loop read the row's inputs (``nbytes``, from the row's own times) beside the machine's read
    rate, our counting pass alone against the numba loops alone (``loops``: serial, row blocks;
    the same rows read, ours checking every code, label and score the loops take as they come;
    in this process, interleaved) and the values of the groups made from the loops' counts
    (``values(counts)``), on the bench's threads and on one, and the time of reading the
    ``inputs`` alone (``np.add.reduce`` of each in turn, one thread), measured now."""
    reads = _bandwidth_bound(nbytes, what)

    def rates(row, key, one):
        times = row["peer_times_1t" if one else "peer_times"] or {}
        numba = {k: v for k, v in times.items() if k.startswith("numba")}
        if not numba or not row.get("ours_1t" if one else "ours"):
            return ""
        fastest = min(numba, key=numba.get)
        ours = row["ours_1t" if one else "ours"]
        return ("%s ours reads them at %.1f GiB/s (%s), the %s at %.1f GiB/s (%s)"
                % (key, nbytes / ours / 2**30, fmt_time(ours), fastest, nbytes / numba[fastest] / 2**30,
                   fmt_time(numba[fastest])))

    def bound(row):
        counts = loops[0]()
        ours_many, serial_many, blocks_many, values_t = interleaved([kernel, *loops, lambda: values(counts)], 7)
        with native_threads(1), peer_threads(1):
            ours_one, serial_one = interleaved([kernel, loops[0]], 7)
        loop_many = min(serial_many, blocks_many)
        alone = interleaved([lambda: [np.add.reduce(a) for a in inputs]], 7)[0] if inputs else None
        read = ("; reading the %d inputs alone (np.add.reduce of each, 1 thread) takes %s (%.1f GiB/s)"
                % (len(inputs), fmt_time(alone), nbytes / alone / 2**30)) if alone else ""
        return ("%s%s; %s; %s; in this process our counting pass alone %s / %s on 1 thread (it checks every code, "
                "label and score: codes in range, labels and predictions 0 or 1, scores finite), the numba loops "
                "alone: serial %s / %s, row blocks %s on %d threads: x%.2f / x%.2f; the values of the groups from "
                "the counts %s (both sides make them)"
                % (reads(row), read, rates(row, "on %d threads" % THREADS, False), rates(row, "on 1 thread", True),
                   fmt_time(ours_many), fmt_time(ours_one), fmt_time(serial_many), fmt_time(serial_one),
                   fmt_time(blocks_many), THREADS, loop_many / ours_many, serial_one / ours_one, fmt_time(values_t)))

    return bound


FAIR_ROWS = 100_000 if QUICK else 1_000_000


def fairness_sides(groups, inputs=None):
    """(ours, {peer: function}) of the fairness row of ``groups`` groups by codes, on its inputs
    (made afresh unless given)."""
    from bench_fairness import make, pairs_of
    from quorix.testsuite.utils import fairness_tools as ft

    codes, y, label, score = inputs or make(FAIR_ROWS, groups)
    pairs = pairs_of(groups)
    of = {"AIR": label, "SMD": score, "PR": label, "RR": label}

    def ours():
        # the four metrics in one call: AIR, PR, RR and SMD from one counting pass
        got = ft.calculate_metrics_by_codes(METRICS, y, of, codes, pairs)
        return [got[m] for m in METRICS]

    return ours, {"numpy: bincount of code*4+label*2+y, bincount of scores":
                      lambda: bincount_four(codes, y, label, score, groups, pairs),
                  "numba: serial loop": lambda: numba_four(codes, y, label, score, groups, pairs, True),
                  "numba: row blocks, padded counts": lambda: numba_four(codes, y, label, score, groups, pairs)}


def _memberships(codes, pairs):
    return {g: {"by_weights": None, "protected": np.isin(codes, p).astype(float),
                "reference": np.isin(codes, r).astype(float)} for g, (p, r) in pairs.items()}


def membership_sides(inputs=None, parsed=None):
    """(ours, {peer: function}) of the fairness row of 10 groups by membership vectors, on its
    inputs (made afresh unless given)."""
    from bench_fairness import make, pairs_of
    from quorix.testsuite.utils import fairness_tools as ft

    codes, y, label, score = inputs or make(FAIR_ROWS, 10)
    parsed = parsed or _memberships(codes, pairs_of(10))
    of = {"AIR": label, "SMD": score, "PR": label, "RR": label}

    def ours():
        # the four metrics in one call: one pass reads every membership vector once
        got = ft.calculate_metrics(METRICS, y, of, parsed)
        return [got[m] for m in METRICS]

    return ours, {"numpy: codes from the memberships + bincounts": lambda: membership_four(y, label, score, parsed),
                  "numba: codes from the memberships, serial loop":
                      lambda: numba_membership_four(y, label, score, parsed, True),
                  "numba: codes from the memberships, row blocks, padded counts":
                      lambda: numba_membership_four(y, label, score, parsed)}


def fairness_metrics():
    from bench_fairness import make, pairs_of
    from quorix.testsuite.utils import fairness_tools as ft

    header("the four fairness metrics")
    rows = FAIR_ROWS
    for groups in (10, 100, 1000):
        codes, y, label, score = make(rows, groups)
        pairs = pairs_of(groups)

        of = {"AIR": label, "SMD": score, "PR": label, "RR": label}
        ours, peers = fairness_sides(groups, (codes, y, label, score))

        def one_call_each():
            return [ft.calculate_metrics_by_codes(m, y, of[m], codes, pairs) for m in METRICS]

        t_each = interleaved([one_call_each], 5)[0]
        # one pass reads the codes, labels, predictions and scores (8 bytes a row each)
        read = codes.nbytes + label.nbytes + y.nbytes + score.nbytes
        before, numba_before = ROUND_BEFORE["codes %d" % groups]
        compare("4 fairness metrics by codes", "%.0e rows, %d groups" % (rows, groups), ours, peers,
                check=close(1e-9), memory=False, reads=read, fresh=("bench_goals", "fairness_sides", {"groups": groups}),
                note="one call per metric (four passes): %s on %d threads" % (fmt_time(t_each), THREADS),
                goal=goal_entry("4 fairness metrics by codes, %d groups" % groups, before, 3,
                                _counting_bound(
                                    lambda: _native.code_counts_two(codes, groups, label, y, score, False, spread=True),
                                    (lambda: nbp.counts_by_codes(codes, y, label, score, groups, True),
                                     lambda: nbp.counts_by_codes(codes, y, label, score, groups)),
                                    lambda counts: _four_from_counts(*counts, pairs),
                                    read, "one pass reads the codes, labels, predictions and scores",
                                    (codes, label, y, score)),
                                target_1t=1.5, numba=(1.0, 1.0), numba_before=numba_before))
        if groups != 10:
            continue
        parsed = _memberships(codes, pairs)
        vectors = sum(v["protected"].nbytes + v["reference"].nbytes for v in parsed.values())
        ours_memberships, peers = membership_sides((codes, y, label, score), parsed)

        def memberships_each():
            return [ft.calculate_metrics(m, y, of[m], parsed) for m in METRICS]

        def matmul():
            cols = np.column_stack([np.ones(rows), label, label * y, y, score]).astype(np.float64)
            return pmap(lambda v: v @ cols, [v[s] for v in parsed.values() for s in ("protected", "reference")])

        t_matmul, t_each = interleaved([matmul, memberships_each], 5)
        read = vectors + label.nbytes + y.nbytes + score.nbytes
        peer_read = vectors // 2 + label.nbytes + y.nbytes + score.nbytes
        compare("calculate_metrics x4", "%.0e rows, 10 groups" % rows, ours_memberships, peers,
                check=close(1e-9), memory=False, reads=read, fresh=("bench_goals", "membership_sides", {}),
                note="one call per metric (four passes over the vectors): %s; one matrix product of the "
                     "memberships with [1, label, label*y, y, score] (all four metrics' sums in one read of the "
                     "vectors, on the pool): %s" % (fmt_time(t_each), fmt_time(t_matmul)),
                goal=goal_entry("calculate_metrics x4 (memberships), 10 groups", ROUND_BEFORE["memberships"][0], 3,
                                _bandwidth_bound(read, "the pass reads all %d membership vectors (8 bytes a row "
                                                       "each), the labels, predictions and scores (the peers' "
                                                       "codes need the %d protected vectors only)"
                                                 % (2 * len(parsed), len(parsed)), peer_read),
                                target_1t=1.5, numba=(1.0, 1.0), numba_before=ROUND_BEFORE["memberships"][1]))
        del parsed


CONF_ROWS, CONF_GROUPS = (100_000, 10_000) if QUICK else (1_000_000, 100_000)


def confusion_inputs():
    rng = np.random.default_rng(0)
    rows, g = CONF_ROWS, CONF_GROUPS
    codes = rng.integers(0, g, rows).astype(np.int64)
    codes[:g] = np.arange(g)
    w = rng.random(rows)
    y = rng.integers(0, 2, rows)
    p = rng.integers(0, 2, rows)
    return codes, w, y, p


def confusion_sides(inputs=None):
    """(ours, {peer: function}) of the grouped confusion row, on its inputs (made afresh
    unless given)."""
    from bench_groups import bincount_confusion, ours_confusion

    codes, w, y, p = inputs or confusion_inputs()
    g = CONF_GROUPS
    yf, pf = y.astype(float), p.astype(float)
    return (lambda: ours_confusion(codes, g, yf, pf, w),
            {"numpy: weighted bincount of code*4+cell": lambda: bincount_confusion(codes, g, y, p, w),
             "numba: serial loop": lambda: nbp.confusion_by_group(codes, g, y, p, w, True),
             "numba: row blocks, padded counts": lambda: nbp.confusion_by_group(codes, g, y, p, w)})


def confusion():
    from bench_groups import bincount_confusion, ours_confusion

    header("grouped confusion cells")
    rows, g = CONF_ROWS, CONF_GROUPS
    inputs = codes, w, y, p = confusion_inputs()
    yf, pf = y.astype(float), p.astype(float)
    read = codes.nbytes + yf.nbytes + pf.nbytes + w.nbytes
    if g >= 16384:
        # from 16384 groups on the sums are those of the bincount, bit for bit (the numba loop's
        # blocks add them in another order: to 1e-12)
        close(0, 0)(ours_confusion(codes, g, yf, pf, w), bincount_confusion(codes, g, y, p, w))
    ours, peers = confusion_sides(inputs)
    compare("group_confusion weighted", "%.0e rows, %d groups" % (rows, g), ours, peers,
            check=close(1e-12), memory=False, reads=read, fresh=("bench_goals", "confusion_sides", {}),
            goal=goal_entry("group_confusion weighted, 1e5 groups", ROUND_BEFORE["confusion"][0], 3,
                            _bandwidth_bound(read, "reads codes, labels, predictions and weights", read),
                            target_1t=1.5, numba=(1.0, 1.0), numba_before=ROUND_BEFORE["confusion"][1]))


# ------------------------------------------------------------------- conformal

ALPHA = 0.1


def _shared_sets():
    table = np.empty(4, dtype=object)
    for k, v in enumerate((set(), {1}, {0}, {0, 1})):  # by 2 * [0 in set] + [1 in set]
        table[k] = v
    return table


def numpy_sets(cal, ev):
    """Split conformal sets by NumPy: the threshold, the comparisons, coverage, width and
    the list of sets (pointers to four shared set objects)."""
    q = np.quantile(np.abs(cal[0] - cal[1]), 1 - ALPHA)
    y, p = ev
    in0, in1 = p <= q, (1 - p) <= q
    sets = _shared_sets()[2 * in0.view(np.uint8) + in1.view(np.uint8)].tolist()
    return sets, np.where(y == 1, in1, in0), in0.view(np.uint8) + in1.view(np.uint8)


def numpy_intervals(cal, ev):
    y, pred, ql, qh = cal
    r = y - pred
    scores = np.maximum(ql - r, r - qh)
    n = len(r)
    qval = np.quantile(scores, min((1 - ALPHA) * (n + 1) / n, 1))
    y, pred, ql, qh = ev
    low, high = pred + ql - qval, pred + qh + qval
    return qval, low, high, (high - y >= 0) & (low - y <= 0), np.abs(high - low)


def ours_intervals(cal, ev):
    y, pred, ql, qh = cal
    qval = _native.cqr_correction(y - pred, ql, qh, ALPHA)
    y, pred, ql, qh = ev
    return (qval, *_native.cqr_intervals(pred, ql, qh, y, qval))


def conformal():
    from bench_conformal import classification_sample, ours_public, regression_sample, same_sets

    header("split conformal")
    rng = np.random.default_rng(0)
    rows = 100_000 if QUICK else 500_000
    cal, ev = classification_sample(rng, rows), classification_sample(rng, rows)

    def set_list_bound(row):
        from quorix.testsuite.diagnose.reliability import ReliabilityTest as RT, _set_list

        codes = RT._set_codes(0.5, ev[1], ev[0])[0]
        t = interleaved([lambda: _set_list(codes)], 5)[0]
        return ("the list of prediction sets (a pointer per row to one of four shared sets, as the peer's) "
                "takes %s of ours %s; the peer %s" % (fmt_time(t), fmt_time(row["ours"]), fmt_time(row["peer_time"])))

    compare("ReliabilityTest sets", "%.0e + %.0e rows" % (rows, rows), lambda: ours_public(cal, ev),
            {"numpy comparisons + 4 shared sets": lambda: numpy_sets(cal, ev)}, check=same_sets, memory=False,
            goal=goal_entry("ReliabilityTest classification sets", "1.77 / 1.62", 3, set_list_bound, target_1t=2))
    rows = 100_000 if QUICK else 200_000
    cal, ev = regression_sample(rng, rows), regression_sample(rng, rows)
    read = sum(a.nbytes for a in cal) + sum(a.nbytes for a in ev)
    compare("conformal regression", "%.0e + %.0e rows" % (rows, rows), lambda: ours_intervals(cal, ev),
            {"np.maximum + np.quantile": lambda: numpy_intervals(cal, ev)}, memory=False,
            reads=read + 3 * 8 * rows + rows,
            goal=goal_entry("conformal regression intervals", "3.07 / 2.77", 3,
                            _read_bound(read + 3 * 8 * rows + rows, "reads both samples and writes bounds, "
                                                                     "widths and coverage"), target_1t=2))


# ------------------------------------------------------------------- slicing

def _regression_case(test_rows, seed=3):
    from quorix import DataSet
    from quorix.models import QxRegressor

    rng = np.random.default_rng(seed)
    X = rng.normal(size=(2 * test_rows, FEATURES))
    frame = pd.DataFrame(X, columns=["X%d" % j for j in range(FEATURES)])
    frame["y"] = X[:, 0] + 0.5 * X[:, 1] + rng.normal(size=2 * test_rows)
    ds = DataSet("slicing-goal")
    ds.load_dataframe(frame, name="slicing-goal")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    model = QxRegressor(lambda Z: Z[:, 0] + 0.4 * Z[:, 1], name="linear")
    return ds, model


def slicing():
    from bench_suite import ModelClock
    from quorix.testsuite.diagnose.slicing_accuracy import SlicingAccuracy

    header("the slicing test on every feature, MSE (times outside the model)")
    test_rows = 100_000 if QUICK else 500_000
    ds, model = _regression_case(test_rows)
    clock = ModelClock()
    model = clock.wrap(model)
    bins = 10

    def peer():
        X, y, _ = ds.get_X_y_data("test")
        se = (y.ravel() - model.predict(X)) ** 2

        def feature(j):
            col = X[:, j]
            edges = np.linspace(col.min(), col.max(), bins + 1)
            idx = np.searchsorted(edges[1:-1], col, side="right")
            size = np.bincount(idx, minlength=bins)
            with np.errstate(invalid="ignore", divide="ignore"):
                return size, np.bincount(idx, weights=se, minlength=bins) / size

        return pmap(feature, range(X.shape[1]))

    def ours():
        return SlicingAccuracy(ds, model).run(features=None, metric="MSE", method="uniform", bins=bins)

    def same(result, tables):
        mine = [(r["Size"], r["MSE"]) for r in result.value]
        theirs = [(int(s), float(m)) for size, mse in tables for s, m in zip(size, mse) if s > 0]
        assert len(mine) == len(theirs), "different numbers of segments"
        for (s1, m1), (s2, m2) in zip(mine, theirs):
            assert s1 == s2 and abs(m1 - m2) <= 1e-9 * max(1.0, abs(m2)), "different segments"

    def bound(row):
        from quorix.testsuite.utils.slicing_utils import get_slicing_bins, segment_columns
        from quorix.utils.lists import SharedInts

        X = ds.get_X_y_data("test")[0]
        names = list(ds.feature_names)
        found = get_slicing_bins(X=X, feature_names=names, feature_types=["numerical"] * FEATURES,
                                 method="uniform", bins=bins)[0]
        coded = segment_columns(X, range(FEATURES), ["numerical"] * FEATURES, [found[n] for n in names])

        def row_lists():
            # made as the test makes them (the shared integers, one pass over the code matrix)
            ids = SharedInts(np.arange(test_rows))
            return ids.segments_of(coded[0][4], [c[5] for c in coded], [len(c[1]) for c in coded],
                                   [c[3] for c in coded])

        def ints():
            SharedInts(np.arange(test_rows))._plain_ints()

        def make_and_free():
            makes, frees = [], []
            for _ in range(5):
                t0 = time.perf_counter()
                lists = row_lists()
                t1 = time.perf_counter()
                del lists  # as a timed round drops the result: on one thread, entry by entry
                frees.append(time.perf_counter() - t1)
                makes.append(t1 - t0)
            return float(np.median(makes)), float(np.median(frees))

        t_make, t_free = make_and_free()
        with native_threads(1):
            t_make_1t, t_free_1t = make_and_free()
        t_ints = interleaved([ints], 3)[0]
        t_model = interleaved([lambda: model.predict(X)], 3)[0]
        lists, within = t_make + t_free, row["peer_time"] / 3
        text = ("the result lists the rows of every segment (%d features x %.0e rows: %.0e entries; the peer "
                "lists none): making them takes %s (the shared integers %s of it), freeing them %s (the "
                "interpreter frees a list entry by entry, on one thread): %s of ours %s outside the model, "
                "ours without them %s; the peer %s outside the model, so the goal x3 asks for ours within %s%s; "
                "the model's predict %s (both sides)" % (
                    FEATURES, test_rows, FEATURES * test_rows, fmt_time(t_make), fmt_time(t_ints),
                    fmt_time(t_free), fmt_time(lists), fmt_time(row["ours"]), fmt_time(row["ours"] - lists),
                    fmt_time(row["peer_time"]), fmt_time(within),
                    ", less than the lists alone" if within < lists else "", fmt_time(t_model)))
        if row.get("ours_1t") and row.get("peer_time_1t"):
            lists_1t = t_make_1t + t_free_1t
            rest_1t = row["ours_1t"] - lists_1t
            text += ("; on 1 thread the lists take %s (making %s, freeing %s) of ours %s: ours without them %s, "
                     "x%.2f the peer's %s" % (
                         fmt_time(lists_1t), fmt_time(t_make_1t), fmt_time(t_free_1t), fmt_time(row["ours_1t"]),
                         fmt_time(rest_1t), row["peer_time_1t"] / rest_1t if rest_1t > 0 else float("nan"),
                         fmt_time(row["peer_time_1t"])))
        return text

    compare("diagnose_slicing_accuracy MSE", "%.0e x %d, all" % (test_rows, FEATURES), ours,
            {"searchsorted + 2 bincounts per feature, pool": peer}, check=same, memory=False, clock=clock,
            goal=goal_entry("diagnose_slicing_accuracy, 20 features, MSE (outside the model)", "0.57 / 0.56", 3,
                            bound, target_1t=1.5))


# ------------------------------------------------------------------- distances

DIST_ROWS = 100_000 if QUICK else 500_000


def distance_sides(metric, inputs=None):
    """(ours, {peer: function}) of the KS ("ks") or WD1 ("wd1") row, on its inputs (made
    afresh unless given)."""
    from bench_distances import make, np_ks, np_ks_cumsum, np_wd1_cumsum, np_wd1_quantiles, per_feature

    X, Y = inputs or make(DIST_ROWS)
    if metric == "ks":
        return (lambda: _native.distance_variables(X, Y, FEATURES, 2),
                {"numpy sort+search": per_feature(np_ks, X, Y),
                 "numpy sort+argsort merge+cumsum": per_feature(np_ks_cumsum, X, Y)})
    return (lambda: _native.distance_variables(X, Y, FEATURES, 1),
            {"numpy order statistics": per_feature(np_wd1_quantiles, X, Y),
             "numpy sort+argsort merge+cumsum": per_feature(np_wd1_cumsum, X, Y)})


def distances():
    from bench_distances import make

    header("distances per feature, two samples of ROWS x %d" % FEATURES)
    rows = DIST_ROWS
    X, Y = make(rows)
    size = "%.0e x %d" % (rows, FEATURES)
    ours, peers = distance_sides("ks", (X, Y))
    compare("KS", size, ours, peers, memory=False, reads=X.nbytes + Y.nbytes,
            fresh=("bench_goals", "distance_sides", {"metric": "ks"}),
            goal=goal_entry("KS scores", ROUND_BEFORE["KS"][0], 3, _sort_bound(X, Y), target_1t=3))
    ours, peers = distance_sides("wd1", (X, Y))
    compare("WD1", size, ours, peers, check=close(1e-9), memory=False, reads=X.nbytes + Y.nbytes,
            fresh=("bench_goals", "distance_sides", {"metric": "wd1"}),
            goal=goal_entry("WD1 scores", ROUND_BEFORE["WD1"][0], 3, _sort_bound(X, Y), target_1t=3))
    del X, Y
    rows = 100_000 if QUICK else 4_000_000
    X, Y = make(rows)

    def psi_goal(row):
        many = _copy_rate()
        rate = (X.nbytes + Y.nbytes) / row["ours"]
        share = rate / many
        return goal_entry("PSI read rate, share of np.copyto's", "12-16%", "30%",
                          "reads both samples (%.0f MB; the expected one twice: its range, then the counts) at "
                          "%.1f GiB/s; np.copyto copies at %.1f GiB/s on %d threads; ours %s"
                          % ((X.nbytes + Y.nbytes) / 1e6, rate / 2**30, many / 2**30, THREADS, fmt_time(row["ours"])),
                          now="%.0f%%" % (100 * share), met=share >= 0.3)

    compare("PSI uniform", "%.0e x %d" % (rows, FEATURES), lambda: _native.distance_variables(X, Y, FEATURES, 0, 0, 10),
            {}, memory=False, goal=psi_goal)


def _sort_bound(X, Y):
    """What sorting every column of both samples costs (NumPy's sort, the columns on the same
    threads): the floor of the peer's form."""

    def bound(row):
        def sort_all():
            pmap(lambda j: (np.sort(X[:, j]), np.sort(Y[:, j])), range(FEATURES))

        t = interleaved([sort_all], 3)[0]
        return ("one sort per sample: sorting every column of both samples takes %s (NumPy, %d threads); ours %s, "
                "the peer %s" % (fmt_time(t), THREADS, fmt_time(row["ours"]), fmt_time(row["peer_time"])))

    return bound


FAMILIES = {"fairness": lambda: fairness_metrics(), "confusion": lambda: confusion(),
            "conformal": lambda: conformal(), "distances": lambda: distances(), "slicing": lambda: slicing(),
            "own": lambda: own_time()}


def main(argv=None):
    import argparse

    parser = argparse.ArgumentParser(description="the rows with a speed goal")
    parser.add_argument("--only", action="append", choices=sorted(FAMILIES), default=[],
                        help="run this family of rows only (may be given more than once)")
    args = parser.parse_args(argv)
    warnings.simplefilter("ignore")
    nbp.compile_all()
    print("bench_goals: %d threads pinned to CPUs %s; load average %s on %d cores"
          % (THREADS, CPUS if CPUS else "(not pinned)", "%.1f" % load_average() if load_average() else "-",
             os.cpu_count()), flush=True)
    for name, run in FAMILIES.items():
        if not args.only or name in args.only:
            run()
    # the kernels that pick their one-thread or many-thread path by their measured times
    for kernel, st in _native.thread_paths().items():
        if st["calls"]:
            print("path of %s: %s (per item: one thread %s ns, %d threads %s ns; %d calls)"
                  % (kernel, st["path"], "%.2f" % st["one_thread_ns"] if st["one_thread_ns"] >= 0 else "-",
                     st["threads"], "%.2f" % st["many_threads_ns"] if st["many_threads_ns"] >= 0 else "-",
                     st["calls"]), flush=True)


if __name__ == "__main__":
    main()
