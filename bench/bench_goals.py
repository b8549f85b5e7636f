"""The rows with a speed goal: ours against the form a careful user writes, and the goal.

Every row is a ``compare`` row (outputs checked equal first, interleaved rounds, the same
thread count for ours and the peer, the one-thread ratio beside it) that also carries its
goal: the ratio printed before this bench existed, the ratio to reach and, for a row that
something other than our code bounds, the bound measured on this machine.  The summary
of ``make bench`` prints them as the table of goals.

- the tests' own time below the model's: ``diagnose_fairness`` (two protected groups) and
  ``diagnose_reliability`` through a test suite, on a data set whose "test" split holds
  2e5 and 1e6 rows (TaiwanCredit drawn with replacement), the model an XGBoost classifier
  of 200 trees of depth 2 on two threads; the row's ratio is the time outside the model
  over the time inside its prediction calls (goal: at most 1);
- ``ReliabilityTest`` classification (sets, coverage, width; 5e5 + 5e5 rows) against NumPy
  split conformal on the same scores, the sets listed by the cheapest road;
- ``calculate_metrics`` (four metrics, 10 groups given by membership vectors, 1e6 rows)
  against one ``np.bincount`` pass over the group codes the vectors were made from;
- ``calculate_metrics_by_codes`` (four metrics, 100 and 1000 groups, 1e6 rows) against the
  same one-pass bincounts;
- ``group_confusion`` (1e5 groups, 1e6 rows) against one bincount of the cell index;
- conformal regression intervals (2e5 + 2e5) against NumPy;
- ``diagnose_slicing_accuracy`` on all 20 features by MSE (5e5 test rows) against the model's
  predict and, per feature, ``se.groupby(pd.cut(col, edges, right=False, labels=False),
  sort=True).agg(["size", "mean"])`` of the squared errors;
- KS and WD1 scores (5e5 x 20, ties and NaNs) against NumPy: both samples sorted per
  column, ``searchsorted``, vectorised over the column, the columns split over the same
  threads;
- the PSI's read rate (4e6 x 20) against ``np.copyto``.
"""

from __future__ import annotations

import os
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

from _harness import (QUICK, THREADS, close, compare, copy_bandwidth, fmt_time, goal_entry, header,
                      interleaved, load_average, record)
from quorix import _native

os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="quorix-bench-mlflow-"))

FEATURES = 20


# ------------------------------------------------------------------- the tests' own time

def _credit(test_rows, seed=0):
    """TaiwanCredit drawn with replacement to 2 x ``test_rows`` rows, half of them "test", its
    amounts jittered; SEX and AGE protected (as in the built-in set)."""
    from quorix import DataSet

    base = DataSet("TaiwanCredit")
    base.load("TaiwanCredit")
    rng = np.random.default_rng(seed)
    frame = base.raw_data.iloc[rng.integers(0, base.shape[0], 2 * test_rows)].reset_index(drop=True)
    # the amounts jittered, so that the model's outputs are (nearly) all distinct, as on fresh data
    for name in frame.columns:
        if name.startswith(("LIMIT_BAL", "BILL_AMT", "PAY_AMT")):
            frame[name] = frame[name] * rng.lognormal(0.0, 0.2, len(frame))
    ds = DataSet("TaiwanCredit")
    ds.load_dataframe(frame, name="TaiwanCredit")
    protected = list(base.protected_feature_names)
    if protected:
        ds.set_protected_features(protected)
        ds.set_active_features(list(base.feature_names))
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return base, ds


def _model(base, clock):
    from quorix.models import QxXGBClassifier

    model = QxXGBClassifier(n_estimators=200, max_depth=2, name="XGB-depth2", nthread=2)
    X, y, w = base.get_X_y_data("train")
    model.fit(X, y.ravel(), sample_weight=w)
    return clock.wrap(model)


GROUPS = {"Female": {"feature": "SEX", "protected": 2, "reference": 1},
          "Age 40 and over": {"feature": "AGE", "protected": {"lower": 40, "lower_inclusive": True},
                              "reference": {"upper": 40}}}
BEFORE = {("diagnose_fairness", 200_000): "4.2", ("diagnose_reliability", 200_000): "1.8",
          ("diagnose_fairness", 1_000_000): "1.6 (at 5e5)", ("diagnose_reliability", 1_000_000): "1.3 (at 5e5)"}


def own_time():
    from threadpoolctl import threadpool_limits

    import quorix

    header("the tests' own time against the model's (XGBoost 200 x depth 2, two threads)")
    from bench_suite import ModelClock

    clock = ModelClock()
    for test_rows in (200_000,) if QUICK else (200_000, 1_000_000):
        base, ds = _credit(test_rows)
        model = _model(base, clock)
        suite = quorix.TestSuite(ds, model, name="quorix-bench-goals")
        cases = [("diagnose_fairness", {"group_config": {k: v for k, v in GROUPS.items()
                                                         if v["feature"] in ds.protected_feature_names}}),
                 ("diagnose_reliability", {"alpha": 0.1})]
        with threadpool_limits(limits=2):
            for operation, kwargs in cases:
                best = None
                for _ in range(3 if test_rows < 1_000_000 else 2):
                    clock.reset()
                    t0 = time.perf_counter()
                    getattr(suite, operation)(**kwargs)
                    wall = time.perf_counter() - t0
                    if best is None or wall < best[0]:
                        best = (wall, clock.seconds)
                wall, inside = best
                outside = wall - inside
                ratio = outside / inside
                print("%-22s %.0e test rows: wall %s, model %s, outside %s: outside / model %.2f  load %.1f"
                      % (operation, test_rows, fmt_time(wall), fmt_time(inside), fmt_time(outside), ratio,
                         load_average() or 0), flush=True)
                bound = _listing_bound(ds) if operation == "diagnose_reliability" else None
                record({"kernel": "%s outside the model" % operation, "size": "%.0e test rows" % test_rows,
                        "ours": outside, "peer": "model predict", "peer_time": inside, "ratio": inside / outside,
                        "speedup": None, "ratio_1t": None, "load": load_average(), "threads": 2,
                        "mem_ours": None, "mem_peer": None, "note": None,
                        "goal": goal_entry("%s: outside / predict" % operation, BEFORE[(operation, test_rows)],
                                           "<= 1", bound if bound is None else "%s; outside the model %s, the "
                                           "model %s" % (bound, fmt_time(outside), fmt_time(inside)),
                                           now="%.2f" % ratio, met=ratio <= 1)})
        del ds, suite


def _listing_bound(ds):
    """What the reliability result's lists of the evaluation rows' features cost alone."""
    from quorix.utils.lists import to_list

    X = ds.get_X_y_data("test")[0]
    rows = np.random.default_rng(0).permutation(X.shape[0])[: X.shape[0] // 2]
    t = interleaved([lambda: to_list(X, rows)], 2)[0]
    return ("the result lists the features of every evaluation row (%d x %d numbers): %s"
            % (len(rows), X.shape[1], fmt_time(t)))


# ------------------------------------------------------------------- conformal

def conformal():
    from bench_conformal import (classification_sample, numpy_public, numpy_regression, ours_public,
                                 ours_regression, regression_sample, same_sets)

    header("split conformal")
    rng = np.random.default_rng(0)
    rows = 100_000 if QUICK else 500_000
    cal, ev = classification_sample(rng, rows), classification_sample(rng, rows)
    def set_list_bound(row):
        set_list = _set_list_time(cal, ev)
        return ("the list of prediction sets (a pointer per row to one of four shared sets, as the peer's): %s of "
                "ours %s; the peer %s" % (fmt_time(set_list), fmt_time(row["ours"]), fmt_time(row["peer_time"])))

    compare("ReliabilityTest sets (public)", "%.0e + %.0e rows" % (rows, rows), lambda: ours_public(cal, ev),
            {"numpy split conformal": lambda: numpy_public(cal, ev)}, check=same_sets, memory=False,
            goal=lambda row: goal_entry("ReliabilityTest classification", "0.67", 3, set_list_bound(row)))
    rows = 100_000 if QUICK else 200_000
    cal, ev = regression_sample(rng, rows), regression_sample(rng, rows)
    compare("conformal regression", "%.0e + %.0e rows" % (rows, rows), lambda: ours_regression(cal, ev),
            {"numpy": lambda: numpy_regression(cal, ev)}, goal=goal_entry("conformal regression intervals",
                                                                          "1.84", 3))


def _set_list_time(cal, ev):
    from quorix.testsuite.diagnose.reliability import ReliabilityTest as RT, _set_list

    codes = RT._set_codes(0.5, ev[1], ev[0])[0]
    return interleaved([lambda: _set_list(codes)], 5)[0]


# ------------------------------------------------------------------- fairness metrics

def fairness_metrics():
    from bench_fairness import METRICS, bincount_metrics, make, pairs_of
    from quorix.testsuite.utils import fairness_tools as ft

    header("fairness metrics")
    rows = 100_000 if QUICK else 1_000_000
    one, many = copy_bandwidth()
    for groups in (10, 100, 1000):
        codes, y, label, score = make(rows, groups)
        pairs = pairs_of(groups)

        def all_four(fn):
            return lambda: [fn(m, score if m == "SMD" else label) for m in METRICS]

        peer = all_four(lambda m, p: bincount_metrics(m, codes, y, p, groups))
        if groups == 10:
            parsed = {g: {"by_weights": None, "protected": np.isin(codes, p).astype(float),
                          "reference": np.isin(codes, r).astype(float)} for g, (p, r) in pairs.items()}
            vectors = sum(v["protected"].nbytes + v["reference"].nbytes for v in parsed.values())
            # every metric reads all the vectors and the predictions (and PR, RR the labels)
            read = 4 * (vectors + label.nbytes) + 2 * y.nbytes

            def bound(row, read=read):
                floor = read / many
                return ("the interface reads every membership vector: %d vectors of %s, %.0f MB over the four "
                        "metrics, %s at the all-thread copy rate (%.1f GiB/s); ours %s, the peer (8 bytes of "
                        "codes a row) %s" % (2 * len(parsed), "%.0e rows" % rows, read / 1e6, fmt_time(floor),
                                             many / 2**30, fmt_time(row["ours"]), fmt_time(row["peer_time"])))

            compare("calculate_metrics x4", "%.0e rows, 10 groups" % rows,
                    all_four(lambda m, p: ft.calculate_metrics(m, y, p, parsed)),
                    {"numpy bincount of codes": peer}, check=close(1e-9),
                    goal=lambda row: goal_entry("calculate_metrics, 4 metrics, 10 groups", "0.56", 3, bound(row)))
            del parsed
        compare("calculate_metrics_by_codes x4", "%.0e rows, %d groups" % (rows, groups),
                all_four(lambda m, p: ft.calculate_metrics_by_codes(m, y, p, codes, pairs)),
                {"numpy bincount": peer}, check=close(1e-9),
                goal=goal_entry("calculate_metrics_by_codes, %d groups" % groups,
                                {10: "-", 100: "2.05", 1000: "1.21"}[groups], 3))


def confusion():
    from bench_groups import bincount_confusion, ours_confusion

    header("grouped confusion cells")
    rows, g = (100_000, 10_000) if QUICK else (1_000_000, 100_000)
    rng = np.random.default_rng(0)
    codes = rng.integers(0, g, rows).astype(np.int64)
    codes[:g] = np.arange(g)
    w = rng.random(rows)
    y = rng.integers(0, 2, rows)
    p = rng.integers(0, 2, rows)
    yf, pf = y.astype(float), p.astype(float)
    compare("group_confusion", "%.0e rows, %d groups" % (rows, g), lambda: ours_confusion(codes, g, yf, pf, w),
            {"numpy bincount": lambda: bincount_confusion(codes, g, y, p, w)}, check=close(1e-9, 1e-9),
            goal=goal_entry("group_confusion, 1e5 groups", "1.46", 3))


# ------------------------------------------------------------------- slicing

def _regression_case(test_rows, seed=3):
    from quorix import DataSet
    from quorix.models import QxRegressor

    rng = np.random.default_rng(seed)
    X = rng.normal(size=(2 * test_rows, FEATURES))
    frame = pd.DataFrame(X, columns=["X%d" % j for j in range(FEATURES)])
    frame["y"] = X[:, 0] + 0.5 * X[:, 1] + rng.normal(size=2 * test_rows)
    ds = DataSet("slicing-goal")
    ds.load_dataframe(frame, name="slicing-goal")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    model = QxRegressor(lambda Z: Z[:, 0] + 0.4 * Z[:, 1], name="linear")
    return ds, model


def slicing():
    from quorix.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
    from quorix.testsuite.utils.slicing_utils import get_slicing_bins

    header("the slicing test on every feature, MSE")
    test_rows = 100_000 if QUICK else 500_000
    ds, model = _regression_case(test_rows)
    names = list(ds.feature_names)
    X, y, _ = ds.get_X_y_data("test")
    bins = get_slicing_bins(X=X, feature_names=names, feature_types=["numerical"] * len(names), method="uniform",
                            bins=10)[0]
    # the same edges, the outer ones open (values beyond them fall into the first or last bin)
    edges = [np.concatenate([[-np.inf], np.asarray(bins[n], dtype=float)[1:-1], [np.inf]]) for n in names]

    def peer():
        X, y, _ = ds.get_X_y_data("test")
        se = pd.Series((y.ravel() - model.predict(X)) ** 2)
        return [se.groupby(pd.cut(X[:, j], edges[j], right=False, labels=False), sort=True).agg(["size", "mean"])
                for j in range(X.shape[1])]

    def ours():
        return SlicingAccuracy(ds, model).run(features=None, metric="MSE", method="uniform", bins=10)

    def same(result, tables):
        mine = [(r["Size"], r["MSE"]) for r in result.value]
        theirs = [(int(s), float(m)) for t in tables for s, m in zip(t["size"], t["mean"])]
        assert len(mine) == len(theirs), "different numbers of segments"
        for (s1, m1), (s2, m2) in zip(mine, theirs):
            assert s1 == s2 and abs(m1 - m2) <= 1e-9 * max(1.0, abs(m2)), "different segments"

    from quorix.testsuite.utils.slicing_utils import segment_columns
    from quorix.utils.lists import SharedInts

    coded = segment_columns(X, range(FEATURES), ["numerical"] * FEATURES, [bins[n] for n in names])

    def row_lists():
        ids = SharedInts(np.arange(test_rows))
        return [ids.segments(c[4], c[5], len(c[1])) for c in coded]

    def bound(row):
        t_lists, t_predict = interleaved([row_lists, lambda: model.predict(X)], 3)
        return ("the result lists the rows of every segment (%d features x %.0e rows: %.0e entries; the peer lists "
                "none): %s of ours %s; the model's predict (in both) %s; the peer %s"
                % (FEATURES, test_rows, FEATURES * test_rows, fmt_time(t_lists), fmt_time(row["ours"]),
                   fmt_time(t_predict), fmt_time(row["peer_time"])))

    compare("diagnose_slicing_accuracy MSE", "%.0e x %d, all" % (test_rows, FEATURES), ours, {"pandas cut + groupby": peer},
            check=same, repeat=3, memory=False, speedup=False,
            goal=lambda row: goal_entry("diagnose_slicing_accuracy, 20 features, MSE", "0.74", 3, bound(row)))


# ------------------------------------------------------------------- distances

def distances():
    from bench_distances import make, np_ks, np_ks_concat, np_wd1, np_wd1_quantiles, per_feature

    header("distances per feature, two samples of ROWS x %d" % FEATURES)
    rows = 100_000 if QUICK else 500_000
    X, Y = make(rows)
    size = "%.0e x %d" % (rows, FEATURES)
    compare("KS", size, lambda: _native.distance_variables(X, Y, FEATURES, 2),
            {"numpy sort+search": per_feature(np_ks, X, Y), "numpy sort+concat": per_feature(np_ks_concat, X, Y)},
            goal=lambda row: goal_entry("KS scores, %d / 1 threads" % THREADS, "2.41 / 2.04", 3,
                                        _sort_bound(X, Y, row)))
    t_quant = interleaved([per_feature(np_wd1_quantiles, X, Y)], 3)[0]
    compare("WD1", size, lambda: _native.distance_variables(X, Y, FEATURES, 1),
            {"numpy sort+search": per_feature(np_wd1, X, Y)}, check=close(1e-9),
            note="NumPy's mean distance of the order statistics (equal sample sizes only): %s" % fmt_time(t_quant),
            goal=lambda row: goal_entry("WD1 scores, %d / 1 threads" % THREADS, "0.95 / 0.97", 3,
                                        _sort_bound(X, Y, row)))
    del X, Y
    rows = 100_000 if QUICK else 4_000_000
    X, Y = make(rows)
    one, many = copy_bandwidth()

    def psi_goal(row):
        rate = (X.nbytes + Y.nbytes) / row["ours"]
        share = rate / many
        return goal_entry("PSI read rate, share of np.copyto's", "15%", "the copy rate",
                          "reads both samples (%.0f MB) at %.1f GiB/s; np.copyto copies at %.1f GiB/s on all threads, "
                          "%.1f GiB/s on one; ours %s" % ((X.nbytes + Y.nbytes) / 1e6, rate / 2**30, many / 2**30,
                                                          one / 2**30, fmt_time(row["ours"])),
                          now="%.0f%%" % (100 * share), met=share >= 1)

    row = compare("PSI uniform", "%.0e x %d" % (rows, FEATURES),
                  lambda: _native.distance_variables(X, Y, FEATURES, 0, 0, 10), {}, goal=psi_goal)
    rate = (X.nbytes + Y.nbytes) / row["ours"]
    print("  PSI reads at %.1f GiB/s: %.0f%% of the all-thread copy rate (%.1f GiB/s)"
          % (rate / 2**30, 100 * rate / many, many / 2**30))


def _sort_bound(X, Y, row):
    """What sorting every column of both samples costs (NumPy's sort, the columns split over
    the same threads): the floor of the peer's form."""
    from _harness import pmap

    def sort_all():
        pmap(lambda j: (np.sort(X[:, j]), np.sort(Y[:, j])), range(FEATURES))

    t = interleaved([sort_all], 3)[0]
    return ("one sort per sample: sorting every column of both samples takes %s (NumPy, %d threads); ours %s, "
            "the peer %s" % (fmt_time(t), THREADS, fmt_time(row["ours"]), fmt_time(row["peer_time"])))


def main():
    warnings.simplefilter("ignore")
    conformal()
    fairness_metrics()
    confusion()
    distances()
    slicing()
    own_time()


if __name__ == "__main__":
    main()
