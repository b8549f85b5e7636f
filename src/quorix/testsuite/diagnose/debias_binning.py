"""Fairness and performance of a model when one feature at a time is coarsened into bins."""

from __future__ import annotations

from typing import Dict, Tuple, Union

import numpy as np
import pandas as pd

import qxcharts
from quorix.testsuite.base import TestBase
from quorix.testsuite.utils.fairness_tools import calculate_metric, check_groups_present, split_groups
from quorix.testsuite.utils.metric_tools import get_scorer_funcs
from quorix.testsuite.utils.slicing_base import by_task
from quorix.testsuite.utils.slicing_utils import get_slicing_bins
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CATEGORICAL, CLASSIFICATION, REGRESSION
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["MitigateUnFairBinning"]

_BASELINE = "No Binning"
_PROBA_METRICS = ("AUC", "LogLoss", "Brier")


def _bin_means(column, edges):
    """The column with every value replaced by the mean of its bin.

    A value's bin is the number of interior edges at or below it (a value on an interior
    edge goes to the upper bin, values beyond the outer edges to the first or last bin,
    a missing value to the first bin).
    """
    codes = np.searchsorted(edges[1:-1], column, side="right")
    codes[np.isnan(column)] = 0
    order = np.argsort(codes, kind="stable")
    counts = np.bincount(codes, minlength=len(edges) - 1)
    out = np.empty_like(column)
    start = 0
    for count in counts:
        if count:
            rows = order[start:start + count]
            out[rows] = np.mean(column[rows])
            start += count
    return out


class MitigateUnFairBinning(TestBase):
    FAIRNESS_METRIC_REGRESSION = "SMD"
    FAIRNESS_METRIC_CLASSIFICATION = "AIR"

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_debias_binning"

    @compiled(checks="diagnose_debias_binning")
    def run(
        self,
        group_config,
        favorable_label: int = 1,
        dataset: str = "test",
        metric: str = None,
        performance_metric: str = None,
        binning_features: Union[str, Tuple] = None,
        binning_method: str = "uniform",
        bins: Union[int, Dict] = 10,
    ):
        """Mitigate model unfairness through feature value binning.

        Each binning feature in turn is coarsened: its values are replaced by the mean of
        their bin while every other feature keeps its values, the model predicts again, and
        the fairness score of every group and the performance score are measured.  Every
        variant is compared with the unbinned model ("No Binning").

        Parameters
        ----------
        group_config : dict
            Custom group name -> group definition, in one of three forms: for a numerical
            feature, "feature" plus "protected" and "reference" bounds ("lower",
            "lower_inclusive", "upper", "upper_inclusive"); for a categorical feature,
            "feature" plus one "protected" and one "reference" category; for probabilistic
            membership, "by_weights" true plus the names of the protected-data columns that
            hold the "protected" and the "reference" probabilities.
        favorable_label : {0, 1}, default=1
            For classification the preferred class; for regression 1 means larger
            predictions are preferred and 0 smaller ones.
        dataset : {"main", "train", "test"}, default="test"
            The split to evaluate.
        metric : {"AIR", "SMD", "PR", "RR"}, default=None
            The fairness metric; None means "SMD" for regression and "AIR" for
            classification.
        performance_metric : str, default=None
            "MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss" or "Brier"; None means "MSE"
            for regression and "AUC" for classification.
        binning_features : str or tuple, default=None
            The features to bin, one variant each: a name, a tuple or list of names, or None
            for every active feature.  A categorical feature is left unchanged.
        binning_method : {"uniform", "quantile", "auto-xgb1", "precompute"}, default="uniform"
            How the bin edges are found: equal-width bins, equal-frequency bins, XGBoost
            pre-binning on the residuals, or the edges given in ``bins``.
        bins : int or dict, default=10
            The number of bins, or with "precompute" the bin edges by feature name.

        Returns
        -------
        ValidationResult
            key "diagnose_debias_binning"; ``value``: per binning feature {"Performance":
            {metric: score}, "Fairness": {group: score}}; ``table``: the data frames
            "Fairness" (features by groups) and "Performance"; ``options``: per group a
            two-panel chart of the performance and fairness scores, the unbinned scores
            drawn as dashed lines.  Call ``plot()`` for all charts or ``plot(name)`` for one.

        Examples
        --------
        .. minigallery:: quorix.testsuite.diagnose.debias_binning.MitigateUnFairBinning
        """
        inputs = sorted_inputs(group_config=group_config, favorable_label=favorable_label, dataset=dataset,
                               metric=metric, performance_metric=performance_metric,
                               binning_features=binning_features, binning_method=binning_method, bins=bins)
        if isinstance(binning_features, str):
            binning_features = [binning_features]
        elif isinstance(binning_features, tuple):
            binning_features = list(binning_features)
        elif binning_features is None:
            binning_features = list(self.dataset.feature_names)
        task = self.dataset.task_type
        if metric is None:
            metric = by_task(task, self.FAIRNESS_METRIC_REGRESSION, self.FAIRNESS_METRIC_CLASSIFICATION)
        if performance_metric is None:
            performance_metric = by_task(task, self.REGRESSION_METRIC_DEFAULT, self.CLASSIFICATION_METRIC_DEFAULT)
        X, y, sample_weight = self.dataset.get_X_y_data(dataset=dataset)
        _, score_func, predict_func = get_scorer_funcs(self.model, performance_metric)
        groups = split_groups(self.dataset, dataset, group_config)
        check_groups_present(group_config, groups, dataset)
        if task == REGRESSION:
            def fairness_predict(data):
                return np.asarray(self.model.predict(data))
            residual_prediction = fairness_predict(X)
        elif task == CLASSIFICATION:
            residual_prediction = np.asarray(self.model.predict_proba(X))[:, 1]
            if metric in ("PR", "RR"):
                # Precision and recall ratios compare predicted labels, not probabilities.
                def fairness_predict(data):
                    return np.asarray(self.model.predict(data))
            else:
                def fairness_predict(data):
                    return np.asarray(self.model.predict_proba(data))[:, 1]
        else:
            raise ValueError(
                "task_type must be %r or %r; the data set has %r." % (REGRESSION, CLASSIFICATION, task))
        baseline = residual_prediction if not (task == CLASSIFICATION and metric in ("PR", "RR")) \
            else fairness_predict(X)
        residuals = np.asarray(y).ravel() - np.asarray(residual_prediction).ravel()
        bins_dict = get_slicing_bins(
            X=X, residuals=residuals, sample_weight=sample_weight, feature_names=self.dataset.feature_names,
            feature_types=self.dataset.feature_types, method=binning_method, bins=bins)[0]

        # The performance prediction is the fairness prediction whenever both are the same
        # model output, so each variant calls the model once.
        proba_metric = performance_metric in _PROBA_METRICS
        same_output = (task == REGRESSION and not proba_metric) or (
            task == CLASSIFICATION and proba_metric == (metric not in ("PR", "RR")))
        performance_base = baseline if same_output else np.asarray(predict_func(X))

        def scores(fairness_prediction, performance_prediction):
            fairness = {
                name: calculate_metric(metric=metric, y=y, prediction=fairness_prediction,
                                       protected=group["protected"], reference=group["reference"],
                                       favorable_label=favorable_label)
                for name, group in groups.items()
            }
            performance = score_func(y=y, prediction=performance_prediction, sample_weight=sample_weight)
            return {"Performance": {performance_metric: performance}, "Fairness": fairness}

        variants = {_BASELINE: scores(np.array(baseline, copy=True), performance_base)}
        names = list(self.dataset.feature_names)
        types = list(self.dataset.feature_types)
        work = np.array(X, dtype=np.float64, copy=True)
        for feature in binning_features:
            edges = np.asarray(bins_dict[feature])
            j = names.index(feature)
            if types[j] == CATEGORICAL or len(edges) < 2:
                # A categorical feature is not averaged, and without two edges there is no bin.
                variants[feature] = scores(np.array(baseline, copy=True), performance_base)
                continue
            column = work[:, j].copy()
            work[:, j] = _bin_means(column, edges.astype(np.float64))
            try:
                fairness_prediction = fairness_predict(work)
                performance_prediction = fairness_prediction if same_output else np.asarray(predict_func(work))
            finally:
                work[:, j] = column
            variants[feature] = scores(fairness_prediction, performance_prediction)

        base = variants.pop(_BASELINE)
        value = variants
        group_names = list(groups)
        fairness_table = pd.DataFrame(
            [[v["Fairness"][g] for g in group_names] for v in value.values()],
            index=pd.Index(list(value), name="Features"), columns=group_names, dtype=float)
        performance_table = pd.DataFrame(
            {performance_metric: [v["Performance"][performance_metric] for v in value.values()]},
            index=pd.Index(list(value), name="Features"), dtype=float)
        table = {"Fairness": fairness_table, "Performance": performance_table}

        labels = list(value)
        options = {}
        for group_name in group_names:
            performance_chart = qxcharts.barplot(
                labels, [v["Performance"][performance_metric] for v in value.values()], orient="horizontal")
            performance_chart.set_xaxis(axis_name=performance_metric)
            performance_chart.xAxis[0]["splitNumber"] = 3
            performance_chart.add_vline(base["Performance"][performance_metric], line_type="dashed", color="red")
            fairness_chart = qxcharts.barplot(
                labels, [v["Fairness"][group_name] for v in value.values()], orient="horizontal")
            fairness_chart.set_xaxis(axis_name=metric)
            fairness_chart.xAxis[0]["splitNumber"] = 3
            fairness_chart.add_vline(base["Fairness"][group_name], line_type="dashed", color="red")
            chart = qxcharts.SubPlots(
                [performance_chart, fairness_chart], subplots_grid=[10, 10], sharey="row",
                subplots_position=[[[1, 5], [0, 9]], [[6, 10], [0, 9]]])
            chart.set_title(group_name)
            chart.set_yaxis(axis_name="Binning Features", name_location="end", name_gap=5)
            chart.set_tooltip(precision=4)
            options[group_name] = chart.render()
        return ValidationResult(key=self.key, data=self.dataset.name, model=model_label(self.model), inputs=inputs,
                                value=value, table=table, options=options)
