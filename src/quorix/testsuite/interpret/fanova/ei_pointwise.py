"""Per-sample effect importance of an interpretable model."""

from __future__ import annotations

from abc import abstractmethod

import pandas as pd

from quorix.testsuite.interpret.fanova.fi_pointwise import sample_bars
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["LocalEffectImportance"]


class LocalEffectImportance:
    """View of the importance of every effect for one sample."""

    @abstractmethod
    def calculate_ei_pointwise(self, X):
        """Effect names, their values, the sample's scores and the prediction for a one-row X."""

    @staticmethod
    def _visualize_ei_pointwise(names, values, scores, target, prediction):
        return sample_bars(names, values, scores, target, prediction)

    @compiled(checks="interpret_ei_pointwise")
    def run_ei_pointwise(self, dataset: str = "test", sample_index: int = 0):
        """Calculate and visualize local effect importance for a specific data sample.

        Computes the importance of the features' effects on the model's prediction for a
        single instance and visualizes it.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data split the sample comes from.
        sample_index : int, default=0
            Index of the sample within the chosen data set.

        Returns
        -------
        ValidationResult
            - key: "interpret_ei_pointwise"
            - data: name of the data set
            - model: name of the model
            - inputs: the arguments of this run
            - value: dictionary with "Name" (the effect names), "Importance" (the scores)
              and "Values" (the feature values for the selected sample)
            - table: the value as a data frame
            - options: a horizontal bar-stem chart, importance on the x axis and the effect
              names on the y axis, drawn by the result's ``plot``

        Examples
        --------
        See the package's example gallery: interpretation of inherently interpretable models.
        """
        inputs = sorted_inputs(dataset=dataset, sample_index=sample_index)
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        row = X[[sample_index]]
        names, values, scores, prediction = self.calculate_ei_pointwise(row)
        value = {"Name": names, "Importance": scores, "Values": values}
        table = pd.DataFrame(value)
        options = self._visualize_ei_pointwise(names=names, values=values, scores=scores, target=y[sample_index],
                                               prediction=prediction)
        return ValidationResult(key="interpret_ei_pointwise", data=self.dataset.name, model=model_label(self.model),
                                inputs=inputs, value=value, table=table, options=options)
