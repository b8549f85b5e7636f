"""Fairness of a model between protected and reference groups, slice by slice."""

from __future__ import annotations

from typing import Dict, Tuple, Union

import numpy as np
import pandas as pd

from quorix.testsuite.utils.fairness_tools import calculate_metric, check_groups_present, split_groups
from quorix.testsuite.utils.slicing_base import SlicingTestBase, by_task, slicing_form
from quorix.testsuite.utils.slicing_stats import fairness_score_func, segment_scores
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["SlicingFairness"]

_BATCH_COLUMNS = ("Feature", "Segment", "Size")


class SlicingFairness(SlicingTestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_fairness_slices"
        self.name = "Slicing Fairness Test"

    @staticmethod
    def _get_score_func(score_func, metric):
        return fairness_score_func(score_func, metric)

    @compiled(checks="diagnose_fairness_slices")
    def run(
        self,
        group_config,
        features: Union[str, Tuple] = None,
        favorable_label: int = 1,
        dataset: str = "test",
        metric: str = None,
        method: str = "uniform",
        bins: Union[int, Dict] = 10,
        n_estimators: int = 1000,
        threshold: Union[float, int] = None,
    ):
        """Evaluate a model's slicing fairness metric across different protected-reference groups.

        The test calculates the chosen metric between the protected and the reference
        groups defined in ``group_config`` on every slice of the slicing features, for the
        chosen data split and with the chosen binning method of numerical features, and
        returns a validation result holding the fairness metrics.

        Parameters
        ----------
        group_config : dict
            Custom group name -> group definition, in one of three forms: for a numerical
            feature, "feature" plus "protected" and "reference" bounds, each with "lower",
            "lower_inclusive", "upper" and "upper_inclusive" (the protected upper bound and
            the reference lower bound optional); for a categorical feature, "feature" plus
            the "protected" and "reference" categories (text or integer); for probabilistic
            membership, "by_weights" true plus the names of the columns that hold the
            "protected" and the "reference" probabilities.
        features : str or tuple, default=None
            A name or a one-element tuple: one-feature slicing; a pair: two-feature
            slicing; a tuple of one-element tuples: several one-feature slicings in one run
            (no batch of two-feature slicings); None: all single features.
        favorable_label : {0, 1}, default=1
            For classification the preferred class; for regression 1 means larger
            predictions are preferred and 0 smaller ones.
        dataset : {"main", "train", "test"}, default="test"
            The split to test.
        metric : {"AIR", "SMD", "PR", "RR"}, default=None
            The fairness metric; None means "SMD" for regression and "AIR" for
            classification.
        method : {"uniform", "quantile", "auto-xgb1", "precompute"}, default="uniform"
            Binning of numerical features: equal-width bins; equal-frequency bins (possibly
            fewer because of ties); the bins of a depth-1 XGBoost model fitted between the
            features and the residuals; given bin edges.
        bins : int or dict, default=10
            An integer: the number of bins of numerical features (the maximum for
            "quantile", XGBoost's maximum bin count for "auto-xgb1"); a dictionary: the bin
            edges by feature name, only with "precompute" and never for categorical
            features.
        n_estimators : int, default=1000
            The number of XGBoost estimators with "auto-xgb1".
        threshold : float or int, default=None
            The limit that flags a segment as weak; None means the metric of the whole
            population of each group.

        Returns
        -------
        ValidationResult
            key "diagnose_fairness_slices", the data-set and model names, the inputs, and
            per group name (per feature and group name when several single features are
            sliced in one run) the segment records in ``value`` (with "Feature", "Segment",
            "Size", the metric, "Threshold" and "Weak"), their tables in ``table`` and the
            charts in ``options``.  Call ``plot()`` for all charts or ``plot(name)`` for one.

        Examples
        --------
        .. minigallery:: fairness
        """
        inputs = sorted_inputs(group_config=group_config, features=features, favorable_label=favorable_label,
                               dataset=dataset, metric=metric, method=method, bins=bins,
                               n_estimators=n_estimators, threshold=threshold)
        if metric is None:
            metric = by_task(self.dataset.task_type, "SMD", "AIR")
        features = list(self._check_features(features, method))
        group_info = split_groups(self.dataset, dataset, group_config)
        check_groups_present(group_config, group_info, dataset)
        bins_dict, _, data, X, y, _, _ = self._split_bins(dataset, method, bins, n_estimators, counts=False)
        prediction = np.asarray(self.model.predict(X))
        fairness_score_func = self._get_score_func(calculate_metric, metric)
        # calculate_metric orients every metric towards the favourable label itself, so a
        # larger value is the fairer one whatever the label.
        fairness_score_sign, ascending = 1, True
        sample_idx = np.arange(X.shape[0])

        def whole_split_score(sample_idx, y, prediction, protected, reference):
            return fairness_score_func(sample_idx, y, prediction, protected, reference, favorable_label)

        for group_name in group_config:
            if threshold is not None:
                group_threshold = threshold
            else:
                group = group_info[group_name]
                group_threshold = self._evaluate_segment(
                    score_func=whole_split_score, sample_idx=sample_idx, y=y, prediction=prediction,
                    protected=group["protected"], reference=group["reference"])[1]
            group_config[group_name]["Threshold"] = group_threshold

        form, slicings = slicing_form(features, self.dataset.all_feature_names)
        names = list(group_config)
        pairs = [(group_info[g]["protected"], group_info[g]["reference"]) for g in names]
        codings = self._codings(data, slicings, bins_dict) if names else []
        scores = segment_scores(codings, fairness_score_func, y, prediction, pairs, favorable_label)

        def slicing_result(g, coding, segment_scores_):
            return self._result_of(coding, segment_scores_, metric, group_config[names[g]]["Threshold"],
                                   fairness_score_sign, dataset, self.name + " (%s)" % (names[g],))

        options_all, res_value_all, res_table_all = {}, {}, {}
        if form == "single":
            for g, group_name in enumerate(names):
                res_value, res_table, res_options = slicing_result(g, codings[0], scores[g][0])
                options_all[group_name] = res_options
                res_value_all[group_name] = res_value
                res_table_all[group_name] = res_table
        else:
            columns = list(_BATCH_COLUMNS) + [metric, "Threshold", "Weak"]
            tables = {}
            for j, slicing in enumerate(slicings):
                feature = slicing[0]
                options_all_sub, res_value_all_sub = {}, {}
                for g, group_name in enumerate(names):
                    res_value, _, res_options = slicing_result(g, codings[j], scores[g][j])
                    options_all_sub[group_name] = res_options
                    res_value_all_sub[group_name] = res_value
                options_all[feature] = options_all_sub
                res_value_all[feature] = res_value_all_sub
                for group_name in names:
                    frame = pd.DataFrame(res_value_all_sub[group_name])
                    tables.setdefault(group_name, []).append(frame.reindex(columns=columns))
            for group_name in names:
                table = pd.concat(tables[group_name], ignore_index=True)
                key = pd.to_numeric(table[metric], errors="coerce")
                order = key.sort_values(ascending=ascending, kind="stable", na_position="last").index
                res_table_all[group_name] = table.loc[order].reset_index(drop=True)
        return ValidationResult(key=self.key, data=self.dataset.name, model=model_label(self.model), inputs=inputs,
                                value=res_value_all, table=res_table_all, options=options_all)
