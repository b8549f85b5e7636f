"""Accumulated local effects of one model along one feature or over a pair of features."""

from __future__ import annotations

from typing import Tuple, Union

import numpy as np
import pandas as pd

from quorix.testsuite.base import TestBase
from quorix.testsuite.explain.PyALE import ale
from quorix.testsuite.explain._common import (
    effect_results,
    one_feature_effect,
    pair_effect,
    sampled_split,
    unsupported_task,
)
from quorix.testsuite.utils.metric_tools import get_predict_func
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CATEGORICAL, CLASSIFICATION, REGRESSION
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["ALEExplainer"]

_TITLE = "Accumulated Local Effects"


def _unchanged(frame):
    return frame


class ALEExplainer(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_ale"

    def _run(self, X, features, features_idx, grid_resolution, response_method):
        """(value, table, options) of the effects of one feature or of a pair."""
        task = self.dataset.task_type
        if task == REGRESSION:
            predict_func = self.model.predict
        elif task == CLASSIFICATION:
            predict_func = get_predict_func(model=self.model, task_type=CLASSIFICATION,
                                            response_method=response_method)
        else:
            raise unsupported_task(task)
        names = list(self.dataset.feature_names)
        types = list(self.dataset.feature_types)
        frame = pd.DataFrame(np.asarray(X), columns=names, copy=False)
        if len(features_idx) == 1:
            feature_type = types[features_idx[0]]
            answer = ale(X=frame, predict_func=predict_func, feature=[features[0]], feature_type=feature_type,
                         encode_fun=_unchanged, predictors=names, grid_size=grid_resolution, include_CI=False,
                         plot=False)
            return one_feature_effect(features[0], feature_type, np.asarray(answer.index),
                                      answer["eff"].to_numpy(dtype=np.float64), _TITLE)
        if len(features_idx) == 2:
            if types[features_idx[0]] == CATEGORICAL or types[features_idx[1]] == CATEGORICAL:
                raise ValueError("2D ALE does not support categorical features.")
            answer = ale(X=frame, predict_func=predict_func, feature=list(features), predictors=names,
                         grid_size=grid_resolution, include_CI=False, plot=False)
            return pair_effect(list(features), np.asarray(answer.index), np.asarray(answer.columns),
                               answer.to_numpy(dtype=np.float64), _TITLE)
        raise ValueError("features must name one or two features, got %d." % len(features_idx))

    @compiled(none_ok=("sample_size",), checks="explain_ale")
    def run(
        self,
        features: Union[str, Tuple[str]],
        dataset: str = "test",
        sample_size: int = 5000,
        grid_resolution: int = 20,
        response_method: str = "auto",
        random_state: int = 0,
    ):
        """Calculate Accumulated Local Effects (ALE) plots for one or two features.

        ALE plots show how individual features influence model predictions, accumulating
        the local changes of the predictions within small intervals of the feature's
        values. Unlike partial dependence, which assumes independence across features,
        ALE measures the effects locally and so stays reliable for correlated features.

        Parameters
        ----------
        features : str or tuple of str
            Feature name(s) to analyze. Use a single feature name for 1D ALE plot or
            a tuple of two feature names for 2D ALE plot. For 2D ALE, categorical
            features are not supported.
        dataset : {"main", "train", "test"}, default="test"
            Dataset to use for calculating the explanation results.
        sample_size : int, default=5000
            Number of random samples to use for calculation. If None, uses entire dataset.
            Smaller samples speed up calculation but may reduce accuracy.
        grid_resolution : int, default=20
            Number of intervals to divide feature range for ALE calculation.
            Higher values give finer granularity but increase computation time.
        response_method : {"auto", "decision_function", "predict_proba"}, default="auto"
            Prediction method to use for binary classification tasks:

            - "auto": Uses 'predict_proba' if available, otherwise 'decision_function'
            - "predict_proba": Probability of the positive class
            - "decision_function": Model's decision function output
        random_state : int, default=0
            Random seed for reproducible sampling when sample_size is specified.

        Returns
        -------
        ValidationResult
            - key: "explain_ale"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters used for the test
            - value: Dictionary containing:

              - "Value": X grid values, can be a single 1D-array (1D) or list or 2 1D-arrays (2D);
              - "Effect": ALE values corresponding to grid values, can be a single 1D-array (1D) or 2D-array (2D)

            - table: DataFrame of ALE results
            - options: Visualization options of a line (1D numerical) / bar (1D categorical) /
              heatmap (2D) effect plot; ``results.plot()`` draws all of them, and
              ``results.plot(name)`` the one of a feature

        Raises
        ------
        ValueError
            If attempting 2D ALE plot with categorical features.

        Notes
        -----
        For single features, generates a line or bar plot depending on feature type.
        For two features, generates a heatmap showing the interaction effects.

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*global_explain*.py
        """
        inputs = sorted_inputs(features=features, dataset=dataset, sample_size=sample_size,
                               grid_resolution=grid_resolution, response_method=response_method,
                               random_state=random_state)
        X = sampled_split(self.dataset, dataset, sample_size, random_state)[0]
        value, table, options = effect_results(
            features, self.dataset.feature_names,
            lambda names, idx: self._run(X=X, features=names, features_idx=idx, grid_resolution=grid_resolution,
                                         response_method=response_method))
        return ValidationResult(key=self.key, data=self.dataset.name, model=model_label(self.model), inputs=inputs,
                                value=value, table=table, options=options)
