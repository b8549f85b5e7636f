"""Pairwise interaction strength of one model: Friedman's H-statistics."""

from __future__ import annotations

from typing import List, Tuple, Union

import numpy as np
import pandas as pd

import qxcharts
from quorix.testsuite.base import TestBase
from quorix.testsuite.explain._common import sampled_split, unsupported_task
from quorix.testsuite.utils.metric_tools import get_predict_func
from quorix.testsuite.utils.partial_dependence import partial_dependence
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CLASSIFICATION, REGRESSION
from quorix.utils.labels import model_label
from quorix.utils.progress import progress
from quorix.utils.results import ValidationResult

__all__ = ["HStatistics"]


class HStatistics(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_hstatistic"

    @staticmethod
    def _visualize(feature_names, feature_importance):
        chart = qxcharts.barplot(x=feature_names, y=feature_importance, orient="horizontal")
        chart.set_title("H-statistic")
        chart.set_tooltip(precision=4)
        return chart.render()

    @compiled(none_ok=("sample_size",), checks="explain_hstatistic")
    def run(
        self,
        features: Union[Tuple, List] = None,
        dataset: str = "test",
        sample_size: int = 5000,
        percentiles: Tuple = (0, 1),
        grid_resolution: int = 10,
        response_method: str = "auto",
        random_state: int = 0,
    ):
        """Calculate H-statistics for all feature pairs to measure feature interactions.

        The H-statistic measures the strength of interaction effects between pairs of
        features by comparing their joint effect to the sum of their individual effects. It
        quantifies how much of the combined effect of two features comes from their
        interaction.

        1. A value of 0 means no interaction: the features act independently. Values closer
           to 1 mean a stronger interaction.
        2. The statistic is hard to compare across pairs, as its denominator depends on the
           pair; weak main effects can give misleadingly high values.
        3. Values greater than 1 are possible but harder to interpret; they occur when the
           variance of the interaction effect exceeds that of the partial dependence.

        Parameters
        ----------
        features : tuple or list, default=None
            The features whose pairs are analysed; None uses all features of the dataset.
        dataset : {"main", "train", "test"}, default="test"
            The dataset to use.
        sample_size : int, default=5000
            The number of randomly sampled rows used to speed up the calculation; None uses
            all rows.
        percentiles : tuple of two numbers, default=(0, 1)
            The lower and upper percentiles that set the extreme values of each feature's
            grid; both within [0, 1].
        grid_resolution : int, default=10
            The number of equally spaced grid points for each feature.
        response_method : {"auto", "predict_proba", "decision_function"}, default="auto"
            For binary classification, the model output that is explained: "auto" (the
            probability of the positive class when the model offers probabilities, otherwise
            its decision function), "predict_proba" (the probability of the positive class)
            or "decision_function" (the decision function's output).
        random_state : int, default=0
            The seed of the row sampling.

        Returns
        -------
        ValidationResult
            - key: "explain_hstatistic"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters used for the test
            - value: For each feature name, a dictionary of the H-statistics between this
              feature and the other features
            - table: DataFrame of the H-statistics of all feature pairs
            - options: Visualization options of a heat map of the H-statistics; run
              ``results.plot()`` to show it

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*global_explain*.py
        """
        inputs = sorted_inputs(features=features, dataset=dataset, sample_size=sample_size,
                               percentiles=percentiles, grid_resolution=grid_resolution,
                               response_method=response_method, random_state=random_state)
        names = self.dataset.feature_names
        features = list(names if features is None else features)
        features_idx = [names.index(f) for f in features]

        sample = sampled_split(self.dataset, dataset, sample_size, random_state)[0]

        task = self.dataset.task_type
        if task == REGRESSION:
            predict_func = self.model.predict
        elif task == CLASSIFICATION:
            if not hasattr(self.model, "classes_"):
                self.model.classes_ = np.unique(self.dataset.get_X_y_data(dataset=dataset)[1])
            predict_func = get_predict_func(model=self.model, task_type=CLASSIFICATION,
                                            response_method=response_method)
        else:
            raise unsupported_task(task)

        def dependence(columns):
            result = partial_dependence(self.model, sample, features=columns, grid_resolution=grid_resolution,
                                        percentiles=percentiles, response_method=response_method)
            return result["average"][0]

        n = len(features)
        res_table = np.nan * np.zeros((n, n))
        # one step per partial dependence, every feature's, then every pair's, after the mean prediction
        with progress(1 + n + n * (n - 1) // 2, "H-statistics", unit="dependences") as bar:
            bar.describe("the mean prediction of %d rows" % sample.shape[0])
            prediction_mu = np.mean(predict_func(sample))
            bar.advance(detail="")
            pdp_values = {}
            for i in features_idx:
                pdp_values[names[i]] = dependence([i]) - prediction_mu
                bar.advance(detail=names[i])
            for i in range(n):
                for j in range(i + 1, n):
                    fidx1, fidx2 = features_idx[i], features_idx[j]
                    pdp_value = dependence([fidx1, fidx2]) - prediction_mu
                    purified = (pdp_value - pdp_values[names[fidx1]].reshape(-1, 1)
                                - pdp_values[names[fidx2]].reshape(1, -1))
                    with np.errstate(divide="warn", invalid="warn"):
                        h_value = np.sum(purified ** 2) / np.sum(pdp_value ** 2)
                    res_table[i, j] = res_table[j, i] = h_value
                    bar.advance(detail="%s x %s" % (names[fidx1], names[fidx2]))

        chart = qxcharts.heatmap(data=res_table)
        chart.set_xaxis(data=features)
        chart.set_yaxis(data=features)
        chart.set_tooltip(precision=4)
        chart.set_title("H-statistic")
        table = pd.DataFrame(res_table, index=features, columns=features)
        return ValidationResult(key=self.key, data=self.dataset.name, model=model_label(self.model), inputs=inputs,
                                value=table.to_dict(), table=table, options=chart.render())
