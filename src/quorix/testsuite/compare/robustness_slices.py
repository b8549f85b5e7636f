"""Robustness of several models under perturbed inputs, segment by segment of one feature."""

from __future__ import annotations

from typing import Dict, Tuple, Union

from quorix.testsuite.compare._common import SlicingComparison, check_models, run_models
from quorix.utils.calls import compiled, sorted_inputs

__all__ = ["CompareSlicingRobustness"]


class CompareSlicingRobustness(SlicingComparison):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_robustness_slices"
        self.name = "Slicing Robustness Comparison"

    @compiled(checks="compare_robustness_slices")
    def run(
        self,
        features: str,
        dataset: str = "test",
        method: str = "uniform",
        bins: Union[int, Dict] = 10,
        metric: str = None,
        threshold: Union[float, int] = None,
        n_estimators: int = 1000,
        n_repeats: int = 10,
        perturb_features: Union[str, Tuple] = None,
        perturb_method: str = "normal",
        noise_levels: Union[float, int] = 0.1,
        random_state: int = 0,
    ):
        """Compare model robustness across data slices by analysing performance stability under perturbations.

        The models' performance is analysed across slices of the data while perturbations are
        applied to the specified features, measuring the stability of the predictions. The
        segments, found once on the first model's residuals and shared by all models, come
        from a choice of binning methods; the performance from a choice of metrics.

        Parameters
        ----------
        features : str
            The name of the one feature whose segments are compared.
        dataset : {"main", "train", "test"}, default="test"
            The dataset to analyse; the segment bins are also derived on this dataset.
        method : {"uniform", "quantile", "auto-xgb1", "precompute"}, default="uniform"
            The binning method of numerical features: "uniform" (equal-width bins),
            "quantile" (equal-frequency bins), "auto-xgb1" (automatic binning based on
            XGBoost), "precompute" (bin edges given in ``bins``).
        bins : int or dict, default=10
            An integer: the number of bins of a numerical feature (for "quantile" the maximum
            number; for "auto-xgb1" the XGBoost parameter ``max_bin``); a dictionary: bin
            edges per feature name, used with "precompute" only, for example
            {"X0": [0.1, 0.5, 0.9]}. Categorical features take no bins.
        metric : str, default=None
            The performance metric; classification: "ACC", "AUC", "F1", "LogLoss", "Brier"
            (default "AUC"); regression: "MSE", "MAE", "R2" (default "MSE").
        threshold : float or int, default=None
            The threshold that marks non-robust segments as weak; not used when None.
        n_estimators : int, default=1000
            The number of XGBoost trees for "auto-xgb1".
        n_repeats : int, default=10
            The number of times the perturbation is repeated.
        perturb_features : str or tuple, default=None
            The features to perturb; None (or "All Features") perturbs all features.
        perturb_method : {"normal", "quantile"}, default="normal"
            The perturbation of numerical features.
        noise_levels : float or int, default=0.1
            The magnitude of the perturbation.
        random_state : int, default=0
            The random seed.

        Returns
        -------
        ValidationResult
            - key: "compare_robustness_slices"
            - data: Name of the dataset used
            - model: List of the model names
            - inputs: Input parameters used for the test
            - value: Dictionary by model name of the segment records ("Feature", "Segment",
              "Size", the metric, "Sample_ID", "Sample_Dataset", "Segment_Info", "Weak")
            - table: DataFrame of the comparative performance metrics per slice
            - options: A multi-line chart with the slicing feature on the x-axis and the
              performance after perturbation on the y-axis; run ``results.plot()`` to show it

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*robustness*.py
        """
        from quorix.testsuite.diagnose.robustness_slices import SlicingRobustness

        inputs = sorted_inputs(features=features, dataset=dataset, method=method, bins=bins, metric=metric,
                               threshold=threshold, n_estimators=n_estimators, n_repeats=n_repeats,
                               perturb_features=perturb_features, perturb_method=perturb_method,
                               noise_levels=noise_levels, random_state=random_state)
        check_models(self.model)
        metric = self._metric_in_use(metric)
        bins_dict = self._common_bins(features, dataset, method, bins, n_estimators)
        results = run_models(self.model, lambda m: SlicingRobustness(dataset=self.dataset, model=m).run(
            features=(features,), dataset=dataset, perturb_features=perturb_features, perturb_method=perturb_method,
            noise_levels=noise_levels, threshold=threshold, n_repeats=n_repeats, random_state=random_state,
            method="precompute", bins=bins_dict, metric=metric))
        return self._compare(inputs, features, results, metric, metric, threshold)
