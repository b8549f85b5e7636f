"""The demonstration's operations on a million "test" rows: how long the user waits, and how
much of it is the models.

The data (``bench_goals._credit``): TaiwanCredit drawn with replacement to twice the test rows (its amounts jittered,
so that the model's outputs are nearly all distinct, as on fresh data), half of them the
"test" split; the models: an XGBoost classifier of 200 trees of depth 2 (and, for the
comparison, a LightGBM classifier of 200 trees of depth 2) fitted on the built-in set's train
split.  Every thread count is set explicitly: the native core's pool, the BLAS / OpenMP pools
(threadpoolctl), the models' ``nthread`` and the residual model's ``nthread``.

Per operation (the demonstration's arguments, examples/demo.py; the residual groups, their
comparison, the H-statistics and the data set's XGB-PFI and RCIT selections with their
defaults) it prints the best wall time of the rounds, the time inside the tested models'
prediction calls in that round (``predict_proba`` / ``predict`` wrapped with a timer), the time
inside every model's fit and predict (the tested models and the tests' own: the residual
forest, the residual and quantile models, the selection's boosted trees; outermost calls
only), the time outside the models, outside / predict and outside / models, the goal, the time
measured before the change at the same size (where there is one), and the time inside the
operation's own big steps (the forest's fit, the residual model's fit, the lists of the result
and the cycle collector's pass over them) that bound it, and beside it what the bound leaves
outside the model.  The UMAP row times the first embedding of 3,000 rows in a new process, with
numba's cache as it is and, with ``--umap-cold``, with an empty cache (the first embedding on a
machine).

    .venv/bin/python bench/bench_million.py                 # 1e5 test rows (make bench)
    .venv/bin/python bench/bench_million.py --rows 1e6      # the goals' size
    .venv/bin/python bench/bench_million.py --rows 5e5 --threads 2 --only hstatistic,xgbpfi,rcit

Settings: ``--rows`` (or QUORIX_BENCH_MILLION_ROWS; 2e4 with QUORIX_BENCH_QUICK=1), ``--threads``
(or QUORIX_BENCH_THREADS; default the native core's thread count), ``--repeat`` (rounds,
default 3, 1 for the operations that take more than a minute), ``--only`` (operation keys).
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
    parser.add_argument("--threads", type=int, default=None, help="threads of every pool")
    parser.add_argument("--repeat", type=int, default=3, help="rounds per operation")
    parser.add_argument("--only", default="", help="comma-separated operation keys")
    parser.add_argument("--umap-cold", action="store_true", help="also time UMAP with an empty numba cache")
    return parser.parse_args()


ARGS = _arguments()
if ARGS.threads:
    os.environ["QUORIX_BENCH_THREADS"] = str(ARGS.threads)
os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="quorix-bench-mlflow-"))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

from _harness import THREADS, fmt_time, goal_entry, load_average, record  # noqa: E402
from _panels import LibraryClock  # noqa: E402
from bench_goals import _credit as credit  # noqa: E402  (TaiwanCredit drawn to 2 x the test rows)
from bench_suite import ModelClock  # noqa: E402

TEST_ROWS = int(ARGS.rows)
FEATURE = "PAY_1"

# Measured before this bench's changes, on this machine (16 cores, shared), at 8 threads:
# {(key, test rows): (wall seconds, outside / predict, load average)}.
BEFORE = {
    ("residual_groups", 1_000_000): (312.6, None, 12),  # the forest on one thread: 296 s of it
    ("residual_insight", 1_000_000): (15.4, 30.0, 15),
    ("reliability", 1_000_000): (1.04, 4.9, 13),
    ("pdp", 1_000_000): (0.30, None, 10),
    ("pfi", 1_000_000): (1.77, None, 10),
    ("umap", 3000): (14.0, None, 10),  # the first embedding of every new session
}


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
        ("reliability", "suite", "diagnose_reliability", {"alpha": 0.1}, ("ratio", 1.0), ("result lists", "collector")),
        ("pdp", "suite", "explain_pdp", {"features": FEATURE}, ("ratio", 1.0), ()),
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
        targets.append(("result lists", reliability, "to_list"))
    return targets


def _bound_text(labels, parts, inside, outside):
    """What the operation's own required steps took in the round (labels of ``parts``), as a
    multiple of its predict time, and what remains outside predict beside them."""
    taken = [(label, parts[label]) for label in labels if label in parts]
    if not taken or inside <= 0:
        return None
    total = sum(t for _, t in taken)
    return "%s %s = %.2f x predict; outside beside it %s = %.2f x predict" % (
        " + ".join(label for label, _ in taken), fmt_time(total), total / inside,
        fmt_time(max(0.0, outside - total)), max(0.0, outside - total) / inside)


def _measure(owner, operation, kwargs, clock, models, steps, repeat):
    """(wall, time in the tested model's predictions, time in every model's fit and
    predict, step times) of the best of ``repeat`` calls."""
    best = None
    for _ in range(repeat):
        clock.reset()
        models.reset()
        steps.reset()
        t0 = time.perf_counter()
        result = getattr(owner, operation)(**kwargs)
        wall = time.perf_counter() - t0
        del result  # freeing it (its lists of a million rows) is no part of the wait
        if best is None or wall < best[0]:
            best = (wall, clock.seconds, models.seconds, steps.seconds())
    return best


def _goal_text(goal):
    kind, value = goal
    if kind == "wall":
        return "<= %.0f s" % value
    return ("<= %g x predict" if kind == "ratio" else "<= %g x models") % value


def _before_text(key, rows):
    before = BEFORE.get((key, rows))
    if before is None:
        return "-"
    wall, ratio, _ = before
    return fmt_time(wall) + ("" if ratio is None else " (x%.1f)" % ratio)


# operations of minutes at a million rows: one round above 2*10^5 test rows
_SLOW = ("residual_groups", "compare_residual_groups", "hstatistic", "xgbpfi", "rcit")


def run_operations(keys):
    import quorix
    from quorix.models import QxLGBMClassifier, QxXGBClassifier

    threads = THREADS
    base, ds = credit(TEST_ROWS)
    clock = ModelClock()
    model = QxXGBClassifier(n_estimators=200, max_depth=2, name="XGB-depth2", nthread=threads)
    other = QxLGBMClassifier(n_estimators=200, max_depth=2, name="LGBM-depth2", n_jobs=threads, verbose=-1)
    X, y, w = base.get_X_y_data("train")
    model.fit(X, y.ravel(), sample_weight=w)
    other.fit(X, y.ravel(), sample_weight=w)
    models = LibraryClock(_model_targets())
    print("\n== the demonstration's operations: TaiwanCredit drawn to %d rows (%d test rows), XGBoost 200 x "
          "depth 2 (compared with LightGBM 200 x depth 2); %d threads everywhere; load average %.1f on %d cores"
          % (2 * TEST_ROWS, TEST_ROWS, threads, load_average() or 0.0, os.cpu_count()), flush=True)
    print("predict: the tested models' predictions; models: every model's fit and predict (the tested ones, "
          "the tests' own forests and boosted trees); outside: wall - models")
    head = "%-26s %10s %10s %10s %10s %9s %9s %-18s %-14s %s" % (
        "operation", "wall", "predict", "models", "outside", "out/pred", "out/mod", "goal", "before", "steps")
    print(head)
    print("-" * len(head))
    with threadpool_limits(limits=threads), Steps(_step_targets()) as steps, models:
        # the instance wrappers call the class operations as the models clock made them
        clock.wrap(model)
        clock.wrap(other)
        owners = {"suite": quorix.TestSuite(ds, model, models=[model, other], name="quorix-bench-million"),
                  "data": ds}
        for key, owner, operation, kwargs, goal, bound_steps in _operations(threads):
            if keys and key not in keys:
                continue
            slow = key in _SLOW and TEST_ROWS >= 200_000
            wall, inside, in_models, parts = _measure(owners[owner], operation, kwargs, clock, models, steps,
                                                      1 if slow else ARGS.repeat)
            in_models = max(in_models, inside)
            outside = wall - inside
            ratio = outside / inside if inside > 0 else None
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
            step_text = ", ".join("%s %s" % (label, fmt_time(t)) for label, t in parts.items())
            print("%-26s %10s %10s %10s %10s %9s %9s %-18s %-14s %s" % (
                operation, fmt_time(wall), fmt_time(inside), fmt_time(in_models), fmt_time(beside),
                "-" if ratio is None else "%.2f" % ratio, "-" if model_ratio is None else "%.2f" % model_ratio,
                "-" if goal is None else _goal_text(goal) + (" met" if met else " below"),
                _before_text(key, TEST_ROWS), step_text), flush=True)
            bound_text = _bound_text(bound_steps, parts, inside, outside)
            if bound_text:
                print("%-26s bound: %s" % ("", bound_text), flush=True)
            note = "wall %s, predict %s, models (fit and predict) %s, outside the models %s (load %.1f); %s" % (
                fmt_time(wall), fmt_time(inside), fmt_time(in_models), fmt_time(beside), load or 0.0,
                step_text or "-")
            row = {"kernel": "million %s" % operation, "size": "%.0e test rows" % TEST_ROWS, "ours": wall,
                   "peer": None, "peer_time": None, "ratio": None, "speedup": None, "threads": threads,
                   "mem_ours": None, "mem_peer": None, "load": load, "note": note}
            if goal is not None:
                kind = goal[0]
                if kind == "wall":
                    now, what = fmt_time(wall), "wall"
                elif kind == "ratio":
                    now, what = ("-" if ratio is None else "%.2f" % ratio), "outside / predict"
                else:
                    now, what = ("-" if model_ratio is None else "%.2f" % model_ratio), "outside / models"
                row["goal"] = goal_entry("%s %s" % (operation, what), _before_text(key, TEST_ROWS),
                                         _goal_text(goal), bound=None if met else (bound_text or step_text),
                                         now=now, met=met)
            record(row)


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
            row["goal"] = goal_entry("EDAUMAP first run of a session", _before_text("umap", 3000),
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
