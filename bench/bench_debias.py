"""The cut-off sweep of the thresholding mitigation against the naive per-cut-off loop.

10^6 rows, 3 groups, 200 cut-offs: the fairness score ("AIR") of every group and the
performance ("ACC", sample weights) at every cut-off.  Ours: one sort of the probabilities
and one sweep of cumulative weighted counts in the native core.  Reference: at every
cut-off the labels, then ``calculate_metric`` per group and the accuracy scorer.  The values
are checked to agree before the times are printed; the ratio is reference / ours.
"""

from __future__ import annotations

import os

import numpy as np

from _timing import best_of, report
from quorix.testsuite.diagnose.debias_threshold import _sweep
from quorix.testsuite.utils.fairness_tools import calculate_metric
from quorix.testsuite.utils.metric_tools import safe_accuracy_score

N = int(os.environ.get("QUORIX_BENCH_ROWS", 1_000_000))
GROUPS = 3
CUTOFFS = 200


def make_data(seed=0):
    rng = np.random.default_rng(seed)
    proba = rng.uniform(size=N)
    y = (rng.uniform(size=N) < proba).astype(float).reshape(-1, 1)
    weight = rng.uniform(0.5, 1.5, size=N)
    groups = []
    for _ in range(GROUPS):
        pro = (rng.uniform(size=N) < 0.3).astype(float)
        groups.append((pro, 1.0 - pro))
    return proba, y, weight, groups


def naive(proba, cutoffs, y, groups, weight):
    fairness = np.empty((GROUPS, len(cutoffs)))
    performance = np.empty(len(cutoffs))
    for j, c in enumerate(cutoffs):
        labels = (proba > c).astype(int)
        for g, (pw, rw) in enumerate(groups):
            fairness[g, j] = calculate_metric(metric="AIR", y=y, prediction=labels, protected=pw, reference=rw,
                                              favorable_label=1)
        performance[j] = safe_accuracy_score(y=y, prediction=labels, sample_weight=weight)
    return fairness, performance


def main():
    proba, y, weight, groups = make_data()
    cutoffs = np.linspace(0, 1, CUTOFFS + 2)[1:-1]
    t_ours, (fair, perf) = best_of(lambda: _sweep(proba, cutoffs, y, groups, weight, "AIR", "ACC", 1), 3,
                                   warmup=True)
    t_ref, (fair_ref, perf_ref) = best_of(lambda: naive(proba, cutoffs, y, groups, weight), 1)
    assert np.allclose(np.vstack(fair), fair_ref, rtol=1e-10)
    assert np.allclose(perf, perf_ref, rtol=1e-10)
    print(f"cut-off sweep: {N:,} rows, {GROUPS} groups, {CUTOFFS} cut-offs (AIR and ACC)")
    report("debias threshold sweep", t_ours, t_ref, "per-cut-off loop")


if __name__ == "__main__":
    main()
