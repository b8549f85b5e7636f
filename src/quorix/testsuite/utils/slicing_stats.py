"""Per-segment scores of the slicing tests, from sufficient statistics.

A score function of a slicing test scores the rows of one segment.  The score functions
that the tests make themselves carry a description of what they compute
(:func:`scorer_score_func`, :func:`fairness_score_func`, :func:`mean_score_func`); for
those, :func:`segment_scores` takes the weighted sums of every segment of every coding and
every fairness group from one call of the native core (and the per-segment AUC from one
sort of the scores) and derives each score with the formulas of the metric it stands for.
Any other score function, and inputs outside the plain case (non-finite values, labels not
coded 0/1, ...), are scored by calling the score function once per segment, so that every
result, NaN and zero-division value included, is exactly the score function's own.
"""

from __future__ import annotations

import numpy as np

from quorix import _native
from quorix.testsuite.utils import metric_tools
from quorix.utils.calls import compiled

__all__ = [
    "Coding",
    "scorer_score_func",
    "fairness_score_func",
    "mean_score_func",
    "segment_scores",
    "segment_positions",
    "fill_positions",
]

_MARK = "__quorix_segment_score__"

# Integer types of the segment codes the kernels read.
_CODE_TYPES = (np.dtype(np.int8), np.dtype(np.int16), np.dtype(np.int32))


class Coding:
    """Segments of the rows of one split: a segment code per row (-1: in no segment).

    ``matrix`` and ``column`` name the code matrix (rows x codings) that ``codes`` is a
    column of, so that codings coded together reach the kernels without a copy.
    """

    __slots__ = ("codes", "n_segments", "labels", "infos", "counts", "features", "parts", "matrix", "column",
                 "_positions")

    def __init__(self, codes, n_segments, labels, infos, counts, matrix=None, column=None):
        codes = np.asarray(codes)
        self.codes = codes if codes.dtype in _CODE_TYPES else codes.astype(np.int32)
        self.n_segments = int(n_segments)
        self.labels = labels
        self.infos = infos
        self.counts = np.asarray(counts, dtype=np.int64)
        self.matrix = matrix
        self.column = column
        self.features = None  # names of the sliced feature(s)
        self.parts = None  # two-feature slicings: (name, labels, counts) of each feature
        self._positions = None

    def positions(self):
        """Row positions of every segment, ascending within each (a list of arrays)."""
        if self._positions is None:
            self._positions = segment_positions(self.codes, self.counts)
        return self._positions


def segment_positions(codes, counts):
    """Split the row positions by segment code (ascending within each segment), by one
    counting sort of the native core."""
    codes = np.asarray(codes)
    k = len(counts)
    if codes.ndim == 1 and codes.dtype.kind in "iu" and (codes.size == 0 or int(codes.max()) < k):
        column = codes if codes.dtype in _CODE_TYPES else codes.astype(np.int32)
        order, bounds = _native.segment_order(np.ascontiguousarray(column.reshape(-1, 1)),
                                              np.array([k], dtype=np.int64))
        return [order[0, bounds[s]:bounds[s + 1]] for s in range(k)]
    order = np.argsort(codes, kind="stable")
    start = int(np.count_nonzero(codes < 0))
    bounds = start + np.concatenate([[0], np.cumsum(counts)])
    return [order[bounds[s]:bounds[s + 1]] for s in range(k)]


def fill_positions(codings):
    """Find the row positions of every segment of every coding that has none yet, with one
    counting sort for all codings that are columns of one code matrix."""
    pending = [c for c in codings if c._positions is None]
    by_matrix = {}
    for c in pending:
        if c.matrix is not None and c.column is not None and c.matrix.ndim == 2 \
                and c.matrix.dtype in _CODE_TYPES and c.matrix.flags.c_contiguous:
            by_matrix.setdefault(id(c.matrix), []).append(c)
    for group in by_matrix.values():
        matrix = group[0].matrix
        used = {}
        for c in group:
            used.setdefault(c.column, set()).add(c.n_segments)
        if any(len(k) > 1 for k in used.values()):
            continue
        # columns no coding reads count as many segments as their codes need
        sizes = (matrix.max(axis=0).astype(np.int64) + 1).clip(min=0) if matrix.shape[0] \
            else np.zeros(matrix.shape[1], dtype=np.int64)
        for j, k in used.items():
            sizes[j] = next(iter(k))
        try:
            order, bounds = _native.segment_order(matrix, sizes)
        except ValueError:  # codes the codings do not account for: each goes its own way
            continue
        starts = np.concatenate([[0], np.cumsum(sizes + 1)])
        for c in group:
            b = bounds[starts[c.column]:starts[c.column + 1]]
            c._positions = [order[c.column, b[s]:b[s + 1]] for s in range(c.n_segments)]
    for c in codings:
        c.positions()


# ----------------------------------------------------------------------------------------
# Score functions that describe themselves
# ----------------------------------------------------------------------------------------


def _mark(func, *description):
    setattr(func, _MARK, description)
    return func


def scorer_score_func(scorer, sample_weight=None):
    """Score of a metric scorer of ``get_scorer_funcs`` on a segment's rows and weights.

    ``prediction`` may hold one column per repeat (n x R): the score is then the mean
    over the repeats of the scorer on each column.
    """

    def score_func(sample_idx, y, prediction, protected=None, reference=None, favorable_label=1):
        w = None if sample_weight is None else np.asarray(sample_weight)[sample_idx]
        yy = np.asarray(y)[sample_idx]
        pred = np.asarray(prediction)
        if pred.ndim == 2 and pred.shape[1] != 1:
            return float(np.mean([scorer(y=yy, prediction=pred[sample_idx, r], sample_weight=w)
                                  for r in range(pred.shape[1])]))
        return scorer(y=yy, prediction=pred[sample_idx], sample_weight=w)

    return _mark(score_func, "scorer", scorer, sample_weight)


def fairness_score_func(score_func, metric):
    """Score of a fairness scorer (``calculate_metric``) between the protected and the
    reference members of a segment, for the captured metric name."""

    @compiled
    def _score_func(sample_idx, y, prediction, protected, reference, favorable_label: int = 1):
        return score_func(
            metric=metric,
            y=y[sample_idx],
            prediction=prediction[sample_idx],
            protected=protected[sample_idx],
            reference=reference[sample_idx],
            favorable_label=favorable_label,
        )

    return _mark(_score_func, "fairness", score_func, metric)


def mean_score_func(values):
    """Mean of a per-row value over a segment's rows."""
    values = np.asarray(values, dtype=np.float64).ravel()

    def score_func(sample_idx, y=None, prediction=None, protected=None, reference=None, favorable_label=1):
        part = values[sample_idx]
        return float(np.mean(part)) if part.size else float("nan")

    return _mark(score_func, "mean", values)


# ----------------------------------------------------------------------------------------
# Sums
# ----------------------------------------------------------------------------------------


def _stack_codes(codings):
    """The codes of all codings as one rows x codings integer matrix (no copy when they are
    the columns of one code matrix, in order)."""
    sizes = np.array([c.n_segments for c in codings], dtype=np.int64)
    matrix = codings[0].matrix
    if (matrix is not None and matrix.flags.c_contiguous and matrix.shape[1] == len(codings)
            and all(c.matrix is matrix and c.column == j for j, c in enumerate(codings))):
        return matrix, sizes
    stacked = np.column_stack([c.codes for c in codings])
    if stacked.dtype not in _CODE_TYPES:
        stacked = stacked.astype(np.int32)
    return np.ascontiguousarray(stacked), sizes


def _rows(arrays):
    return [np.ascontiguousarray(np.asarray(a, dtype=np.float64).ravel()) for a in arrays]


def _split(flat, codings):
    out, start = [], 0
    for c in codings:
        out.append(flat[start:start + c.n_segments])
        start += c.n_segments
    return out


def _sums(codings, values, weights, m2_value=-1, m2_weight=-1):
    codes, sizes = _stack_codes(codings)
    return _native.segment_sums(codes, sizes, _rows(values), _rows(weights), m2_value, m2_weight)


def ratio(num, den):
    """num / den elementwise, NaN where den is 0."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(den != 0, num / np.where(den != 0, den, 1.0), np.nan)


def _is_binary(a):
    return bool(np.all((a == 0) | (a == 1)))


# ----------------------------------------------------------------------------------------
# Metric scorers
# ----------------------------------------------------------------------------------------

_S = metric_tools


def _scorer_kind(scorer):
    table = {
        _S.safe_mean_squared_error: "MSE",
        _S.safe_mean_absolute_error: "MAE",
        _S.safe_r2_score: "R2",
        _S.safe_accuracy_score: "ACC",
        _S.safe_f1_score: "F1",
        _S.safe_roc_auc_score: "AUC",
        _S.safe_log_loss: "LogLoss",
        _S.safe_brier_score_loss: "Brier",
    }
    return table.get(scorer)


def _scorer_fast(kind, codings, y, pred, w):
    """Scores of one metric for one prediction column, or None outside the plain case."""
    if not (np.all(np.isfinite(y)) and np.all(np.isfinite(pred)) and np.all(np.isfinite(w))):
        return None
    if kind in ("ACC", "F1") and not (_is_binary(y) and _is_binary(pred)):
        return None
    if kind in ("AUC", "LogLoss", "Brier") and not _is_binary(y):
        return None
    if kind == "Brier" and not np.all((pred >= 0) & (pred <= 1)):
        return None
    if kind == "AUC":
        codes, sizes = _stack_codes(codings)
        order = _native.argsort(pred)
        st = _native.segment_auc(codes, sizes, np.ascontiguousarray(pred), order, np.ascontiguousarray(y),
                                 np.ascontiguousarray(w))
        both = (st["n_pos"] > 0) & (st["n_neg"] > 0)
        scores = np.where(both, ratio(st["auc"], st["w_pos"] * st["w_neg"]), np.nan)
        return _split(scores, codings)
    e = y - pred
    if kind == "MSE":
        values = [e * e]
    elif kind == "MAE":
        values = [np.abs(e)]
    elif kind == "R2":
        values = [e * e, y]
    elif kind == "ACC":
        values = [(y == pred).astype(np.float64)]
    elif kind == "F1":
        values = [y * pred, pred * (1 - y), y * (1 - pred)]
    elif kind == "LogLoss":
        eps = np.finfo(np.float64).eps
        p = np.clip(pred, eps, 1 - eps)
        values = [-(y * np.log(p) + (1 - y) * np.log(1 - p))]
    else:  # Brier
        values = [e * e]
    st = _sums(codings, values, [w], m2_value=1 if kind == "R2" else -1, m2_weight=0)
    W = st["weight"][:, 0]
    S = st["sum"][:, 0, :]
    if kind == "F1":
        tp, fp, fn = S[:, 0], S[:, 1], S[:, 2]
        den = 2 * tp + fp + fn
        scores = np.where(den != 0, ratio(2 * tp, den), 0.0)
    elif kind == "R2":
        num, den = S[:, 0], st["m2"]
        with np.errstate(divide="ignore", invalid="ignore"):
            r2 = np.where(den != 0, 1 - num / np.where(den != 0, den, 1.0), 0.0)
        r2 = np.where(num == 0, 1.0, r2)
        scores = np.where((st["count"] < 2) | (W == 0), np.nan, r2)
    else:
        scores = ratio(S[:, 0], W)
    return _split(scores, codings)


def _scorer_scores(kind, codings, y, prediction, sample_weight):
    y = np.asarray(y, dtype=np.float64).ravel()
    n = y.shape[0]
    w = np.ones(n) if sample_weight is None else np.asarray(sample_weight, dtype=np.float64).ravel()
    pred = np.asarray(prediction, dtype=np.float64)
    columns = [pred.ravel()] if pred.ndim < 2 or pred.shape[1] == 1 else [pred[:, r] for r in range(pred.shape[1])]
    per_column = []
    for col in columns:
        if col.shape[0] != n or w.shape[0] != n:
            return None
        scores = _scorer_fast(kind, codings, y, np.ascontiguousarray(col), w)
        if scores is None:
            return None
        per_column.append(scores)
    if len(per_column) == 1:
        return per_column[0]
    return [np.mean(np.vstack([pc[j] for pc in per_column]), axis=0) for j in range(len(codings))]


# ----------------------------------------------------------------------------------------
# Fairness metrics, with the formulas of fairness_tools
# ----------------------------------------------------------------------------------------


def group_mean(W, S):
    """Weighted means S / W, NaN where the weights do not sum to more than 0."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(W > 0, S / np.where(W > 0, W, 1.0), np.nan)


def over_reference(pro, ref):
    """pro / ref, NaN where ref is not above 0."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(ref > 0, pro / np.where(ref > 0, ref, 1.0), np.nan)


def _fairness_scores(metric, codings, y, prediction, groups, favorable_label):
    """Scores of every group (a list over groups of lists over codings), or None."""
    if metric not in ("AIR", "SMD", "PR", "RR") or not groups:
        return None
    pred = np.asarray(prediction)
    if pred.dtype.kind not in "biuf" or pred.ndim != 1:
        return None
    pred = np.asarray(pred, dtype=np.float64)
    n = pred.shape[0]
    weights = []
    for pw, rw in groups:
        for w in (pw, rw):
            w = np.asarray(w)
            if w.dtype.kind not in "biuf" or w.shape != (n,):
                return None
            weights.append(np.asarray(w, dtype=np.float64))
    k = len(groups)
    if metric == "AIR":
        values = [1.0 - pred if favorable_label == 0 else pred]
        st = _sums(codings, values, weights)
    elif metric == "SMD":
        st = _sums(codings, [pred], weights, m2_value=0, m2_weight=-1)
    else:
        yy = np.asarray(y)
        if yy.dtype.kind not in "biuf":
            return None
        yy = np.asarray(yy, dtype=np.float64).ravel()
        if yy.shape[0] != n or not (_is_binary(yy) and _is_binary(pred)):
            return None
        if not all(np.all(np.isfinite(w)) for w in weights):
            return None
        values = [yy * pred, pred * (1 - yy), yy * (1 - pred), (1 - yy) * (1 - pred)]
        st = _sums(codings, values, weights)
    W = st["weight"]
    S = st["sum"]
    out = []
    for g in range(k):
        ip, ir = 2 * g, 2 * g + 1
        if metric == "AIR":
            scores = over_reference(group_mean(W[:, ip], S[:, ip, 0]), group_mean(W[:, ir], S[:, ir, 0]))
        elif metric == "SMD":
            count = st["count"]
            with np.errstate(divide="ignore", invalid="ignore"):
                std = np.where(count > 1, np.sqrt(st["m2"] / np.maximum(count - 1, 1)), np.nan)
            pro, ref = group_mean(W[:, ip], S[:, ip, 0]), group_mean(W[:, ir], S[:, ir, 0])
            diff = (pro - ref) if favorable_label != 0 else (ref - pro)
            with np.errstate(divide="ignore", invalid="ignore"):
                scores = np.where(std > 0, diff / np.where(std > 0, std, 1.0) * 100, np.nan)
        else:
            parts = []
            for i in (ip, ir):
                tp, fp, fn, tn = (S[:, i, c] for c in range(4))
                total = tp + fp + fn + tn
                if favorable_label == 0:
                    tp, fp, fn = tn, fn, fp
                den = tp + fp if metric == "PR" else tp + fn
                value = np.where(den != 0, ratio(tp, den), 0.0)
                parts.append(np.where(total > 0, value, np.nan))
            scores = over_reference(*parts)
        out.append(_split(scores, codings))
    return out


# ----------------------------------------------------------------------------------------
# Entry
# ----------------------------------------------------------------------------------------


def _per_segment(codings, score_func, y, prediction, protected, reference, favorable_label):
    fill_positions(codings)
    out = []
    for c in codings:
        scores = np.full(c.n_segments, np.nan)
        for s, idx in enumerate(c.positions()):
            if idx.size:
                scores[s] = score_func(idx, y, prediction, protected, reference, favorable_label)
        out.append(scores)
    return out


def segment_scores(codings, score_func, y, prediction, groups, favorable_label=1):
    """The score of every segment of every coding for every group.

    ``groups`` lists the (protected, reference) pairs handed to the score function (one
    pair (None, None) when it takes none).  Returns a list over groups of lists over
    codings of float arrays, one score per segment (NaN for an empty segment).
    """
    if not codings:
        return [[] for _ in groups]
    description = getattr(score_func, _MARK, None)
    fast = None
    if description is not None:
        kind = description[0]
        if kind == "scorer":
            metric = _scorer_kind(description[1])
            if metric is not None:
                scores = _scorer_scores(metric, codings, y, prediction, description[2])
                fast = None if scores is None else [scores] * len(groups)
        elif kind == "fairness":
            from quorix.testsuite.utils.fairness_tools import calculate_metric

            if description[1] is calculate_metric and type(favorable_label) is int:
                fast = _fairness_scores(description[2], codings, y, prediction, groups, favorable_label)
        elif kind == "mean":
            values = description[1]
            st = _sums(codings, [values], [np.ones(values.shape[0])])
            fast = [_split(ratio(st["sum"][:, 0, 0], st["weight"][:, 0]), codings)] * len(groups)
    if fast is not None:
        # Empty segments have no score.
        return [[np.where(c.counts > 0, s, np.nan) for c, s in zip(codings, per_group)] for per_group in fast]
    return [_per_segment(codings, score_func, y, prediction, pw, rw, favorable_label) for pw, rw in groups]
