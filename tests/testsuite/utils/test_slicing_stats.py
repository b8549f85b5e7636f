"""Per-segment scores from the native sums against the scorers called on each segment."""

import warnings

import numpy as np
import pytest

from quorix.testsuite.utils import metric_tools as mt
from quorix.testsuite.utils.fairness_tools import calculate_metric
from quorix.testsuite.utils.slicing_stats import (
    Coding,
    fairness_score_func,
    mean_score_func,
    scorer_score_func,
    segment_scores,
)

# Segments of a 30-row split, each built to hit one degenerate case:
# 0 one row; 1 one class only; 2 constant predictions and response; 3 no protected member;
# 4 and 5 ordinary; 6 empty; 7 exact predictions (zero error).
SEGMENTS = [0] + [1] * 4 + [2] * 4 + [3] * 5 + [4] * 6 + [5] * 6 + [7] * 4
N_SEG = 8
WEIGHT_CASES = ["none", "weights"]


def _coding(codes):
    codes = np.asarray(codes, dtype=np.int32)
    counts = np.bincount(codes[codes >= 0], minlength=N_SEG)
    return Coding(codes, N_SEG, [str(s) for s in range(N_SEG)], [{}] * N_SEG, counts)


@pytest.fixture(scope="module")
def split():
    rng = np.random.default_rng(7)
    n = len(SEGMENTS)
    seg = np.asarray(SEGMENTS)
    y_cls = (rng.uniform(size=n) < 0.5).astype(float)
    y_cls[seg == 1] = 1.0
    y_cls[seg == 2] = 0.0
    # Probabilities with ties (two decimals) and constant ones in segment 2.
    proba = np.round(rng.uniform(size=n), 1)
    proba[seg == 2] = 0.25
    labels = (proba > 0.5).astype(float)
    labels[seg == 2] = 0.0
    labels[seg == 7] = y_cls[seg == 7]
    y_reg = np.round(rng.normal(size=n), 2)
    y_reg[seg == 2] = 3.0
    pred_reg = y_reg + np.round(rng.normal(scale=0.5, size=n), 2)
    pred_reg[seg == 2] = 3.0
    pred_reg[seg == 7] = y_reg[seg == 7]
    weights = rng.choice([0.5, 1.0, 2.0], size=n)
    weights[3] = 0.0
    protected = (rng.uniform(size=n) < 0.5).astype(float)
    protected[seg == 3] = 0.0
    reference = 1.0 - protected
    soft = rng.uniform(size=n)  # membership weights
    return dict(seg=seg, y_cls=y_cls, proba=proba, labels=labels, y_reg=y_reg, pred_reg=pred_reg,
                weights=weights, protected=protected, reference=reference, soft=soft)


def _same(a, b, tol=1e-10):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    assert a.shape == b.shape
    both_nan = np.isnan(a) & np.isnan(b)
    assert np.array_equal(np.isnan(a), np.isnan(b)), (a, b)
    np.testing.assert_allclose(a[~both_nan], b[~both_nan], rtol=tol, atol=tol)


def _reference(seg, func):
    out = np.full(N_SEG, np.nan)
    for s in range(N_SEG):
        idx = np.flatnonzero(seg == s)
        if idx.size:
            out[s] = func(idx)
    return out


SCORERS = [
    ("MSE", mt.safe_mean_squared_error, "reg"),
    ("MAE", mt.safe_mean_absolute_error, "reg"),
    ("R2", mt.safe_r2_score, "reg"),
    ("ACC", mt.safe_accuracy_score, "labels"),
    ("F1", mt.safe_f1_score, "labels"),
    ("AUC", mt.safe_roc_auc_score, "proba"),
    ("LogLoss", mt.safe_log_loss, "proba"),
    ("Brier", mt.safe_brier_score_loss, "proba"),
]


@pytest.mark.parametrize("weighting", WEIGHT_CASES)
@pytest.mark.parametrize("name, scorer, source", SCORERS, ids=[s[0] for s in SCORERS])
def test_scorer_segments_match_the_scorer(split, name, scorer, source, weighting):
    y = split["y_reg"] if source == "reg" else split["y_cls"]
    pred = {"reg": split["pred_reg"], "labels": split["labels"], "proba": split["proba"]}[source]
    w = None if weighting == "none" else split["weights"]
    y2 = y.reshape(-1, 1)  # the response as the data set gives it
    got = segment_scores([_coding(split["seg"])], scorer_score_func(scorer, w), y2, pred, [(None, None)])[0][0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = _reference(split["seg"], lambda idx: scorer(
            y=y2[idx], prediction=pred[idx], sample_weight=None if w is None else w[idx]))
    _same(got, want)


def test_repeated_predictions_average_the_repeats(split):
    rng = np.random.default_rng(1)
    pred = split["pred_reg"][:, None] + rng.normal(size=(len(SEGMENTS), 3))
    got = segment_scores([_coding(split["seg"])], scorer_score_func(mt.safe_mean_squared_error),
                         split["y_reg"], pred, [(None, None)])[0][0]
    want = _reference(split["seg"], lambda idx: np.mean(
        [mt.safe_mean_squared_error(y=split["y_reg"][idx], prediction=pred[idx, r]) for r in range(3)]))
    _same(got, want)


FAIRNESS = [(m, fl, members) for m in ("AIR", "SMD", "PR", "RR") for fl in (0, 1) for members in ("0/1", "soft")]


@pytest.mark.parametrize("metric, favorable_label, members", FAIRNESS)
def test_fairness_segments_match_calculate_metric(split, metric, favorable_label, members):
    y = split["y_cls"]
    pred = split["labels"] if metric in ("PR", "RR") else split["proba"]
    if metric == "SMD":
        pred = split["pred_reg"]
    pro = split["protected"]
    ref = split["reference"] if members == "0/1" else split["soft"]
    groups = [(pro, ref), (ref, pro)]
    func = fairness_score_func(calculate_metric, metric)
    got = segment_scores([_coding(split["seg"])], func, y, pred, groups, favorable_label)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for g, (pw, rw) in enumerate(groups):
            want = _reference(split["seg"], lambda idx: calculate_metric(
                metric=metric, y=y[idx], prediction=pred[idx], protected=pw[idx], reference=rw[idx],
                favorable_label=favorable_label))
            _same(got[g][0], want)


def test_several_codings_in_one_call_score_like_one_each(split):
    rng = np.random.default_rng(3)
    other = rng.integers(-1, N_SEG, size=len(SEGMENTS))
    codings = [_coding(split["seg"]), _coding(other)]
    func = scorer_score_func(mt.safe_roc_auc_score, split["weights"])
    both = segment_scores(codings, func, split["y_cls"], split["proba"], [(None, None)])[0]
    for coding, scores in zip(codings, both):
        _same(scores, segment_scores([coding], func, split["y_cls"], split["proba"], [(None, None)])[0][0])


def test_other_inputs_are_scored_by_the_score_function(split):
    # A NaN response, labels outside 0/1 and an unknown score function take the per-segment
    # path and give exactly what the score function gives there.
    coding = _coding(split["seg"])
    y = split["y_cls"].copy()
    y[1] = np.nan
    labels = split["labels"].copy()
    labels[14] = 2.0
    for scorer, yy, pred in [(mt.safe_mean_squared_error, y, split["proba"]),
                             (mt.safe_f1_score, split["y_cls"], labels)]:
        got = segment_scores([coding], scorer_score_func(scorer), yy, pred, [(None, None)])[0][0]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            _same(got, _reference(split["seg"], lambda idx: scorer(y=yy[idx], prediction=pred[idx])))
    assert np.isnan(got[4]) and not np.isnan(got[5])

    calls = []

    def own(sample_idx, y, prediction, protected, reference, favorable_label=1):
        calls.append(sample_idx.tolist())
        return float(len(sample_idx))

    got = segment_scores([coding], own, y, split["labels"], [(None, None)], 1)[0][0]
    assert got[0] == 1.0 and np.isnan(got[6]) and len(calls) == N_SEG - 1
    assert calls[0] == [0]


def test_mean_scores_and_empty_segments(split):
    values = split["pred_reg"]
    got = segment_scores([_coding(split["seg"])], mean_score_func(values), None, None, [(None, None)])[0][0]
    _same(got, _reference(split["seg"], lambda idx: values[idx].mean()))


@pytest.mark.parametrize("bad", [True, 1.0, np.int64(1), None])
def test_fairness_score_function_wants_a_plain_int_label(split, bad):
    func = fairness_score_func(calculate_metric, "AIR")
    idx = np.arange(5)
    with pytest.raises(TypeError, match="favorable_label"):
        func(idx, split["y_cls"], split["proba"], split["protected"], split["reference"], bad)
