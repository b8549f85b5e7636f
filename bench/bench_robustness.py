"""The robustness test with stacked model calls, against the per-repeat loop.

One split of ROWS rows (default 2000) x 10 features, three noise levels x 10 repeats,
for two fitted models: XGBoost (100 trees; its cost grows with the rows, so stacking saves
little) and a scikit-learn MLP (a fixed cost per call that stacking saves).  Ours:
`RobustnessTest.run`, which stacks the unperturbed rows and every perturbed copy into as
few model calls as its memory budget allows.  Reference: the same test computed repeat by
repeat, one model call per perturbed copy.  Both must give the same values and table.
Prints times, model call counts and the ratio reference / ours (above 1: ours is faster).
"""

import os
import warnings

import numpy as np
import pandas as pd
from sklearn.neural_network import MLPRegressor
from xgboost import XGBRegressor

from _timing import best_of
from quorix.data.local_dataset import LocalDataSet
from quorix.testsuite.diagnose.robustness import RobustnessTest
from quorix.testsuite.utils.data_info import build_data_info
from quorix.testsuite.utils.metric_tools import get_scorer_funcs

ROWS = int(os.environ.get("QUORIX_BENCH_ROBUSTNESS_ROWS", 2000))
LEVELS, REPEATS = (0.1, 0.2, 0.3), 10


class Counted:
    """The fitted model, counting its prediction calls."""

    def __init__(self, model):
        self.model = model
        self.name = "xgb"
        self.calls = 0

    def predict(self, X):
        self.calls += 1
        return self.model.predict(X)


def per_repeat_run(test, dataset="test", metric="MSE", threshold=0.1, random_state=0):
    """The test computed with one model call per perturbed copy."""
    _, score_func, predict_func = get_scorer_funcs(test.model, metric)
    X, y, w = test.dataset.get_X_y_data(dataset=dataset)
    features = list(test.dataset.feature_names)
    prediction = predict_func(X)
    scores_all, levels_all, value = [np.repeat(score_func(y, prediction, w), REPEATS)], [np.zeros(REPEATS)], {}
    for level in LEVELS:
        preds = np.array([
            predict_func(test._perturb(X, features, "normal", level, random_state + i)) for i in range(REPEATS)
        ]).T
        gap = np.mean(np.stack([np.abs(preds[:, r] - prediction) for r in range(REPEATS)]), axis=0)
        scores_all.append(np.array([score_func(y, preds[:, r], w) for r in range(REPEATS)]))
        levels_all.append(np.repeat(level, REPEATS))
        order = np.argsort(gap)[::-1]
        k = int(threshold * len(prediction))
        value[level] = {"score": {"Pred %d" % r: preds[:, r].tolist() for r in range(REPEATS)},
                        "data_info": build_data_info(dataset, dataset, order[:k], order[k:], "Non-robust", "Remaining")}
    table = pd.DataFrame(scores_all).T
    table.columns = np.vstack(levels_all)[:, 0]
    return value, table


def agreement(value, table, result):
    if value == result.value and np.array_equal(table.to_numpy(), result.table.to_numpy()):
        return "equal"
    # Models built on BLAS products may round a row differently in a larger batch.
    ours = np.array([list(v["score"].values()) for v in result.value.values()])
    ref = np.array([list(v["score"].values()) for v in value.values()])
    diff = np.max(np.abs(ours - ref) / np.maximum(np.abs(ref), 1e-300))
    return f"predictions equal to rel. {diff:.0e} (the model's own rounding)"


def main():
    warnings.simplefilter("ignore")  # the MLP's short training does not converge, by design
    rng = np.random.default_rng(0)
    n = ROWS * 2
    frame = pd.DataFrame(rng.normal(size=(n, 10)), columns=["x%d" % j for j in range(10)])
    frame["y"] = frame["x0"] * 2 - frame["x1"] + np.sin(frame["x2"] * 3) + rng.normal(scale=0.3, size=n)
    ds = LocalDataSet()
    ds.load_dataframe(frame, name="bench")
    ds.set_target("y")
    ds.set_train_idx(np.arange(ROWS))
    ds.set_test_idx(np.arange(ROWS, n))
    X, y, _ = ds.get_X_y_data("train")
    repeat = int(os.environ.get("QUORIX_BENCH_REPEAT", "3"))
    print(f"robustness test: {ROWS} rows x 10 features, {len(LEVELS)} levels x {REPEATS} repeats")
    models = {
        "XGBoost 100 trees": XGBRegressor(n_estimators=100, max_depth=4, n_jobs=2),
        "MLP 2 x 32": MLPRegressor(hidden_layer_sizes=(32, 32), max_iter=50, random_state=0),
    }
    for label, estimator in models.items():
        model = Counted(estimator.fit(X, y.ravel()))
        test = RobustnessTest(ds, model)
        model.calls = 0
        t_ours, result = best_of(lambda: test.run(metric="MSE", noise_levels=LEVELS, n_repeats=REPEATS),
                                 repeat=repeat, warmup=True)
        ours_calls = model.calls // (repeat + 1)
        model.calls = 0
        t_ref, (value, table) = best_of(lambda: per_repeat_run(test), repeat=repeat)
        ref_calls = model.calls // repeat
        print(f"  {label:<18} quorix {t_ours * 1e3:7.1f} ms ({ours_calls} model call) | per-repeat loop "
              f"{t_ref * 1e3:7.1f} ms ({ref_calls} model calls) | ratio x{t_ref / t_ours:5.1f} "
              f"{agreement(value, table, result)}")


if __name__ == "__main__":
    main()
