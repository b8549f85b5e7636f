"""The interpretation host of ReLU networks: their local linear models.

A ReLU network computes one linear function on all samples that share an activation
pattern of its hidden units: a local linear model (LLM).  The host reads every row's
pattern, coefficients and bias from the model's ``_llm_info`` and lists the LLMs of a
split by descending sample count (ties in the order of the pattern ids), position 0
first.  Coefficients and biases are in the raw units of the inputs and of the network's
raw output (the prediction of a regressor, the logit of a classifier).
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import qxcharts

from quorix.testsuite.interpret.fanova.fi_overall import GlobalFeatureImportance
from quorix.testsuite.interpret.fanova.linear_fi_pointwise import LocalLinearFeatureImportance
from quorix.testsuite.interpret.tessimar.lin_profile import LLMProfile
from quorix.testsuite.interpret.tessimar.lin_summary import LLMSummary
from quorix.testsuite.utils.metric_tools import safe_mean_squared_error, safe_roc_auc_score
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CLASSIFICATION
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["InterpretReLUDNN"]

# LLMs listed by the summary table and drawn by the coefficient chart.
_SUMMARY_LLMS = 10
_CHART_LLMS = 30


def _auc(y, score, sample_weight=None):
    # Rows of one class have no AUC: NaN, without asking the metric.
    if np.unique(y).shape[0] < 2:
        return np.nan
    return safe_roc_auc_score(y, score, sample_weight=sample_weight)


class _LLMs:
    """The local linear models of some rows, largest first."""

    def __init__(self, model, X):
        ids, coef, bias = model._llm_info(X)
        ids = np.asarray(ids).ravel()
        n_ids = int(ids.max()) + 1 if ids.size else 0
        counts = np.bincount(ids, minlength=n_ids)
        present = np.flatnonzero(counts)
        # Descending count; equal counts keep the order of their pattern ids.
        order = present[np.argsort(-counts[present], kind="stable")]
        rank = np.empty(n_ids, dtype=np.int64)
        rank[order] = np.arange(order.size)
        self.llm_of_row = rank[ids] if ids.size else np.zeros(0, dtype=np.int64)
        rows = np.argsort(self.llm_of_row, kind="stable")
        self.counts = counts[order]
        self.sample_idx = np.split(rows, np.cumsum(self.counts)[:-1]) if order.size else []
        first = np.array([idx[0] for idx in self.sample_idx], dtype=np.int64)
        self.coef_rows, self.bias_rows = np.asarray(coef), np.asarray(bias).ravel()
        self.coef = self.coef_rows[first] if first.size else np.zeros((0, np.asarray(X).shape[1]))
        self.bias = self.bias_rows[first] if first.size else np.zeros(0)

    @property
    def n(self):
        return self.counts.shape[0]

    def response_stats(self, y):
        if y is None:
            nan = np.full(self.n, np.nan)
            return nan, nan
        y = np.asarray(y, dtype=np.float64).ravel()
        sums = np.bincount(self.llm_of_row, weights=y, minlength=self.n)
        mean = sums / np.maximum(self.counts, 1)
        sq = np.bincount(self.llm_of_row, weights=(y - mean[self.llm_of_row]) ** 2, minlength=self.n)
        return mean, np.sqrt(sq / np.maximum(self.counts, 1))


class InterpretReLUDNN(LLMProfile, LLMSummary, LocalLinearFeatureImportance, GlobalFeatureImportance):
    """Interpretation of a ReLU network through its local linear models.

    Parameters
    ----------
    model : object
        A fitted ReLU network with ``_llm_info(X)`` (the package's ``QxReLUDNNRegressor``
        or ``QxReLUDNNClassifier``), ``name`` and ``predict`` / ``predict_proba``.
    dataset : LocalDataSet
        The data set whose splits the views read.

    Examples
    --------
    >>> host = model.interpret(ds)
    >>> host.run_lin_summary().table
    >>> host.run_lin_profile(feature="hr").plot()
    """

    def __init__(self, model, dataset):
        self.model = model
        self.dataset = dataset

    def _classification(self):
        return self.dataset.task_type == CLASSIFICATION

    def _prediction(self, X):
        if self._classification():
            return np.asarray(self.model.predict_proba(X))[:, 1].reshape(-1)
        return np.asarray(self.model.predict(X), dtype=np.float64).reshape(-1)

    # ---------------------------------------------------------------- hooks
    def get_llm_statistics(self, X, y):
        """Statistics of the local linear models of the rows of X, largest first.

        Returns
        -------
        n_llms : int
        all_bias_weight : ndarray of shape (n_llms, 1 + n_features)
            Column 0 the bias of each LLM, column 1 + j its coefficient of column j.
        sample_idx_by_llms : list of int arrays
            The row positions of each LLM, ascending.
        count_llms, ymean_llms, ystd_llms : ndarrays of shape (n_llms,)
            Sample count, mean and standard deviation of the response of each LLM.
        """
        llms = _LLMs(self.model, X)
        ymean, ystd = llms.response_stats(y)
        all_bias_weight = np.column_stack([llms.bias, llms.coef]) if llms.n else np.zeros((0, 1 + X.shape[1]))
        return llms.n, all_bias_weight, llms.sample_idx, llms.counts.copy(), ymean, ystd

    def calculate_fi(self, X):
        """Feature names and importances: the variance of each feature's local contribution.

        The local contribution of feature j on row i is the row's coefficient of j times
        its value; the importances are their variances over the rows, summing to 1.
        """
        X = np.asarray(X, dtype=np.float64)
        _, coef, _ = self.model._llm_info(X)
        var = (np.asarray(coef) * X).var(axis=0) if X.shape[0] else np.zeros(X.shape[1])
        total = var.sum()
        scores = var / total if total > 0 else np.zeros_like(var)
        return np.array(self.dataset.feature_names, dtype=object), scores

    def calculate_linear_fi_pointwise(self, X):
        """(feature names, the row's local contributions, its local coefficients, prediction)."""
        row = np.asarray(X, dtype=np.float64).reshape(1, -1)
        _, coef, _ = self.model._llm_info(row)
        coefs = np.asarray(coef, dtype=np.float64)[0]
        return list(self.dataset.feature_names), coefs * row[0], coefs, self._prediction(row)

    def summarize(self, X, y, sample_weight):
        """Table of the largest local linear models and the scores of their linear functions.

        "Local" scores an LLM's linear function on its own rows (where it equals the
        network), "Global" on every row given.  MSE for regression, AUC for classification,
        weighted by ``sample_weight`` when given.
        """
        X = np.asarray(X, dtype=np.float64)
        llms = _LLMs(self.model, X)
        ymean, ystd = llms.response_stats(y)
        yv = None if y is None else np.asarray(y, dtype=np.float64).ravel()
        w = None if sample_weight is None else np.asarray(sample_weight, dtype=np.float64).ravel()
        if self._classification():
            metric, score = "AUC", _auc
        else:
            metric, score = "MSE", safe_mean_squared_error
        rows = []
        for k in range(min(llms.n, _SUMMARY_LLMS)):
            idx = llms.sample_idx[k]
            linear = llms.bias[k] + X @ llms.coef[k]
            local = global_ = np.nan
            if yv is not None:
                local = score(yv[idx], linear[idx], sample_weight=None if w is None else w[idx])
                global_ = score(yv, linear, sample_weight=w)
            rows.append({"LLM": k, "Count": int(llms.counts[k]), "Response Mean": ymean[k],
                         "Response Std": ystd[k], "Local " + metric: local, "Global " + metric: global_})
        columns = ["LLM", "Count", "Response Mean", "Response Std", "Local " + metric, "Global " + metric]
        return pd.DataFrame(rows, columns=columns)

    # ---------------------------------------------------------------- views
    @compiled(checks="interpret_llm_pc")
    def run_llm_pc(self, dataset: str = "test"):
        """Draw the coefficients of the top local linear models as parallel coordinates.

        One line per local linear model (the 30 largest, fewer when there are fewer),
        crossing one axis per feature at the model's coefficient of that feature.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data split to use.

        Returns
        -------
        ValidationResult
            - key: "interpret_llm_pc"
            - data: name of the data set
            - model: name of the model
            - inputs: the arguments of this run
            - value: dictionary with "coefficients" (one row per drawn model, one column
              per feature) and "counts" (their sample counts)
            - table: the coefficient matrix, one row per drawn model
            - options: the parallel-coordinates chart

        Examples
        --------
        >>> host = model.interpret(ds)
        >>> host.run_llm_pc(dataset="test").plot()
        """
        inputs = sorted_inputs(dataset=dataset)
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        n_llms, all_bias_weight, _, counts, _, _ = self.get_llm_statistics(X, y)
        top = min(n_llms, _CHART_LLMS)
        coefficients = np.asarray(all_bias_weight)[:top, 1:]
        names = list(self.dataset.feature_names)
        table = pd.DataFrame(coefficients, columns=names, index=pd.RangeIndex(top, name="LLM"))
        value = {"coefficients": coefficients, "counts": np.asarray(counts)[:top]}
        return ValidationResult(key="interpret_llm_pc", data=self.dataset.name, model=model_label(self.model),
                                inputs=inputs, value=value, table=table,
                                options=self._visualize_llm_pc(names, coefficients, value["counts"]))

    @staticmethod
    def _visualize_llm_pc(names, coefficients, counts):
        axes = []
        for j, name in enumerate(names):
            column = coefficients[:, j]
            lo, hi = (float(column.min()), float(column.max())) if column.size else (None, None)
            axes.append({"dim": j, "name": name, "type": "value", "min": lo, "max": hi})
        axes.append({"dim": len(names), "name": "Count", "type": "value",
                     "min": float(counts.min()) if counts.size else None,
                     "max": float(counts.max()) if counts.size else None})
        rows = [[float(v) for v in row] + [float(c)] for row, c in zip(coefficients, counts)]
        chart = qxcharts.Chart(coordinate="none")
        chart.series.append(qxcharts.OptionNode(type="parallel", name="", data=rows, smooth=False,
                                                lineStyle=qxcharts.OptionNode(width=1, opacity=0.6)))
        chart.extra["parallelAxis"] = axes
        chart.extra["parallel"] = qxcharts.OptionNode(left=60, right=100, top=60, bottom=40,
                                                      parallelAxisDefault=qxcharts.OptionNode(
                                                          nameLocation="end", nameGap=20))
        if counts.size:
            chart.set_visualmap(map_min=float(counts.min()), map_max=float(counts.max()), title="Count",
                                precision=0)
            chart.visualMap["dimension"] = len(names)
        chart.set_title("Coefficients of the Local Linear Models")
        chart.set_tooltip(precision=4)
        return chart.render()

    @compiled(checks="interpret_llm_violin")
    def run_llm_violin(self, feature: str = None, dataset: str = "test"):
        """Draw the spread of the local coefficients of every sample, one box per feature.

        Every sample has the coefficients of its local linear model; the boxes show their
        quartiles over the split's samples, for every feature or for one.

        Parameters
        ----------
        feature : str, default=None
            The feature to show; None shows every feature.
        dataset : {"main", "train", "test"}, default="test"
            The data split to use.

        Returns
        -------
        ValidationResult
            - key: "interpret_llm_violin"
            - data: name of the data set
            - model: name of the model
            - inputs: the arguments of this run
            - value: dictionary with "Name" (the features) and "Coefficients" (one column
              of local coefficients per feature, one row per sample)
            - table: "Min", "Q1", "Median", "Q3" and "Max" of the coefficients per feature
            - options: the box chart

        Examples
        --------
        >>> host = model.interpret(ds)
        >>> host.run_llm_violin(feature="hr").plot()
        """
        inputs = sorted_inputs(dataset=dataset, feature=feature)
        names = list(self.dataset.feature_names)
        if feature is not None and feature not in names:
            raise ValueError("feature: '" + feature + "' is not a feature of the data set.")
        X, _, _ = self.dataset.get_X_y_data(dataset=dataset)
        _, coef, _ = self.model._llm_info(X)
        coef = np.asarray(coef, dtype=np.float64)
        shown = names if feature is None else [feature]
        columns = coef[:, [names.index(f) for f in shown]]
        quantiles = np.percentile(columns, [0, 25, 50, 75, 100], axis=0).T if columns.shape[0] else \
            np.full((len(shown), 5), np.nan)
        table = pd.DataFrame(quantiles, columns=["Min", "Q1", "Median", "Q3", "Max"], index=pd.Index(shown))
        labels = np.repeat(np.asarray(shown, dtype=object)[None, :], columns.shape[0], axis=0).ravel()
        chart = qxcharts.boxplot(x=labels, y=columns.ravel(), outliers=False)
        chart.set_xaxis(axis_name="Feature")
        chart.set_yaxis(axis_name="Local Coefficient")
        chart.set_title("Local Coefficients")
        chart.set_tooltip(precision=4)
        value = {"Name": shown, "Coefficients": columns}
        return ValidationResult(key="interpret_llm_violin", data=self.dataset.name, model=model_label(self.model),
                                inputs=inputs, value=value, table=table, options=chart.render())
