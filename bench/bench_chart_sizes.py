"""Chart sizes: the JSON bytes of the charts every suite operation and data tool writes.

Runs the suite's fifty test operations and the data set's tools on TaiwanCredit drawn
with replacement to 10^6 rows, its many-valued numerical columns jittered so that the rows
are distinct, as they are in a large table of one's own (half of them the "test" split; QUORIX_BENCH_QUICK=1: 10^4
rows, QUORIX_BENCH_CHART_ROWS another count) and prints per operation the wall time, the
size of its largest chart (``json.dumps`` of its option dictionary), of all its charts,
and the most points any series of them holds.  The goal is at most 1 MB per chart: a
chart carries what a screen can show, the full data stays in the result's value and
table.  A row ends with ``ok`` or ``BIG``.

The model under test is an XGBoost classifier of 20 trees on two threads, the second
model of the comparisons a LightGBM one of 20 trees; the interpretations that only other
model kinds have (functional ANOVA, trees, linear models, ReLU networks, mixtures of
experts) run on such a model fitted on 20 000 training rows.  The charts of
``diagnose_fairness`` and ``diagnose_reliability`` grow with the distinct outputs of the
model, which 20 trees keep few: both run again with an XGBoost model of 200 trees of depth
2.  Operations run with their defaults and the arguments they require (the fairness groups
on SEX); the data tools with their defaults, no row sampling where they allow it (UMAP on
2000 rows).  QUORIX_BENCH_CHART_OPS (comma-separated names) runs only the named operations
and tools.  Each row goes to the results table of ``make bench`` with the sizes in its note.
"""

from __future__ import annotations

import json
import os
import sys
import tempfile
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="quorix-bench-mlflow-"))

import numpy as np  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

import quorix  # noqa: E402
from _harness import QUICK, fmt_bytes, fmt_time, load_average, record  # noqa: E402

THREADS = 2
LIMIT = 1 << 20
ROWS = int(float(os.environ.get("QUORIX_BENCH_CHART_ROWS") or (1e4 if QUICK else 1e6)))
FIT_ROWS = 20_000
GROUPS = {"Female": {"feature": "SEX", "protected": 2, "reference": 1}}
FEATURE = "PAY_1"
ONLY = {v.strip() for v in os.environ.get("QUORIX_BENCH_CHART_OPS", "").split(",") if v.strip()}
# operations whose charts follow the model's distinct outputs: run with many trees as well
MANY_TREES = ("diagnose_fairness", "diagnose_reliability")


def chosen(name):
    return not ONLY or name in ONLY


def dataset(rows):
    base = quorix.DataSet("TaiwanCredit")
    base.load("TaiwanCredit")
    rng = np.random.default_rng(0)
    frame = base.raw_data.iloc[rng.integers(0, base.shape[0], rows)].reset_index(drop=True)
    for name in base.feature_names:
        column = frame[name]
        if column.dtype.kind in "if" and column.nunique() > 50:
            frame[name] = column + rng.normal(scale=0.01 * float(column.std()), size=rows)
    ds = quorix.DataSet("TaiwanCredit")
    ds.load_dataframe(frame, name="TaiwanCredit")
    ds.set_protected_features(list(base.protected_feature_names))
    ds.set_active_features(list(base.feature_names))
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


def models(ds):
    """(model under test, second model, {kind: model of the other interpretable kinds})."""
    import torch

    import quorix.models as m

    torch.set_num_threads(THREADS)
    X, y, _ = ds.get_X_y_data("train")
    y = y.ravel()
    few = np.random.default_rng(1).choice(len(y), min(FIT_ROWS, len(y)), replace=False)
    main = m.QxXGBClassifier(n_estimators=20, max_depth=2, nthread=THREADS, name="XGB-20").fit(X, y)
    other = m.QxLGBMClassifier(n_estimators=20, max_depth=3, n_jobs=THREADS, verbose=-1, name="LGBM-20").fit(X, y)
    kinds = {
        "glm-tree": m.QxGLMTreeBoostClassifier(n_estimators=10, max_depth=1),
        "decision-tree": m.QxDecisionTreeClassifier(max_depth=3),
        "linear": m.QxLogisticRegression(),
        "relu": m.QxReLUDNNClassifier(hidden_layer_sizes=(8, 8), n_epochs=5, verbose=False),
        "moe": m.QxMoEClassifier(n_clusters=2),
    }
    for model in kinds.values():
        model.fit(X[few], y[few])
    if any(chosen(name) for name in MANY_TREES):
        kinds["xgboost 200 x 2"] = m.QxXGBClassifier(n_estimators=200, max_depth=2, nthread=THREADS,
                                                     name="XGB-200").fit(X, y)
    return main, other, kinds


def charts(options, path=()):
    """(name, chart option dictionary) of every chart of an option tree."""
    if isinstance(options, dict):
        if "chart_id" in options or "series" in options:
            yield "/".join(map(str, path)) or "-", options
            return
        for k, v in options.items():
            yield from charts(v, path + (k,))
    elif isinstance(options, (list, tuple)):
        for k, v in enumerate(options):
            yield from charts(v, path + (k,))


def points(chart):
    most = 0
    for s in chart.get("series") or []:
        data = s.get("data") if isinstance(s, dict) else None
        if isinstance(data, list):
            most = max(most, len(data))
    return most


def measure(label, rows, call):
    t0 = time.perf_counter()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = call()
    except Exception as exc:  # a refusal: no charts to measure
        return None, "%s: %s" % (type(exc).__name__, str(exc).splitlines()[0][:100] if str(exc) else "")
    wall = time.perf_counter() - t0
    sizes = [(name, len(json.dumps(chart, default=str)), points(chart))
             for name, chart in charts(getattr(result, "options", None))]
    largest = max(sizes, key=lambda s: s[1]) if sizes else ("-", 0, 0)
    total = sum(s[1] for s in sizes)
    most = max((s[2] for s in sizes), default=0)
    verdict = "ok" if largest[1] <= LIMIT else "BIG"
    print("%-36s %9s %10s %-22s %10s %4d %8d  %s"
          % (label, fmt_time(wall), fmt_bytes(largest[1]), largest[0][:22], fmt_bytes(total), len(sizes), most,
             verdict), flush=True)
    record({"kernel": "chart bytes %s" % label, "size": "%.0e rows" % rows, "ours": wall, "peer": None,
            "peer_time": None, "ratio": None, "speedup": None, "threads": THREADS, "mem_ours": None,
            "mem_peer": None, "load": load_average(),
            "note": "largest chart %s (%s), all %d charts %s, most points in a series %d: %s"
                    % (fmt_bytes(largest[1]), largest[0], len(sizes), fmt_bytes(total), most, verdict)})
    return largest[1], None


def _arguments(op, ds):
    from quorix.testsuite._operations import REQUIRED

    kwargs = {}
    for name, _, default in op.params:
        if default is not REQUIRED:
            continue
        kwargs[name] = GROUPS if name == "group_config" else FEATURE
    if op.name == "diagnose_residual_analysis":
        kwargs["features"] = FEATURE
    if op.name in ("interpret_lin_profile", "interpret_llm_violin"):
        kwargs["feature"] = FEATURE
    return kwargs


def suite_operations(ds, main, other, kinds):
    from quorix.testsuite._operations import CATALOGUE

    suites = {"xgboost": quorix.TestSuite(ds, main, models=[main, other], name="quorix-bench-charts")}
    for kind, model in kinds.items():
        suites[kind] = quorix.TestSuite(ds, model, models=[model], name="quorix-bench-charts-%s" % kind)
    for op in CATALOGUE:
        if not chosen(op.name):
            continue
        if op.name in MANY_TREES:
            measure("%s (xgboost 200 x 2)" % op.name, ds.shape[0],
                    lambda: getattr(suites["xgboost 200 x 2"], op.name)(**_arguments(op, ds)))
        refusals = []
        for kind, suite in suites.items():
            if kind != "xgboost" and op.facade != "interpreter":
                break
            if kind == "xgboost 200 x 2":
                continue
            size, refused = measure(op.name if kind == "xgboost" else "%s (%s)" % (op.name, kind), ds.shape[0],
                                    lambda: getattr(suite, op.name)(**_arguments(op, ds)))
            if refused is None:
                break
            refusals.append("%s: %s" % (kind, refused))
        else:
            print("%-36s refused by every model: %s" % (op.name, "; ".join(refusals)[:160]), flush=True)
            continue
        if refused is not None:
            print("%-36s refused: %s" % (op.name, "; ".join(refusals)[:160]), flush=True)


def data_tools(ds):
    tools = [
        ("summary", {}),
        ("eda_correlation", {}),
        ("drift_check_test", {}),
        ("subsample_random", {}),
        ("feature_select_corr", {}),
        ("feature_select_xgbpfi", {}),
        ("feature_select_rcit", {}),
        ("detect_outlier_cblof", {}),
        ("detect_outlier_pca", {}),
        ("detect_outlier_isolation_forest", {}),
        ("eda_1d", {"feature": FEATURE}),
        ("eda_1d", {"feature": "LIMIT_BAL", "plot_type": "histogram"}),
        ("eda_2d", {"feature_x": "LIMIT_BAL", "feature_y": "AGE"}),
        ("eda_2d", {"feature_x": "LIMIT_BAL", "feature_y": "AGE", "feature_color": "BILL_AMT1",
                    "smoother_order": 2}),
        ("eda_2d", {"feature_x": "SEX", "feature_y": "AGE"}),
        ("eda_3d", {"feature_x": "LIMIT_BAL", "feature_y": "AGE", "feature_z": "BILL_AMT1", "sample_size": None}),
        ("eda_pca", {}),
        ("eda_umap", {"sample_size": 2000}),
    ]
    for name, kwargs in tools:
        if not chosen(name):
            continue
        label = "%s %s" % (name, ",".join("%s=%s" % kv for kv in kwargs.items())) if kwargs else name
        _, refused = measure(label[:36], ds.shape[0], lambda: getattr(ds, name)(**kwargs))
        if refused is not None:
            print("%-36s refused: %s" % (label[:36], refused), flush=True)


def main():
    import qxcharts

    load = load_average()
    print("\n== chart sizes at %d rows (qxcharts from %s; load average %s; goal: at most %s per chart)"
          % (ROWS, os.path.dirname(qxcharts.__file__), "-" if load is None else "%.1f" % load, fmt_bytes(LIMIT)),
          flush=True)
    with threadpool_limits(limits=THREADS):
        ds = dataset(ROWS)
        main_model, other, kinds = models(ds)
        head = "%-36s %9s %10s %-22s %10s %4s %8s" % ("operation", "wall", "largest", "(chart)", "all", "n",
                                                      "points")
        print(head)
        print("-" * len(head))
        suite_operations(ds, main_model, other, kinds)
        data_tools(ds)


if __name__ == "__main__":
    main()
