"""Permutation feature importance of one model."""

from __future__ import annotations

import numpy as np
import pandas as pd
from sklearn.utils import check_random_state

import qxcharts
from quorix.testsuite._facade import check_finite
from quorix.testsuite.base import TestBase
from quorix.testsuite.explain._common import sampled_split
from quorix.testsuite.utils.permutation import permutation_importance
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CLASSIFICATION
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["PFIExplainer"]


def _draw(n, sample_size, random_state):
    if sample_size is not None and n > sample_size:
        # A generator of its own, seeded by random_state: the global one is left alone.
        return check_random_state(random_state).choice(n, sample_size, replace=False)
    return np.arange(n)


class PFIExplainer(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_pfi"

    def _sample(self, dataset, sample_size, random_state):
        """Features and response of the sampled rows of the split ``dataset``."""
        X, y, _, _ = sampled_split(self.dataset, dataset, sample_size, random_state, _draw)
        return X, y

    @compiled(none_ok=("sample_size",), checks="explain_pfi")
    def check_outputs(self, dataset: str = "test", sample_size: int = 5000, n_repeats=10, random_state=0):
        """Refuse a classifier whose scores for the rows ``run`` samples are not finite.

        The importance is measured on the predicted labels, and labels stay valid classes
        whatever the scores behind them hold: a model predicting NaN probabilities would get
        an importance of zero for every feature instead of an error.  The suite calls this
        before ``run``, with the same arguments, checked as ``run`` checks them; it costs one
        prediction of the sampled rows.
        """
        if self.dataset.task_type != CLASSIFICATION:
            return
        X = self._sample(dataset, sample_size, random_state)[0]
        for name in ("predict_proba", "decision_function"):
            try:
                method = getattr(self.model, name)
            except Exception:
                continue
            if callable(method):
                check_finite(self.model, method(X), X, self.dataset, [dataset])
                return

    @staticmethod
    def _visualize(feature_names, feature_importance):
        chart = qxcharts.barplot(x=feature_names, y=feature_importance, orient="horizontal")
        chart.set_title("Permutation Feature Importance")
        chart.set_tooltip(precision=4)
        return chart.render()

    @compiled(none_ok=("sample_size",), checks="explain_pfi")
    def run(self, dataset: str = "test", sample_size: int = 5000, n_repeats=10, random_state=0):
        """Calculate Permutation Feature Importance (PFI) for model features.

        PFI measures feature importance by calculating the increase in model prediction error
        after permuting the feature's values. A feature is important if shuffling its values
        increases the model error, because the model relied on the feature for the prediction.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            Dataset to use for calculating the explanation results.
        sample_size : int, default=5000
            Maximum number of random samples to use for calculation. If the dataset is larger,
            a random subset of this size will be used to improve computation speed.
            Set to None to use the entire dataset.
        n_repeats : int, default=10
            Number of times to repeat the permutation process. Higher values give more
            reliable importance estimates but increase computation time.
        random_state : int, default=0
            Random seed for reproducibility of permutations and sampling.

        Returns
        -------
        ValidationResult
            - key: "explain_pfi"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters used for the test
            - value: Dictionary containing:

              - "Name": List of feature names
              - "Importance": List of corresponding permutation importance scores

            - table: DataFrame of the feature names and their importance scores
            - options: Dictionary of visualizations configuration for a horizontal bar plot
              where x-axis is permutation feature importance, and y-axis is the feature name.
              Run ``results.plot()`` to show the plot.

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*global_explain*.py
        """
        inputs = sorted_inputs(dataset=dataset, n_repeats=n_repeats, random_state=random_state,
                               sample_size=sample_size)
        X, y = self._sample(dataset, sample_size, random_state)
        result = permutation_importance(estimator=self.model, X=X, y=np.asarray(y).ravel(),
                                        n_repeats=n_repeats, random_state=random_state)
        importance = np.clip(np.asarray(result.importances_mean, dtype=np.float64), 0, np.inf)
        names = np.array(self.dataset.feature_names)
        order = np.argsort(importance)
        options = self._visualize(names[order], importance[order])
        value = {"Name": names, "Importance": importance}
        return ValidationResult(key=self.key, data=self.dataset.name, model=model_label(self.model), inputs=inputs,
                                value=value, table=pd.DataFrame(value), options=options)
