"""Fairness of a model between protected and reference groups."""

from __future__ import annotations

from typing import Union

import numpy as np
import pandas as pd

import qxcharts
from qxcharts.screen import ecdf_points
from quorix.testsuite.base import TestBase
from quorix.testsuite.utils.dist_measures import ecdf, get_data_distance, ks_shown
from quorix.testsuite.utils.fairness_tools import (
    calculate_metric,  # noqa: F401  (the metric of one group)
    calculate_metrics,
    check_groups_present,
    split_groups,
)
from quorix.testsuite.utils.data_info import build_data_info
from quorix.testsuite.utils.slicing_base import by_task
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CLASSIFICATION
from quorix.utils.labels import model_label
from quorix.utils.lists import SharedInts
from quorix.utils.results import ValidationResult

__all__ = ["FairnessTest"]

_TITLE_DECIMALS = 4  # of the statistic and the p-value in a distribution chart's title


class FairnessTest(TestBase):
    FAIRNESS_METRIC_REGRESSION = "SMD"
    FAIRNESS_METRIC_CLASSIFICATION = "AIR"

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_fairness"

    @staticmethod
    def _visualize_fairness(ticks, scores, metric, threshold: Union[float, int] = None):
        chart = qxcharts.barplot(x=ticks, y=scores, orient="vertical")
        chart.set_xaxis(axis_name="Group Names")
        chart.set_yaxis(axis_name=metric)
        chart.set_tooltip(precision=4)
        if threshold is not None:
            chart.add_hline(threshold, line_type="dashed", color="red")
        return chart.render()

    @staticmethod
    def _visualize_distance(X, feature_names, feature_types, pgroup_weights, rgroup_weights, distance_metric,
                            psi_method, psi_bins):
        n = np.asarray(X).shape[0]
        protected = np.zeros(n, dtype=bool)
        protected[np.where(np.asarray(pgroup_weights) == 1)] = True
        reference = np.zeros(n, dtype=bool)
        reference[np.where(np.asarray(rgroup_weights) == 1)] = True
        X = np.asarray(X)
        scores, charts = get_data_distance(
            X=X[protected].astype(float),
            Y=X[reference].astype(float),
            x_name="Protected Samples",
            y_name="Reference Samples",
            feature_names=feature_names,
            feature_types=feature_types,
            distance_metric=distance_metric,
            psi_method=psi_method,
            psi_bins=psi_bins,
        )
        return scores, charts

    @staticmethod
    def _visualize_ecdf(refx, refy, prox, proy, metric_score, p_value, group_name):
        # each distribution function at screen resolution: its quantiles and extremes
        refx, refy = ecdf_points(refx, refy)
        prox, proy = ecdf_points(prox, proy)
        x = np.hstack([refx, prox])
        y = np.hstack([refy, proy])
        label = np.hstack([np.repeat("Reference", len(refx)), np.repeat("Protected", len(prox))])
        chart = qxcharts.lineplot(x=x, y=y, label=label, step="end")
        chart.set_xaxis(axis_name="prediction")
        chart.set_yaxis(axis_name="cdf")
        chart.set_tooltip(precision=4)
        chart.set_legend()
        shown = "0.%df" % _TITLE_DECIMALS
        chart.set_title("KS = " + format(metric_score, shown) + "; p = " + format(p_value, shown)
                        + " (" + str(group_name) + ")")
        return chart.render()

    @compiled(checks="diagnose_fairness")
    def run(
        self,
        group_config,
        favorable_label: int = 1,
        dataset: str = "test",
        metric: str = None,
        threshold: Union[float, int] = None,
    ):
        """Evaluate a model's fairness between the protected and the reference groups.

        For every group of ``group_config`` the fairness metric of the model's predictions
        is computed between the group's protected and reference members; for a group that
        a protected feature defines, the distributions of the model's outputs in the two
        groups are also compared by their empirical distribution functions and the
        Kolmogorov-Smirnov statistic.  Higher metric values mean less unfairness.

        Parameters
        ----------
        group_config : dict
            Custom group name -> group definition, in one of three forms: for a numerical
            feature, "feature" plus "protected" and "reference" bounds, each a dictionary
            with "lower", "lower_inclusive", "upper" and "upper_inclusive" (one of the two
            bounds may be left out); for a categorical feature, "feature" plus one
            "protected" and one "reference" category; for probabilistic membership,
            "by_weights" true plus the names of the protected-data columns that hold the
            "protected" and the "reference" probabilities.
        favorable_label : {0, 1}, default=1
            For classification the preferred class; for regression 1 means larger
            predictions are preferred and 0 smaller ones.
        dataset : {"main", "train", "test"}, default="test"
            The split to evaluate.
        metric : {"AIR", "SMD", "PR", "RR"}, default=None
            The fairness metric: "SMD" (standardized mean difference, regression), "AIR"
            (adverse impact ratio), "PR" (precision ratio) or "RR" (recall ratio) for
            classification; None means "SMD" for regression and "AIR" for classification.
        threshold : float or int, default=None
            A reference level drawn on the chart of the scores.

        Returns
        -------
        ValidationResult
            key "diagnose_fairness"; ``value``: per group name the parsed group ("by_weights",
            "protected", "reference"), the KS "distance" between the outputs of the two
            groups and, for a group defined by a feature, "data_info", the two samples'
            positions, e.g. ``ds.drift_check_test(**result.value["group"]["data_info"])``
            compares their features; ``table``: one row, labelled by the metric, with the
            score of every group; ``options``: one distribution chart per group defined by a
            feature and the bar chart of all scores under "fairness".  Call ``plot()`` to draw
            the charts or ``plot(name)`` for one of them.

        Examples
        --------
        .. minigallery:: quorix.testsuite.diagnose.fairness.FairnessTest
        """
        inputs = sorted_inputs(group_config=group_config, favorable_label=favorable_label, dataset=dataset,
                               metric=metric, threshold=threshold)
        task = self.dataset.task_type
        if metric is None:
            metric = by_task(task, self.FAIRNESS_METRIC_REGRESSION, self.FAIRNESS_METRIC_CLASSIFICATION)
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        groups = split_groups(self.dataset, dataset, group_config)
        check_groups_present(group_config, groups, dataset)
        prediction = np.asarray(self.model.predict(X))
        scores, options = {}, {}
        outputs = None
        # every group's metric from one pass over the rows (each as calculate_metric gives it)
        metric_values = {}
        if groups:
            metric_values = calculate_metrics(metric=metric, y=y, prediction=prediction, groups=groups,
                                              favorable_label=favorable_label)
        # the rows of each group defined by a feature; their positions list as shared integers
        # (one per row of the split) where the groups together hold more entries than rows
        members = {name: (np.where(group["protected"] == 1.0)[0], np.where(group["reference"] == 1.0)[0])
                   for name, group in groups.items() if not group["by_weights"]}
        ids, n_rows = None, np.shape(X)[0]
        if sum(len(p) + len(r) for p, r in members.values()) > n_rows:
            ids = SharedInts(np.arange(n_rows))
        for group_name, group in groups.items():
            scores[group_name] = metric_values[group_name]
            group["distance"] = np.nan
            if group["by_weights"]:
                continue
            protected_idx, reference_idx = members[group_name]
            if outputs is None:
                outputs = (np.asarray(self.model.predict_proba(X))[:, 1] if task == CLASSIFICATION
                           else prediction)
            outputs_flat = np.asarray(outputs).ravel()
            reference_values = outputs_flat[reference_idx]
            protected_values = outputs_flat[protected_idx]
            refx, refy = ecdf(reference_values)
            prox, proy = ecdf(protected_values)
            # the p-value shows in the chart's title only, at four decimals
            statistic, p_value = ks_shown(reference_values, protected_values, _TITLE_DECIMALS)
            options[group_name] = self._visualize_ecdf(refx=refx, refy=refy, prox=prox, proy=proy,
                                                       metric_score=statistic, p_value=p_value,
                                                       group_name=group_name)
            group["distance"] = statistic
            group["data_info"] = build_data_info(dataset, dataset, protected_idx, reference_idx, "Protected",
                                                 "Reference", ids=ids)
        options["fairness"] = self._visualize_fairness(ticks=list(scores), scores=list(scores.values()),
                                                       metric=metric, threshold=threshold)
        table = pd.DataFrame({name: [score] for name, score in scores.items()}, index=[metric])
        return ValidationResult(key=self.key, data=self.dataset.name, model=model_label(self.model), inputs=inputs,
                                value=groups, table=table, options=options)
