"""Global feature importance of an interpretable model."""

from __future__ import annotations

from abc import abstractmethod

import numpy as np
import pandas as pd
import qxcharts

from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["GlobalFeatureImportance"]


def importance_bars(names, scores, title, axis_name=None, axis_type=None):
    """Horizontal bars ordered by ascending absolute score (the largest last), signs kept."""
    order = np.argsort(np.abs(np.asarray(scores, dtype=np.float64)))
    chart = qxcharts.barplot(x=np.asarray(names)[order], y=np.asarray(scores)[order], orient="horizontal")
    chart.set_title(title)
    if axis_name is not None:
        chart.set_xaxis(axis_name=axis_name)
        chart.set_tooltip(precision=4)
    else:
        chart.set_tooltip(precision=4)
        chart.set_xaxis(axis_type=axis_type)
    return chart.render()


def global_importance(host, dataset, calculate, column, visualize):
    """One run of a global importance view: read the split, ask the hook, table and chart."""
    inputs = sorted_inputs(dataset=dataset)
    X, _, _ = host.dataset.get_X_y_data(dataset=dataset)
    names, scores = calculate(X)
    value = {"Name": names, column: scores}
    table = pd.DataFrame(value)
    options = visualize(names, scores)
    return ValidationResult(key="interpret_ei", data=host.dataset.name, model=model_label(host.model), inputs=inputs,
                            value=value, table=table, options=options)


class GlobalFeatureImportance:
    """View of the importance of every input feature of the model over a split."""

    @abstractmethod
    def calculate_fi(self, X):
        """Feature names and their importance scores on the rows of X."""

    @staticmethod
    def _visualize_fi(feature_names, feature_importance):
        return importance_bars(feature_names, feature_importance, "Feature Importance", axis_name="Importance")

    @compiled(checks="interpret_fi")
    def run_fi(self, dataset: str = "test"):
        """Calculate and visualize global feature importance for the model.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data split to compute the importances on.

        Returns
        -------
        ValidationResult
            - key: "interpret_ei"
            - data: name of the data set
            - model: name of the model
            - inputs: the arguments of this run
            - value: dictionary with "Name" (the feature names) and "Score" (their
              importance scores)
            - table: data frame of the value, columns "Name" and "Score"
            - options: a horizontal bar chart, importance on the x axis and the feature
              names on the y axis, drawn by the result's ``plot``

        Examples
        --------
        See the package's example gallery: interpretation of inherently interpretable models.
        """
        return global_importance(self, dataset, self.calculate_fi, "Score", self._visualize_fi)
