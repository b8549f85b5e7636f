"""The demo's tests through the test suite: how much of each test's time is the user's model.

Builds the demo's data set and models (examples/demo.py: TaiwanCredit, an XGBoost model
under test and a LightGBM model for the comparisons), wraps the prediction operations of
both models (``predict``, ``predict_proba``, ``decision_function``) with a timer, and runs
every row of the demo's test list through one suite, at several sizes of the data set
(default 10^4, 10^5 and 10^6 rows: a random subsample of TaiwanCredit's 30 000 rows, or
its rows drawn with replacement beyond that; the usual 20 % of the rows are the "test"
split).  Per test and size it prints the best wall time of QUORIX_BENCH_REPEAT runs
(default 3; 2 at 10^6 rows), the time spent inside the models' calls in that run and the
overhead ratio (time outside the model / time inside it), then the growth exponent of
the time outside the model between consecutive sizes (log of the time ratio over log of
the size ratio: 1 grows with the rows, 2 with their square).  The tests' own work is
small when the ratio is well below 1; tests that fit or decompose models of their own
(the residual insight's residual model, the functional-ANOVA decomposition, which calls
no prediction at all) or run an outside library (SHAP's kernel estimator) show it here.

Settings: QUORIX_BENCH_SUITE_DATA (default TaiwanCredit), QUORIX_BENCH_SUITE_SIZES (rows,
comma-separated; QUORIX_BENCH_QUICK=1 keeps the first), QUORIX_BENCH_SUITE_ROWS (one size,
as before).  The suite's tracking store is a temporary folder unless MLFLOW_HOME is set;
nothing is registered.
"""

from __future__ import annotations

import importlib.util
import math
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="quorix-bench-mlflow-"))

import numpy as np  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

import quorix  # noqa: E402
from _harness import fmt_time, record  # noqa: E402
from _timing import CallClock  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPEAT = int(os.environ.get("QUORIX_BENCH_REPEAT", "3"))
DATA = os.environ.get("QUORIX_BENCH_SUITE_DATA", "TaiwanCredit")
ROWS = int(os.environ["QUORIX_BENCH_SUITE_ROWS"]) if os.environ.get("QUORIX_BENCH_SUITE_ROWS") else None

_PREDICTIONS = ("predict", "predict_proba", "decision_function")


def load_demo():
    spec = importlib.util.spec_from_file_location("quorix_demo", os.path.join(ROOT, "examples", "demo.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class ModelClock(CallClock):
    """Time spent inside the wrapped models' prediction calls (outermost calls only, so a
    ``predict`` that calls ``predict_proba`` is counted once)."""

    def wrap(self, model):
        """Shadow the model's prediction operations by timed ones (instance attributes)."""
        for name in _PREDICTIONS:
            if not hasattr(type(model), name):
                continue
            bound = getattr(type(model), name).__get__(model)
            setattr(model, name, self.timed(bound))
        return model


def measure(suite, operation, kwargs, clock, repeat=None):
    """(best wall time, model time and calls of that run) over ``repeat`` runs."""
    best = None
    for _ in range(repeat or REPEAT):
        clock.reset()
        t0 = time.perf_counter()
        getattr(suite, operation)(**kwargs)
        wall = time.perf_counter() - t0
        if best is None or wall < best[0]:
            best = (wall, clock.seconds, clock.calls)
    return best


def scaled_dataset(demo, data, rows, random_state=0):
    """The demo's data set with ``rows`` rows: a random subsample of its rows, or its rows
    drawn with replacement when it has fewer; split 80 / 20 as the built-in sets are."""
    base = demo.load_dataset(data)
    if rows is None or rows <= base.shape[0]:
        return demo.load_dataset(data, rows, random_state)
    rng = np.random.default_rng(random_state)
    frame = base.raw_data.iloc[rng.integers(0, base.shape[0], rows)].reset_index(drop=True)
    ds = quorix.DataSet(data)
    ds.load_dataframe(frame, name=data)
    if base.protected_feature_names:
        ds.set_protected_features(list(base.protected_feature_names))
        ds.set_active_features(list(base.feature_names))
    ds.set_random_split(test_ratio=0.2, random_state=0)
    return ds


def _sizes():
    if ROWS is not None:
        return [ROWS]
    text = os.environ.get("QUORIX_BENCH_SUITE_SIZES", "10000,100000,1000000")
    sizes = [int(float(v)) for v in text.split(",") if v.strip()]
    quick = os.environ.get("QUORIX_BENCH_QUICK", "") not in ("", "0")
    return sizes[:1] if quick else sizes


def run_size(demo, rows, clock):
    """{label: (wall, model seconds, calls)} of every demo test on a data set of ``rows`` rows."""
    ds = scaled_dataset(demo, DATA, rows)
    model, other = (clock.wrap(m) for m in demo.build_models(ds))
    suite = quorix.TestSuite(ds, model, models=[model, other], name="quorix-bench-suite")
    repeat = REPEAT if len(ds.x) < 1_000_000 else min(REPEAT, 2)
    out = {}
    print("\n== %s, %d rows (%d test rows); %s and %s; %d threads, best of %d"
          % (DATA, len(ds.x), len(ds.test_x), model.name, other.name, demo.THREADS, repeat), flush=True)
    head = "%-34s %10s %10s %7s %6s %9s" % ("test", "wall", "model", "share", "calls", "overhead")
    print(head)
    print("-" * len(head))
    for label, operation, kwargs in demo.demo_tests(ds):
        wall, inside, calls = measure(suite, operation, kwargs, clock, repeat)
        out[label] = (operation, wall, inside, calls)
        share = inside / wall if wall > 0 else 0.0
        overhead = (wall - inside) / inside if inside > 0 else None
        print("%-34s %10s %10s %6.0f%% %6d %9s"
              % (label, fmt_time(wall), fmt_time(inside), 100 * share, calls,
                 "-" if overhead is None else "%.2f" % overhead), flush=True)
    return len(ds.x), out


def main():
    demo = load_demo()
    demo.quiet_libraries()
    clock = ModelClock()
    results = []
    load = os.getloadavg() if hasattr(os, "getloadavg") else None
    with threadpool_limits(limits=demo.THREADS):
        for rows in _sizes():
            results.append(run_size(demo, rows, clock))
    labels = list(results[0][1])
    sizes = [n for n, _ in results]
    print("\n== outside the model (wall - model) per size, its ratio to the model's time, and its growth"
          "%s" % ("; load average %.1f" % load[0] if load else ""))
    head = "%-34s" % "test" + "".join(" %20s" % ("%.0e rows" % n) for n in sizes) + "".join(
        " %9s" % ("exp %.0e" % sizes[k + 1]) for k in range(len(sizes) - 1))
    print(head)
    print("-" * len(head))
    for label in labels:
        cells, outside = [], []
        for _, out in results:
            operation, wall, inside, _ = out[label]
            rest = max(wall - inside, 1e-9)
            outside.append(rest)
            cells.append(" %10s %9s" % (fmt_time(rest), ("x%.2f" % (rest / inside)) if inside > 0 else "-"))
        growth = [math.log(outside[k + 1] / outside[k]) / math.log(sizes[k + 1] / sizes[k])
                  for k in range(len(sizes) - 1)]
        print("%-34s" % label + "".join(cells) + "".join(" %9.2f" % g for g in growth), flush=True)
        for n, (size, out) in zip(sizes, results):
            operation, wall, inside, calls = out[label]
            overhead = (wall - inside) / inside if inside > 0 else None
            record({
                "kernel": "suite %s" % operation,
                "size": "%d rows" % n,
                "ours": wall,
                "peer": None,
                "peer_time": None,
                "ratio": None,
                "speedup": None,
                "threads": demo.THREADS,
                "mem_ours": None,
                "mem_peer": None,
                "note": "%s: model calls %s of %s (%d calls), outside / model %s%s"
                        % (label, fmt_time(inside), fmt_time(wall), calls,
                           "-" if overhead is None else "%.2f" % overhead,
                           "" if n == sizes[0] else ", growth exponent %.2f"
                           % growth[sizes.index(n) - 1]),
            })


if __name__ == "__main__":
    main()
