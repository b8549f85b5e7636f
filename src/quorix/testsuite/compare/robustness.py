"""Robustness of several models: their performance under growing input perturbation."""

from __future__ import annotations

from typing import Tuple, Union

import numpy as np

import qxcharts
from quorix.testsuite.base import TestBase
from quorix.testsuite.compare._common import check_models, comparison_result, join_tables, run_models
from quorix.testsuite.utils.slicing_base import by_task
from quorix.utils.calls import compiled, sorted_inputs

__all__ = ["CompareRobustness"]


class CompareRobustness(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_robustness"

    @compiled(checks="compare_robustness")
    def run(
        self,
        dataset: str = "test",
        metric: str = None,
        n_repeats: int = 10,
        perturb_features: Union[str, Tuple] = None,
        perturb_method: str = "normal",
        noise_levels: Union[float, int, Tuple] = 0.1,
        random_state: int = 0,
    ):
        """Compare the robustness of multiple models under perturbations of their inputs.

        Every model's performance is measured with its input features perturbed at each
        noise level, repeated ``n_repeats`` times; the mean performance per noise level is
        compared across the models, starting from the unperturbed performance (level 0).

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The dataset on which robustness is evaluated.
        metric : str, default=None
            The performance metric; classification: "ACC", "AUC", "F1", "LogLoss", "Brier"
            (default "AUC"); regression: "MSE", "MAE", "R2" (default "MSE").
        n_repeats : int, default=10
            How many times the perturbation is repeated at each noise level.
        perturb_features : str or tuple, default=None
            The features to perturb: one feature name or a tuple of names; None (or
            "All Features") perturbs all features.
        perturb_method : {"normal", "quantile"}, default="normal"
            How numerical features are perturbed: Gaussian noise scaled by the feature's
            standard deviation, or noise in quantile space.
        noise_levels : float or tuple, default=0.1
            The size of the perturbation, one value or a tuple of values.
        random_state : int, default=0
            The random seed.

        Returns
        -------
        ValidationResult
            - key: "compare_robustness"
            - data: Name of the dataset used
            - model: List of the model names
            - inputs: Input parameters used for the test
            - value: Dictionary by model name of the robustness test's value
            - table: DataFrame of the performance per noise level and repeat, the models
              side by side
            - options: A line chart of every model's mean performance against the noise
              level; run ``results.plot()`` to show it

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*robustness*.py
        """
        from quorix.testsuite.diagnose.robustness import RobustnessTest

        inputs = sorted_inputs(dataset=dataset, metric=metric, n_repeats=n_repeats, perturb_features=perturb_features,
                               perturb_method=perturb_method, noise_levels=noise_levels, random_state=random_state)
        check_models(self.model)
        results = run_models(self.model, lambda m: RobustnessTest(dataset=self.dataset, model=m).run(
            dataset=dataset, metric=metric, n_repeats=n_repeats, perturb_features=perturb_features,
            perturb_method=perturb_method, noise_levels=noise_levels, random_state=random_state))
        x, y, labels = [], [], []
        for name, result in results.items():
            means = result.table.mean(axis=0)
            x.extend(float(level) for level in means.index)
            y.extend(np.asarray(means, dtype=np.float64))
            labels.extend([name] * len(means))
        if metric is None:
            metric = by_task(self.dataset.task_type, self.REGRESSION_METRIC_DEFAULT,
                             self.CLASSIFICATION_METRIC_DEFAULT)
        chart = qxcharts.lineplot(x=x, y=y, label=labels, symbol="circle")
        chart.set_title("Robustness Comparison")
        chart.set_xaxis(axis_name="Noise Level")
        chart.set_yaxis(axis_name=metric)
        chart.set_legend()
        chart.set_tooltip(precision=4)
        value = {name: r.value for name, r in results.items()}
        table = join_tables({name: r.table for name, r in results.items()})
        return comparison_result(self, inputs, value, table, chart.render())
