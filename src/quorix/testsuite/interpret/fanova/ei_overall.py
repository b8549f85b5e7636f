"""Global effect importance of an interpretable model."""

from __future__ import annotations

from abc import abstractmethod

from quorix.testsuite.interpret.fanova.fi_overall import global_importance, importance_bars
from quorix.utils.calls import compiled

__all__ = ["GlobalEffectImportance"]


class GlobalEffectImportance:
    """View of the importance of every effect (main effects and pairwise interactions)."""

    @abstractmethod
    def calculate_ei(self, X):
        """Effect names and their importances on the rows of X."""

    @staticmethod
    def _visualize_ei(feature_names, feature_importance):
        return importance_bars(feature_names, feature_importance, "Effect Importance", axis_name="Importance")

    @compiled(checks="interpret_ei")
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
        return global_importance(self, dataset, self.calculate_ei, "Importance", self._visualize_ei)
