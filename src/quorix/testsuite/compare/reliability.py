"""Reliability of several models: their prediction-interval width and coverage."""

from __future__ import annotations

import pandas as pd

import qxcharts
from quorix.testsuite.base import TestBase
from quorix.testsuite.compare._common import check_models, comparison_result, run_models
from quorix.utils.calls import compiled, sorted_inputs

__all__ = ["CompareReliability"]


def _model_bars(names, values, metric, title):
    chart = qxcharts.barplot(x=names, y=values, label=names, orient="vertical")
    chart.set_title(title)
    chart.set_yaxis(axis_name=metric)
    chart.set_xaxis(axis_label_rotate=30)
    chart.set_legend()
    chart.set_tooltip(precision=4)
    return chart


class CompareReliability(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_reliability"

    @compiled(checks="compare_reliability")
    def run(
        self,
        train_dataset: str = "test",
        test_dataset: str = "test",
        test_size: float = 0.5,
        alpha: float = 0.1,
        max_depth: int = 5,
        random_state: int = 0,
    ):
        """Compare the reliability of multiple models by split conformal prediction.

        For every model, prediction intervals (regression) or prediction sets
        (classification) are calibrated on one part of the data and evaluated on the other;
        the average interval width and the average coverage are compared across the models.

        Parameters
        ----------
        train_dataset : {"main", "train", "test"}, default="test"
            The dataset used for calibration.
        test_dataset : {"main", "train", "test"}, default="test"
            The dataset used for evaluation.
        test_size : float, default=0.5
            The proportion of data used for evaluation when both datasets are the same.
        alpha : float, default=0.1
            The target miscoverage: the intervals aim at a coverage of 1 - alpha.
        max_depth : int, default=5
            The maximum tree depth of the gradient-boosting models of the intervals
            (regression).
        random_state : int, default=0
            The random seed.

        Returns
        -------
        ValidationResult
            - key: "compare_reliability"
            - data: Name of the dataset used
            - model: List of the model names
            - inputs: Input parameters used for the test
            - value: Dictionary by model name of the reliability test's value
            - table: DataFrame with one row per model: "Avg.Width" and "Avg.Coverage"
            - options: Dictionary of two bar charts, "width" (the average width per model)
              and "coverage" (the average coverage per model, with the target 1 - alpha as
              a dashed line); run ``results.plot()`` to show them

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*reliability*.py
        """
        from quorix.testsuite.diagnose.reliability import ReliabilityTest

        inputs = sorted_inputs(train_dataset=train_dataset, test_dataset=test_dataset, test_size=test_size,
                               alpha=alpha, max_depth=max_depth, random_state=random_state)
        check_models(self.model)
        results = run_models(self.model, lambda m: ReliabilityTest(dataset=self.dataset, model=m).run(
            train_dataset=train_dataset, test_dataset=test_dataset, test_size=test_size, alpha=alpha,
            max_depth=max_depth, random_state=random_state))
        names = list(results)
        table = pd.DataFrame([results[n].table[["Avg.Width", "Avg.Coverage"]].iloc[0] for n in names], index=names)
        width = _model_bars(names, table["Avg.Width"].to_numpy(), "Avg.Width", "Average Width")
        coverage = _model_bars(names, table["Avg.Coverage"].to_numpy(), "Avg.Coverage", "Average Coverage")
        coverage.add_hline(1 - alpha, line_type="dashed")
        options = {"width": width.render(), "coverage": coverage.render()}
        value = {n: results[n].value for n in names}
        return comparison_result(self, inputs, value, table, options)
