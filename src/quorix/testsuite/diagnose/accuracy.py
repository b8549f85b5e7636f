"""Training and test performance of one model."""

from __future__ import annotations

from typing import Tuple, Union

import numpy as np
import pandas as pd

import qxcharts
from quorix.testsuite.base import TestBase
from quorix.testsuite.utils.batching import predict_blocks
from quorix.testsuite.utils.metric_tools import get_scorer_funcs
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CLASSIFICATION, CLASSIFICATION_METRICS, REGRESSION, REGRESSION_METRICS
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["AccuracyTable", "metric_names"]

def metric_names(metric, task_type):
    """The metrics a run scores: the task's list for None, one name, or several."""
    if metric is None:
        if task_type == REGRESSION:
            return list(REGRESSION_METRICS)
        if task_type == CLASSIFICATION:
            return list(CLASSIFICATION_METRICS)
        raise ValueError("task_type must be %r or %r; the data set has %r."
                         % (REGRESSION, CLASSIFICATION, task_type))
    if isinstance(metric, str):
        return [metric]
    if isinstance(metric, (tuple, list)) and metric:
        return list(dict.fromkeys(metric))
    raise ValueError("metric must be a metric name, a tuple of metric names or None; got %r." % (metric,))


class AccuracyTable(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_accuracy_table"

    @staticmethod
    def _visualize(metrics, splits, scores):
        x = [m for _ in splits for m in metrics]
        labels = [s for s in splits for _ in metrics]
        y = [scores[m][s] for s in splits for m in metrics]
        chart = qxcharts.barplot(x=x, y=y, label=labels, orient="vertical")
        chart.set_title("Accuracy Table")
        chart.set_legend()
        chart.set_tooltip(precision=4)
        options = chart.render()
        # a few short metric names: each is named even in a narrow card, where the renderer
        # would leave out every other one
        options["xAxis"][0]["axisLabel"]["interval"] = 0
        return options

    @compiled(checks="diagnose_accuracy_table")
    def run(self, train_dataset: str = "train", test_dataset: str = "test", metric: Union[str, Tuple] = None):
        """Evaluate the predictive performance of the model on a training and a test dataset.

        Every metric is computed on both datasets with their sample weights, together with
        the gap between them (test score minus train score).

        Parameters
        ----------
        train_dataset : {"main", "train", "test"}, default="train"
            The training dataset to evaluate.
        test_dataset : {"main", "train", "test"}, default="test"
            The test dataset to evaluate.
        metric : str or tuple of str, default=None
            The metric or metrics to compute; None means "MSE", "MAE" and "R2" for
            regression and "ACC", "AUC", "F1", "LogLoss" and "Brier" for classification.

        Returns
        -------
        ValidationResult
            - key: "diagnose_accuracy_table"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters used for the test
            - value: Dictionary by metric name of the train score, the test score (under the
              names of the two datasets) and "GAP" (test score minus train score)
            - table: DataFrame with one column per metric and the rows train, test and "GAP"
            - options: A grouped bar chart of the metrics on both datasets; run
              ``results.plot()`` to show it

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*accuracy_table*.py
        """
        inputs = sorted_inputs(train_dataset=train_dataset, test_dataset=test_dataset, metric=metric)
        metrics = metric_names(metric, self.dataset.task_type)
        scorers = {m: get_scorer_funcs(self.model, m) for m in metrics}
        splits = list(dict.fromkeys([train_dataset, test_dataset]))
        data = {s: self.dataset.get_X_y_data(dataset=s) for s in splits}

        # One stacked call per kind of prediction, on all splits at once.
        predictions = {}
        for m in metrics:
            # Metrics on ``predict`` share one prediction, those on the class-1 probability another.
            kind = "predict" if scorers[m][2] == self.model.predict else "proba"
            if kind not in predictions:
                outputs = predict_blocks(scorers[m][2], [data[s][0] for s in splits])
                predictions[kind] = dict(zip(splits, outputs))
            scorers[m] = scorers[m] + (kind,)

        value = {}
        for m in metrics:
            _, scorer, _, kind = scorers[m]
            entry = {}
            for s in splits:
                X, y, weight = data[s]
                entry[s] = float(scorer(y=np.asarray(y).ravel(), prediction=np.asarray(predictions[kind][s]).ravel(),
                                        sample_weight=weight))
            entry["GAP"] = entry[test_dataset] - entry[train_dataset]
            value[m] = entry
        table = pd.DataFrame({m: [value[m][s] for s in splits] + [value[m]["GAP"]] for m in metrics},
                             index=splits + ["GAP"])
        return ValidationResult(key=self.key, data=self.dataset.name, model=model_label(self.model), inputs=inputs,
                                value=value, table=table, options=self._visualize(metrics, splits, value))
