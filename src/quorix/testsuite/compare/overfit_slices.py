"""Train-test gap of several models, segment by segment of one feature."""

from __future__ import annotations

from typing import Dict, Union

from quorix.testsuite.compare._common import SlicingComparison, check_models, run_models
from quorix.utils.calls import compiled, sorted_inputs

__all__ = ["CompareSlicingOverfit"]


class CompareSlicingOverfit(SlicingComparison):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_overfit_slices"
        self.name = "Slicing Overfit Comparison"

    @compiled(checks="compare_overfit_slices")
    def run(
        self,
        features: str,
        train_dataset: str = "train",
        test_dataset: str = "test",
        metric: str = None,
        method: str = "uniform",
        bins: Union[int, Dict] = 10,
        n_estimators: int = 1000,
        threshold: Union[float, int] = None,
    ):
        """Compare the overfitting of multiple models across slices of one feature.

        The gap between the test and the training performance (test minus train) of every
        model is computed on every segment of the feature; the segments are found once, on
        the first model's residuals on the training dataset, and shared by all models.

        Parameters
        ----------
        features : str
            The name of the one feature whose segments are compared.
        train_dataset : {"main", "train", "test"}, default="train"
            The training dataset; the segment bins are derived on it.
        test_dataset : {"main", "train", "test"}, default="test"
            The test dataset.
        metric : str, default=None
            The performance metric; classification: "ACC", "AUC", "F1", "LogLoss", "Brier"
            (default "AUC"); regression: "MSE", "MAE", "R2" (default "MSE").
        method : {"uniform", "quantile", "auto-xgb1", "precompute"}, default="uniform"
            The binning method of numerical features: equal-width bins, equal-frequency
            bins, the split points of a depth-1 XGBoost model fitted on the residuals, or the
            bin edges given in ``bins``.
        bins : int or dict, default=10
            The number of bins of numerical features, or with "precompute" the bin edges by
            feature name (categorical features take none).
        n_estimators : int, default=1000
            The number of XGBoost trees for "auto-xgb1".
        threshold : float or int, default=None
            The gap beyond which a segment is weak; None means the gap on the whole datasets.

        Returns
        -------
        ValidationResult
            - key: "compare_overfit_slices"
            - data: Name of the dataset used
            - model: List of the model names
            - inputs: Input parameters used for the test
            - value: Dictionary by model name of the segment records (sizes and metric on
              both datasets and their "GAP")
            - table: DataFrame of the segments, the models side by side
            - options: A multi-line chart with the slicing feature on the x-axis and every
              model's gap on the y-axis; run ``results.plot()`` to show it

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*overfit*.py
        """
        from quorix.testsuite.diagnose.overfit_slices import SlicingOverfit

        inputs = sorted_inputs(features=features, train_dataset=train_dataset, test_dataset=test_dataset,
                               metric=metric, method=method, bins=bins, n_estimators=n_estimators,
                               threshold=threshold)
        check_models(self.model)
        metric = self._metric_in_use(metric)
        bins_dict = self._common_bins(features, train_dataset, method, bins, n_estimators)
        results = run_models(self.model, lambda m: SlicingOverfit(dataset=self.dataset, model=m).run(
            features=(features,), train_dataset=train_dataset, test_dataset=test_dataset, metric=metric,
            method="precompute", bins=bins_dict, threshold=threshold))
        return self._compare(inputs, features, results, "%s GAP" % (metric,), "GAP", threshold,
                             size_key=train_dataset + "-Size")
