"""Reliability of several models' prediction intervals, segment by segment of one feature."""

from __future__ import annotations

from typing import Dict, Union

from quorix.testsuite.compare._common import SlicingComparison, check_models, run_models
from quorix.utils.calls import compiled, sorted_inputs

__all__ = ["CompareSlicingReliability"]

_LABELS = {"width": "Width", "coverage": "Coverage"}


class CompareSlicingReliability(SlicingComparison):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_reliability_slices"
        self.name = "Slicing Reliability Comparison"

    @compiled(checks="compare_reliability_slices")
    def run(
        self,
        features: str,
        train_dataset: str = "test",
        test_dataset: str = "test",
        test_size: float = 0.5,
        method: str = "uniform",
        bins: Union[int, Dict] = 10,
        n_estimators: int = 1000,
        threshold: Union[float, int] = None,
        metric: str = "width",
        alpha: float = 0.1,
        max_depth: int = 5,
        random_state: int = 0,
    ):
        """Compare reliability metrics across slices of data for multiple models.

        Reliability metrics such as the prediction-interval width and coverage are compared
        across slices of the data for multiple models: the specified feature segments the
        dataset, and the metrics are computed with the chosen method and parameters. The
        segments are found once, on the first model's residuals, and shared by all models.

        Parameters
        ----------
        features : str
            The name of the one feature whose segments are compared.
        train_dataset : {"main", "train", "test"}, default="test"
            The dataset used for training and calibration; the segment bins are also derived
            on this dataset.
        test_dataset : {"main", "train", "test"}, default="test"
            The dataset used for evaluation and comparison.
        test_size : float, default=0.5
            The proportion of data used as the test part when ``train_dataset`` equals
            ``test_dataset``; between 0 and 1.
        method : {"uniform", "quantile", "auto-xgb1", "precompute"}, default="uniform"
            The binning method: "uniform" (equal-width bins), "quantile" (equal-frequency
            bins), "auto-xgb1" (automatic binning based on XGBoost), "precompute" (bin edges
            given in ``bins``).
        bins : int or dict, default=10
            An integer: the number of bins of a numerical feature (for "quantile" the maximum
            number; for "auto-xgb1" the XGBoost parameter ``max_bin``); a dictionary: bin
            edges per feature name, used with "precompute" only, for example
            {"X0": [0.1, 0.5, 0.9]}. Categorical features take no bins.
        n_estimators : int, default=1000
            The number of XGBoost trees for "auto-xgb1".
        threshold : float or int, default=None
            The threshold that marks unreliable segments as weak; not used when None.
        metric : {"width", "coverage"}, default="width"
            "width" (average prediction-interval width) or "coverage" (average coverage
            rate).
        alpha : float, default=0.1
            The target coverage level of the prediction intervals, between 0 and 1.
        max_depth : int, default=5
            The maximum tree depth of the gradient-boosting model (regression only).
        random_state : int, default=0
            The random seed.

        Returns
        -------
        ValidationResult
            - key: "compare_reliability_slices"
            - data: Name of the dataset used
            - model: List of the model names
            - inputs: Input parameters used for the test
            - value: Dictionary by model name of the segment records ("Feature", "Segment",
              "Size", "Width" or "Coverage", "Sample_ID", "Sample_Dataset", "Segment_Info",
              "Weak")
            - table: DataFrame of the reliability statistics per slice, the models side by side
            - options: A multi-line chart with the slicing feature on the x-axis and the
              metric of every model on the y-axis; run ``results.plot()`` to show it

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*reliability*.py
        """
        from quorix.testsuite.diagnose.reliability_slices import SlicingReliability

        inputs = sorted_inputs(features=features, train_dataset=train_dataset, test_dataset=test_dataset,
                               test_size=test_size, method=method, bins=bins, n_estimators=n_estimators,
                               threshold=threshold, metric=metric, alpha=alpha, max_depth=max_depth,
                               random_state=random_state)
        check_models(self.model)
        bins_dict = self._common_bins(features, train_dataset, method, bins, n_estimators)
        if metric not in _LABELS:
            raise ValueError('metric must be "width" or "coverage", got %r.' % (metric,))
        results = run_models(self.model, lambda m: SlicingReliability(dataset=self.dataset, model=m).run(
            features=(features,), train_dataset=train_dataset, test_dataset=test_dataset, test_size=test_size,
            threshold=threshold, metric=metric, alpha=alpha, max_depth=max_depth, random_state=random_state,
            method="precompute", bins=bins_dict))
        return self._compare(inputs, features, results, _LABELS[metric], _LABELS[metric], threshold)
