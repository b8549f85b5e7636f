"""Global effect importance of an interpretable model."""

from __future__ import annotations

from abc import abstractmethod

import pandas as pd

from quorix.testsuite.interpret.fanova.fi_overall import importance_bars
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.results import ValidationResult

__all__ = ["GlobalEffectImportance"]


class GlobalEffectImportance:
    """View of the importance of every effect (main effects and pairwise interactions)."""

    @abstractmethod
    def calculate_ei(self, X):
        """Effect names and their importances on the rows of X."""

    @staticmethod
    def _visualize_ei(feature_names, feature_importance):
        return importance_bars(feature_names, feature_importance, "Effect Importance", axis_name="Importance")

    @compiled
    def run_ei(self, dataset: str = "test"):
        """Calculate and visualize global effect importance for model features.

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
            - value: dictionary with "Name" (the effect names: main effects and pairwise
              interactions) and "Importance" (their importances)
            - table: data frame of the value, columns "Name" and "Importance"
            - options: a horizontal bar chart, importance on the x axis and the effect
              names on the y axis, drawn by the result's ``plot``

        Examples
        --------
        See the package's example gallery: interpretation of inherently interpretable models.
        """
        inputs = sorted_inputs(dataset=dataset)
        X, _, _ = self.dataset.get_X_y_data(dataset=dataset)
        names, scores = self.calculate_ei(X)
        value = {"Name": names, "Importance": scores}
        table = pd.DataFrame(value)
        options = self._visualize_ei(names, scores)
        return ValidationResult(key="interpret_ei", data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, table=table, options=options)
