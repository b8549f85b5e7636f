"""Training and test performance of several models."""

from __future__ import annotations

from typing import Tuple, Union

import numpy as np

import qxcharts
from quorix.testsuite.base import TestBase
from quorix.testsuite.compare._common import check_models, comparison_result, join_tables, run_models
from quorix.utils.calls import compiled, sorted_inputs

__all__ = ["CompareAccuracyTable"]


class CompareAccuracyTable(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_accuracy_table"

    @staticmethod
    def _visualize_metrics(scores, ticks, labels, metric):
        x_rows, y_rows, label_rows = [], [], []
        for split in scores:
            x_rows.append(ticks)
            y_rows.append(scores[split])
            label_rows.append(labels[split])
        chart = qxcharts.barplot(x=np.array(x_rows).ravel(), y=np.array(y_rows).ravel(),
                                 label=np.array(label_rows).ravel(), orient="vertical")
        chart.set_yaxis(axis_name=metric)
        chart.set_xaxis(axis_label_rotate=45)
        chart.set_title("Accuracy Comparison")
        chart.set_legend()
        chart.set_tooltip(precision=4)
        return chart.render()

    @compiled(checks="compare_accuracy_table")
    def run(self, train_dataset: str = "train", test_dataset: str = "test", metric: Union[str, Tuple] = None):
        """Compare predictive performance metrics across multiple models.

        This operation evaluates and compares the predictive performance of multiple models
        using the specified metrics on both the training and the test datasets.

        Parameters
        ----------
        train_dataset : {"main", "train", "test"}, default="train"
            The training dataset to evaluate.
        test_dataset : {"main", "train", "test"}, default="test"
            The test dataset to evaluate.
        metric : str or tuple of str, default=None
            The metric or metrics to compare; None means MSE, MAE and R2 for regression and
            ACC, AUC, F1, LogLoss and Brier for classification.

        Returns
        -------
        ValidationResult
            - key: "compare_accuracy_table"
            - data: Name of the dataset used
            - model: List of the model names
            - inputs: Input parameters used for the test
            - value: Dictionary by model name and metric name of the training dataset's
              value, the test dataset's value and "GAP" (test score minus train score)
            - table: DataFrame of the detailed performance metrics
            - options: One bar plot per metric name, the model names on the x-axis and the
              metric on the y-axis; ``results.plot()`` shows all of them and
              ``results.plot(name)`` the one of a metric

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*accuracy_table*.py
        """
        from quorix.testsuite.diagnose.accuracy import AccuracyTable

        inputs = sorted_inputs(train_dataset=train_dataset, test_dataset=test_dataset, metric=metric)
        check_models(self.model)
        last = None

        def run_one(model):
            nonlocal last
            last = AccuracyTable(dataset=self.dataset, model=model).run(
                train_dataset=train_dataset, test_dataset=test_dataset, metric=metric)
            return last

        results = run_models(self.model, run_one)
        values = {name: r.value for name, r in results.items()}
        ticks = list(values)
        options = {}
        for metric_name in list(last.value):
            scores, labels = {}, {}
            for split in (train_dataset, test_dataset):
                scores[split] = np.array([values[name][metric_name][split] for name in ticks])
                labels[split] = [split] * len(ticks)
            options[metric_name] = self._visualize_metrics(scores=scores, ticks=ticks, labels=labels,
                                                           metric=metric_name)
        table = join_tables({name: r.table for name, r in results.items()})
        return comparison_result(self, inputs, values, table, options)
