"""Random search over a model's parameters, with a leaderboard and charts."""

from __future__ import annotations

from typing import Dict, Tuple, Union

import numpy as np
from sklearn.model_selection import RandomizedSearchCV

from quorix.models.tune import _common
from quorix.utils.calls import compiled, sorted_inputs

__all__ = ["ModelTuneRandomSearch"]


class ModelTuneRandomSearch:
    """A class for performing hyperparameter tuning using random search.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set whose split is searched on.
    model : estimator
        The model to tune: a scikit-learn estimator (the package's wrappers are).  The
        search fits copies of it; the model itself is left as it is.

    Examples
    --------
    >>> from scipy import stats
    >>> tuner = ModelTuneRandomSearch(ds, model)
    >>> result = tuner.run(param_distributions={"alpha": stats.uniform(0, 1)}, n_iter=20)
    >>> result.table
    """

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model
        self.key = "model_tune_random_search"

    @compiled(untested=("metric", "cv", "error_score"))
    def run(self, param_distributions: Dict, dataset: str = "train", n_iter: int = 10,
            metric: Union[str, Tuple] = None, n_jobs: int = None, cv=None, error_score=np.nan,
            random_state: int = 0):
        """Random Search for model tuning.

        ``n_iter`` parameter settings are drawn with the seed ``random_state`` and
        cross-validated on the split.

        Parameters
        ----------
        param_distributions : dict
            Parameter name -> a distribution with ``rvs`` (such as a SciPy frozen
            distribution) or a list of candidates, as scikit-learn's
            ``RandomizedSearchCV`` takes it.
        dataset : str, default "train"
            The split to search on: "main", "train" or "test".
        n_iter : int, default 10
            Number of parameter settings drawn.
        metric : str or tuple of str, default None
            Metric name or names, keys of ``METRIC_DICT``; None takes the task type's
            default metric.  The first metric ranks the candidates.
        {n_jobs}
        cv : int, cross-validation splitter or iterable, default None
            The cross-validation strategy, as scikit-learn takes it (None: five folds).
        error_score : "raise" or float, default numpy.nan
            The score of a fit that fails; "raise" raises the fit's error.
        random_state : int, default 0
            Seed of the drawing: the same seed draws the same settings.

        Returns
        -------
        ValidationResult
            key "model_tune_random_search"; ``table``: the leaderboard, one row per drawn
            setting best first (the index is the candidate's position in the search),
            columns the parameters, the metrics (losses positive), the ranks
            ("<metric>_rank") and "Time" (mean fit time in seconds); ``value``: the
            search's ``cv_results_`` as scikit-learn gives it; ``options``: the charts
            "(<parameter>, <metric>)" (box plots of the metric over the parameter's values)
            and, last, "parallel" (the parallel-coordinates chart of all candidates).
        """
        inputs = sorted_inputs(param_distributions=param_distributions, dataset=dataset, n_iter=n_iter,
                               metric=metric, n_jobs=n_jobs, cv=cv, error_score=error_score,
                               random_state=random_state)
        def make_search(scoring):
            return RandomizedSearchCV(estimator=self.model, n_iter=n_iter,
                                      param_distributions=param_distributions, scoring=scoring, cv=cv,
                                      refit=False, n_jobs=n_jobs, error_score=error_score,
                                      random_state=random_state)

        return _common.tune(self, inputs, param_distributions, metric, dataset, make_search,
                            "HPO (Random Search)")

    run.__doc__ = run.__doc__.replace("{n_jobs}", _common.N_JOBS_DOC)
