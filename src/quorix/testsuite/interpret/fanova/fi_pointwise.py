"""Per-sample feature importance of an interpretable model."""

from __future__ import annotations

from abc import abstractmethod

import numpy as np
import pandas as pd
import qxcharts

from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["LocalFeatureImportance"]


def prediction_title(prediction, target):
    """ "Predicted: <p> | Actual: <y>", both with four decimals."""
    return "Predicted: " + format(prediction.item(), "0.4f") + " | Actual: " + format(target.item(), "0.4f")


def sample_bars(names, values, scores, target, prediction):
    """Bar-stem chart of one sample's scores, ascending absolute value, titled by its prediction."""
    order = np.argsort(np.abs(scores))
    chart = qxcharts.barstemplot(x=np.asarray(names)[order], y=scores[order], value=values[order])
    chart.set_tooltip(precision=4)
    chart.set_title(prediction_title(prediction, target))
    return chart.render()


class LocalFeatureImportance:
    """View of the importance of every feature for one sample."""

    @abstractmethod
    def calculate_fi_pointwise(self, X):
        """Feature names, the sample's scores and the model's prediction for one row X."""

    @abstractmethod
    def predict_main_effect(self, X):
        """Main-effect contributions, rows x features."""

    @staticmethod
    def _visualize_fi_pointwise(names, values, scores, target, prediction):
        return sample_bars(names, values, scores, target, prediction)

    @compiled(checks="interpret_fi_pointwise")
    def run_fi_pointwise(self, dataset: str = "test", sample_index: int = 0, centered=True):
        """Calculates and visualizes feature importance scores for a single sample.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data split the sample comes from.
        sample_index : int, default=0
            Index of the sample within the chosen data set.
        centered : bool, default=True
            Whether the scores are centred by subtracting the mean effect of each feature
            across all samples of the split.

        Returns
        -------
        ValidationResult
            - key: "interpret_fi_local"
            - data: name of the data set
            - model: name of the model
            - inputs: the arguments of this run
            - value: dictionary with "Name" (the feature names), "Importance" (the scores)
              and "Values" (the feature values of the sample)
            - table: the value as a data frame
            - options: a horizontal bar-stem chart, importance on the x axis and the
              feature names on the y axis, drawn by the result's ``plot``

        Examples
        --------
        See the package's example gallery: interpretation of inherently interpretable models.
        """
        inputs = sorted_inputs(centered=centered, dataset=dataset, sample_index=sample_index)
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        row = X[sample_index]
        names, scores, prediction = self.calculate_fi_pointwise(X=row)
        if centered:
            scores = np.asarray(scores, dtype=np.float64) - self.predict_main_effect(X).mean(axis=0)
        value = {"Name": names, "Importance": scores, "Values": row}
        table = pd.DataFrame(value)
        options = self._visualize_fi_pointwise(names=names, values=row, scores=scores, target=y[sample_index],
                                               prediction=prediction)
        return ValidationResult(key="interpret_fi_local", data=self.dataset.name, model=model_label(self.model),
                                inputs=inputs, value=value, table=table, options=options)
