"""The demo's tests through the test suite: how much of each test's time is the user's model.

Builds the demo's data set and models (examples/demo.py: TaiwanCredit, an XGBoost model
under test and a LightGBM model for the comparisons), wraps the prediction operations of
both models (``predict``, ``predict_proba``, ``decision_function``) with a timer, and runs
every row of the demo's test list through one suite.  Per test it prints the best wall
time of QUORIX_BENCH_REPEAT runs (default 3), the time spent inside the models' calls in
that run, their share of the wall time, the number of calls and the overhead ratio
(time outside the model / time inside it).  The tests' own work is small when the ratio
is well below 1; tests that fit or decompose models of their own (the residual insight's
residual model, the functional-ANOVA decomposition) or run an outside library (SHAP's
kernel estimator) show it here.

Settings: QUORIX_BENCH_SUITE_DATA (default TaiwanCredit), QUORIX_BENCH_SUITE_ROWS (a random
subsample of the data set; default all rows).  The suite's tracking store is a temporary
folder unless MLFLOW_HOME is set; nothing is registered.
"""

from __future__ import annotations

import importlib.util
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="quorix-bench-mlflow-"))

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


def measure(suite, operation, kwargs, clock):
    """(best wall time, model time and calls of that run) over REPEAT runs."""
    best = None
    for _ in range(REPEAT):
        clock.reset()
        t0 = time.perf_counter()
        getattr(suite, operation)(**kwargs)
        wall = time.perf_counter() - t0
        if best is None or wall < best[0]:
            best = (wall, clock.seconds, clock.calls)
    return best


def main():
    demo = load_demo()
    demo.quiet_libraries()
    clock = ModelClock()
    with threadpool_limits(limits=demo.THREADS):
        ds = demo.load_dataset(DATA, ROWS)
        model, other = (clock.wrap(m) for m in demo.build_models(ds))
        suite = quorix.TestSuite(ds, model, models=[model, other], name="quorix-bench-suite")
        tests = demo.demo_tests(ds)
        size = "%d rows" % len(ds.x)
        print("\n== the demo's tests through the suite (%s, %s; %s and %s; %d threads, best of %d)"
              % (DATA, size, model.name, other.name, demo.THREADS, REPEAT), flush=True)
        head = "%-34s %10s %10s %7s %6s %9s" % ("test", "wall", "model", "share", "calls", "overhead")
        print(head)
        print("-" * len(head))
        total_wall = total_model = 0.0
        for label, operation, kwargs in tests:
            wall, inside, calls = measure(suite, operation, kwargs, clock)
            total_wall += wall
            total_model += inside
            share = inside / wall if wall > 0 else 0.0
            overhead = (wall - inside) / inside if inside > 0 else None
            print("%-34s %10s %10s %6.0f%% %6d %9s"
                  % (label, fmt_time(wall), fmt_time(inside), 100 * share, calls,
                     "-" if overhead is None else "%.2f" % overhead), flush=True)
            record({
                "kernel": "suite %s" % operation,
                "size": size,
                "ours": wall,
                "peer": None,
                "peer_time": None,
                "ratio": None,
                "speedup": None,
                "threads": demo.THREADS,
                "mem_ours": None,
                "mem_peer": None,
                "note": "%s: model calls %s of %s (%.0f%%, %d calls), overhead ratio %s"
                        % (label, fmt_time(inside), fmt_time(wall), 100 * share, calls,
                           "-" if overhead is None else "%.2f" % overhead),
            })
        print("-" * len(head))
        overall = (total_wall - total_model) / total_model if total_model > 0 else None
        print("%-34s %10s %10s %6.0f%% %6s %9s"
              % ("all tests", fmt_time(total_wall), fmt_time(total_model),
                 100 * total_model / total_wall if total_wall > 0 else 0.0, "",
                 "-" if overall is None else "%.2f" % overall))


if __name__ == "__main__":
    main()
