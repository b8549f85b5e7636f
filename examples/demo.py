"""Validate two models on a built-in data set and write the findings as one offline HTML report.

    make demo                      # TaiwanCredit: an XGBoost and a LightGBM classifier
    .venv/bin/python examples/demo.py --data BikeSharing --out /tmp/bike.html

One test suite holds the data set, the XGBoost model under test and both models for the
comparisons.  The demo runs one representative test of every family through it (accuracy,
residuals, robustness, reliability, resilience, slicing, fairness on a protected column,
model comparisons, permutation importance, SHAP and the functional-ANOVA effects of the
XGBoost model), registers every result in the suite's tracking-store experiment and
exports the registered results as one page that opens with no network.

The list of tests is ``demo_tests(dataset)``: (label, suite operation, keywords) rows,
which the suite benchmark (bench/bench_suite.py) runs as well.
"""

from __future__ import annotations

import argparse
import logging
import os
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits
from tqdm import tqdm

import quorix
from quorix import DataSet
from quorix.models import QxLGBMClassifier, QxLGBMRegressor, QxXGBClassifier, QxXGBRegressor
from quorix.utils.constants import CLASSIFICATION
from quorix.utils.results import ValidationResult

HERE = os.path.dirname(os.path.abspath(__file__))
DATASETS = ["TaiwanCredit", "SimuCredit", "BikeSharing", "CaliforniaHousing"]

# The machine the demo runs on may be shared: every library gets two threads.
THREADS = 2

# Per data set: the feature the one-feature tests look at, and the fairness groups
# on its protected columns (none for the regression sets).
FOCUS = {
    "TaiwanCredit": "PAY_1",
    "SimuCredit": "Balance",
    "BikeSharing": "hr",
    "CaliforniaHousing": "MedInc",
}
GROUPS = {
    "TaiwanCredit": {"Female": {"feature": "SEX", "protected": 2, "reference": 1}},
    "SimuCredit": {
        "Gender": {"feature": "Gender", "protected": 0, "reference": 1},
        "Race": {"feature": "Race", "protected": 0, "reference": 1},
    },
}

# Row budgets of the slower tests, so that the whole demo stays within a few minutes.
PFI_ROWS = 5000
SHAP_BASELINE_ROWS = 500


def quiet_libraries():
    """Keep the libraries' notes out of the demo's lines: SHAP's hint about large background
    samples (the size is chosen) and MLflow's notes on creating its database."""
    logging.getLogger("shap").addFilter(lambda record: record.levelno >= logging.ERROR)
    import mlflow  # noqa: F401  (it sets its loggers' levels when imported)

    logging.getLogger("mlflow").setLevel(logging.WARNING)


def build_models(ds):
    """Fit the model under test (XGBoost) and the second built-in model (LightGBM) on "train"."""
    classification = ds.task_type == CLASSIFICATION
    xgb_cls = QxXGBClassifier if classification else QxXGBRegressor
    lgbm_cls = QxLGBMClassifier if classification else QxLGBMRegressor
    model = xgb_cls(n_estimators=200, max_depth=2, name="XGB-depth2", nthread=THREADS)
    other = lgbm_cls(n_estimators=200, max_depth=3, name="LGBM-depth3", n_jobs=THREADS, verbose=-1)
    X, y, w = ds.get_X_y_data("train")
    for m in (model, other):
        m.fit(X, y.ravel(), sample_weight=w)
    return model, other


def load_dataset(data, rows=None, random_state=0):
    """The built-in data set, restricted to ``rows`` random rows when given."""
    ds = DataSet(data)
    ds.load(data)
    if rows is not None and rows < ds.shape[0]:
        keep = np.sort(np.random.default_rng(random_state).choice(ds.shape[0], rows, replace=False))
        ds.set_active_samples(keep)
    return ds


def demo_tests(ds):
    """(label, suite operation, keywords) of every test the demo runs, in report order."""
    feature = FOCUS.get(ds.name, ds.feature_names[0])
    groups = GROUPS.get(ds.name) if ds.protected_feature_names else None
    tests = [
        ("Accuracy table", "diagnose_accuracy_table", {}),
        ("Residuals against %s" % feature, "diagnose_residual_analysis", {"features": feature}),
        ("Residual insight", "diagnose_residual_insight",
         {"n_estimators": 50, "max_depth": 2, "nthread": THREADS}),
        ("Robustness", "diagnose_robustness", {"noise_levels": (0.1, 0.2, 0.3), "n_repeats": 10}),
        ("Reliability", "diagnose_reliability", {"alpha": 0.1}),
        ("Resilience", "diagnose_resilience", {"method": "worst-sample"}),
        ("Slicing accuracy on %s" % feature, "diagnose_slicing_accuracy",
         {"features": feature, "method": "quantile", "bins": 10}),
    ]
    if groups:
        tests.append(("Fairness", "diagnose_fairness", {"group_config": groups}))
    tests += [
        ("Compare accuracy", "compare_accuracy_table", {}),
        ("Compare robustness", "compare_robustness", {"noise_levels": 0.1, "n_repeats": 10}),
        ("Compare slicing on %s" % feature, "compare_slicing_accuracy",
         {"features": feature, "method": "quantile", "bins": 10}),
    ]
    if groups:
        tests.append(("Compare fairness", "compare_fairness", {"group_config": groups}))
    tests += [
        ("Permutation importance", "explain_pfi", {"sample_size": PFI_ROWS, "n_repeats": 10}),
        ("Partial dependence of %s" % feature, "explain_pdp", {"features": feature}),
        ("SHAP of the first test row", "explain_shap",
         {"sample_index": 0, "baseline_sample_size": SHAP_BASELINE_ROWS}),
        ("fANOVA feature importance", "interpret_fi", {}),
        ("fANOVA effect importance", "interpret_ei", {}),
        ("fANOVA effect of %s" % feature, "interpret_effects", {"features": feature}),
    ]
    return tests


def registrable(result):
    """The result as it can be registered: residual insight keeps only its importances.

    Its value holds the fitted residual model, its data set and a suite, which have no
    JSON form; the report needs only the two importance lists and the charts.
    """
    if result.key != "diagnose_residual_insight":
        return result
    value = {k: result.value[k] for k in ("Feature Importance", "Effect Importance")}
    return ValidationResult(key=result.key, data=result.data, model=result.model, inputs=result.inputs,
                            value=value, table=result.table, options=result.options)


def clear_registered(suite):
    """Remove the suite's earlier registrations, so the report shows this run only."""
    listing = suite.list_registered_tests()
    for name, run_id in zip(listing["Name"], listing["Id"]):
        suite.delete_registed_test(name, run_id)


def run_tests(suite, tests, progress=True):
    """Run every (label, operation, keywords) row on the suite; [(label, result, seconds)]."""
    done = []
    bar = tqdm(tests, desc="tests", unit="test", file=sys.stdout, disable=None if progress else True, leave=False)
    for label, operation, kwargs in bar:
        bar.set_postfix_str(label)
        t0 = time.perf_counter()
        result = getattr(suite, operation)(**kwargs)
        done.append((label, result, time.perf_counter() - t0))
        if progress:
            tqdm.write("  %-34s %-28s %6.1f s" % (label, operation, done[-1][2]), file=sys.stdout)
    bar.close()
    return done


def register_results(suite, done):
    """Register every result under its label.

    The report shows the latest registration first, so the results are registered from
    the last test to the first: the page then reads in the order of the test list.
    """
    for label, result, _ in reversed(done):
        suite.register(name=label, test_result=registrable(result))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", default="TaiwanCredit", choices=DATASETS)
    parser.add_argument("--out", default=os.path.join(HERE, "output", "quorix_demo.html"))
    parser.add_argument("--rows", type=int, default=None,
                        help="use this many random rows of the data set (default: all)")
    args = parser.parse_args(argv)
    quiet_libraries()

    t0 = time.perf_counter()
    with threadpool_limits(limits=THREADS):
        ds = load_dataset(args.data, args.rows)
        print("Loaded %s: %d rows (%d train, %d test), %d features, task %s"
              % (args.data, len(ds.x), len(ds.train_x), len(ds.test_x), ds.n_features, ds.task_type))
        model, other = build_models(ds)
        print("Trained %s and %s in %.1f s" % (model.name, other.name, time.perf_counter() - t0))

        suite = quorix.TestSuite(ds, model, models=[model, other], name="quorix-demo-%s" % args.data)
        clear_registered(suite)
        tests = demo_tests(ds)
        print("Running %d tests through the suite %r" % (len(tests), suite.name))
        done = run_tests(suite, tests)
        register_results(suite, done)
        suite.export_report(os.path.abspath(args.out))  # prints where the page went

    print("Tests took %.1f s; %d results registered in the experiment %r"
          % (sum(t for _, _, t in done), len(done), suite.experiment_name))
    print("Finished in %.1f s" % (time.perf_counter() - t0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
