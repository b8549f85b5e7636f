"""Partial dependence of one model on one feature or on a pair of features."""

from __future__ import annotations

from typing import Tuple, Union

import numpy as np

from quorix.testsuite.base import TestBase
from quorix.testsuite.explain._common import (
    effect_results,
    one_feature_effect,
    pair_effect,
    sampled_split,
    unsupported_task,
)
from quorix.testsuite.utils.partial_dependence import partial_dependence
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CATEGORICAL, CLASSIFICATION, REGRESSION
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["PDPExplainer"]

_TITLE = "Partial Dependence"


class PDPExplainer(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_pdp"

    def _run(self, X, dataset, features, features_idx, percentiles, grid_resolution, response_method):
        """(value, table, options) of the partial dependence of one feature or of a pair."""
        task = self.dataset.task_type
        if task == CLASSIFICATION and not hasattr(self.model, "classes_"):
            self.model.classes_ = np.unique(self.dataset.get_X_y_data(dataset=dataset)[1])
        elif task not in (REGRESSION, CLASSIFICATION):
            raise unsupported_task(task)
        types = list(self.dataset.feature_types)
        # Categorical features are evaluated at their categories, the others on the grid.
        categorical = [t == CATEGORICAL for t in types]
        result = partial_dependence(self.model, X, features=list(features_idx), grid_resolution=grid_resolution,
                                    percentiles=percentiles, response_method=response_method,
                                    categorical_features=categorical if any(categorical) else None)
        grids, average = result["grid_values"], result["average"][0]
        if len(features_idx) == 1:
            return one_feature_effect(features[0], types[features_idx[0]], grids[0], average, _TITLE)
        return pair_effect(list(features), grids[0], grids[1], average, _TITLE)

    @compiled(none_ok=("sample_size",), checks="explain_pdp")
    def run(
        self,
        features: Union[str, Tuple[str]] = None,
        dataset: str = "test",
        sample_size: int = 5000,
        percentiles: Tuple = (0, 1),
        grid_resolution: int = 20,
        response_method: str = "auto",
        random_state: int = 0,
    ):
        """Calculate the partial dependence of the model's prediction on one or two features.

        Partial dependence shows how the average prediction changes when a feature is set to
        each value of a grid: every sampled row is predicted with the feature replaced by the
        grid value, and the predictions are averaged. It assumes that the feature is
        independent of the others; for correlated features accumulated local effects are the
        more reliable view.

        Parameters
        ----------
        features : str or tuple of str, default=None
            A feature name, or a tuple of two feature names for the joint dependence of a
            pair; a list of one-name tuples gives one computation per feature; None gives one
            computation per feature of the dataset.
        dataset : {"main", "train", "test"}, default="test"
            Dataset to use for calculating the explanation results.
        sample_size : int, default=5000
            Number of random samples to use for calculation. If None, uses entire dataset.
        percentiles : tuple of two numbers, default=(0, 1)
            The lower and upper percentiles (fractions within [0, 1]) that bound the grid of
            a numerical feature.
        grid_resolution : int, default=20
            Number of equally spaced grid points of a numerical feature; a categorical
            feature (or one with fewer distinct values) uses its distinct values.
        response_method : {"auto", "predict_proba", "decision_function"}, default="auto"
            Prediction method to use for binary classification tasks:

            - "auto": Uses 'predict_proba' if available, otherwise 'decision_function'
            - "predict_proba": Probability of the positive class
            - "decision_function": Model's decision function output
        random_state : int, default=0
            Random seed for reproducible sampling when sample_size is specified.

        Returns
        -------
        ValidationResult
            - key: "explain_pdp"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters used for the test
            - value: Dictionary containing:

              - "Value": the grid values, one 1D-array (one feature) or a list of two
                1D-arrays (a pair);
              - "Effect": the average prediction at each grid value, a 1D-array (one
                feature) or a 2D-array (a pair)

            - table: DataFrame of the partial dependence
            - options: Visualization options of a line (numerical) / bar (categorical) /
              heatmap (pair) plot, or a dictionary of them by feature name; run
              ``results.plot()`` to show them

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*global_explain*.py
        """
        inputs = sorted_inputs(features=features, dataset=dataset, sample_size=sample_size,
                               percentiles=percentiles, grid_resolution=grid_resolution,
                               response_method=response_method, random_state=random_state)
        X = sampled_split(self.dataset, dataset, sample_size, random_state)[0]
        value, table, options = effect_results(
            features, self.dataset.feature_names,
            lambda names, idx: self._run(X=X, dataset=dataset, features=names, features_idx=idx, percentiles=percentiles,
                                         grid_resolution=grid_resolution, response_method=response_method))
        return ValidationResult(key=self.key, data=self.dataset.name, model=model_label(self.model), inputs=inputs,
                                value=value, table=table, options=options)
