"""Per-sample linear feature importance of a linear model."""

from __future__ import annotations

from abc import abstractmethod

import numpy as np
import pandas as pd
import qxcharts

from quorix.testsuite.interpret.fanova.fi_pointwise import prediction_title
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["LocalLinearFeatureImportance"]


class LocalLinearFeatureImportance:
    """View of one sample's contributions of a linear model: coefficient times value."""

    @abstractmethod
    def calculate_linear_fi_pointwise(self, X):
        """Feature names, scores, coefficients and the prediction for one row X."""

    @staticmethod
    def _visualize_linear_fi_pointwise(feature_names, feature_values, target, prediction, scores, coefs):
        order = np.argsort(np.abs(scores))
        chart = qxcharts.barstemplot(x=np.asarray(feature_names)[order], y=scores[order],
                                     value=feature_values[order], stem_value=coefs[order])
        for series in chart.series:
            if series["type"] == "bar":
                labels = series["x_value"]
            elif series["type"] == "line":
                for point in (series["data"][0], series["data"][1]):
                    point[1] = labels[int(point[1])]
        chart.set_title(prediction_title(prediction, target))
        chart.set_tooltip(precision=4)
        return chart.render()

    @compiled(checks="interpret_linear_fi_pointwise")
    def run_linear_fi_pointwise(self, dataset: str = "test", sample_index: int = 0, centered=True):
        """Calculate and visualize local feature importance for a specific data sample using linear approximation.

        The importance scores of the sample are computed with a linear model (each
        feature's coefficient times its value) and shown together with the feature values
        and the coefficients.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data split the sample comes from.
        sample_index : int, default=0
            Index of the sample within the chosen data set.
        centered : bool, default=True
            If True, features are centered by subtracting their mean values before
            calculating importance scores.

        Returns
        -------
        ValidationResult
            - key: "interpret_linear_fi_pointwise"
            - data: name of the data set
            - model: name of the model
            - inputs: the arguments of this run
            - value: dictionary with "Name" (the feature names), "Importance" (the
              scores), "Values" (the feature values of the sample) and "Coefficients"
            - table: the value as a data frame
            - options: a horizontal bar-stem chart, importance on the x axis and the
              feature names on the y axis, drawn by the result's ``plot``

        Examples
        --------
        See the package's example gallery: interpretation of inherently interpretable models.
        """
        inputs = sorted_inputs(centered=centered, dataset=dataset, sample_index=sample_index)
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        target = y[sample_index]
        values = X[sample_index]
        names, _, coefs, prediction = self.calculate_linear_fi_pointwise(X=values)
        scores = (values - (1.0 if centered else 0.0) * X.mean(axis=0)) * coefs
        value = {"Name": names, "Importance": scores, "Values": values, "Coefficients": coefs}
        table = pd.DataFrame(value)
        options = self._visualize_linear_fi_pointwise(feature_names=names, feature_values=values, target=target,
                                                      prediction=prediction, scores=scores, coefs=coefs)
        return ValidationResult(key="interpret_linear_fi_pointwise", data=self.dataset.name,
                                model=model_label(self.model), inputs=inputs, value=value, table=table, options=options)
