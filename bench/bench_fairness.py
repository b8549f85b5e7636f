"""Fairness metrics: many groups of one protected feature, memberships, and one pair.

By codes (``calculate_metrics_by_codes``, one pass for all groups): ROWS rows carry a
protected-feature code 0..G-1 (G = 10, 100, 1000); group g compares code g with code 0.
Peers: the NumPy ``bincount`` formulation (single-threaded: bincount holds the GIL),
fairlearn's ``MetricFrame`` (by group, then the ratios; 10 groups at 10^5 and 10^6 rows)
and the road of one ``calculate_metric`` call per group.

By memberships (``calculate_metrics``, the parsed group configuration of the fairness
test: one protected and one reference 0/1 weight vector per group, 10 groups): all four
metrics against NumPy on the same vectors (weighted sums by matrix products, one vector
per thread) and against the bincount of the codes the vectors were made from (a
different input: it reads 8 bytes per row where the memberships take 8 per row and
vector).  Pair by pair: ``calculate_metric`` of one group against ``np.average``.
"""

import os

import numpy as np
from fairlearn.metrics import MetricFrame
from sklearn.metrics import precision_score, recall_score

from _harness import close, compare, header, pmap, sizes
from quorix.testsuite.utils import fairness_tools as ft

GROUPS = (10, 100, 1000)
METRICS = ("AIR", "SMD", "PR", "RR")


def make(n, groups=10, seed=0):
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, groups, size=n).astype(np.int64)
    y = (rng.uniform(size=n) < 0.4 + 0.2 * codes / groups).astype(np.int64)
    label = (rng.uniform(size=n) < 0.5 - 0.1 * codes / groups).astype(np.int64)
    score = rng.normal(size=n) + 0.5 * codes / groups
    return codes, y, label, score


def pairs_of(groups):
    return {"g%d" % g: ([g], [0]) for g in range(1, groups)}


def bincount_metrics(metric, codes, y, pred, groups):
    """The metric of every group from NumPy bincounts over the codes."""
    if metric in ("AIR", "SMD"):
        rows = np.bincount(codes, minlength=groups)
        means = np.bincount(codes, weights=pred, minlength=groups) / rows
        if metric == "AIR":
            values = means / means[0]
        else:
            values = (means - means[0]) / pred.std(ddof=1) * 100
    else:
        cells = np.bincount(codes * 4 + 2 * pred + y, minlength=4 * groups).reshape(groups, 4)
        tp, fp, fn = cells[:, 3], cells[:, 2], cells[:, 1]
        rate = tp / (tp + fp) if metric == "PR" else tp / (tp + fn)
        values = rate / rate[0]
    return {"g%d" % g: values[g] for g in range(1, groups)}


def metricframe_metrics(metric, codes, y, pred, groups):
    if metric in ("AIR", "SMD"):
        frame = MetricFrame(metrics=lambda t, p: np.mean(p), y_true=y, y_pred=pred, sensitive_features=codes)
        means = frame.by_group.to_numpy()
        values = means / means[0] if metric == "AIR" else (means - means[0]) / pred.std(ddof=1) * 100
    else:
        scorer = precision_score if metric == "PR" else recall_score
        frame = MetricFrame(metrics=scorer, y_true=y, y_pred=pred, sensitive_features=codes)
        rate = frame.by_group.to_numpy()
        values = rate / rate[0]
    return {"g%d" % g: values[g] for g in range(1, groups)}


def numpy_weights_metrics(metric, y, pred, groups):
    """Every metric from the membership vectors: per vector the weighted sums (matrix
    products of the vector with the value columns), the vectors on the bench's threads."""
    if metric in ("AIR", "SMD"):
        cols = np.column_stack([np.ones(len(pred)), pred.astype(np.float64)])
    else:
        yf, pf = y.astype(np.float64), pred.astype(np.float64)
        cols = np.column_stack([yf * pf, pf, yf])  # tp, predicted, true
    names = list(groups)
    vectors = [groups[g][side] for g in names for side in ("protected", "reference")]
    sums = np.array(pmap(lambda w: w @ cols, vectors))
    out = {}
    std = pred.std(ddof=1) if metric == "SMD" else None
    for i, g in enumerate(names):
        pro, ref = sums[2 * i], sums[2 * i + 1]
        if metric == "AIR":
            out[g] = (pro[1] / pro[0]) / (ref[1] / ref[0])
        elif metric == "SMD":
            out[g] = (pro[1] / pro[0] - ref[1] / ref[0]) / std * 100
        else:
            k = 1 if metric == "PR" else 2
            out[g] = (pro[0] / pro[k]) / (ref[0] / ref[k])
    return out


def main():
    header("fairness metrics")
    for rows in sizes(100_000, 1_000_000, 4_000_000):
        for groups in GROUPS:
            codes, y, label, score = make(rows, groups)
            pairs = pairs_of(groups)
            size = "%.0e rows, %d groups" % (rows, groups)
            weights = None
            if groups == 10:
                weights = {g: (np.isin(codes, p).astype(float), np.isin(codes, r).astype(float))
                           for g, (p, r) in pairs.items()}
            for metric in METRICS:
                pred = score if metric == "SMD" else label

                def per_group(metric=metric, pred=pred):
                    return {g: ft.calculate_metric(metric, y, pred, w[0], w[1]) for g, w in weights.items()}

                peers = {"numpy bincount": lambda metric=metric, pred=pred, groups=groups: bincount_metrics(
                    metric, codes, y, pred, groups)}
                if weights is not None:
                    peers["one call per group"] = per_group
                if rows <= 1_000_000 and groups == 10:
                    peers["fairlearn MetricFrame"] = lambda metric=metric, pred=pred: metricframe_metrics(
                        metric, codes, y, pred, groups)
                compare("fairness %s by codes" % metric, size,
                        lambda metric=metric, pred=pred: ft.calculate_metrics_by_codes(metric, y, pred, codes, pairs),
                        peers, check=close(1e-9), repeat=3 if rows > 1_000_000 else None)
            if weights is None or rows > 1_000_000:
                continue
            parsed = {g: {"by_weights": None, "protected": w[0], "reference": w[1]} for g, w in weights.items()}

            def all_four(fn):
                return lambda: [fn(metric, score if metric == "SMD" else label) for metric in METRICS]

            compare("calculate_metrics x4", size,
                    all_four(lambda m, p: ft.calculate_metrics(m, y, p, parsed)),
                    {"numpy on the memberships": all_four(lambda m, p: numpy_weights_metrics(m, y, p, parsed)),
                     "numpy bincount of codes": all_four(lambda m, p: bincount_metrics(m, codes, y, p, groups))},
                    check=close(1e-9))
            pro, ref = weights["g1"]
            compare("calculate_metric pair", "%.0e rows, 1 pair" % rows,
                    lambda: [ft.calculate_metric("AIR", y, label, pro, ref),
                             ft.calculate_metric("SMD", y, score, pro, ref)],
                    {"numpy average": lambda: [np.average(label, weights=pro) / np.average(label, weights=ref),
                                               (np.average(score, weights=pro) - np.average(score, weights=ref))
                                               / score.std(ddof=1) * 100]},
                    check=close(1e-9))
            compare("fairness PR one pair", "%.0e rows, 1 pair" % rows, lambda: ft.calculate_metric("PR", y, label, pro, ref),
                    {"sklearn precision_score": lambda: precision_score(y, label, sample_weight=pro)
                     / precision_score(y, label, sample_weight=ref)}, check=close(1e-9), memory=False)
            del weights, parsed


if __name__ == "__main__":
    os.environ.setdefault("PYTHONWARNINGS", "ignore")
    main()
