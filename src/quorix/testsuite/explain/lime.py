"""Local explanation of one prediction by LIME."""

from __future__ import annotations

import numpy as np
import pandas as pd
from lime.lime_tabular import LimeTabularExplainer

from quorix.testsuite.base import TestBase
from quorix.testsuite.explain._common import stem_chart, unsupported_task
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CATEGORICAL, CLASSIFICATION, REGRESSION
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["LIMEExplainer"]


class LIMEExplainer(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_lime"

    @compiled(checks="explain_lime")
    def run(self, dataset: str = "test", sample_index: int = 0, centered: bool = True, random_state: int = 0):
        """Generate a LIME (Local Interpretable Model-agnostic Explanations) explanation for a specific sample.

        This method gives the local feature importance and contribution analysis of a single
        prediction with the LIME algorithm, for regression and classification models.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data set used for calculating the explanation results.
        sample_index : int, default=0
            The index of the sample in the selected dataset to be explained.
        centered : bool, default=True
            Whether to center the feature values by subtracting the mean of each feature.
        random_state : int, default=0
            The random seed of the perturbation sampling of LIME; the same value gives
            reproducible results.

        Returns
        -------
        ValidationResult
            - key: "explain_lime"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters used for the test
            - value: Dictionary containing:

              - "Name": the feature names
              - "Value": the feature values of the sample
              - "Contribution": the contribution of each feature (coefficient times value)
              - "Coefficient": the coefficient (importance) of each feature

            - table: DataFrame of the explanation
            - options: Dictionary of visualizations configuration for a horizontal bar plot
              where x-axis is LIME value, and y-axis is the feature name. Run
              ``results.plot()`` to show the plot.

        Notes
        -----
        The explanation holds both the coefficients (importance) and the contributions
        (coefficient times feature value) of the features; it is drawn as a stem-and-bar
        plot of the feature values and contributions.

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*local_explain*.py
        """
        inputs = sorted_inputs(dataset=dataset, sample_index=sample_index, centered=centered,
                               random_state=random_state)
        X = self.dataset.get_X_y_data(dataset=dataset)[0]
        task = self.dataset.task_type
        if task == REGRESSION:
            mode, predict_func = "regression", self.model.predict
        elif task == CLASSIFICATION:
            mode, predict_func = "classification", self.model.predict_proba
        else:
            mode = predict_func = None
        feature_value = X[sample_index]
        names = list(self.dataset.feature_names)
        missing = [name for name, cell in zip(names, feature_value) if pd.isna(cell)]
        if missing:
            # LIME samples around the row: a row with missing values has no neighbourhood.
            raise ValueError(
                "LIME cannot explain row %d (sample_index) of the %r split: it has missing values in %s."
                % (sample_index, dataset, ", ".join(repr(m) for m in missing))
            )
        types = list(self.dataset.feature_types)
        categorical_features = [names.index(f) for f, t in zip(names, types) if t == CATEGORICAL]
        if mode is None:
            raise unsupported_task(task)

        explainer = LimeTabularExplainer(X, mode=mode, feature_names=names, discretize_continuous=False,
                                         categorical_features=categorical_features, random_state=random_state,
                                         verbose=False)
        resdata = explainer.explain_instance(feature_value, predict_func)
        coef = np.zeros(len(names), dtype=np.float64)
        pairs = resdata.local_exp[1]
        fidx = np.array([p[0] for p in pairs], dtype=np.int64)
        weights = np.array([p[1] for p in pairs], dtype=np.float64)
        scale = np.asarray(explainer.scaler.scale_)
        mean = np.asarray(explainer.scaler.mean_)
        coef[fidx] = weights / scale[fidx]

        feature_value_lime = np.array(feature_value, dtype=np.float64, copy=True)
        for i, feature_type in enumerate(types):
            if feature_type == CATEGORICAL:
                share = np.mean((X[:, i] - feature_value[i]) == 0)
                feature_value_lime[i] = 1 - share if centered else 1
            elif centered:
                # Every other type is continuous for the explainer, so it is centred alike.
                feature_value_lime[i] = feature_value[i] - mean[i]
        feature_names = np.array(names)
        contribution = coef * feature_value_lime
        options = stem_chart(feature_names, contribution, np.asarray(feature_value), coef)
        value = {"Name": feature_names, "Value": feature_value, "Contribution": contribution, "Coefficient": coef}
        return ValidationResult(key=self.key, data=self.dataset.name, model=model_label(self.model), inputs=inputs,
                                value=value, table=pd.DataFrame(value), options=options)
