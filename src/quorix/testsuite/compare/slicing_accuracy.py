"""Performance of several models, segment by segment of one feature."""

from __future__ import annotations

from typing import Dict, Union

from quorix.testsuite.compare._common import SlicingComparison, check_models, run_models
from quorix.utils.calls import compiled, sorted_inputs

__all__ = ["CompareSlicingAccuracy"]


class CompareSlicingAccuracy(SlicingComparison):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_slicing_accuracy"
        self.name = "Slicing Accuracy Comparison"

    @compiled(checks="compare_slicing_accuracy")
    def run(
        self,
        features: str,
        dataset: str = "test",
        metric: str = None,
        method: str = "uniform",
        bins: Union[int, Dict] = 10,
        n_estimators: int = 1000,
        threshold: Union[float, int] = None,
    ):
        """Compare the predictive performance of multiple models across slices of one feature.

        The dataset is cut into segments by the bins of a numerical feature or the categories
        of a categorical one, found once on the first model's residuals, and every model's
        metric is computed on every segment.

        Parameters
        ----------
        features : str
            The name of the one feature whose segments are compared.
        dataset : {"main", "train", "test"}, default="test"
            The dataset to analyse; the segment bins are also derived on this dataset.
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
            The metric value beyond which a segment is weak; None means the metric on the
            whole dataset.

        Returns
        -------
        ValidationResult
            - key: "compare_slicing_accuracy"
            - data: Name of the dataset used
            - model: List of the model names
            - inputs: Input parameters used for the test
            - value: Dictionary by model name of the segment records
            - table: DataFrame of the metric per segment, the models side by side
            - options: A multi-line chart with the slicing feature on the x-axis and every
              model's metric on the y-axis; run ``results.plot()`` to show it

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*slicing_accuracy*.py
        """
        from quorix.testsuite.diagnose.slicing_accuracy import SlicingAccuracy

        inputs = sorted_inputs(features=features, dataset=dataset, metric=metric, method=method, bins=bins,
                               n_estimators=n_estimators, threshold=threshold)
        check_models(self.model)
        metric = self._metric_in_use(metric)
        bins_dict = self._common_bins(features, dataset, method, bins, n_estimators)
        results = run_models(self.model, lambda m: SlicingAccuracy(dataset=self.dataset, model=m).run(
            features=(features,), dataset=dataset, method="precompute", bins=bins_dict, metric=metric,
            threshold=threshold))
        return self._compare(inputs, features, results, metric, metric, threshold)
