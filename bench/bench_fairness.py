"""Fairness metrics: one protected / reference pair, and ten groups of one protected feature.

ROWS rows (default 10^6).  Many groups: the rows carry a protected-feature code 0..9; group
g (1..9) compares code g with code 0.  Ours (``calculate_metrics_by_codes``, one pass for
all groups) against the NumPy ``bincount`` formulation, fairlearn's ``MetricFrame`` (by
group, then the ratios) and today's road of one ``calculate_metric`` call per group.  One
pair: ``calculate_metric`` against the plain NumPy / scikit-learn computation.
"""

import os

import numpy as np
from fairlearn.metrics import MetricFrame
from sklearn.metrics import precision_score, recall_score

from _harness import close, compare, header, sizes
from quorix.testsuite.utils import fairness_tools as ft

GROUPS = 10


def make(n, seed=0):
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, GROUPS, size=n).astype(np.int64)
    y = (rng.uniform(size=n) < 0.4 + 0.02 * codes).astype(np.int64)
    label = (rng.uniform(size=n) < 0.5 - 0.01 * codes).astype(np.int64)
    score = rng.normal(size=n) + 0.05 * codes
    return codes, y, label, score


PAIRS = {"g%d" % g: ([g], [0]) for g in range(1, GROUPS)}


def bincount_metrics(metric, codes, y, pred):
    """The metric of every group from NumPy bincounts over the codes."""
    if metric in ("AIR", "SMD"):
        rows = np.bincount(codes, minlength=GROUPS)
        means = np.bincount(codes, weights=pred, minlength=GROUPS) / rows
        if metric == "AIR":
            values = means / means[0]
        else:
            values = (means - means[0]) / pred.std(ddof=1) * 100
    else:
        cells = np.bincount(codes * 4 + 2 * pred + y, minlength=4 * GROUPS).reshape(GROUPS, 4)
        tp, fp, fn = cells[:, 3], cells[:, 2], cells[:, 1]
        rate = tp / (tp + fp) if metric == "PR" else tp / (tp + fn)
        values = rate / rate[0]
    return {"g%d" % g: values[g] for g in range(1, GROUPS)}


def metricframe_metrics(metric, codes, y, pred):
    if metric in ("AIR", "SMD"):
        frame = MetricFrame(metrics=lambda t, p: np.mean(p), y_true=y, y_pred=pred, sensitive_features=codes)
        means = frame.by_group.to_numpy()
        values = means / means[0] if metric == "AIR" else (means - means[0]) / pred.std(ddof=1) * 100
    else:
        scorer = precision_score if metric == "PR" else recall_score
        frame = MetricFrame(metrics=scorer, y_true=y, y_pred=pred, sensitive_features=codes)
        rate = frame.by_group.to_numpy()
        values = rate / rate[0]
    return {"g%d" % g: values[g] for g in range(1, GROUPS)}


def main():
    header("fairness metrics")
    for rows in sizes(100_000, 1_000_000, 4_000_000):
        codes, y, label, score = make(rows)
        size = "%.0e rows, %d groups" % (rows, GROUPS)
        weights = {g: (np.isin(codes, p).astype(float), np.isin(codes, r).astype(float))
                   for g, (p, r) in PAIRS.items()}
        for metric in ("AIR", "SMD", "PR", "RR"):
            pred = score if metric == "SMD" else label

            def per_group(metric=metric, pred=pred):
                return {g: ft.calculate_metric(metric, y, pred, w[0], w[1]) for g, w in weights.items()}

            peers = {"numpy bincount": lambda metric=metric, pred=pred: bincount_metrics(metric, codes, y, pred),
                     "one call per group": per_group}
            if rows <= 1_000_000:
                peers["fairlearn MetricFrame"] = lambda metric=metric, pred=pred: metricframe_metrics(
                    metric, codes, y, pred)
            compare("fairness %s by group" % metric, size,
                    lambda metric=metric, pred=pred: ft.calculate_metrics_by_codes(metric, y, pred, codes, PAIRS),
                    peers, check=close(1e-9), repeat=3 if rows > 1_000_000 else None)
        del weights

    # one pair, the road of every fairness test today
    n = 1_000_000
    codes, y, label, score = make(n, seed=1)
    pro, ref = (codes == 1).astype(float), np.random.default_rng(2).uniform(size=n)
    size = "%.0e rows, 1 pair" % n
    compare("fairness AIR one pair", size, lambda: ft.calculate_metric("AIR", y, label, pro, ref),
            {"numpy average": lambda: np.average(label, weights=pro) / np.average(label, weights=ref)},
            check=close(1e-9))
    compare("fairness PR one pair", size, lambda: ft.calculate_metric("PR", y, label, pro, ref),
            {"sklearn precision_score": lambda: precision_score(y, label, sample_weight=pro)
             / precision_score(y, label, sample_weight=ref)}, check=close(1e-9))


if __name__ == "__main__":
    os.environ.setdefault("PYTHONWARNINGS", "ignore")
    main()
