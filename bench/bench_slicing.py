"""Per-segment tables of every feature: the slicing kernels against pandas and fairlearn.

10^6 rows, 20 numerical features, 10 uniform bins each: the table of every feature's
segments for "MSE" (regression, sample weights), "AUC" (classification, sample weights)
and "AIR" (predicted labels, a protected and a reference group).  Ours: the segment codes
of all features from one kernel call and the per-segment scores from one more
(quorix.testsuite.utils.slicing_stats).  References: a pandas groupby (sums by segment,
AUC per group) and fairlearn's MetricFrame with the segment as the sensitive feature, both
on the same segment codes.  fairlearn takes seconds per feature at this size, so it is timed
on the first FAIRLEARN_FEATURES features once and its time scaled to all features.  The
values are checked to agree before the times are printed; the ratios are reference / ours
(above 1: ours is faster).

The slicing test as users call it: ``diagnose_slicing_accuracy`` on all 20 features of a
data set whose "test" split holds 5 x 10^5 rows (AUC of a classifier whose probability is a
logistic of two features, so that the model costs next to nothing), against the pandas
form: ``pd.cut`` of every feature on the same edges, then ``groupby(observed=True)`` of the
segment for the sizes, the AUC by segment (from the ranks of the scores within each
segment) and the row lists of every segment; the segments' sizes, AUCs and row lists are
checked equal first.
"""

from __future__ import annotations

import os
import warnings

import numpy as np
import pandas as pd
from sklearn.metrics import mean_squared_error, roc_auc_score

from _harness import compare, header
from _timing import best_of
from quorix.testsuite.utils import metric_tools as mt
from quorix.testsuite.utils.fairness_tools import calculate_metric
from quorix.testsuite.utils.slicing_stats import Coding, fairness_score_func, scorer_score_func, segment_scores
from quorix.testsuite.utils.slicing_utils import get_slicing_bins, segment_columns

N = int(os.environ.get("QUORIX_BENCH_ROWS", 1_000_000))
P = 20
BINS = 10
FAIRLEARN_FEATURES = 2


def make_data(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N, P))
    y_reg = X[:, 0] + rng.normal(size=N)
    pred_reg = X[:, 0] + 0.1 * X[:, 1]
    proba = 1 / (1 + np.exp(-(X[:, 0] + X[:, 2])))
    y_cls = (rng.uniform(size=N) < proba).astype(float)
    labels = (proba > 0.5).astype(float)
    weight = rng.uniform(0.5, 1.5, size=N)
    protected = (rng.uniform(size=N) < 0.3).astype(float)
    return X, y_reg, pred_reg, y_cls, proba, labels, weight, protected


def our_tables(X, edges, score_func, y, prediction, groups, favorable_label=1):
    coded = segment_columns(X, range(P), ["numerical"] * P, edges)
    codings = [Coding(c, len(l), l, i, n, m, j) for c, l, i, n, m, j in coded]
    return np.concatenate(segment_scores(codings, score_func, y, prediction, groups, favorable_label)[0])


def segment_codes(X, edges):
    return [np.searchsorted(e[1:-1], X[:, j], side="right") for j, e in enumerate(edges)]


def pandas_mse(X, edges, y, pred, w):
    out = []
    frame = pd.DataFrame({"w": w, "we2": w * (y - pred) ** 2})
    for codes in segment_codes(X, edges):
        sums = frame.groupby(codes).sum().reindex(range(BINS))
        out.append((sums["we2"] / sums["w"]).to_numpy())
    return np.concatenate(out)


def pandas_auc(X, edges, y, score, w):
    out = []
    frame = pd.DataFrame({"y": y, "s": score, "w": w})
    for codes in segment_codes(X, edges):
        by = frame.groupby(codes).apply(lambda g: roc_auc_score(g["y"], g["s"], sample_weight=g["w"]),
                                        include_groups=False)
        out.append(by.reindex(range(BINS)).to_numpy())
    return np.concatenate(out)


def pandas_air(X, edges, labels, pro):
    out = []
    ref = 1.0 - pro
    frame = pd.DataFrame({"pw": pro, "pl": pro * labels, "rw": ref, "rl": ref * labels})
    for codes in segment_codes(X, edges):
        s = frame.groupby(codes).sum().reindex(range(BINS))
        out.append(((s["pl"] / s["pw"]) / (s["rl"] / s["rw"])).to_numpy())
    return np.concatenate(out)


def fairlearn_mse(X, edges, y, pred, w):
    from fairlearn.metrics import MetricFrame

    out = []
    for codes in segment_codes(X, edges):
        mf = MetricFrame(metrics=mean_squared_error, y_true=y, y_pred=pred, sensitive_features=codes,
                         sample_params={"sample_weight": w})
        out.append(mf.by_group.reindex(range(BINS)).to_numpy())
    return np.concatenate(out)


def fairlearn_auc(X, edges, y, score, w):
    from fairlearn.metrics import MetricFrame

    out = []
    for codes in segment_codes(X, edges):
        mf = MetricFrame(metrics=roc_auc_score, y_true=y, y_pred=score, sensitive_features=codes,
                         sample_params={"sample_weight": w})
        out.append(mf.by_group.reindex(range(BINS)).to_numpy())
    return np.concatenate(out)


def fairlearn_air(X, edges, labels, pro):
    from fairlearn.metrics import MetricFrame, selection_rate

    out = []
    for codes in segment_codes(X, edges):
        mf = MetricFrame(metrics=selection_rate, y_true=labels, y_pred=labels,
                         sensitive_features=pd.DataFrame({"segment": codes, "protected": pro}))
        rates = mf.by_group.unstack("protected")
        out.append((rates[1.0] / rates[0.0]).reindex(range(BINS)).to_numpy())
    return np.concatenate(out)


def main():
    X, y_reg, pred_reg, y_cls, proba, labels, weight, protected = make_data()
    names = ["X%d" % j for j in range(P)]
    bins_dict = get_slicing_bins(X=X, feature_names=names, feature_types=["numerical"] * P, method="uniform",
                                 bins=BINS)[0]
    edges = [bins_dict[n] for n in names]
    reference = 1.0 - protected
    cases = [
        ("MSE",
         lambda: our_tables(X, edges, scorer_score_func(mt.safe_mean_squared_error, weight), y_reg, pred_reg,
                            [(None, None)]),
         lambda: pandas_mse(X, edges, y_reg, pred_reg, weight),
         lambda: fairlearn_mse(X, edges[:FAIRLEARN_FEATURES], y_reg, pred_reg, weight)),
        ("AUC",
         lambda: our_tables(X, edges, scorer_score_func(mt.safe_roc_auc_score, weight), y_cls, proba,
                            [(None, None)]),
         lambda: pandas_auc(X, edges, y_cls, proba, weight),
         lambda: fairlearn_auc(X, edges[:FAIRLEARN_FEATURES], y_cls, proba, weight)),
        ("AIR",
         lambda: our_tables(X, edges, fairness_score_func(calculate_metric, "AIR"), y_cls, labels,
                            [(protected, reference)]),
         lambda: pandas_air(X, edges, labels, protected),
         lambda: fairlearn_air(X, edges[:FAIRLEARN_FEATURES], labels, protected)),
    ]
    print(f"slicing tables: {N:,} rows x {P} features x {BINS} bins (best of 3 ours, 2 pandas; fairlearn once "
          f"on {FAIRLEARN_FEATURES} features, scaled to {P})")
    print(f"{'metric':<7}{'ours ms':>10}{'pandas ms':>12}{'fairlearn ms':>14}{'pandas/ours':>13}"
          f"{'fairlearn/ours':>16}{'best peer/ours':>16}")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, ours, pandas_ref, fairlearn_ref in cases:
            t_ours, v_ours = best_of(ours, 3, warmup=True)
            t_pd, v_pd = best_of(pandas_ref, 2)
            t_fl, v_fl = best_of(fairlearn_ref, 1)
            t_fl *= P / FAIRLEARN_FEATURES
            assert np.allclose(v_ours, v_pd, rtol=1e-9, equal_nan=True), name
            assert np.allclose(v_ours[: FAIRLEARN_FEATURES * BINS], v_fl, rtol=1e-9, equal_nan=True), name
            print(f"{name:<7}{t_ours * 1e3:>10.1f}{t_pd * 1e3:>12.1f}{t_fl * 1e3:>14.1f}{t_pd / t_ours:>13.2f}"
                  f"{t_fl / t_ours:>16.2f}{min(t_pd, t_fl) / t_ours:>16.2f}")


def _logistic(X):
    return 1.0 / (1.0 + np.exp(-(X[:, 0] + 0.5 * X[:, 1])))


def slicing_test_case(rows=1_000_000, seed=3):
    """A data set of ``rows`` rows (half of them the "test" split), 20 numerical features and
    a 0/1 response, and a classifier whose probability is a logistic of two features."""
    from quorix import DataSet
    from quorix.models import QxClassifier

    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, P))
    y = (rng.uniform(size=rows) < _logistic(X)).astype(int)
    frame = pd.DataFrame(X, columns=["X%d" % j for j in range(P)])
    frame["y"] = y
    ds = DataSet("slicing-bench")
    ds.load_dataframe(frame, name="slicing-bench")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    model = QxClassifier(lambda Z: np.column_stack([1 - _logistic(Z), _logistic(Z)]), name="logistic")
    return ds, model


def pandas_slicing(ds, model, bins=BINS):
    """Per feature and segment: (size, AUC, rows) by pd.cut and groupby(observed=True)."""
    X, y, _ = ds.get_X_y_data("test")
    y = y.ravel()
    score = np.asarray(model.predict_proba(X))[:, 1]
    out = []
    for j in range(X.shape[1]):
        x = X[:, j]
        edges = np.linspace(x.min(), x.max(), bins + 1)
        cut = pd.cut(x, edges, right=False, include_lowest=True, labels=False)
        cut = np.where(x == edges[-1], bins - 1, cut)  # the last bin is closed
        frame = pd.DataFrame({"seg": pd.Categorical(cut, categories=range(bins)), "y": y, "s": score})
        by = frame.groupby("seg", observed=True)
        ranks = by["s"].rank()
        pos = frame["y"] == 1
        n1 = pos.groupby(frame["seg"], observed=True).sum()
        size = by.size()
        n0 = size - n1
        rank_sum = ranks[pos].groupby(frame["seg"][pos], observed=True).sum().reindex(size.index, fill_value=0)
        auc = (rank_sum - n1 * (n1 + 1) / 2) / (n1 * n0)
        indices = by.indices
        for seg in size.index:
            out.append((int(size[seg]), float(auc[seg]), indices[seg].tolist()))
    return out


def ours_slicing(ds, model):
    from quorix.testsuite.diagnose.slicing_accuracy import SlicingAccuracy

    result = SlicingAccuracy(ds, model).run(features=None, method="uniform", bins=BINS)
    return result


def _as_rows(result):
    return [(r["Size"], r["AUC"], r["Sample_ID"]) for r in result.value]


def same_slicing(ours, peer):
    mine = _as_rows(ours)
    assert len(mine) == len(peer), "different numbers of segments"
    for (s1, a1, r1), (s2, a2, r2) in zip(mine, peer):
        assert s1 == s2 and r1 == r2, "different segments"
        assert (np.isnan(a1) and np.isnan(a2)) or abs(a1 - a2) <= 1e-9 * max(1.0, abs(a2)), "different AUC"


def bench_test():
    header("the slicing test on every feature")
    ds, model = slicing_test_case()
    compare("diagnose_slicing_accuracy", "5e+05 x %d, all" % P, lambda: ours_slicing(ds, model),
            {"pandas cut + groupby": lambda: pandas_slicing(ds, model)}, check=same_slicing, repeat=3,
            memory=False)


if __name__ == "__main__":
    main()
    bench_test()
