"""The demonstration's operations on a million "test" rows: how long the user waits, and how
much of it is the models.

The data (``bench_goals._credit``): TaiwanCredit drawn with replacement to twice the test rows (its amounts jittered,
so that the model's outputs are nearly all distinct, as on fresh data), half of them the
"test" split; the models: an XGBoost classifier of 200 trees of depth 2 (and, for the
comparison, a LightGBM classifier of 200 trees of depth 2) fitted on the built-in set's train
split.  Every thread count is set explicitly and is the same for everything in a row: the
native core's pool, the BLAS / OpenMP pools (threadpoolctl), the models' ``nthread`` /
``n_jobs`` and the residual model's ``nthread``; each row runs at every count of ``--threads``.

Per operation (the demonstration's arguments, examples/demo.py; the residual groups, their
comparison, the H-statistics and the data set's XGB-PFI and RCIT selections with their
defaults) the bench runs interleaved rounds: the operation (its wall time, the time its
tested models' prediction calls take inside it, the time inside every model's fit and
predict, the page faults of the call), then the tested models' prediction calls it made,
replayed alone on the same inputs (the peer form of the row: what the model itself takes
with nothing else running).  It prints the medians: the wall time, the predictions alone,
the predictions' clock inside the operation, the models (fit and predict of every model the
operation asks, the tests' own included: the residual forest, the residual and quantile
models, the selection's boosted trees; outermost calls, the tested models' predictions
counted alone), outside = wall - the predictions alone, outside / predict and outside /
models (wall - models, over models), the page faults per call, the goal, the time measured
before the change at the same size (where there is one) and the time inside the operation's
own big steps; for a row below its goal, the bound: the steps that the operation cannot do
without (the forest's fit, the residual model's fit, the lists of the result and the cycle
collector's pass over them) and what they leave outside the model.  ``explain_pdp`` is timed
twice: its first call with a new seed (every round a seed not drawn before: the row sample
drawn anew) and a call again with the seed of the call before it.  The UMAP row times the
first embedding of 3,000 rows in a new process, with numba's cache as it is and, with
``--umap-cold``, with an empty cache (the first embedding on a machine).

    .venv/bin/python bench/bench_million.py                 # 1e5 test rows (make bench)
    .venv/bin/python bench/bench_million.py --rows 1e6      # the goals' size
    .venv/bin/python bench/bench_million.py --rows 5e5 --threads 2 --only hstatistic,xgbpfi,rcit

Settings: ``--rows`` (or QUORIX_BENCH_MILLION_ROWS; 2e4 with QUORIX_BENCH_QUICK=1), ``--threads``
(comma-separated counts, default 2,8; or QUORIX_BENCH_THREADS), ``--repeat`` (rounds, default 5,
1 for the operations that take more than a minute), ``--only`` (operation keys).
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import os
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def _arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    quick = os.environ.get("QUORIX_BENCH_QUICK", "") not in ("", "0")
    parser.add_argument("--rows", type=float,
                        default=float(os.environ.get("QUORIX_BENCH_MILLION_ROWS", 2e4 if quick else 1e5)),
                        help="test rows (the data set holds twice as many)")
    parser.add_argument("--threads", default=os.environ.get("QUORIX_BENCH_THREADS") or "2,8",
                        help="comma-separated thread counts; every pool runs on the same count")
    parser.add_argument("--repeat", type=int, default=5, help="rounds per operation")
    parser.add_argument("--only", default="", help="comma-separated operation keys")
    parser.add_argument("--umap-cold", action="store_true", help="also time UMAP with an empty numba cache")
    return parser.parse_args()


ARGS = _arguments()
THREAD_COUNTS = [int(t) for t in str(ARGS.threads).split(",") if t.strip()]
os.environ["QUORIX_BENCH_THREADS"] = str(max(THREAD_COUNTS))
os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="quorix-bench-mlflow-"))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

from _harness import THREADS, fmt_time, goal_entry, load_average, native_threads, record  # noqa: E402
from _panels import LibraryClock  # noqa: E402
from _timing import median, operation_rounds  # noqa: E402
from bench_goals import _credit as credit  # noqa: E402  (TaiwanCredit drawn to 2 x the test rows)
from bench_goals import _listing_bound, fixed_floor  # noqa: E402
from bench_suite import ModelClock  # noqa: E402

TEST_ROWS = int(ARGS.rows)
FEATURE = "PAY_1"

# Measured before this bench's changes, on this machine (16 cores, shared): {(key, test rows,
# threads): text}, the wall time (and outside / predict, as measured then) at the load given.
BEFORE = {
    ("residual_groups", 1_000_000, 8): "312.6 s (load 12)",  # the forest on one thread: 296 s of it
    ("residual_insight", 1_000_000, 8): "15.4 s (x30.0, load 15)",
    ("reliability", 1_000_000, 8): "x2.1-3.1",  # outside / predict alone
    ("pdp", 1_000_000, 8): "0.30 s (load 10)",
    ("pdp_first", 1_000_000, 8): "x6.3-6.9",  # the first call with a new seed, outside / predict
    ("pdp_first", 1_000_000, 2): "x1.9-2.0",
    ("pfi", 1_000_000, 8): "1.77 s (load 10)",
    ("umap", 3000, 8): "14.0 s (load 10)",  # the first embedding of every new session
}

# operations whose every round is a first call: the keyword set anew each round (a seed not used before)
_FRESH = {"pdp_first": "random_state"}


def _operations(threads):
    """(key, owner, operation, keywords, goal, bound) of every timed operation: the owner is
    "suite" (the test suite of the model) or "data" (the data set's tools).  A goal is
    ("wall", seconds), ("ratio", outside / predict) or ("models", time outside the models /
    time inside them, fit and predict); the bound names the steps (labels of
    ``_step_targets``) that the operation cannot do without, which bound it when it stays
    below its goal.  The operations that take minutes at a million rows run with their
    defaults, as a user first calls them."""
    return [
        ("residual_groups", "suite", "diagnose_residual_groups", {}, ("wall", 60.0), ("forest fit",)),
        ("compare_residual_groups", "suite", "compare_residual_groups", {}, ("models", 1.0), ("forest fit",)),
        ("residual_insight", "suite", "diagnose_residual_insight",
         {"n_estimators": 50, "max_depth": 2, "nthread": threads}, ("ratio", 3.0), ("residual model fit",)),
        ("reliability", "suite", "diagnose_reliability", {"alpha": 0.1}, ("ratio", 1.0),
         ("split read", "collector")),
        ("pdp_first", "suite", "explain_pdp", {"features": FEATURE}, ("ratio", 1.0),
         ("row sample", "target classes")),
        ("pdp", "suite", "explain_pdp", {"features": FEATURE}, ("ratio", 1.0), ("target classes",)),
        ("pfi", "suite", "explain_pfi", {"sample_size": 5000, "n_repeats": 10}, None, ()),
        ("hstatistic", "suite", "explain_hstatistic", {}, ("models", 1.0), ()),
        ("xgbpfi", "data", "feature_select_xgbpfi", {}, ("models", 1.0), ()),
        ("rcit", "data", "feature_select_rcit", {}, None, ()),
    ]


def _model_targets():
    """(class, operation) of every model an operation fits or asks: the models under test,
    the models the tests fit for themselves (the residual forest, the residual and quantile
    models, the selection tools' boosted trees) and UMAP."""
    from sklearn.ensemble import HistGradientBoostingRegressor, RandomForestRegressor

    from quorix.models import QxLGBMClassifier, QxXGBClassifier, QxXGBRegressor

    targets = []
    for cls in (QxXGBClassifier, QxXGBRegressor, QxLGBMClassifier):
        targets += [(cls, name) for name in ("fit", "predict", "predict_proba", "decision_function")
                    if hasattr(cls, name)]
    targets += [(RandomForestRegressor, name) for name in ("fit", "predict", "apply")]
    targets += [(HistGradientBoostingRegressor, name) for name in ("fit", "predict")]
    return targets


class CollectorClock:
    """Time inside the interpreter's cycle collector while the block runs ("collector"): after
    an operation has made millions of lists, its next collection walks every one of them."""

    def __init__(self):
        self.seconds = 0.0
        self.calls = 0
        self._start = None

    def _callback(self, phase, info):
        if phase == "start":
            self._start = time.perf_counter()
        elif self._start is not None:
            self.seconds += time.perf_counter() - self._start
            self.calls += 1
            self._start = None

    def __enter__(self):
        gc.callbacks.append(self._callback)
        return self

    def __exit__(self, *exc):
        gc.callbacks.remove(self._callback)
        return False

    def reset(self):
        self.seconds, self.calls, self._start = 0.0, 0, None


class Steps:
    """Clocks on the big steps of the operations: (label, owner, attribute) each, a class or a
    module whose attribute's calls are timed while the block runs (outermost calls only), and
    the cycle collector's time ("collector")."""

    def __init__(self, targets):
        self.clocks = {label: LibraryClock([(owner, name)]) for label, owner, name in targets}
        self.clocks["collector"] = CollectorClock()
        self._stack = contextlib.ExitStack()

    def __enter__(self):
        for clock in self.clocks.values():
            self._stack.enter_context(clock)
        return self

    def __exit__(self, *exc):
        return self._stack.__exit__(*exc)

    def reset(self):
        for clock in self.clocks.values():
            clock.reset()

    def seconds(self):
        return {label: clock.seconds for label, clock in self.clocks.items() if clock.calls}


def _step_targets():
    from sklearn.ensemble import RandomForestRegressor

    import quorix.data.local_dataset as local_dataset
    import quorix.testsuite.diagnose.reliability as reliability
    import quorix.testsuite.explain._common as explain_common
    from quorix import _native
    from quorix.models import QxXGBRegressor
    from quorix.testsuite.interpret.fanova.base import EffectHooks
    from quorix.data.local_dataset import LocalDataSet

    targets = [("forest fit", RandomForestRegressor, "fit"),
               ("residual model fit", QxXGBRegressor, "fit"),
               ("split read", LocalDataSet, "get_X_y_data")]
    if "_effect_variances" in EffectHooks.__dict__:
        targets.append(("effect variances", EffectHooks, "_effect_variances"))
    if "transposed_block" in dir(_native):  # the residual data set's table
        targets.append(("residual table", _native, "transposed_block"))
    for name in ("type_census", "check_types"):  # the columns typed and counted
        if name in vars(local_dataset):
            targets.append(("column types", local_dataset, name))
            break
    if "to_list" in vars(reliability):
        targets.append(("lists after predict", reliability, "to_list"))
    if "seeded_choice" in vars(explain_common):  # the explainers' row sample
        targets.append(("row sample", explain_common, "seeded_choice"))
    targets.append(("target classes", LocalDataSet, "_read_categories"))  # the whole target column read
    return targets


def _bound_text(labels, parts, inside, outside):
    """What the operation's own required steps took in the round (labels of ``parts``), as a
    multiple of its predict time, and what remains outside predict beside them."""
    taken = [(label, parts[label]) for label in labels if parts.get(label)]
    if not taken or inside <= 0:
        return None
    total = sum(t for _, t in taken)
    return "%s %s = %.2f x predict; outside beside it %s = %.2f x predict" % (
        " + ".join(label for label, _ in taken), fmt_time(total), total / inside,
        fmt_time(max(0.0, outside - total)), max(0.0, outside - total) / inside)


def _goal_text(goal):
    kind, value = goal
    if kind == "wall":
        return "<= %.0f s" % value
    return ("<= %g x predict" if kind == "ratio" else "<= %g x models") % value


# operations of minutes at a million rows: one round above 2*10^5 test rows
_SLOW = ("residual_groups", "compare_residual_groups", "hstatistic", "xgbpfi", "rcit")
_PEER = "the tested models' prediction calls the operation makes, replayed alone on the same inputs"


def _fitted(threads):
    from quorix.models import QxLGBMClassifier, QxXGBClassifier

    base = _fitted.base
    model = QxXGBClassifier(n_estimators=200, max_depth=2, name="XGB-depth2", nthread=threads)
    other = QxLGBMClassifier(n_estimators=200, max_depth=2, name="LGBM-depth2", n_jobs=threads, verbose=-1)
    X, y, w = base.get_X_y_data("train")
    model.fit(X, y.ravel(), sample_weight=w)
    other.fit(X, y.ravel(), sample_weight=w)
    return model, other


def _row(key, operation, threads, rounds, goal, bound_steps, measured=None):
    """Prints and records the row of one operation at one thread count from its rounds;
    ``measured(predict, outside)``: a bound measured now, beside the steps' times."""
    wall, alone, inside = median(rounds, "wall"), median(rounds, "alone"), median(rounds, "inside")
    # every model's fit and predict: the tested models' predictions counted alone, the rest
    # (the tests' own models, which run with nothing beside them) as timed inside
    in_models = median(rounds, "models_alone")
    faults, alone_faults = median(rounds, "faults"), median(rounds, "alone_faults")
    parts = {label: float(np.median([r["taken"]["steps"].get(label, 0.0) for r in rounds]))
             for label in dict.fromkeys(k for r in rounds for k in r["taken"]["steps"])}
    outside = wall - alone
    ratio = outside / alone if alone > 0 else None
    beside = wall - in_models
    model_ratio = beside / in_models if in_models > 0 else None
    met = None
    if goal is not None:
        kind, value = goal
        if kind == "wall":
            met = wall <= value
        elif kind == "ratio":
            met = ratio is not None and ratio <= value
        else:
            met = model_ratio is not None and model_ratio <= value
    load = load_average()
    label = operation + (" (first call, new seed)" if key in _FRESH else " (again)" if key == "pdp" else "")
    before = BEFORE.get((key, TEST_ROWS, threads), "-")
    step_text = ", ".join("%s %s" % (name, fmt_time(t)) for name, t in parts.items())
    print("%-40s %4d/%-3d %9s %9s %9s %9s %9s %8s %8s %8.0f %-18s %-14s %s" % (
        label, threads, threads, fmt_time(wall), fmt_time(alone), fmt_time(inside), fmt_time(in_models),
        fmt_time(outside), "-" if ratio is None else "%.2f" % ratio,
        "-" if model_ratio is None else "%.2f" % model_ratio, faults,
        "-" if goal is None else _goal_text(goal) + (" met" if met else " below"), before, step_text), flush=True)
    bound_text = _bound_text(bound_steps, parts, alone, outside) if met is False else None
    if met is False and measured is not None:
        bound_text = "; ".join(t for t in (bound_text, measured(alone, outside)) if t)
    if bound_text:
        print("%-40s bound: %s" % ("", bound_text), flush=True)
    note = ("model and quorix on %d threads: wall %s, the predictions alone %s (their clock inside %s), models "
            "(fit and predict) %s, outside the predictions %s, outside the models %s; page faults per call %.0f "
            "(the predictions alone %.0f); medians of %d rounds; load %.1f; peer: %s; %s" % (
                threads, fmt_time(wall), fmt_time(alone), fmt_time(inside), fmt_time(in_models), fmt_time(outside),
                fmt_time(beside), faults, alone_faults, len(rounds), load or 0.0, _PEER, step_text or "-"))
    row = {"kernel": "million %s" % label, "size": "%.0e test rows" % TEST_ROWS, "ours": wall,
           "peer": "predictions alone", "peer_time": alone, "ratio": None, "speedup": None, "threads": threads,
           "model_threads": threads, "faults": faults, "mem_ours": None, "mem_peer": None, "load": load,
           "note": note}
    if goal is not None:
        kind = goal[0]
        if kind == "wall":
            now, what = fmt_time(wall), "wall"
        elif kind == "ratio":
            now, what = ("-" if ratio is None else "%.2f" % ratio), "outside / predict"
        else:
            now, what = ("-" if model_ratio is None else "%.2f" % model_ratio), "outside / models"
        row["goal"] = goal_entry("%s %s, %d threads" % (label, what, threads), before, _goal_text(goal),
                                 bound=None if met else (bound_text or step_text), now=now, met=met)
    record(row)


def run_operations(keys):
    import quorix
    from threadpoolctl import threadpool_limits

    base, ds = credit(TEST_ROWS)
    _fitted.base = base
    clock = ModelClock()
    models = LibraryClock(_model_targets())
    print("\n== the demonstration's operations: TaiwanCredit drawn to %d rows (%d test rows), XGBoost 200 x "
          "depth 2 (compared with LightGBM 200 x depth 2); at %s threads, the models, quorix and BLAS on the "
          "same count; load average %.1f on %d cores"
          % (2 * TEST_ROWS, TEST_ROWS, " and ".join(map(str, THREAD_COUNTS)), load_average() or 0.0,
             os.cpu_count()), flush=True)
    print("peer: %s; wall, predict alone and the predictions' clock inside the operation, models (every model's "
          "fit and predict), outside = wall - predict alone: medians of interleaved rounds" % _PEER)
    head = "%-40s %8s %9s %9s %9s %9s %9s %8s %8s %8s %-18s %-14s %s" % (
        "operation", "threads", "wall", "predict", "inside", "models", "outside", "out/pred", "out/mod",
        "faults", "goal", "before", "steps")
    print(head)
    print("-" * len(head))
    seeds = iter(range(1000, 10**6))  # never one drawn before in this process
    with Steps(_step_targets()) as steps, models:
        for threads in THREAD_COUNTS:
            model, other = _fitted(threads)
            # the instance wrappers call the class operations as the models clock made them
            clock.wrap(model)
            clock.wrap(other)
            owners = {"suite": quorix.TestSuite(ds, model, models=[model, other], name="quorix-bench-million"),
                      "data": ds}
            with native_threads(threads), threadpool_limits(limits=threads):
                for key, owner, operation, kwargs, goal, bound_steps in _operations(threads):
                    if keys and key not in keys:
                        continue
                    slow = key in _SLOW and TEST_ROWS >= 200_000
                    run = getattr(owners[owner], operation)
                    fresh = _FRESH.get(key)

                    def call(_, run=run, kwargs=kwargs, fresh=fresh):
                        return run(**(dict(kwargs, **{fresh: next(seeds)}) if fresh else kwargs))

                    if not slow:
                        call(None)  # warm-up (a first call: its seed is not used again)

                    def snapshot():
                        return {"models": models.seconds, "steps": steps.seconds()}

                    def reset():
                        models.reset()
                        steps.reset()

                    rounds = operation_rounds(call, clock, 1 if slow else ARGS.repeat, reset=reset,
                                              snapshot=snapshot)
                    for r in rounds:
                        r["models_alone"] = max(r["taken"]["models"] - r["inside"], 0.0) + r["alone"]
                    measured = None
                    if key == "reliability":
                        measured = _listing_bound(ds)
                    elif key in _FIXED_FLOOR:
                        measured = fixed_floor(operation, call, clock, [model, other], ARGS.repeat)
                    _row(key, operation, threads, rounds, goal, bound_steps, measured=measured)


# operations whose time outside the model hardly grows with the rows: their bound is the same
# call on a small data set, the cost every call has whatever the rows
_FIXED_FLOOR = ("pdp_first", "pdp")


_UMAP_CHILD = textwrap.dedent("""
    import time, warnings
    warnings.simplefilter("ignore")
    import numpy as np
    from quorix import DataSet
    from quorix.data.exploration.umap_explore import EDAUMAP
    ds = DataSet("TaiwanCredit"); ds.load("TaiwanCredit")
    keep = np.sort(np.random.default_rng(0).choice(ds.shape[0], 3000, replace=False))
    ds.set_active_samples(keep)
    t0 = time.perf_counter(); EDAUMAP(ds).run(n_components=5, n_neighbors=10); first = time.perf_counter() - t0
    t0 = time.perf_counter(); EDAUMAP(ds).run(n_components=5, n_neighbors=10); second = time.perf_counter() - t0
    print(first, second)
""")


def _umap_child(cache_dir=None):
    env = dict(os.environ)
    if cache_dir is not None:
        env["NUMBA_CACHE_DIR"] = cache_dir
    env["NUMBA_NUM_THREADS"] = str(THREADS)
    out = subprocess.run([sys.executable, "-c", _UMAP_CHILD], env=env, capture_output=True, text=True, check=True)
    first, second = (float(v) for v in out.stdout.split()[-2:])
    return first, second


def run_umap():
    print("\n== UMAP of 3,000 TaiwanCredit rows (the dashboard's UMAP tab: 5 components, 10 neighbours), "
          "the first and the second embedding of a new process; load average %.1f" % (load_average() or 0.0))
    _umap_child()  # the cache filled once, if it was empty
    cases = [("numba cache filled", None)]
    if ARGS.umap_cold:
        cases.append(("numba cache empty", tempfile.mkdtemp(prefix="quorix-bench-numba-")))
    for label, folder in cases:
        first, second = _umap_child(folder)
        compile_time = max(0.0, first - second)
        print("%-22s first %s, second %s: compiling and loading %s" % (label, fmt_time(first), fmt_time(second),
                                                                   fmt_time(compile_time)), flush=True)
        row = {"kernel": "million EDAUMAP first run (%s)" % label, "size": "3000 rows", "ours": first,
               "peer": None, "peer_time": None, "ratio": None, "speedup": None, "threads": 1, "mem_ours": None,
               "mem_peer": None, "load": load_average(),
               "note": "first embedding of a new process %s, the second %s (UMAP's own work, one worker)"
                       % (fmt_time(first), fmt_time(second))}
        if folder is None:
            row["goal"] = goal_entry("EDAUMAP first run of a session", BEFORE.get(("umap", 3000, 8), "-"),
                                     "<= 1.5 x the second run", now=fmt_time(first), met=first <= 1.5 * second,
                                     bound="UMAP's 500 layout epochs on one worker: %s" % fmt_time(second))
        record(row)


def main():
    keys = {k.strip() for k in ARGS.only.split(",") if k.strip()}
    if not keys or keys - {"umap"}:
        run_operations(keys - {"umap"})
    if not keys or "umap" in keys:
        run_umap()


if __name__ == "__main__":
    main()
