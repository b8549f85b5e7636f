"""The tuners against scikit-learn's searches on the same candidates, scorers and jobs.

The cost of a search is the model fits: each tuner is timed against the scikit-learn
search that evaluates the same candidates (the particle-swarm and Optuna tuners against
``GridSearchCV`` over the candidates they evaluated), with the same folds, scorers and
``n_jobs``; the scores must be equal.  Then the scaling of grid and particle-swarm search
with ``n_jobs``.
"""

import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from _timing import best_of, report  # noqa: E402

import optuna  # noqa: E402
from scipy import stats  # noqa: E402
from sklearn.model_selection import GridSearchCV, RandomizedSearchCV  # noqa: E402
from sklearn.tree import DecisionTreeRegressor  # noqa: E402

from quorix.data.local_dataset import LocalDataSet  # noqa: E402
from quorix.models import QxSKLearnRegressor  # noqa: E402
from quorix.models.tune import (  # noqa: E402
    METRIC_DICT,
    ModelTuneGridSearch,
    ModelTuneOptuna,
    ModelTunePSO,
    ModelTuneRandomSearch,
)

N = int(os.environ.get("QUORIX_BENCH_TUNE_ROWS", 20_000))
CV = 3
METRICS = ["MSE", "R2"]
SCORING = {m: METRIC_DICT[m] for m in METRICS}


def _data():
    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.normal(size=(N, 6)), columns=["x%d" % i for i in range(6)])
    df["y"] = 2 * df.x0 + np.sin(3 * df.x1) + df.x2 * df.x3 + rng.normal(scale=0.3, size=N)
    ds = LocalDataSet().load_dataframe(df, name="bench")
    X, y, _ = ds.get_X_y_data(dataset="main")
    return ds, X, y.ravel()


def _model():
    return QxSKLearnRegressor(DecisionTreeRegressor(random_state=0), name="tree")


# With several jobs the first call starts the worker processes (which then import the
# libraries): those timings are taken after one warm-up call.


def _as_grid(params):
    """A GridSearchCV grid that evaluates exactly these candidates, in this order."""
    return [{k: [v] for k, v in p.items()} for p in params]


def _check_equal(ours, theirs):
    for m in METRICS:
        a, b = ours["mean_test_%s" % m], theirs["mean_test_%s" % m]
        if not np.allclose(a, b, rtol=0, atol=1e-12, equal_nan=True):
            raise SystemExit("scores differ for %s" % m)


def compare(ds, X, y, n_jobs):
    def timed(fn):
        return best_of(fn, warmup=n_jobs != 1)

    print(f"--- tuners vs scikit-learn: {N} rows, {CV} folds, metrics {METRICS}, n_jobs={n_jobs}; "
          f"scores equal in every line")
    grid = {"max_depth": [3, 5, 7], "min_samples_leaf": [1, 20]}
    ours, res = timed(lambda: ModelTuneGridSearch(ds, _model()).run(
        grid, dataset="main", metric=METRICS, cv=CV, n_jobs=n_jobs))
    ref, search = timed(lambda: GridSearchCV(_model(), grid, scoring=SCORING, cv=CV, refit=False,
                                               n_jobs=n_jobs).fit(X, y))
    _check_equal(res.value, search.cv_results_)
    report(f"grid   {len(res.table):3d} candidates", ours, ref, "GridSearchCV")

    space = {"max_depth": stats.randint(3, 9), "min_samples_leaf": stats.randint(1, 40)}
    ours, res = timed(lambda: ModelTuneRandomSearch(ds, _model()).run(
        space, dataset="main", n_iter=6, metric=METRICS, cv=CV, n_jobs=n_jobs, random_state=0))
    ref, search = timed(lambda: RandomizedSearchCV(_model(), space, n_iter=6, scoring=SCORING, cv=CV,
                                                     refit=False, n_jobs=n_jobs, random_state=0).fit(X, y))
    _check_equal(res.value, search.cv_results_)
    report(f"random {len(res.table):3d} candidates", ours, ref, "RandomizedSearchCV")

    bounds, types = {"max_depth": [3, 8], "min_samples_leaf": [1, 40]}, {"max_depth": "int",
                                                                         "min_samples_leaf": "int"}
    ours, res = timed(lambda: ModelTunePSO(ds, _model()).run(
        bounds, types, dataset="main", n_iter=2, n_particles=4, metric=METRICS, cv=CV, n_jobs=n_jobs))
    ref, search = timed(lambda: GridSearchCV(_model(), _as_grid(res.value["params"]), scoring=SCORING,
                                               cv=CV, refit=False, n_jobs=n_jobs).fit(X, y))
    _check_equal(res.value, search.cv_results_)
    report(f"pso    {len(res.table):3d} candidates", ours, ref, "GridSearchCV")

    space = {"max_depth": stats.randint(3, 9), "min_samples_leaf": stats.randint(1, 40)}
    ours, res = timed(lambda: ModelTuneOptuna(ds, _model()).run(
        space, dataset="main", n_iter=6, sampler_args={"seed": 0}, metric=METRICS, cv=CV, n_jobs=n_jobs))
    ref, search = timed(lambda: GridSearchCV(_model(), _as_grid(res.value["params"]), scoring=SCORING,
                                               cv=CV, refit=False, n_jobs=n_jobs).fit(X, y))
    _check_equal(res.value, search.cv_results_)
    report(f"optuna {len(res.table):3d} candidates", ours, ref, "GridSearchCV")


def scaling(ds):
    cores = os.cpu_count() or 1
    levels = sorted({1, *[j for j in (2, 4, 8, 16, 32) if j < cores], cores})
    grid = {"max_depth": [3, 4, 5, 6, 7, 8], "min_samples_leaf": [1, 10, 40]}
    bounds, types = {"max_depth": [3, 8], "min_samples_leaf": [1, 40]}, {"max_depth": "int",
                                                                         "min_samples_leaf": "int"}
    runs = {
        "grid 18 candidates": lambda j: ModelTuneGridSearch(ds, _model()).run(
            grid, dataset="main", metric=METRICS, cv=CV, n_jobs=j),
        "pso  2 x 2 x 8 candidates": lambda j: ModelTunePSO(ds, _model()).run(
            bounds, types, dataset="main", n_iter=2, n_particles=8, metric=METRICS, cv=CV, n_jobs=j),
    }
    print(f"--- scaling with n_jobs on {cores} cores ({N} rows, {CV} folds; load average "
          f"{os.getloadavg()[0]:.1f} at the start: the machine is shared)")
    for name, run in runs.items():
        base = None
        for j in levels:
            t, res = best_of(lambda: run(j), repeat=1, warmup=j != 1)
            base = base or t
            print(f"{name}: n_jobs={j:2d} {t:7.2f} s  speed-up x{base / t:5.2f}")


def main():
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    ds, X, y = _data()
    compare(ds, X, y, n_jobs=1)
    compare(ds, X, y, n_jobs=4)
    scaling(ds)


if __name__ == "__main__":
    main()
