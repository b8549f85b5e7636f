"""Performance of one model on growing fractions of its worst samples."""

from __future__ import annotations

import math
from typing import Tuple

import numpy as np
import pandas as pd
from sklearn.cluster import KMeans
from sklearn.decomposition import PCA
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.model_selection import KFold, cross_val_predict

import qxcharts
from quorix import _native
from quorix.testsuite._rules import RESILIENCE_METHODS
from quorix.testsuite.base import TestBase
from quorix.testsuite.utils.data_info import build_data_info
from quorix.testsuite.utils.metric_tools import get_predict_func, get_scorer_funcs
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CLASSIFICATION, REGRESSION
from quorix.utils.labels import model_label
from quorix.utils.lists import SharedInts
from quorix.utils.results import ValidationResult
from quorix.utils.threads import helper_thread_limit

__all__ = ["ResilienceTest"]

# The default fractions, written out so that float("0.3") finds its entry.
_DEFAULT_ALPHAS = (0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0)
_METHODS = RESILIENCE_METHODS


def _standardized(X):
    X = np.asarray(X, dtype=np.float64)
    scale = np.nanstd(X, axis=0)
    centred = X - np.nanmean(X, axis=0)
    return np.nan_to_num(np.divide(centred, scale, out=np.zeros_like(centred), where=scale > 0))


def _stable_order(values):
    """np.argsort(values, kind="stable") of a float vector, by the native radix sort."""
    values = np.asarray(values)
    if values.ndim == 1 and values.dtype == np.float64:
        return _native.argsort(values)
    return np.argsort(values, kind="stable")


class ResilienceTest(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_resilience"

    def _ranking(self, method, X, y, loss, badness, n_clusters, random_state):
        """Row positions from the hardest to the easiest sample; ``badness(rows)`` grows as
        the metric on the rows gets worse."""
        n = X.shape[0]
        if method == "worst-sample":
            return _stable_order(-loss)
        if method == "worst-cluster":
            k = max(1, min(n_clusters, n))
            labels = KMeans(n_clusters=k, random_state=random_state, n_init=10).fit_predict(_standardized(X))
            bad = {c: badness(np.flatnonzero(labels == c)) for c in np.unique(labels)}
            # Worst cluster first (NaN scores last), worst rows first within each cluster.
            order = sorted(bad, key=lambda c: (math.isnan(bad[c]), -bad[c]))
            return np.concatenate([np.flatnonzero(labels == c)[np.argsort(-loss[labels == c], kind="stable")]
                                   for c in order])
        if method == "outer-sample":
            Z = _standardized(X)
            if Z.shape[1] > 1:
                pca = PCA(n_components=min(Z.shape[1] - 1, max(1, Z.shape[1] // 2)), random_state=random_state)
                distance = np.sum((Z - pca.inverse_transform(pca.fit_transform(Z))) ** 2, axis=1)
            else:
                distance = np.sum(Z ** 2, axis=1)
            return np.argsort(-distance, kind="stable")
        if method == "hard-sample":
            if n < 2:
                return np.argsort(-loss, kind="stable")
            meta = HistGradientBoostingRegressor(max_iter=100, random_state=random_state)
            folds = KFold(n_splits=min(5, n), shuffle=True, random_state=random_state)
            with helper_thread_limit(n):
                hardness = cross_val_predict(meta, np.asarray(X, dtype=np.float64), loss, cv=folds)
            return np.argsort(-hardness, kind="stable")
        raise ValueError("Unsupported method: %s." % (method,))

    @staticmethod
    def _visualize(alphas, scores, metric):
        chart = qxcharts.lineplot(x=list(alphas), y=scores)
        chart.set_tooltip(precision=4)
        chart.set_title("Resilience Performance")
        chart.set_xaxis(axis_name="Fractions of Worst Samples")
        chart.set_yaxis(axis_name=metric)
        return chart.render()

    @compiled(checks="diagnose_resilience")
    def run(
        self,
        dataset: str = "test",
        method: str = "worst-sample",
        metric: str = None,
        alphas: Tuple = None,
        n_clusters: int = 10,
        random_state: int = 0,
    ):
        """Evaluate the model's performance on growing fractions of its worst samples.

        The samples of the dataset are ranked from the hardest to the easiest by the chosen
        method, and the performance metric is computed on the worst fraction of them for
        every fraction of ``alphas``: a resilient model keeps its performance as the
        fraction shrinks to the hardest samples.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The dataset to analyse.
        method : {"worst-sample", "worst-cluster", "outer-sample", "hard-sample"}, default="worst-sample"
            How the worst samples are found: "worst-sample" ranks samples by their
            prediction error; "worst-cluster" groups samples into clusters (KMeans on the
            standardised features) and takes the clusters with the worst performance first;
            "outer-sample" ranks samples by their distance from a PCA reconstruction of the
            standardised features (statistical outliers first); "hard-sample" trains a
            gradient-boosting metamodel (cross-fitted) to predict the prediction error and
            ranks samples by it.
        metric : str, default=None
            The performance metric. For classification "ACC", "AUC", "F1", "LogLoss" or
            "Brier" (default "AUC"); for regression "MSE", "MAE" or "R2" (default "MSE").
        alphas : tuple, default=None
            The fractions of worst samples, each within (0, 1]; None stands for the ten
            fractions 0.1, 0.2, ..., 0.9, 1.0.
        n_clusters : int, default=10
            The number of clusters of the "worst-cluster" method.
        random_state : int, default=0
            The random seed.

        Returns
        -------
        ValidationResult
            - key: "diagnose_resilience"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters used for the test
            - value: Dictionary by fraction of worst samples, each entry holding

              - "score": the metric on that fraction of the worst samples;
              - "data_info": the row positions of the worst samples and of the others, for
                the data set's drift test::

                    info = result.value[0.2]["data_info"]
                    drift = dataset.drift_check_test(**info)

            - table: DataFrame of the fraction, the metric and the number of samples
            - options: A line chart of the metric against the fraction of worst samples;
              run ``results.plot()`` to show it

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*resilience*.py
        """
        inputs = sorted_inputs(dataset=dataset, method=method, metric=metric, alphas=alphas, n_clusters=n_clusters,
                               random_state=random_state)
        if method not in _METHODS:
            raise ValueError("Unsupported method: %s." % (method,))
        alphas = _DEFAULT_ALPHAS if alphas is None else alphas
        task = self.dataset.task_type
        if metric is None:
            if task == REGRESSION:
                metric = self.REGRESSION_METRIC_DEFAULT
            elif task == CLASSIFICATION:
                metric = self.CLASSIFICATION_METRIC_DEFAULT
            else:
                raise ValueError("task_type must be %r or %r; the data set has %r."
                                 % (REGRESSION, CLASSIFICATION, task))
        score_sign, scorer, predict_func = get_scorer_funcs(self.model, metric)
        X, y, weight = self.dataset.get_X_y_data(dataset=dataset)
        y = np.asarray(y).ravel()
        prediction = np.asarray(predict_func(X)).ravel()
        # The per-sample loss: the absolute residual of the prediction, or of the class-1
        # probability for classification (the prediction itself for a probability metric).
        output = prediction
        if task == CLASSIFICATION and predict_func == self.model.predict:
            output = get_predict_func(model=self.model, task_type=CLASSIFICATION, response_method="predict_proba")(X)
        loss = np.abs(y - np.asarray(output, dtype=np.float64).ravel())

        def score(rows):
            w = None if weight is None else np.asarray(weight)[rows]
            return float(scorer(y=y[rows], prediction=prediction[rows], sample_weight=w))

        ranking = self._ranking(method, X, y, loss, lambda rows: -score_sign * score(rows), n_clusters, random_state)
        value, sizes, scores = {}, [], []
        n = X.shape[0]
        # every row's place in the ranking: the worst k rows in row order are those placed
        # below k, without sorting them for every fraction
        place = np.empty(n, dtype=np.int64)
        place[ranking] = np.arange(n)
        ids = SharedInts(np.arange(n))
        for a in alphas:
            k = int(math.ceil(a * n - 1e-9))
            worst = ranking[:k]
            s = score(worst)
            value[a] = {"score": s, "data_info": build_data_info(dataset, dataset, np.flatnonzero(place < k),
                                                                 np.flatnonzero(place >= k), "Worst", "Remaining",
                                                                 ids=ids)}
            sizes.append(k)
            scores.append(s)
        table = pd.DataFrame({"Fraction": list(alphas), metric: scores, "Size": sizes})
        return ValidationResult(key=self.key, data=self.dataset.name, model=model_label(self.model), inputs=inputs,
                                value=value, table=table, options=self._visualize(alphas, scores, metric))
