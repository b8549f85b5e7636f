"""Train-test performance gap of a model, slice by slice."""

from __future__ import annotations

from typing import Dict, Tuple, Union

import numpy as np
import pandas as pd

from quorix.testsuite.utils.metric_tools import get_scorer_funcs
from quorix.testsuite.utils.slicing_base import SlicingTestBase
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CATEGORICAL, DATE, NUMERICAL
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["SlicingOverfit"]


class SlicingOverfit(SlicingTestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_overfit_slices"
        self.name = "Slicing Overfit Test"

    def _re_visualize_1D(self, feature_name, train_dataset, res_value, threshold, metric):
        frame = pd.DataFrame(res_value)
        position = list(self.dataset.all_feature_names).index(feature_name)
        rows = frame[frame["Feature"] == feature_name]
        counts = rows[train_dataset + "-Size"].to_numpy(dtype=np.float64)
        scores = rows["GAP"].to_numpy(dtype=np.float64)
        ticks = rows["Segment"].astype(str).to_numpy()
        kind = list(self.dataset.all_feature_types)[position]
        if kind == CATEGORICAL:
            chart = self._visualize_1D_categorical
        elif kind in (NUMERICAL, DATE):
            chart = self._visualize_1D_numerical
        else:
            raise ValueError("Feature %r has the type %r, which has no slicing chart." % (feature_name, kind))
        return chart(scores=scores, ticks=ticks, counts=counts, threshold=threshold, feature_name=feature_name,
                     name=self.name, metric=metric + " GAP")

    def _re_visualize_2D(self, features_names, res_value, counts_dict, threshold, metric, score_sign):
        frame = pd.DataFrame(res_value)
        rows = list(dict.fromkeys(frame["Segment1"])) if len(frame) else []
        cols = list(dict.fromkeys(frame["Segment2"])) if len(frame) else []
        sums = np.zeros((len(rows), len(cols)))
        counts = np.zeros((len(rows), len(cols)))
        r_index = {v: i for i, v in enumerate(rows)}
        c_index = {v: j for j, v in enumerate(cols)}
        for s1, s2, gap in zip(frame.get("Segment1", []), frame.get("Segment2", []), frame.get("GAP", [])):
            gap = float(gap)
            if not np.isnan(gap):
                sums[r_index[s1], c_index[s2]] += gap
                counts[r_index[s1], c_index[s2]] += 1
        with np.errstate(invalid="ignore"):
            scores = np.where(counts > 0, sums / np.where(counts > 0, counts, 1), np.nan)
        ticks = [[str(v) for v in rows], [str(v) for v in cols]]
        bin_counts = [counts_dict[features_names[0]], counts_dict[features_names[1]]]
        finite = scores[np.isfinite(scores)]
        if threshold is None or finite.size == 0:
            map_range = None
        elif score_sign > 0:
            map_range = (float(finite.min()) - 0.1, threshold)
        else:
            map_range = (threshold, float(finite.max()) + 0.1)
        return self._visualize_2D(scores=scores, ticks=ticks, counts=bin_counts, map_range=map_range,
                                  feature_names=features_names, name=self.name, metric=metric + " GAP")

    def _process_results(self, features, train_dataset, test_dataset, train_res, test_res, counts_dict, metric,
                         threshold, score_sign):
        if train_dataset == test_dataset:
            raise ValueError("train_dataset and test_dataset must name two different splits; both are %r."
                             % (train_dataset,))
        train = pd.DataFrame(train_res.value)
        test = pd.DataFrame(test_res.value)
        if "Feature" in train.columns:
            keys = ["Feature", "Segment"]
        elif "Feature1" in train.columns:
            keys = ["Feature1", "Segment1", "Feature2", "Segment2"]
        else:
            raise ValueError("The training split's slicing result holds no segments.")
        tr = train[keys + ["Size", metric]].rename(
            columns={"Size": train_dataset + "-Size", metric: train_dataset + "-" + metric})
        te = test[keys + ["Size", metric, "Sample_ID", "Sample_Dataset"]].rename(
            columns={"Size": test_dataset + "-Size", metric: test_dataset + "-" + metric})
        # Full outer join, rows in order of first appearance: training keys, then the keys
        # found only on the testing side.
        merged = tr.merge(te, on=keys, how="left")
        train_keys = set(map(tuple, tr[keys].itertuples(index=False)))
        only_test = te[[tuple(k) not in train_keys for k in te[keys].itertuples(index=False)]]
        if len(only_test):
            merged = pd.concat([merged, only_test], ignore_index=True)[merged.columns]
        merged["GAP"] = merged[test_dataset + "-" + metric] - merged[train_dataset + "-" + metric]
        merged["Threshold"] = [threshold] * len(merged)
        res_value = merged.to_dict("records")
        res_table = self._identify_segment(res_value=res_value, score_sign=score_sign, threshold=threshold,
                                           score_key="GAP")

        names = set(self.dataset.all_feature_names)
        if all(isinstance(f, str) and f in names for f in features):
            if len(features) == 1:
                options = self._re_visualize_1D(features[0], train_dataset, res_value, threshold, metric)
            elif len(features) == 2:
                options = self._re_visualize_2D(tuple(features), res_value, counts_dict, threshold, metric,
                                                score_sign)
            else:
                raise ValueError("A slicing takes one or two features; got %r." % (features,))
        elif all(isinstance(f, (list, tuple)) and len(f) > 0 and f[0] in names for f in features):
            options = {f[0]: self._re_visualize_1D(f[0], train_dataset, res_value, threshold, metric)
                       for f in features}
        else:
            raise ValueError(
                "features must be one or two feature names, or a tuple of one-name tuples; got %r." % (features,))
        return res_value, res_table, options

    @compiled(checks="diagnose_overfit_slices")
    def run(
        self,
        features: Union[str, Tuple] = None,
        train_dataset: str = "train",
        test_dataset: str = "test",
        metric: str = None,
        method: str = "uniform",
        bins: Union[int, Dict] = 10,
        n_estimators: int = 1000,
        threshold: Union[float, int] = None,
    ):
        """Identify overfit regions based on one or two slicing features.

        One set of bins is found on the training split; both splits are sliced by those
        bins and every slice's performance gap, the testing metric minus the training
        metric, is judged against the threshold.

        Parameters
        ----------
        features : str or tuple, default=None
            A feature name or a one-element tuple: one-feature slicing; a pair of names:
            two-feature slicing; a tuple of one-element tuples: several one-feature
            slicings in one run; None: every active feature on its own.
        train_dataset : {"main", "train", "test"}, default="train"
            The split whose performance is the reference; the bins are found on it.
        test_dataset : {"main", "train", "test"}, default="test"
            The split compared with it.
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
            The gap beyond which a slice is weak; None means the gap of the whole
            population (the testing split's metric minus the training split's).

        Returns
        -------
        ValidationResult
            key "diagnose_overfit_slices"; ``value``: one record per segment with the
            training and testing sizes and metrics ("<split>-Size", "<split>-<metric>"),
            the testing samples ("Sample_ID", "Sample_Dataset"), "GAP", "Threshold" and
            "Weak"; ``table``: the segments, weakest first; ``options``: the chart of the
            slicing, or a dictionary of charts by feature for a batch.  Call ``plot()`` to
            draw the charts or ``plot(name)`` for one of them.

        Examples
        --------
        .. minigallery:: quorix.testsuite.diagnose.overfit_slices.SlicingOverfit
        """
        from quorix.testsuite.diagnose.slicing_accuracy import SlicingAccuracy

        inputs = sorted_inputs(features=features, train_dataset=train_dataset, test_dataset=test_dataset,
                               metric=metric, method=method, bins=bins, n_estimators=n_estimators,
                               threshold=threshold)
        features = self._check_features(features, method)
        metric = self._default_metric(metric)
        bins_dict, counts_dict = self._split_bins(train_dataset, method, bins, n_estimators)[:2]
        train_res = SlicingAccuracy(dataset=self.dataset, model=self.model).run(
            features=features, dataset=train_dataset, method="precompute", bins=bins_dict, metric=metric)
        test_res = SlicingAccuracy(dataset=self.dataset, model=self.model).run(
            features=features, dataset=test_dataset, method="precompute", bins=bins_dict, metric=metric)
        if threshold is None:
            threshold = test_res.value[0]["Threshold"] - train_res.value[0]["Threshold"]
        score_sign = get_scorer_funcs(self.model, metric)[0]
        res_value, res_table, options = self._process_results(
            features=features, train_dataset=train_dataset, test_dataset=test_dataset, train_res=train_res,
            test_res=test_res, counts_dict=counts_dict, metric=metric, threshold=threshold,
            score_sign=score_sign)
        return ValidationResult(key=self.key, data=self.dataset.name, model=model_label(self.model), inputs=inputs,
                                value=res_value, table=res_table, options=options)
