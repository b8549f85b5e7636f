"""Performance of a model under perturbed inputs, slice by slice."""

from __future__ import annotations

from typing import Dict, Tuple, Union

import numpy as np

from quorix.testsuite.utils.metric_tools import get_scorer_funcs
from quorix.testsuite.utils.slicing_base import SlicingTestBase, slicing_form
from quorix.testsuite.utils.slicing_stats import scorer_score_func, segment_scores
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["SlicingRobustness"]


def _first_level(noise_levels):
    if isinstance(noise_levels, (list, tuple, np.ndarray)):
        if len(noise_levels) == 0:
            raise ValueError("noise_levels must hold at least one noise level.")
        return noise_levels[0]
    return noise_levels


class SlicingRobustness(SlicingTestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_robustness_slices"
        self.name = "Slicing Robustness"

    @compiled(checks="diagnose_robustness_slices")
    def run(
        self,
        features: Union[str, Tuple] = None,
        dataset: str = "test",
        method: str = "uniform",
        bins: Union[int, Dict] = 10,
        metric: str = None,
        n_estimators: int = 1000,
        threshold: Union[float, int] = None,
        n_repeats: int = 10,
        perturb_features: Union[str, Tuple] = None,
        perturb_method: str = "normal",
        noise_levels: Union[float, int] = 0.1,
        random_state: int = 0,
    ):
        """Evaluate a model's performance under perturbed inputs on the slices of one or two features.

        The model's inputs are perturbed ``n_repeats`` times with the noise level; the rows
        of the split are cut into segments by the bins of a numerical feature or the
        categories of a categorical one, and every segment's metric, averaged over the
        repeats, is judged against the threshold.

        Parameters
        ----------
        features : str or tuple, default=None
            A feature name or a one-element tuple: one-feature slicing; a pair of names:
            two-feature slicing; a tuple of one-element tuples: several one-feature
            slicings in one run; None: every active feature on its own.
        dataset : {"main", "train", "test"}, default="test"
            The split to perturb and slice.
        method : {"uniform", "quantile", "auto-xgb1", "precompute"}, default="uniform"
            Binning of numerical features: equal-width bins; equal-frequency bins; the split
            points of a depth-1 XGBoost model fitted on the residuals; given bin edges.
        bins : int or dict, default=10
            The number of bins of numerical features, or with "precompute" the bin edges by
            feature name (categorical features take none).
        metric : str, default=None
            "MSE", "MAE" or "R2" for regression, "ACC", "AUC", "F1", "LogLoss" or "Brier"
            for classification; None means "MSE" for regression and "AUC" for
            classification.
        n_estimators : int, default=1000
            The number of XGBoost estimators with "auto-xgb1".
        threshold : float or int, default=None
            The metric value beyond which a segment is weak; None means the metric of the
            perturbed predictions on the whole split.
        n_repeats : int, default=10
            The number of perturbations.
        perturb_features : str or tuple, default=None
            The features to perturb; None (or "All Features") means every active feature.
        perturb_method : {"normal", "quantile"}, default="normal"
            Gaussian noise scaled by the feature's spread, or noise on the quantile scale.
        noise_levels : float or int, default=0.1
            The noise level (the first one when several are given).
        random_state : int, default=0
            The seed of the perturbations.

        Returns
        -------
        ValidationResult
            key "diagnose_robustness_slices"; ``value``: one record per non-empty segment
            ("Feature", "Segment", "Size", the metric, "Sample_ID", "Sample_Dataset",
            "Segment_Info", "Threshold", "Weak"); ``table``: the segments, weakest first;
            ``options``: the chart of the slicing, or a dictionary of charts by feature.
            Call ``plot()`` to draw the charts.

        Examples
        --------
        .. minigallery:: robustness
        """
        from quorix.testsuite.diagnose.robustness import RobustnessTest

        inputs = sorted_inputs(features=features, dataset=dataset, method=method, bins=bins, metric=metric,
                               n_estimators=n_estimators, threshold=threshold, n_repeats=n_repeats,
                               perturb_features=perturb_features, perturb_method=perturb_method,
                               noise_levels=noise_levels, random_state=random_state)
        features = self._check_features(features, method)
        metric = self._default_metric(metric)
        form, slicings = slicing_form(features, self.dataset.all_feature_names)
        score_sign, scorer, predict_func = get_scorer_funcs(self.model, metric)
        bins_dict, _, data, X, y, sample_weight, _ = self._split_bins(
            dataset, method, bins, n_estimators, only={f for s in slicings for f in s}, counts=False)

        perturbed = RobustnessTest(dataset=self.dataset, model=self.model)._repeat_perturb_pred(
            X=X, predict_func=predict_func, n_repeats=n_repeats, perturb_features=perturb_features,
            perturb_method=perturb_method, noise_level=_first_level(noise_levels), random_state=random_state)
        perturbed = np.asarray(perturbed, dtype=np.float64).reshape(X.shape[0], -1)

        score_func = scorer_score_func(scorer, sample_weight)
        if threshold is None:
            threshold = score_func(np.arange(X.shape[0]), y, perturbed)
        codings = self._codings(data, slicings, bins_dict)
        scores = segment_scores(codings, score_func, y, perturbed, [(None, None)])[0]
        records, table, options = self._slicings_result(form, codings, scores, metric, threshold, score_sign,
                                                        dataset)
        return ValidationResult(key=self.key, data=self.dataset.name, model=model_label(self.model), inputs=inputs,
                                value=records, table=table, options=options)
