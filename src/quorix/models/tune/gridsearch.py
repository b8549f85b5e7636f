"""Grid search over a model's parameters, with a leaderboard and charts."""

from __future__ import annotations

from typing import Dict, Tuple, Union

import numpy as np
from sklearn.model_selection import GridSearchCV

from quorix.models.tune import _common
from quorix.utils.calls import compiled, sorted_inputs

__all__ = ["ModelTuneGridSearch"]


class ModelTuneGridSearch:
    """A class for performing hyperparameter tuning using grid search.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set whose split is searched on.
    model : estimator
        The model to tune: a scikit-learn estimator (the package's wrappers are).  The
        search fits copies of it; the model itself is left as it is.

    Examples
    --------
    >>> tuner = ModelTuneGridSearch(ds, model)
    >>> result = tuner.run(param_grid={"max_depth": [2, 3, 4]}, metric="MSE", cv=3)
    >>> result.table
    """

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model
        self.key = "model_tune_grid_search"

    @compiled(untested=("metric", "cv", "error_score"))
    def run(self, param_grid: Dict, dataset: str = "train", metric: Union[str, Tuple] = None,
            n_jobs: int = None, cv=None, error_score=np.nan):
        """Grid Search for model tuning.

        Every combination of the candidate values is cross-validated on the split.

        Parameters
        ----------
        param_grid : dict
            Parameter name -> list of candidate values, as scikit-learn's
            ``GridSearchCV`` takes it.
        dataset : str, default "train"
            The split to search on: "main", "train" or "test".
        metric : str or tuple of str, default None
            Metric name or names, keys of ``METRIC_DICT``; None takes the task type's
            default metric.  The first metric ranks the candidates.
        {n_jobs}
        cv : int, cross-validation splitter or iterable, default None
            The cross-validation strategy, as scikit-learn takes it (None: five folds).
        error_score : "raise" or float, default numpy.nan
            The score of a fit that fails; "raise" raises the fit's error.

        Returns
        -------
        ValidationResult
            key "model_tune_grid_search"; ``table``: the leaderboard, one row per candidate
            best first (the index is the candidate's position in the search), columns the
            parameters, the metrics (losses positive), the ranks ("<metric>_rank") and
            "Time" (mean fit time in seconds); ``value``: the search's ``cv_results_`` as
            scikit-learn gives it; ``options``: the charts "(<parameter>, <metric>)" (box
            plots of the metric over the parameter's values) and, last, "parallel" (the
            parallel-coordinates chart of all candidates).
        """
        inputs = sorted_inputs(param_grid=param_grid, dataset=dataset, metric=metric, n_jobs=n_jobs,
                               cv=cv, error_score=error_score)
        return _common.tune(self, inputs, param_grid, metric, dataset, lambda scoring: GridSearchCV(
            estimator=self.model, param_grid=param_grid, scoring=scoring, cv=cv, refit=False,
            n_jobs=n_jobs, error_score=error_score), "HPO (Grid Search)")

    run.__doc__ = run.__doc__.replace("{n_jobs}", _common.N_JOBS_DOC)
