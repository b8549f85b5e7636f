"""Fairness of several models, segment by segment of one feature."""

from __future__ import annotations

import copy
from typing import Dict, Union

from quorix.testsuite.compare._common import SlicingComparison, check_models, run_models
from quorix.testsuite.utils.slicing_base import by_task
from quorix.utils.calls import compiled, sorted_inputs

__all__ = ["CompareSlicingFairness"]


class CompareSlicingFairness(SlicingComparison):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_fairness_slices"
        self.name = "Slicing Fairness Comparison"

    @compiled(checks="compare_fairness_slices")
    def run(
        self,
        group_config,
        features: str,
        favorable_label: int = 1,
        dataset: str = "test",
        metric: str = None,
        method: str = "uniform",
        bins: Union[int, Dict] = 10,
        n_estimators: int = 1000,
        threshold: Union[float, int] = None,
    ):
        """Compare the fairness of multiple models across slices of one feature.

        For every protected group of ``group_config`` the fairness metric of every model is
        computed on every segment of the feature; the segments are found once, on the first
        model's residuals, and shared by all models.

        Parameters
        ----------
        group_config : dict
            The protected and reference groups by group name, given by numeric bounds, by
            categories or by weights.
        features : str
            The name of the one feature whose segments are compared.
        favorable_label : int, default=1
            The favourable outcome of classification (1 or 0); for regression 1 means that
            large predictions are favourable, 0 small ones.
        dataset : {"main", "train", "test"}, default="test"
            The dataset to analyse; the segment bins are also derived on this dataset.
        metric : str, default=None
            The fairness metric; None means "AIR" for classification and "SMD" for
            regression.
        method : {"uniform", "quantile", "auto-xgb1", "precompute"}, default="uniform"
            The binning method of numerical features.
        bins : int or dict, default=10
            The number of bins of numerical features, or with "precompute" the bin edges by
            feature name (categorical features take none).
        n_estimators : int, default=1000
            The number of XGBoost trees for "auto-xgb1".
        threshold : float or int, default=None
            The metric value below which a segment is weak; None means the metric on the
            whole dataset.

        Returns
        -------
        ValidationResult
            - key: "compare_fairness_slices"
            - data: Name of the dataset used
            - model: List of the model names
            - inputs: Input parameters used for the test
            - value: Dictionary by model name of the segment records by group
            - table: Dictionary by group of the DataFrame of the segments, the models side
              by side
            - options: Dictionary by group of a multi-line chart with the slicing feature on
              the x-axis and every model's fairness metric on the y-axis; run
              ``results.plot()`` to show them

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*fairness*.py
        """
        from quorix.testsuite.diagnose.fairness import FairnessTest
        from quorix.testsuite.diagnose.fairness_slices import SlicingFairness

        inputs = sorted_inputs(group_config=group_config, features=features, favorable_label=favorable_label,
                               dataset=dataset, metric=metric, method=method, bins=bins,
                               n_estimators=n_estimators, threshold=threshold)
        check_models(self.model)
        if metric is None:
            metric = by_task(self.dataset.task_type, FairnessTest.FAIRNESS_METRIC_REGRESSION,
                             FairnessTest.FAIRNESS_METRIC_CLASSIFICATION)
        bins_dict = self._common_bins(features, dataset, method, bins, n_estimators)
        results = run_models(self.model, lambda m: SlicingFairness(dataset=self.dataset, model=m).run(
            group_config=copy.deepcopy(group_config), features=(features,), favorable_label=favorable_label,
            dataset=dataset, metric=metric, method="precompute", bins=bins_dict, threshold=threshold))
        return self._compare(inputs, features, results, metric, metric, threshold, groups=list(group_config))
