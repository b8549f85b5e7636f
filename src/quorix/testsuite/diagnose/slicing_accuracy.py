"""Performance of a model slice by slice."""

from __future__ import annotations

from typing import Dict, Tuple, Union

import numpy as np

from quorix.testsuite.utils.metric_tools import get_scorer_funcs
from quorix.testsuite.utils.slicing_base import SlicingTestBase, slicing_form
from quorix.testsuite.utils.slicing_stats import scorer_score_func, segment_scores
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["SlicingAccuracy"]


class SlicingAccuracy(SlicingTestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_slicing_accuracy"
        self.name = "Slicing Accuracy"

    @compiled(checks="diagnose_slicing_accuracy")
    def run(
        self,
        features: Union[str, Tuple] = None,
        dataset: str = "test",
        metric: str = None,
        method: str = "uniform",
        bins: Union[int, Dict] = 10,
        n_estimators: int = 1000,
        threshold: Union[float, int] = None,
    ):
        """Evaluate a model's performance on the slices of one or two features.

        The rows of the split are cut into segments by the bins of a numerical feature or
        the categories of a categorical one (for a pair of features, by the cells of both);
        the performance metric is computed on every segment, with the split's sample
        weights, and the segments whose metric is worse than the threshold are flagged as
        weak.

        Parameters
        ----------
        features : str or tuple, default=None
            A feature name or a one-element tuple: one-feature slicing; a pair of names:
            two-feature slicing; a tuple of one-element tuples: several one-feature
            slicings in one run; None: every active feature on its own.
        dataset : {"main", "train", "test"}, default="test"
            The split to slice.
        metric : str, default=None
            "MSE", "MAE" or "R2" for regression, "ACC", "AUC", "F1", "LogLoss" or "Brier"
            for classification; None means "MSE" for regression and "AUC" for
            classification.
        method : {"uniform", "quantile", "auto-xgb1", "precompute"}, default="uniform"
            Binning of numerical features: equal-width bins; equal-frequency bins (possibly
            fewer because of ties); the split points of a depth-1 XGBoost model fitted on
            the residuals; given bin edges.
        bins : int or dict, default=10
            The number of bins of numerical features (the maximum for "quantile", XGBoost's
            ``max_bin`` for "auto-xgb1"), or with "precompute" the bin edges by feature
            name (categorical features take none).
        n_estimators : int, default=1000
            The number of XGBoost estimators with "auto-xgb1".
        threshold : float or int, default=None
            The metric value beyond which a segment is weak; None means the metric on the
            whole split.

        Returns
        -------
        ValidationResult
            key "diagnose_slicing_accuracy"; ``value``: one record per non-empty segment
            ("Feature", "Segment" or "Feature1", "Segment1", "Feature2", "Segment2",
            "Size", the metric, "Sample_ID", "Sample_Dataset", "Segment_Info", "Threshold",
            "Weak"), the records of every feature of a batch one after another; ``table``:
            the segments, weakest first; ``options``: the chart of the slicing, or a
            dictionary of charts by feature for a batch.  Call ``plot()`` to draw the
            charts or ``plot(name)`` for one of them.

        Examples
        --------
        .. minigallery:: quorix.testsuite.diagnose.slicing_accuracy.SlicingAccuracy
        """
        inputs = sorted_inputs(features=features, dataset=dataset, metric=metric, method=method, bins=bins,
                               n_estimators=n_estimators, threshold=threshold)
        features = self._check_features(features, method)
        metric = self._default_metric(metric)
        form, slicings = slicing_form(features, self.dataset.all_feature_names)
        score_sign, scorer, predict_func = get_scorer_funcs(self.model, metric)

        bins_dict, _, data, X, y, sample_weight, task_prediction = self._split_bins(
            dataset, method, bins, n_estimators, only={f for s in slicings for f in s}, counts=False)
        prediction = self._scorer_prediction(metric, predict_func, X, task_prediction)
        score_func = scorer_score_func(scorer, sample_weight)
        if threshold is None:
            threshold = scorer(y=np.asarray(y), prediction=prediction, sample_weight=sample_weight)

        codings = self._codings(data, slicings, bins_dict, self._data_names(data, X), self._data_types(data, X))
        scores = segment_scores(codings, score_func, y, prediction, [(None, None)])[0]
        records, table, options = self._slicings_result(form, codings, scores, metric, threshold, score_sign,
                                                        dataset)
        return ValidationResult(
            key=self.key, data=self.dataset.name, model=model_label(self.model), inputs=inputs,
            value=records, table=table, options=options,
        )
