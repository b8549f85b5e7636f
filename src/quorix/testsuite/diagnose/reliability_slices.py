"""Reliability of a model's prediction intervals, slice by slice."""

from __future__ import annotations

from typing import Dict, Tuple, Union

import numpy as np

from quorix.testsuite.utils.slicing_base import SlicingTestBase, slicing_form
from quorix.testsuite.utils.slicing_stats import mean_score_func, segment_scores
from quorix.testsuite.utils.slicing_utils import get_slicing_bins
from quorix.testsuite._rules import RELIABILITY_METRIC
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["SlicingReliability"]

# metric -> (label in the records, sign: +1 when a larger value is better)
_METRICS = {"width": ("Width", -1), "coverage": ("Coverage", 1)}


class SlicingReliability(SlicingTestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_reliability_slices"
        self.name = "Slicing Reliability"

    @compiled(checks="diagnose_reliability_slices")
    def run(
        self,
        features: Union[str, Tuple] = None,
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
        """Evaluate the reliability of a model's prediction intervals on the slices of one or two features.

        Split conformal prediction intervals (regression) or prediction sets (binary
        classification) are calibrated on one part of the data and evaluated on the other;
        the evaluation rows are cut into segments by the bins of a numerical feature or the
        categories of a categorical one, and the average interval width or coverage of
        every segment is judged against the threshold.

        Parameters
        ----------
        features : str or tuple, default=None
            A feature name or a one-element tuple: one-feature slicing; a pair of names:
            two-feature slicing; a tuple of one-element tuples: several one-feature
            slicings in one run; None: every active feature on its own.
        train_dataset : {"main", "train", "test"}, default="test"
            The split used for calibration.
        test_dataset : {"main", "train", "test"}, default="test"
            The split evaluated and sliced.
        test_size : float, default=0.5
            The share of the rows used for evaluation when both splits are the same.
        method : {"uniform", "quantile", "auto-xgb1", "precompute"}, default="uniform"
            Binning of numerical features: equal-width bins; equal-frequency bins; the split
            points of a depth-1 XGBoost model fitted on the residuals; given bin edges.
        bins : int or dict, default=10
            The number of bins of numerical features, or with "precompute" the bin edges by
            feature name (categorical features take none).
        n_estimators : int, default=1000
            The number of XGBoost estimators with "auto-xgb1".
        threshold : float or int, default=None
            The average width above which (or coverage below which) a segment is weak;
            None means the average over all evaluation rows.
        metric : {"width", "coverage"}, default="width"
            The average prediction-interval width or the average coverage.
        alpha : float, default=0.1
            The target miscoverage: the intervals aim at a coverage of 1 - alpha.
        max_depth : int, default=5
            The maximum tree depth of the gradient-boosting models of the intervals
            (regression).
        random_state : int, default=0
            The seed of the calibration/evaluation division and of the interval models.

        Returns
        -------
        ValidationResult
            key "diagnose_reliability_slices"; ``value``: one record per non-empty segment
            ("Feature", "Segment", "Size", "Width" or "Coverage", "Sample_ID" (positions in
            ``test_dataset``), "Sample_Dataset", "Segment_Info", "Threshold", "Weak");
            ``table``: the segments, weakest first; ``options``: the chart of the slicing, or
            a dictionary of charts by feature.  Call ``plot()`` to draw the charts.

        Examples
        --------
        .. minigallery:: reliability
        """
        from quorix.testsuite.diagnose.reliability import ReliabilityTest

        inputs = sorted_inputs(features=features, train_dataset=train_dataset, test_dataset=test_dataset,
                               test_size=test_size, method=method, bins=bins, n_estimators=n_estimators,
                               threshold=threshold, metric=metric, alpha=alpha, max_depth=max_depth,
                               random_state=random_state)
        RELIABILITY_METRIC.check("metric", metric)
        label, score_sign = _METRICS[metric]
        features = self._check_features(features, method)
        form, slicings = slicing_form(features, self.dataset.all_feature_names)

        result = ReliabilityTest(dataset=self.dataset, model=self.model).run(
            train_dataset=train_dataset, test_dataset=test_dataset, test_size=test_size, alpha=alpha,
            max_depth=max_depth, random_state=random_state)
        interval = result.value["interval"]
        rows = np.asarray(interval["sample_idx"], dtype=np.int64)
        values = np.asarray(interval[label], dtype=np.float64).ravel()

        data = self.dataset.get_data(dataset=test_dataset, active_sample=True, active_feature=False)[rows]
        sample_weight = self.dataset.get_X_y_data(dataset=test_dataset)[2]
        if sample_weight is not None:
            sample_weight = np.asarray(sample_weight)[rows]
        residuals = np.asarray(interval["y"], dtype=np.float64).ravel() - np.asarray(
            interval["Prediction"], dtype=np.float64).ravel()
        if method == "auto-xgb1":
            source, names, types = np.asarray(interval["X"]), self.dataset.feature_names, self.dataset.feature_types
        else:
            source, names, types = data, self.dataset.all_feature_names, self.dataset.all_feature_types
        bins_dict = get_slicing_bins(X=source, residuals=residuals, sample_weight=sample_weight,
                                     feature_names=names, feature_types=types, method=method, bins=bins,
                                     n_estimators=n_estimators)[0]

        score_func = mean_score_func(values)
        if threshold is None:
            threshold = score_func(np.arange(values.shape[0]))
        codings = self._codings(data, slicings, bins_dict)
        scores = segment_scores(codings, score_func, None, None, [(None, None)])[0]
        records, table, options = self._slicings_result(form, codings, scores, label, threshold, score_sign,
                                                        test_dataset, row_ids=rows)
        return ValidationResult(key=self.key, data=self.dataset.name, model=model_label(self.model), inputs=inputs,
                                value=records, table=table, options=options)
