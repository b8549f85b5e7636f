"""Panel responsiveness: the time from a click to the updated output, and what it sends.

On a 10^5-row x 50-column data set (the built-in TaiwanCredit set resampled to 10^5 rows and
widened with jittered copies of its numerical columns; QUORIX_BENCH_QUICK=1: 10^4 rows)
with a small XGBoost model (20 trees of depth 3), every case of every case file
``bench/panel_cases/*.py`` is driven as a click drives it, and one row is printed per case:
the wall time, the time inside the library calls the tab makes (test suite, model zoo,
data set, tuners, exploration tools), the panel's own overhead and its share of the
library time, and the payload the click sends to the browser (JSON of widget messages and
display messages).  Goals, not tests: overhead <= 20% of the library time, payload <= 2 MB.

A case file ``bench/panel_cases/<panel module>.py`` defines ``cases(bench)``, returning or
yielding ``_panels.PanelCase`` objects (see ``bench/README.md``).  ``bench`` holds the data
set's registered name, a project bound to it with the model registered, and helpers.

Settings: QUORIX_BENCH_REPEAT (default 3), QUORIX_BENCH_QUICK, QUORIX_BENCH_PANELS (a
comma-separated list of case files to run, by module name; default all), MLFLOW_HOME (default
a temporary folder).
"""

from __future__ import annotations

import glob
import importlib.util
import os
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="quorix-bench-panels-"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import _panels  # noqa: E402
from _harness import QUICK, fmt_time  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CASE_DIR = os.path.join(HERE, "panel_cases")
ROWS = 10_000 if QUICK else 100_000
COLUMNS = 50
SOURCE = "TaiwanCredit"


class Bench:
    """What the case files get: the data set, a bound project and small helpers."""

    def __init__(self):
        from quorix.dashboard.experiment import Experiment

        self.rows, self.columns = ROWS, COLUMNS
        self.size = "%.0e rows x %d cols" % (ROWS, COLUMNS)
        t0 = time.perf_counter()
        self.frame = make_frame(ROWS, COLUMNS)
        self.dataset_name = "bench-panels-%d" % ROWS
        self.dataset = self.register_frame(self.frame, self.dataset_name)
        self.experiment = Experiment("bench-panels")
        self.experiment.data_load(self.dataset_name, override=True)
        self.experiment.link_dataset(self.dataset_name, md=True)
        self.model_names = ["bench-xgb"]
        self.zoo = self.train_models(self.model_names)
        print("set-up: %s registered, project %r bound, model %s registered (%s)"
              % (self.size, self.experiment.name, self.model_names[0], fmt_time(time.perf_counter() - t0)),
              flush=True)

    @staticmethod
    def register_frame(frame, name):
        from quorix.data.local_dataset import LocalDataSet

        ds = LocalDataSet().load_dataframe(frame, name=name)
        ds.set_protected_features([c for c in ("SEX", "AGE") if c in frame.columns])
        ds.set_random_split(test_ratio=0.2, random_state=0)
        ds.register(name=name, override=True)
        return ds

    def train_models(self, names, n_estimators=20, max_depth=3):
        """Train small XGBoost models on the bench data set and register them for the project."""
        from quorix.models import QxXGBClassifier
        from quorix.models.model_catalog import LocalModelZoo

        zoo = LocalModelZoo(self.dataset, experiment_name=self.dataset_name + ":" + self.experiment.name)
        for name in names:
            zoo.add_model(QxXGBClassifier(n_estimators=n_estimators, max_depth=max_depth, name=name), name=name,
                          replace=True)
            zoo.train(name)
            self.experiment.register_model(name, modelzoo=zoo)
        return zoo

    def new_experiment(self, name):
        """A further project bound to the bench data set."""
        from quorix.dashboard.experiment import Experiment

        exp = Experiment(name)
        exp.data_load(self.dataset_name, override=True)
        return exp


def make_frame(rows, columns, seed=0):
    """The built-in set resampled to ``rows`` rows and widened to ``columns`` columns."""
    from quorix.data.local_dataset import LocalDataSet

    source = LocalDataSet().load(SOURCE)
    frame = source.data.copy()
    target = source.target_feature_name
    rng = np.random.default_rng(seed)
    frame = frame.iloc[rng.integers(0, len(frame), size=rows)].reset_index(drop=True)
    features = [c for c in frame.columns if c != target]
    numerical = [c for c, t in zip(source.all_feature_names, source.all_feature_types) if t == "numerical" and c != target]
    extra = {}
    k = 0
    while len(features) + len(extra) + 1 < columns:
        base = numerical[k % len(numerical)]
        values = frame[base].to_numpy(dtype=float)
        scale = np.nanstd(values) or 1.0
        extra["%s_c%d" % (base, k // len(numerical) + 1)] = values + rng.normal(0.0, 0.05 * scale, size=rows)
        k += 1
    wide = pd.concat([frame[features], pd.DataFrame(extra)], axis=1)
    wide[target] = frame[target].to_numpy()
    return wide


def case_files():
    chosen = [s.strip() for s in os.environ.get("QUORIX_BENCH_PANELS", "").split(",") if s.strip()]
    files = sorted(glob.glob(os.path.join(CASE_DIR, "*.py")))
    files = [f for f in files if not os.path.basename(f).startswith("_")]
    if chosen:
        files = [f for f in files if os.path.splitext(os.path.basename(f))[0] in chosen]
    return files


def load_cases(path, bench):
    name = "panel_cases_" + os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return list(module.cases(bench) or [])


def main():
    from threadpoolctl import threadpool_limits

    threads = int(os.environ.get("QUORIX_BENCH_THREADS") or 0) or None
    with threadpool_limits(limits=threads), _panels.installed() as payload:
        bench = Bench()
        targets = _panels.library_targets()
        _panels.header("panel responsiveness", bench.size)
        failed = 0
        for path in case_files():
            module = os.path.splitext(os.path.basename(path))[0]
            try:
                cases = load_cases(path, bench)
            except _SkipCases as skip:
                print("%-44s skipped: %s" % (module, skip), flush=True)
                continue
            except Exception:
                failed += 1
                print("%-44s FAILED to build its cases" % module, flush=True)
                traceback.print_exc()
                continue
            if not cases:
                print("%-44s no case" % module, flush=True)
            for case in cases:
                try:
                    _panels.measure(case, bench.size, payload, targets)
                except Exception:  # one failing case does not hide the others
                    failed += 1
                    print("%-44s FAILED" % case.label[:44], flush=True)
                    traceback.print_exc()
    if failed:
        sys.exit("%d panel case(s) failed" % failed)


_SkipCases = _panels.SkipCases


if __name__ == "__main__":
    main()
