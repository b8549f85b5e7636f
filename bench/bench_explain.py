"""The post-hoc explainers with stacked model calls, against their references.

One split of ROWS rows (default 5000) x 20 features and a fitted XGBoost regressor
(100 trees of depth 3):

- permutation importance, 10 repeats: `PFIExplainer.run` (all permuted copies in a few
  stacked calls) against scikit-learn's `permutation_importance` on the same rows;
- partial dependence of every feature, 20 grid points: `PDPExplainer.run` (one stacked
  call per feature) against scikit-learn's `partial_dependence(method="brute")`;
- accumulated local effects of every feature, 20 intervals: `ALEExplainer.run` (one
  stacked call per feature) against the `ale` routine of the PyALE package (two model
  calls per feature), skipped with a reason when that package is not installed.  Both
  get the model's predictions as float64.

Prints times, the ratio reference / ours (above 1: ours is faster), the largest
difference of the outputs and the number of model calls of each side.  The ratio is
bounded by the model: stacking saves the cost of every call beyond the first, not the
cost per row, so it grows with the model's fixed cost per call (XGBoost's thread start-up,
larger on a loaded machine).
"""

import os
import warnings

import numpy as np
import pandas as pd
from sklearn.inspection import partial_dependence, permutation_importance

from _timing import best_of, report
from quorix.data.local_dataset import LocalDataSet
from quorix.models import QxRegressor, QxXGBRegressor
from quorix.testsuite.explain.ale import ALEExplainer
from quorix.testsuite.explain.pdp import PDPExplainer
from quorix.testsuite.explain.pfi import PFIExplainer

ROWS = int(os.environ.get("QUORIX_BENCH_EXPLAIN_ROWS", 5000))
FEATURES = 20
GRID = 20


def setup():
    rng = np.random.default_rng(0)
    n = 2 * ROWS
    X = rng.normal(size=(n, FEATURES))
    y = X[:, 0] + np.sin(X[:, 1]) * X[:, 2] + 0.5 * X[:, 3] ** 2 + rng.normal(scale=0.1, size=n)
    frame = pd.DataFrame(X, columns=["x%d" % j for j in range(FEATURES)])
    frame["y"] = y
    ds = LocalDataSet().load_dataframe(frame, name="bench")
    ds.set_target("y")
    ds.set_train_idx(np.arange(ROWS))
    ds.set_test_idx(np.arange(ROWS, n))
    model = QxXGBRegressor(n_estimators=100, max_depth=3)
    model.fit(X[:ROWS], y[:ROWS])
    model.name = "xgb"
    return ds, count_calls(model)


def count_calls(model):
    """Count the model's prediction calls (an instance attribute shadows the method)."""
    predict = type(model).predict.__get__(model)

    def counted(X):
        model.calls += 1
        return predict(X)

    model.calls = 0
    model.predict = counted
    return model


def calls_of(model, fn):
    model.calls = 0
    fn()
    return model.calls


def bench_pfi(ds, model):
    X, y, _ = ds.get_X_y_data(dataset="test")

    def ours_run():
        return PFIExplainer(ds, model).run(dataset="test", n_repeats=10, random_state=0)

    def reference():
        return permutation_importance(estimator=model, X=X, y=y.ravel(), n_repeats=10, random_state=0)

    ours_t, ours = best_of(ours_run)
    ref_t, ref = best_of(reference)
    diff = np.max(np.abs(ours.value["Importance"] - np.clip(ref.importances_mean, 0, np.inf)))
    report("permutation importance (%d x %d, 10 repeats)" % X.shape, ours_t, ref_t, "scikit-learn")
    print("  largest difference of the importances: %.1e; model calls: quorix %d, scikit-learn %d"
          % (diff, calls_of(model, ours_run), calls_of(model, reference)))


def bench_pd(ds, model):
    X = ds.get_X_y_data(dataset="test")[0]

    def reference():
        return [partial_dependence(model, X, features=[j], grid_resolution=GRID, percentiles=(0, 1),
                                   method="brute", kind="average") for j in range(X.shape[1])]

    def ours_run():
        return PDPExplainer(ds, model).run(features=None, grid_resolution=GRID)

    ours_t, ours = best_of(ours_run)
    ref_t, ref = best_of(reference)
    diff = max(np.max(np.abs(v["Effect"] - r["average"][0])) for v, r in zip(ours.value, ref))
    report("partial dependence (%d x %d, %d points per feature)" % (X.shape + (GRID,)), ours_t, ref_t,
           "scikit-learn brute")
    print("  largest difference of the averages: %.1e; model calls: quorix %d, scikit-learn %d"
          % (diff, calls_of(model, ours_run), calls_of(model, reference)))


class _Predictor:
    """The model behind PyALE's ``model`` argument: its predictions of a data frame, as
    float64 (XGBoost predicts float32, which PyALE would average in float32)."""

    def __init__(self, model):
        self.model = model
        self.calls = 0

    def predict(self, X):
        self.calls += 1
        return np.asarray(self.model.predict(np.asarray(X, dtype=np.float64)), dtype=np.float64)


def bench_ale(ds, model):
    try:
        from PyALE import ale as reference_ale
    except ImportError as exc:
        print("accumulated local effects: skipped, PyALE is not installed (%s)" % exc)
        return
    X = ds.get_X_y_data(dataset="test")[0]
    frame = pd.DataFrame(X, columns=ds.feature_names)
    predictor = _Predictor(model)
    model = QxRegressor(predictor.predict, name="xgb")  # the same float64 predictions for ours

    def reference():
        return [reference_ale(X=frame, model=predictor, feature=[f], feature_type="continuous", grid_size=GRID,
                              include_CI=False, plot=False) for f in ds.feature_names]

    def ours_run():
        return ALEExplainer(ds, model).run(features=None, grid_resolution=GRID)

    ours_t, ours = best_of(ours_run)
    ref_t, ref = best_of(reference)
    grid_diff = max(np.max(np.abs(v["Value"] - r.index.to_numpy(dtype=np.float64)))
                    if len(v["Value"]) == len(r) else np.inf for v, r in zip(ours.value, ref))
    effect_diff = max(np.max(np.abs(v["Effect"] - r["eff"].to_numpy(dtype=np.float64)))
                      if len(v["Effect"]) == len(r) else np.inf for v, r in zip(ours.value, ref))
    report("accumulated local effects (%d x %d, %d intervals per feature)" % (X.shape + (GRID,)), ours_t, ref_t,
           "PyALE")
    print("  largest difference of the grids: %.1e, of the effects: %.1e; model calls: quorix %d, PyALE %d"
          % (grid_diff, effect_diff, calls_of(predictor, ours_run), calls_of(predictor, reference)))


def main():
    warnings.simplefilter("ignore")
    ds, model = setup()
    bench_pfi(ds, model)
    bench_pd(ds, model)
    bench_ale(ds, model)


if __name__ == "__main__":
    main()
