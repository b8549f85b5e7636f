"""Coefficient table of a linear model."""

from __future__ import annotations

from typing import Tuple, Union

import numpy as np
import pandas as pd

from quorix.testsuite.interpret.fanova.fi_overall import importance_bars
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["LinearCoefficients"]


class LinearCoefficients:
    """View of the coefficients of a linear model's main effects."""

    @staticmethod
    def _visualize_coef(feature_names, coefficients):
        return importance_bars(feature_names, coefficients, "Model Coefficients", axis_type="value")

    @compiled(checks="interpret_coef")
    def run_coef(self, features: Union[str, Tuple[str]] = None):
        """Extracts and visualizes the coefficients of linear model features.

        The coefficients are taken from the model's main effects (one per encoded column:
        a categorical feature has one per category) and shown as a table and a chart; they
        can be filtered to chosen features.

        Parameters
        ----------
        features : str or tuple of str, default=None
            The features to show: None shows all features; a single name or several
            names show those.

        Returns
        -------
        ValidationResult
            - key: "interpret_glm_coef"
            - data: name of the data set
            - model: name of the model
            - inputs: the arguments of this run
            - value: dictionary with "Name" (the encoded column names) and
              "Coefficients"
            - table: data frame of the value, columns "Name" and "Coefficients"
            - options: a horizontal bar chart, the coefficients on the x axis and the
              feature names on the y axis, drawn by the result's ``plot``

        Examples
        --------
        See the package's example gallery: interpretation of linear models.
        """
        inputs = sorted_inputs(features=features)
        if isinstance(features, str):
            features = [features]
        coefs = np.hstack([entry["coefs"] for name, entry in self.model.quorix_effects_["main_effect"].items()
                           if features is None or name in features])
        names = np.hstack([entry["feature_names_out"]
                           for name, entry in self.model.quorix_effects_["main_effect"].items()
                           if features is None or name in features])
        value = {"Name": names, "Coefficients": coefs}
        table = pd.DataFrame(value)
        options = self._visualize_coef(feature_names=names, coefficients=coefs)
        return ValidationResult(key="interpret_glm_coef", data=self.dataset.name, model=model_label(self.model),
                                inputs=inputs, value=value, table=table, options=options)
