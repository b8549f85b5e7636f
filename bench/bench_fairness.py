"""Fairness metrics on the native grouped-statistics kernels against pandas.

For each metric, one protected / reference pair over 10^6 rows: ours (calculate_metric)
against the equivalent pandas computation (weighted sums over columns of one frame) and
against the plain NumPy / scikit-learn computation.  Prints the times and the ratios
reference / ours (above 1: ours is faster), after checking that the values agree.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
from sklearn.metrics import precision_score, recall_score

from _timing import best_of
from quorix.testsuite.utils import fairness_tools as ft

N = 1_000_000
REPEATS = 5


def best_time(func):
    return best_of(func, REPEATS, warmup=True)


def make_data(n, seed=0):
    rng = np.random.default_rng(seed)
    y = (rng.uniform(size=n) < 0.4).astype(np.int64)
    label = (rng.uniform(size=n) < 0.5).astype(np.int64)
    score = rng.normal(size=n)
    pro = (rng.uniform(size=n) < 0.3).astype(float)
    ref = rng.uniform(size=n)  # membership weights
    return y, label, score, pro, ref


def pandas_air(df):
    pro = (df["label"] * df["pro"]).sum() / df["pro"].sum()
    ref = (df["label"] * df["ref"]).sum() / df["ref"].sum()
    return pro / ref


def pandas_smd(df):
    std = df["score"].std(ddof=1)
    pro = (df["score"] * df["pro"]).sum() / df["pro"].sum()
    ref = (df["score"] * df["ref"]).sum() / df["ref"].sum()
    return (pro - ref) / std * 100


def pandas_ratio(df, which):
    pos_pred = df["label"] == 1
    pos_true = df["y"] == 1
    tp = pos_pred & pos_true
    values = []
    for w in ("pro", "ref"):
        num = df[w][tp].sum()
        den = df[w][pos_pred].sum() if which == "precision" else df[w][pos_true].sum()
        values.append(num / den)
    return values[0] / values[1]


def main():
    y, label, score, pro, ref = make_data(N)
    df = pd.DataFrame({"y": y, "label": label, "score": score, "pro": pro, "ref": ref})
    cases = [
        ("AIR", lambda: ft.calculate_metric("AIR", y, label, pro, ref), lambda: pandas_air(df),
         lambda: np.average(label, weights=pro) / np.average(label, weights=ref)),
        ("SMD", lambda: ft.calculate_metric("SMD", y, score, pro, ref), lambda: pandas_smd(df),
         lambda: (np.average(score, weights=pro) - np.average(score, weights=ref)) / score.std(ddof=1) * 100),
        ("PR", lambda: ft.calculate_metric("PR", y, label, pro, ref), lambda: pandas_ratio(df, "precision"),
         lambda: precision_score(y.astype(float), label.astype(float), sample_weight=pro)
         / precision_score(y.astype(float), label.astype(float), sample_weight=ref)),
        ("RR", lambda: ft.calculate_metric("RR", y, label, pro, ref), lambda: pandas_ratio(df, "recall"),
         lambda: recall_score(y.astype(float), label.astype(float), sample_weight=pro)
         / recall_score(y.astype(float), label.astype(float), sample_weight=ref)),
    ]
    print(f"fairness metrics, {N:,} rows, best of {REPEATS}")
    print(f"{'metric':<7}{'ours ms':>10}{'pandas ms':>11}{'np/sk ms':>10}{'pandas/ours':>13}{'np-sk/ours':>12}")
    for name, ours, pandas_ref, plain_ref in cases:
        t_ours, v_ours = best_time(ours)
        t_pd, v_pd = best_time(pandas_ref)
        t_plain, v_plain = best_time(plain_ref)
        assert np.isclose(v_ours, v_pd, rtol=1e-9) and np.isclose(v_ours, v_plain, rtol=1e-9), name
        print(
            f"{name:<7}{t_ours * 1e3:>10.2f}{t_pd * 1e3:>11.2f}{t_plain * 1e3:>10.2f}"
            f"{t_pd / t_ours:>13.2f}{t_plain / t_ours:>12.2f}"
        )

    # The parse that feeds the metrics: two bounds groups and one category group.
    rng = np.random.default_rng(1)
    protected = np.column_stack([rng.integers(0, 3, size=N).astype(float), rng.uniform(18, 80, size=N)])
    config = {
        "Age": {"feature": "age", "protected": {"lower": 60}, "reference": {"upper": 40}},
        "Group": {"feature": "g", "protected": 1.0, "reference": 0.0},
    }
    t_parse, _ = best_time(lambda: ft.parse_group_config(protected, ["g", "age"], config))
    print(f"parse_group_config (2 groups): {t_parse * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
