"""Fairness of several models between protected and reference groups."""

from __future__ import annotations

import copy
from typing import Union

import numpy as np
import pandas as pd

import qxcharts
from quorix.testsuite.base import TestBase
from quorix.testsuite.compare._common import check_models, comparison_result, run_models
from quorix.testsuite.utils.slicing_base import by_task
from quorix.utils.calls import compiled, sorted_inputs

__all__ = ["CompareFairness"]


def _group_bars(groups, by_model, metric, title, threshold=None):
    x = [g for _ in by_model for g in groups]
    y = [v for values in by_model.values() for v in values]
    labels = [name for name in by_model for _ in groups]
    chart = qxcharts.barplot(x=x, y=y, label=labels, orient="vertical")
    if threshold is not None:
        chart.add_hline(float(threshold), line_type="dashed")
    chart.set_title(title)
    chart.set_yaxis(axis_name=metric)
    chart.set_legend()
    chart.set_tooltip(precision=4)
    return chart.render()


class CompareFairness(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_fairness"

    @compiled(checks="compare_fairness")
    def run(
        self,
        group_config,
        favorable_label: int = 1,
        dataset: str = "test",
        metric: str = None,
        threshold: Union[float, int] = None,
    ):
        """Compare the fairness of multiple models between protected and reference groups.

        For every group of ``group_config`` the fairness metric of every model's predictions
        is computed between the group's protected and reference members, together with the
        Kolmogorov-Smirnov distance between the model outputs of the two.

        Parameters
        ----------
        group_config : dict
            The protected and reference groups by group name, given by numeric bounds, by
            categories or by weights.
        favorable_label : int, default=1
            The favourable outcome of classification (1 or 0); for regression 1 means that
            large predictions are favourable, 0 small ones.
        dataset : {"main", "train", "test"}, default="test"
            The dataset to analyse.
        metric : str, default=None
            The fairness metric; None means "AIR" for classification and "SMD" for
            regression.
        threshold : float or int, default=None
            A reference level drawn on the chart of the fairness metric.

        Returns
        -------
        ValidationResult
            - key: "compare_fairness"
            - data: Name of the dataset used
            - model: List of the model names
            - inputs: Input parameters used for the test
            - value: Dictionary by model name of the fairness test's value
            - table: DataFrame with one row per model and one column per group
            - options: Dictionary of two grouped bar charts by group, "fairness" (the
              fairness metric of every model) and "distance" (the KS distance); run
              ``results.plot()`` to show them

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*fairness*.py
        """
        from quorix.testsuite.diagnose.fairness import FairnessTest

        inputs = sorted_inputs(group_config=group_config, favorable_label=favorable_label, dataset=dataset,
                               metric=metric, threshold=threshold)
        check_models(self.model)
        results = run_models(self.model, lambda m: FairnessTest(dataset=self.dataset, model=m).run(
            group_config=copy.deepcopy(group_config), favorable_label=favorable_label, dataset=dataset,
            metric=metric, threshold=threshold))
        names = list(results)
        table = pd.concat([results[n].table for n in names])
        table.index = names
        groups = list(table.columns)
        if metric is None:
            metric = by_task(self.dataset.task_type, FairnessTest.FAIRNESS_METRIC_REGRESSION,
                             FairnessTest.FAIRNESS_METRIC_CLASSIFICATION)
        fairness = {n: table.loc[n].to_numpy(dtype=np.float64) for n in names}
        distance = {n: [float(results[n].value[g]["distance"]) for g in groups] for n in names}
        options = {"fairness": _group_bars(groups, fairness, metric, "Fairness Comparison", threshold),
                   "distance": _group_bars(groups, distance, "KS Distance", "Distance Comparison")}
        value = {n: results[n].value for n in names}
        return comparison_result(self, inputs, value, table, options)
