from __future__ import annotations

import time
from typing import Tuple, Union

import qxcharts
import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestRegressor

from quorix.testsuite._rules import RESPONSE_TYPES
from quorix.testsuite.base import TestBase
from quorix.testsuite.diagnose.reliability import ReliabilityTest
from quorix.testsuite.diagnose.robustness import RobustnessTest
from quorix.testsuite.explain._common import sample_rows
from quorix.testsuite.utils.data_info import build_data_info
from quorix.testsuite.utils.metric_tools import get_predict_func, get_scorer_funcs
from quorix.testsuite.utils.proximity import (
    check_cluster_method,
    check_n_clusters,
    forest_nearest_medoid,
    kmedoids,
    leaf_distances,
)
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CLASSIFICATION, REGRESSION
from quorix.utils.labels import model_label
from quorix.utils.lists import SharedInts
from quorix.utils.progress import progress
from quorix.utils.results import ValidationResult
from quorix.utils.threads import model_threads

_RESPONSE_TYPES = RESPONSE_TYPES
# Metrics scored on the class-1 probability: for them the metric's prediction of a
# classifier is the response model's prediction, so the model is asked once.
_PROBABILITY_METRICS = ("AUC", "LogLoss", "Brier")
_PANEL_POSITIONS = [[[1, 10], [0, 6.5]], [[1, 10], [7, 10]]]
# the steps of the run's progress: the model's predictions (the response), the forest's
# fit, the clustering, every row's cluster
_FOREST_STEPS = 18
_STEPS = _FOREST_STEPS + 3


def _cluster_chart(table, order, column, reference, title):
    """Bars of one table column (upper panel) and of the cluster sizes (lower), in ``order``."""
    categories = [str(v) for v in table.index.values[order]]
    upper = qxcharts.barplot(x=categories, y=table[column].values[order])
    upper.set_tooltip(precision=4)
    upper.set_xaxis(show=False)
    upper.set_yaxis(axis_name=column)
    upper.add_hline(y=reference, line_type="dashed", color="red")
    lower = qxcharts.barplot(x=categories, y=table["Size"].values[order])
    lower.set_tooltip(precision=4)
    lower.set_xaxis(axis_name="Cluster ID")
    lower.set_yaxis(axis_name="Size")
    chart = qxcharts.SubPlots([upper, lower], subplots_grid=[10, 10], subplots_position=_PANEL_POSITIONS)
    chart.set_title(title)
    return chart.render()


# The forest grows in batches of about this many seconds (at the pace of the batch before),
# so that its progress moves; the first batch is one tree per thread.
_BATCH_SECONDS = 0.5
# A forest of more trees times rows takes long from its first batch: its bar shows at once.
_LONG_ROW_TREES = 10_000_000


def _next_batch(trees, seconds, threads):
    """The trees of the next batch after one of ``trees`` trees took ``seconds``: about
    ``_BATCH_SECONDS`` of work, a whole number of trees per thread, at most four times as
    many as the last batch."""
    wanted = 4 * trees if seconds <= 0 else min(4 * trees, trees * _BATCH_SECONDS / seconds)
    return max(1, int(wanted // threads)) * threads


def _fitted_forest(X, response, sample_weight, n_estimators, max_depth, random_state, weight=1):
    """The response forest, fitted on every row.

    Its trees are fitted side by side (``n_jobs``; scikit-learn builds each tree from its
    own seed, so the forest is the same on any number of threads) on the float32 features
    the trees read anyway, stored column by column: each node sorts its rows by one
    feature at a time, and a feature's values then lie together in memory.

    The trees are grown a batch at a time (``warm_start``: each batch adds trees to the
    forest, their seeds drawn as a single fit draws them, so the trees are the same however
    the forest is cut into batches), the progress advancing after each batch (``weight``:
    the steps of an open progress it covers) and an interrupt taking effect between two.
    """
    threads = model_threads()
    forest = RandomForestRegressor(n_estimators=n_estimators, max_depth=max_depth, random_state=random_state,
                                   n_jobs=threads, warm_start=True)
    X32 = np.asfortranarray(X, dtype=np.float32)
    with progress(n_estimators, "random forest", weight=weight, unit="trees") as bar:
        bar.describe("0 of %d trees" % n_estimators, long=X32.shape[0] * n_estimators >= _LONG_ROW_TREES)
        grown, batch = 0, threads
        while grown < n_estimators:
            count = min(n_estimators, grown + batch)
            start = time.monotonic()
            forest.set_params(n_estimators=count)
            forest.fit(X32, response, sample_weight=sample_weight)
            batch = _next_batch(count - grown, time.monotonic() - start, threads)
            bar.advance(count - grown, detail="%d of %d trees" % (count, n_estimators))
            grown = count
    return forest.set_params(warm_start=False)


class ResidualClusterTest(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_residual_groups"

    @staticmethod
    @compiled
    def get_pairwise_distances(rf_model, X, subidx=None):
        if subidx is None:
            subidx = np.arange(X.shape[0])
        leaf_indices = rf_model.apply(X)
        return leaf_distances(leaf_indices, np.asarray(leaf_indices)[subidx])

    def _response(self, dataset, task_type, metric, response_type, n_repeats, perturb_features, perturb_method,
                  noise_level, alpha):
        """The rows, their targets and weights, the metric's predictions and the per-row response
        of the run, with the positions of the rows in the split and the metric's sign and scorer."""
        resi_predict_func = get_predict_func(self.model, task_type, "predict_proba")
        X, y, sample_weight = self.dataset.get_X_y_data(dataset=dataset)
        score_sign, score_func, predict_func = get_scorer_funcs(self.model, metric)
        prediction = predict_func(X)
        if task_type == REGRESSION or metric in _PROBABILITY_METRICS:
            resi_prediction = prediction
        else:
            resi_prediction = resi_predict_func(X)
        sample_idx = np.arange(X.shape[0])

        if response_type in ("abs_residual", "sq_residual"):
            diff = np.asarray(y).ravel() - np.asarray(resi_prediction).ravel()
            response = np.abs(diff) if response_type == "abs_residual" else diff**2
        elif response_type in ("abs_residual_perturb", "sq_residual_perturb"):
            test_obj = RobustnessTest(dataset=self.dataset, model=self.model)
            prediction_all = test_obj._repeat_perturb_pred(
                X=X,
                predict_func=resi_predict_func,
                n_repeats=n_repeats,
                perturb_features=perturb_features,
                perturb_method=perturb_method,
                noise_level=noise_level,
            )
            diff = np.asarray(y).reshape(-1, 1) - prediction_all
            response = np.mean(np.abs(diff) if response_type == "abs_residual_perturb" else diff**2, axis=1)
        else:
            test_obj = ReliabilityTest(dataset=self.dataset, model=self.model)
            res = test_obj.run(train_dataset="test", test_dataset=dataset, alpha=alpha)
            interval = res.value["interval"]
            X = np.array(interval["X"])
            y = np.array(interval["y"])
            response = np.array(interval["Width"])
            sample_idx = np.array(interval["sample_idx"], dtype=np.int64)
            # The metric's own predictions of the evaluated rows (labels for "ACC" and
            # "F1"), taken from the whole split's.
            prediction = np.asarray(prediction)[sample_idx]
            if sample_weight is not None:
                sample_weight = sample_weight[sample_idx]

        return X, y, sample_weight, prediction, response, sample_idx, score_sign, score_func

    @compiled(checks="diagnose_residual_groups")
    def run(
        self,
        dataset: str = "test",
        response_type: str = "abs_residual",
        metric: str = None,
        n_clusters: int = 10,
        cluster_method: str = "pam",
        sample_size: int = 2000,
        rf_n_estimators: int = 100,
        rf_max_depth: int = 5,
        random_state: int = 0,
        n_repeats: int = 10,
        perturb_features: Union[str, Tuple] = None,
        perturb_method: str = "normal",
        noise_level: Union[float, int] = 0.1,
        alpha: float = 0.1,
    ):
        """Analyze model residuals by clustering data points and evaluating performance within clusters.

        The test works in three stages: a random forest fitted to a per-sample residual
        response gives a proximity matrix (two samples are close when the trees put them
        into the same leaves); the distance matrix is clustered by k-medoids; the model's
        performance is then analysed within each cluster.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The split to analyse.
        response_type : str, default="abs_residual"
            The per-sample response: "abs_residual" the absolute residual; "sq_residual"
            the squared residual; "abs_residual_perturb" the absolute residual after
            perturbing the features as in the robustness test; "sq_residual_perturb" the
            squared residual after that perturbation; "pi_width" the prediction-interval
            width as in the reliability test (with the split "test", part of it is used for
            calibration and left out of the reported results).
        metric : str, default=None
            The performance metric: "ACC", "AUC", "F1", "LogLoss" or "Brier" for
            classification (default "AUC"); "MSE", "MAE" or "R2" for regression (default
            "MSE").
        n_clusters : int, default=10
            The number of clusters.
        cluster_method : {"alternate", "pam"}, default="pam"
            The k-medoids algorithm: "alternate" is faster, "pam" more accurate.
        sample_size : int, default=2000
            The sample size that bounds the cost of the proximity matrix and of the
            clustering.
        rf_n_estimators : int, default=100
            The number of trees of the random forest behind the proximity matrix.
        rf_max_depth : int, default=5
            The maximum depth of those trees.
        random_state : int, default=0
            The random seed.
        n_repeats : int, default=10
            The number of perturbation repeats; perturbation responses only.
        perturb_features : str or tuple, default=None
            The feature name or names to perturb, None (or "All Features") for all
            features; perturbation responses only.
        perturb_method : {"normal", "quantile"}, default="normal"
            "normal": Gaussian noise scaled by the feature's standard deviation;
            "quantile": uniform noise in quantile space; perturbation responses only.
        noise_level : float, default=0.1
            One perturbation size: the standard-deviation multiplier for "normal", the
            largest quantile shift for "quantile"; perturbation responses only.
        alpha : float, default=0.1
            The target miscoverage rate, one minus the confidence level (0.1 aims at 90%
            coverage); "pi_width" only.

        Returns
        -------
        ValidationResult
            - key: "diagnose_residual_groups"
            - data: the name of the data set
            - model: the name of the model
            - inputs: the run's arguments
            - value: a dictionary with "feature_importance" (the random forest's feature
              importance for the response), "cluster_X" (the clustered features),
              "cluster_y" (their target values y), "cluster_sample_weight" (their sample
              weights), "cluster_labels" (the cluster label of each clustered sample),
              "cluster_pred_func" (a function from a feature matrix to cluster ids) and
              "clusters" (by cluster id: "score", the cluster's metric value; "size";
              "residual", the cluster's mean response; and "data_info", the sample
              indices inside and outside the cluster, ready for the data set's drift
              test: ``dataset.drift_check_test(**result.value["clusters"][0]["data_info"])``)
            - table: a data frame of the performance of each cluster
            - options: the charts by name: "cluster_residual" (bar chart of the residual per
              cluster), "cluster_performance" (bar chart of the performance per cluster) and
              "feature_importance" (the forest's feature-importance chart)

        Notes
        -----
        With the response type "pi_width" and the split "test", part of the test split is
        set aside for calibration (conformal prediction) and is not part of the reported
        results.

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*residual*.py
        """
        inputs = sorted_inputs({k: v for k, v in locals().items() if k != "self"})
        if response_type not in _RESPONSE_TYPES:
            raise ValueError(
                "Invalid response_type %r; expected one of %s."
                % (response_type, ", ".join(repr(r) for r in _RESPONSE_TYPES))
            )
        check_cluster_method(cluster_method)
        check_n_clusters(n_clusters)

        task_type = self.dataset.task_type
        if metric is None:
            if task_type == REGRESSION:
                metric = self.REGRESSION_METRIC_DEFAULT
            elif task_type == CLASSIFICATION:
                metric = self.CLASSIFICATION_METRIC_DEFAULT
        # the forest's fit is nearly all of the wait: the other steps count for a seventh
        with progress(_STEPS, "Residual groups") as bar:
            bar.describe("the response (%s)" % response_type)
            X, y, sample_weight, prediction, response, sample_idx, score_sign, score_func = self._response(
                dataset, task_type, metric, response_type, n_repeats, perturb_features, perturb_method, noise_level,
                alpha)
            average_response = np.average(response, weights=sample_weight)
            average_score = score_func(y=y, prediction=prediction, sample_weight=sample_weight)

            n = X.shape[0]
            subidx = sample_rows(n, sample_size, random_state)
            check_n_clusters(n_clusters, len(subidx))
            bar.advance(detail="")

            rf_model = _fitted_forest(X, response, sample_weight, rf_n_estimators, rf_max_depth, random_state,
                                      weight=_FOREST_STEPS)
            bar.advance(_FOREST_STEPS, detail="clustering %d rows" % len(subidx))
            ref_leaves = rf_model.apply(X[subidx])
            medoids = kmedoids(leaf_distances(ref_leaves, ref_leaves), n_clusters, cluster_method)
            medoid_leaves = ref_leaves[medoids]
            bar.advance(detail="the nearest medoid of %d rows" % n)
            cluster_labels = forest_nearest_medoid(rf_model, X, medoid_leaves)
            bar.advance()

        def cluster_pred_func(X):
            # New rows are compared with the leaves of the clustered reference rows.
            return forest_nearest_medoid(rf_model, X, medoid_leaves)

        res_value = {
            "feature_importance": rf_model.feature_importances_,
            "cluster_X": X,
            "cluster_y": y,
            "cluster_sample_weight": sample_weight,
            "cluster_labels": cluster_labels,
            "cluster_pred_func": cluster_pred_func,
            "clusters": {},
        }

        clusters = res_value["clusters"]
        # Every cluster's record lists nearly all rows: they share one integer per row.
        ids = SharedInts(np.arange(int(sample_idx.max()) + 1)) if n else None
        for cluster_id in range(n_clusters):
            member = cluster_labels == cluster_id
            idx = np.flatnonzero(member)
            remaining_idx = np.flatnonzero(~member)
            if idx.size:
                weights = None if sample_weight is None else sample_weight[idx]
                cluster_score = score_func(y=y[idx], prediction=np.asarray(prediction)[idx], sample_weight=weights)
                avg_response = np.mean(response[idx])
            else:
                cluster_score = np.nan
                avg_response = np.nan
            clusters[cluster_id] = {
                "score": cluster_score,
                "size": int(idx.size),
                "residual": avg_response,
                "data_info": build_data_info(
                    dataset, dataset, sample_idx[idx], sample_idx[remaining_idx], "Cluster-%d" % cluster_id, "Remaining",
                    ids=ids,
                ),
            }

        res_table = pd.DataFrame(
            {
                cid: {metric: rec["score"], "Size": rec["size"], response_type: rec["residual"]}
                for cid, rec in clusters.items()
            }
        ).T
        res_table = res_table.sort_values(by=response_type, ascending=False)

        # Largest mean response first; worst score first (the lowest where higher is better).
        argidx = np.argsort(res_table[response_type].values)[::-1]
        order = np.argsort(res_table[metric].values)
        if not score_sign > 0:
            order = order[::-1]
        options_all = {
            "cluster_residual": _cluster_chart(res_table, argidx, response_type, average_response, "Cluster Residual"),
            "cluster_performance": _cluster_chart(res_table, order, metric, average_score, "Cluster Performance"),
        }
        importance_order = np.argsort(rf_model.feature_importances_)
        chart = qxcharts.barplot(
            x=np.asarray(self.dataset.feature_names)[importance_order],
            y=rf_model.feature_importances_[importance_order],
            orient="horizontal",
        )
        chart.set_title("Feature Importance for RF " + response_type + " Model")
        chart.set_tooltip(precision=4)
        options_all["feature_importance"] = chart.render()

        return ValidationResult(
            key=self.key,
            data=self.dataset.name,
            model=model_label(self.model),
            inputs=inputs,
            value=res_value,
            table=res_table,
            options=options_all,
        )
