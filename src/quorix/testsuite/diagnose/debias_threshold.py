"""Fairness and performance of a binary classifier over a grid of probability cut-offs."""

from __future__ import annotations

from typing import Tuple, Union

import numpy as np
import pandas as pd

import qxcharts
from quorix import _native
from quorix.testsuite.base import TestBase
from quorix.testsuite.utils.fairness_tools import calculate_metric, check_groups_present, split_groups
from quorix.testsuite.utils.metric_tools import get_scorer_funcs
from quorix.testsuite.utils.slicing_stats import group_mean, over_reference, ratio
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import REGRESSION
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["MitigateUnFairThresholding"]


def _cutoff_grid(proba_cutoff):
    """The cut-offs: n evenly spaced interior ones for a number n, else those listed (the
    constraint table has refused an empty list and a number below 1)."""
    if type(proba_cutoff) is int:
        # k/(n+1) as such: evenly spaced floats would give keys like 0.6000000000000001
        return np.arange(1, proba_cutoff + 1) / (proba_cutoff + 1)
    if isinstance(proba_cutoff, tuple):
        return np.array(proba_cutoff)
    return proba_cutoff


def _confusion_score(tp, fp, fn, tn, which):
    den = tp + fp if which == "precision" else tp + fn
    value = np.where(den != 0, ratio(tp, den), 0.0)
    return np.where(tp + fp + fn + tn > 0, value, np.nan)


# Performance metrics that are functions of the weighted confusion counts of 0/1 labels.
_COUNT_METRICS = ("ACC", "F1", "AUC", "Brier", "MSE", "MAE")


def _sweep(proba, cutoffs, y, groups, sample_weight, metric, performance_metric, favorable_label):
    """Fairness of every group and count-based performance at every cut-off from one sort,
    or None outside the plain case (non-finite values, labels not coded 0/1)."""
    try:
        c = np.asarray(cutoffs, dtype=np.float64).ravel()
    except (TypeError, ValueError):
        return None
    p = np.asarray(proba, dtype=np.float64).ravel()
    yy = np.asarray(y, dtype=np.float64).ravel()
    n = p.shape[0]
    if yy.shape[0] != n or not (np.all(np.isfinite(p)) and np.all(np.isfinite(c)) and np.all(np.isfinite(yy))):
        return None
    if not np.all((yy == 0) | (yy == 1)) or metric not in ("AIR", "SMD", "PR", "RR"):
        return None
    weights = []
    for pw, rw in groups:
        for w in (pw, rw):
            w = np.asarray(w)
            if w.dtype.kind not in "biuf" or w.shape != (n,) or not np.all(np.isfinite(w)):
                return None
            weights.append(w.astype(np.float64))
    sw = np.ones(n) if sample_weight is None else np.asarray(sample_weight, dtype=np.float64).ravel()
    if sw.shape[0] != n or not np.all(np.isfinite(sw)):
        return None
    weights += [sw, np.ones(n)]
    order = np.argsort(p)  # the order of tied probabilities does not matter
    st = _native.cutoff_sums(p, order, np.ascontiguousarray(c), yy, np.ascontiguousarray(np.vstack(weights)))
    totals = np.array([np.sum(w) for w in weights])

    fairness = []
    count = st["high_w"][:, -1]  # rows labelled 1 at each cut-off
    for g in range(len(groups)):
        parts = []
        for i in (2 * g, 2 * g + 1):
            if metric in ("AIR", "SMD"):
                num = st["low_w"][:, i] if (metric == "AIR" and favorable_label == 0) else st["high_w"][:, i]
                parts.append(group_mean(totals[i], num))
            else:
                tp, fp = st["high_wy"][:, i], st["high_wn"][:, i]
                fn, tn = st["low_wy"][:, i], st["low_wn"][:, i]
                if favorable_label == 0:
                    tp, fp, fn = tn, fn, fp
                parts.append(_confusion_score(tp, fp, fn, tn, "precision" if metric == "PR" else "recall"))
        if metric == "SMD":
            mean = count / n if n else np.nan
            m2 = count * (1 - mean) ** 2 + (n - count) * mean ** 2
            std = np.sqrt(m2 / (n - 1)) if n > 1 else np.full(len(c), np.nan)
            diff = (parts[0] - parts[1]) if favorable_label != 0 else (parts[1] - parts[0])
            with np.errstate(divide="ignore", invalid="ignore"):
                fairness.append(np.where(std > 0, diff / np.where(std > 0, std, 1.0) * 100, np.nan))
        else:
            fairness.append(over_reference(*parts))

    performance = None
    if performance_metric in _COUNT_METRICS:
        i = len(weights) - 2
        tp, fp = st["high_wy"][:, i], st["high_wn"][:, i]
        fn, tn = st["low_wy"][:, i], st["low_wn"][:, i]
        W = totals[i]
        if performance_metric == "ACC":
            performance = ratio(tp + tn, np.full(len(c), W))
        elif performance_metric == "F1":
            den = 2 * tp + fp + fn
            performance = np.where(den != 0, ratio(2 * tp, den), 0.0)
        elif performance_metric == "AUC":
            both = np.any(yy == 1) and np.any(yy == 0)
            w_pos, w_neg = tp + fn, fp + tn
            ok = both & (w_pos > 0) & (w_neg > 0)
            performance = np.where(ok, 0.5 * (1 + ratio(tp, w_pos) - ratio(fp, w_neg)), np.nan)
        else:
            performance = ratio(fp + fn, np.full(len(c), W))
    return fairness, performance


class MitigateUnFairThresholding(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_debias_threshold"

    @compiled(checks="diagnose_debias_threshold")
    def run(
        self,
        group_config,
        favorable_label: int = 1,
        dataset: str = "test",
        metric: str = None,
        performance_metric: str = None,
        proba_cutoff: Union[int, Tuple] = 20,
    ):
        """Mitigate model unfairness by the choice of the probability cut-off.

        The class-1 probability of the model is turned into predicted labels at every
        cut-off of a grid (label 1 where the probability is greater than the cut-off); at
        every cut-off the fairness metric of every group and the performance metric over the
        whole split are measured, so that a cut-off balancing the two can be chosen.  Binary
        classification only.

        Parameters
        ----------
        group_config : dict
            Custom group name -> group definition: bounds of a numerical protected feature
            ("feature" plus "protected" and "reference", each with "lower",
            "lower_inclusive", "upper", "upper_inclusive"), categories of a categorical one
            ("feature", "protected", "reference"), or membership weights ("by_weights" true
            and the names of the two weight columns).
        favorable_label : int, default=1
            The label that the fairness metric counts as the favourable outcome.
        dataset : {"main", "train", "test"}, default="test"
            The split to test.
        metric : {"AIR", "SMD", "PR", "RR"}, default=None
            The fairness metric; None means "AIR".
        performance_metric : {"ACC", "AUC", "F1", "LogLoss", "Brier"}, default=None
            The performance metric, computed on the predicted labels; None means "ACC".
        proba_cutoff : int or tuple, default=20
            A number n: the n evenly spaced cut-offs k / (n + 1), k = 1 .. n; a tuple: the
            cut-offs themselves, in their order.

        Returns
        -------
        ValidationResult
            key "diagnose_debias_threshold"; ``value``: per cut-off {"Performance":
            {metric: score}, "Fairness": {group: score}}; ``table``: the data frames
            "Fairness" (cut-offs by groups) and "Performance", rows indexed by "Threshold";
            ``options``: per group a chart of the fairness and the performance against the
            cut-off.  Call ``plot()`` for all charts or ``plot(name)`` for one.

        Examples
        --------
        .. minigallery:: quorix.testsuite.diagnose.debias_threshold.MitigateUnFairThresholding
        """
        inputs = sorted_inputs(group_config=group_config, favorable_label=favorable_label, dataset=dataset,
                               metric=metric, performance_metric=performance_metric, proba_cutoff=proba_cutoff)
        metric = "AIR" if metric is None else metric
        performance_metric = "ACC" if performance_metric is None else performance_metric
        X, y, sample_weight = self.dataset.get_X_y_data(dataset=dataset)
        score_func = get_scorer_funcs(self.model, performance_metric)[1]
        if self.dataset.task_type == REGRESSION:
            raise ValueError("This test is only used for binary classification tasks.")
        cutoffs = _cutoff_grid(proba_cutoff)
        groups = split_groups(self.dataset, dataset, group_config)
        check_groups_present(group_config, groups, dataset)
        proba = np.asarray(self.model.predict_proba(X))[:, 1]
        pairs = [(g["protected"], g["reference"]) for g in groups.values()]
        fast = _sweep(proba, cutoffs, y, pairs, sample_weight, metric, performance_metric, favorable_label)

        value = {}
        for j, cutoff in enumerate(cutoffs):
            labels = None
            if fast is not None:
                fairness = {name: float(fast[0][g][j]) for g, name in enumerate(groups)}
            else:
                labels = (proba > cutoff).astype(int)
                fairness = {
                    name: calculate_metric(metric=metric, y=y, prediction=labels, protected=group["protected"],
                                           reference=group["reference"], favorable_label=favorable_label)
                    for name, group in groups.items()
                }
            if fast is not None and fast[1] is not None:
                performance = float(fast[1][j])
            else:
                if labels is None:
                    labels = (proba > cutoff).astype(int)
                performance = score_func(y=y, prediction=labels, sample_weight=sample_weight)
            key = cutoff.item() if isinstance(cutoff, np.generic) else cutoff
            value[key] = {"Performance": {performance_metric: performance}, "Fairness": fairness}

        keys = list(value)
        index = pd.Index(keys, name="Threshold")
        fairness_table = pd.DataFrame([[value[k]["Fairness"][g] for g in groups] for k in keys], index=index,
                                      columns=list(groups), dtype=float)
        performance_table = pd.DataFrame({performance_metric: [value[k]["Performance"][performance_metric]
                                                               for k in keys]}, index=index, dtype=float)
        options = {}
        for name in groups:
            fairness_chart = qxcharts.lineplot(x=keys, y=[value[k]["Fairness"][name] for k in keys], label=metric,
                                               symbol="circle")
            fairness_chart.set_yaxis(axis_name=metric, axis_type="value")
            performance_chart = qxcharts.lineplot(
                x=keys, y=[value[k]["Performance"][performance_metric] for k in keys], label=performance_metric,
                symbol="circle")
            performance_chart.set_yaxis(axis_name=performance_metric, axis_type="value")
            fairness_chart.add(performance_chart, yaxis_idx=1)
            fairness_chart.set_legend()
            fairness_chart.set_xaxis(axis_name="Cut-off Value")
            fairness_chart.set_title(name)
            fairness_chart.set_tooltip(precision=4)
            options[name] = fairness_chart.render()
        return ValidationResult(key=self.key, data=self.dataset.name, model=model_label(self.model), inputs=inputs,
                                value=value, table={"Fairness": fairness_table, "Performance": performance_table},
                                options=options)
