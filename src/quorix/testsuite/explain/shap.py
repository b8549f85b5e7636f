"""Local explanation of one prediction by kernel SHAP values."""

from __future__ import annotations

import logging

import numpy as np
import pandas as pd
import shap

from quorix.testsuite.base import TestBase
from quorix.testsuite.explain._common import stem_chart, unsupported_task
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CLASSIFICATION, REGRESSION
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

logging.getLogger("shap").setLevel(logging.WARNING)

__all__ = ["SHAPExplainer"]


def positive_class_values(shap_values, n_features):
    """The SHAP values of the class-1 probability, one per feature, in any of the layouts
    the SHAP library returns for one row of a two-column probability function: one vector
    per class, a (features x classes) array, or a (classes x features) array."""
    if isinstance(shap_values, list):
        return np.asarray(shap_values[1], dtype=np.float64).reshape(-1)
    values = np.asarray(shap_values, dtype=np.float64)
    values = values.reshape(values.shape[-2:]) if values.ndim > 2 else values
    if values.ndim == 2 and values.shape[0] == n_features:
        return values[:, 1]
    if values.ndim == 2 and values.shape[1] == n_features:
        return values[1]
    raise ValueError("SHAP values of shape %s do not hold one value per feature and class." % (values.shape,))


class SHAPExplainer(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_shap"

    @compiled(checks="explain_shap")
    def run(
        self,
        dataset: str = "test",
        sample_index: int = 0,
        baseline_dataset: str = "train",
        baseline_sample_index: int = None,
        baseline_sample_size: int = 500,
        random_state: int = 0,
    ):
        """Generate SHAP (SHapley Additive exPlanations) values for local model explanation.

        This method uses either Kernel SHAP or Baseline SHAP to explain model predictions for a specific sample.
        If baseline_sample_index is provided, Baseline SHAP is used with the specified reference point.
        Otherwise, Kernel SHAP is used with randomly sampled background data.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data set that holds the sample to explain.
        sample_index : int, default=0
            The index of the sample in the selected dataset to be explained.
        baseline_dataset : {"main", "train", "test"}, default="train"
            The data set that supplies the background samples.
        baseline_sample_index : int, default=None
            The index, within the baseline dataset, of the single reference sample of Baseline
            SHAP; None uses a random background sample (Kernel SHAP).
        baseline_sample_size : int, default=500
            The largest number of background samples of Kernel SHAP. Controls computation
            speed vs. accuracy trade-off.
        random_state : int, default=0
            The seed of NumPy's random generator, set before the background is sampled.

        Returns
        -------
        ValidationResult
            - key: "explain_shap"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters used for the test
            - value: Dictionary containing:

              - "Name": the feature names
              - "Value": the feature values of the sample
              - "Effect": the SHAP value of each feature

            - table: DataFrame of the explanation
            - options: Dictionary of visualizations configuration for a horizontal bar plot
              where x-axis is SHAP value, and y-axis is the feature name. Run
              ``results.plot()`` to show the plot.

        Notes
        -----
        For classification the SHAP values are computed for the probability of the positive
        class (class 1); for regression for the predicted value.

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*local_explain*.py
        """
        inputs = sorted_inputs(dataset=dataset, sample_index=sample_index, baseline_dataset=baseline_dataset,
                               baseline_sample_index=baseline_sample_index,
                               baseline_sample_size=baseline_sample_size, random_state=random_state)
        feature_value = self.dataset.get_X_y_data(dataset=dataset)[0][sample_index]
        baseline = self.dataset.get_X_y_data(dataset=baseline_dataset)[0]
        if baseline_sample_index is not None:
            data = baseline[baseline_sample_index]
        else:
            np.random.seed(random_state)
            data = shap.maskers.Independent(baseline, max_samples=baseline_sample_size).data
        data = np.reshape(data, (-1, np.shape(data)[-1]))
        feature_names = np.array(self.dataset.feature_names)

        task = self.dataset.task_type
        if task == REGRESSION:
            predict_func = self.model.predict
        elif task == CLASSIFICATION:
            predict_func = self.model.predict_proba
        else:
            raise unsupported_task(task)
        explainer = shap.KernelExplainer(model=predict_func, data=data, feature_names=feature_names)
        shap_values = explainer.shap_values(feature_value, silent=True)
        if task == REGRESSION:
            contribution = np.asarray(shap_values, dtype=np.float64).reshape(-1)
        else:
            contribution = positive_class_values(shap_values, len(feature_names))
        options = stem_chart(feature_names, contribution, np.asarray(feature_value))
        value = {"Name": feature_names, "Value": feature_value, "Effect": contribution}
        return ValidationResult(key=self.key, data=self.dataset.name, model=model_label(self.model), inputs=inputs,
                                value=value, table=pd.DataFrame(value), options=options)
