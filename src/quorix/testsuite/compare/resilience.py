"""Resilience of several models: their performance on growing fractions of worst samples."""

from __future__ import annotations

from typing import Tuple

import qxcharts
from quorix.testsuite.base import TestBase
from quorix.testsuite.compare._common import check_models, comparison_result, join_tables, run_models
from quorix.utils.calls import compiled, sorted_inputs

__all__ = ["CompareResilience"]


class CompareResilience(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_resilience"

    @compiled(checks="compare_resilience")
    def run(
        self,
        dataset: str = "test",
        metric: str = None,
        method: str = "worst-sample",
        alphas: Tuple = None,
        n_clusters: int = 10,
        random_state: int = 0,
    ):
        """Compare model resilience performance under data shifts across multiple models.

        The models' performance under data shifts is compared by their resilience scores:
        the performance on growing fractions of the worst samples, with the dataset, the
        metric and the method for finding the problematic samples chosen by the user.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The dataset to analyse.
        metric : str, default=None
            The performance metric; classification: "ACC", "AUC", "F1", "LogLoss", "Brier"
            (default "AUC"); regression: "MSE", "MAE", "R2" (default "MSE").
        method : {"worst-sample", "worst-cluster", "outer-sample", "hard-sample"}, default="worst-sample"
            How the worst samples are found: "worst-sample" ranks samples by their
            prediction error; "worst-cluster" groups samples into clusters and identifies
            problematic clusters; "outer-sample" uses PCA to detect statistical outliers;
            "hard-sample" trains a metamodel to identify inherently difficult samples.
        alphas : tuple, default=None
            The fractions of worst samples, each within (0, 1]; None stands for the ten
            fractions 0.1, 0.2, ..., 0.9, 1.0.
        n_clusters : int, default=10
            The number of clusters of the "worst-cluster" method.
        random_state : int, default=0
            The random seed.

        Returns
        -------
        ValidationResult
            - key: "compare_resilience"
            - data: Name of the dataset used
            - model: List of the model names
            - inputs: Input parameters used for the test
            - value: Dictionary by model name; per fraction of worst samples the "score" and
              the sample indices as "data_info", which the data set's drift test takes::

                  info = result.value[model_name][0.2]["data_info"]
                  drift = dataset.drift_check_test(**info)

            - table: DataFrame of the performance across the fractions, the models side by side
            - options: A multi-line chart with the fractions of worst samples (0 to 1) on the
              x-axis and the performance metric on the y-axis; run ``results.plot()`` to show it

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*resilience*.py
        """
        from quorix.testsuite.diagnose.resilience import ResilienceTest

        inputs = sorted_inputs(dataset=dataset, metric=metric, method=method, alphas=alphas, n_clusters=n_clusters,
                               random_state=random_state)
        check_models(self.model)
        results = run_models(self.model, lambda model: ResilienceTest(dataset=self.dataset, model=model).run(
            dataset=dataset, metric=metric, method=method, alphas=alphas, n_clusters=n_clusters,
            random_state=random_state))
        ticks, scores, label_name = [], [], []
        for name, result in results.items():
            ticks.extend(result.value.keys())
            scores.extend(entry["score"] for entry in result.value.values())
            label_name.extend(name for _ in result.value)
        chart = qxcharts.lineplot(x=ticks, y=scores, label=label_name)
        chart.set_tooltip(precision=4)
        chart.set_legend()
        chart.set_title("Resilience Performance")
        chart.set_xaxis(axis_name="Fractions of Worst Samples")
        chart.set_yaxis(axis_name=metric)
        value = {name: r.value for name, r in results.items()}
        table = join_tables({name: r.table for name, r in results.items()})
        return comparison_result(self, inputs, value, table, chart.render())
