"""Optuna search over a model's parameters, and its tuner.

``OptunaSearchCV`` is a scikit-learn search whose candidates come from an Optuna study:
each trial suggests one parameter set, which is cross-validated, and the study maximises
the mean test score of the first scorer.  ``ModelTuneOptuna`` runs it on a split of a data
set with a sampler chosen by name and returns the tuning result.

Optuna is imported only when a search or a run starts, so this module loads without it.
(This module shares its name with the library; the imports of the library are absolute.)
"""

from __future__ import annotations

from typing import Dict, Tuple, Union

import numpy as np
from scipy.stats import rv_continuous, rv_discrete
from scipy.stats._distn_infrastructure import rv_continuous_frozen, rv_discrete_frozen
from sklearn.model_selection._search import BaseSearchCV

from quorix.models.tune import _common
from quorix.utils.calls import compiled, sorted_inputs

__all__ = ["OptunaSearchCV", "ModelTuneOptuna"]

_NO_OPTUNA = 'This API requires optuna. Please run "pip install optuna" in terminal.'

EPS = 1e-5

# sampler name -> class of optuna.samplers
SAMPLERS = {
    "grid": "GridSampler",
    "random": "RandomSampler",
    "tpe": "TPESampler",
    "cma-es": "CmaEsSampler",
    "gp": "GPSampler",
    "qmc": "QMCSampler",
}


def _import_optuna():
    """The Optuna library, or None (with the install message printed) when it cannot load."""
    try:
        import optuna
    except Exception:
        print(_NO_OPTUNA)
        return None
    return optuna


class OptunaSearchCV(BaseSearchCV):
    """Search of parameter values by an Optuna study, with cross-validation.

    Every trial suggests one value per parameter of ``param_distributions``: a list gives
    a categorical choice among its values, a continuous SciPy distribution (frozen or not)
    a float and a discrete one an integer, each between the distribution's quantiles at
    1e-5 and 0.99999.  The study maximises the mean test score of the first scorer.

    Parameters
    ----------
    estimator : estimator
        The model to tune.
    param_distributions : dict
        Parameter name -> list of values, or a SciPy distribution.
    sampler : optuna.samplers.BaseSampler
        The sampler of the study; its own seed fixes its proposals.
    n_iter : int, default 10
        Number of trials, one candidate each.
    scoring : dict
        Metric name -> scorer; the first one is maximised.
    n_jobs, refit, cv, verbose, pre_dispatch, error_score, return_train_score
        As for scikit-learn's searches; the trials run one after another.
    random_state : int or None, default None
        Seed of NumPy's global random generator at the start of every fit.

    Attributes
    ----------
    study : optuna.Study or None
        The study of the last fit.
    best_params_ : dict or None
        The study's best parameter set.
    best_score_ : float or None
        The study's best trial value.
    """

    def __init__(self, estimator, param_distributions, sampler, *, n_iter=10, scoring=None,
                 n_jobs=None, refit=True, cv=None, verbose=0, pre_dispatch="2*n_jobs",
                 random_state=None, error_score=np.nan, return_train_score=False):
        self.param_distributions = param_distributions
        self.sampler = sampler
        self.n_iter = n_iter
        self.random_state = random_state
        self.study = None
        self.best_params_ = None
        self.best_score_ = None
        super().__init__(estimator=estimator, scoring=scoring, n_jobs=n_jobs, refit=refit, cv=cv,
                         verbose=verbose, pre_dispatch=pre_dispatch, error_score=error_score,
                         return_train_score=return_train_score)

    def _suggest_param(self, trial, param_name, param_distribution):
        """The trial's suggestion for one parameter."""
        if isinstance(param_distribution, list):
            return trial.suggest_categorical(param_name, param_distribution)
        if isinstance(param_distribution, (rv_continuous, rv_continuous_frozen)):
            low, high = param_distribution.ppf(EPS), param_distribution.ppf(1 - EPS)
            return trial.suggest_float(param_name, low, high)
        if isinstance(param_distribution, (rv_discrete, rv_discrete_frozen)):
            low, high = param_distribution.ppf(EPS), param_distribution.ppf(1 - EPS)
            return trial.suggest_int(param_name, low, high)
        raise ValueError("Unsupported parameter type for %s: %s" % (param_name, type(param_distribution)))

    def _run_search(self, evaluate_candidates):
        optuna = _import_optuna()
        if optuna is None:
            return
        np.random.seed(self.random_state)
        objective = "mean_test_%s" % list(self.scoring.keys())[0]

        def objective_func(trial):
            candidate = {name: self._suggest_param(trial, name, spec)
                         for name, spec in self.param_distributions.items()}
            results = evaluate_candidates([candidate])
            return results[objective][-1]

        self.study = optuna.create_study(direction="maximize", sampler=self.sampler)
        self.study.optimize(objective_func, n_trials=self.n_iter)
        self.best_params_ = self.study.best_params
        self.best_score_ = self.study.best_value


class ModelTuneOptuna:
    """A class for performing hyperparameter tuning using Optuna.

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
    >>> tuner = ModelTuneOptuna(ds, model)
    >>> result = tuner.run(param_distributions={"alpha": stats.uniform(0, 1)}, n_iter=20,
    ...                    sampler="tpe", sampler_args={"seed": 0})
    >>> result.table
    """

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model
        self.key = "model_tune_optuna"

    @compiled(untested=("metric", "cv", "error_score"))
    def run(self, param_distributions: Dict, dataset: str = "train", n_iter: int = 10,
            sampler: str = "tpe", sampler_args: Dict = None, metric: Union[str, Tuple] = None,
            n_jobs: int = None, cv=None, error_score=np.nan, random_state: int = 0):
        """Optuna Search for model tuning.

        An Optuna study of ``n_iter`` trials, one after another, proposes the candidates
        with the chosen sampler; each is cross-validated on the split.

        Parameters
        ----------
        param_distributions : dict
            Parameter name -> list of values (a categorical choice), or a continuous or
            discrete SciPy distribution (a float or an integer between its quantiles at
            1e-5 and 0.99999).
        dataset : str, default "train"
            The split to search on: "main", "train" or "test".
        n_iter : int, default 10
            Number of trials.
        sampler : str, default "tpe"
            The Optuna sampler: "grid" (``GridSampler``, which needs its ``search_space``
            in ``sampler_args``), "random", "tpe", "cma-es", "gp" or "qmc".
        sampler_args : dict or None, default None
            Keyword arguments of the sampler, such as its ``seed``: only a seed here fixes
            the sampler's proposals.
        metric : str or tuple of str, default None
            Metric name or names, keys of ``METRIC_DICT``; None takes the task type's
            default metric.  The first metric is maximised and ranks the candidates.
        {n_jobs}  The trials run one after another; the folds of a trial are fitted
            side by side.
        cv : int, cross-validation splitter or iterable, default None
            The cross-validation strategy, as scikit-learn takes it (None: five folds).
        error_score : "raise" or float, default numpy.nan
            The score of a fit that fails; "raise" raises the fit's error.
        random_state : int, default 0
            Seed of NumPy's global random generator at the start of the search.

        Returns
        -------
        ValidationResult or None
            None when Optuna cannot be imported.  Otherwise key "model_tune_optuna";
            ``table``: the leaderboard, one row per trial best first (the index is the
            trial's number), columns the parameters with one value each, the metrics
            (losses positive), the ranks ("<metric>_rank") and "mean_fit_time";
            ``value``: the search's ``cv_results_`` as scikit-learn gives it; ``options``:
            the charts "(<parameter>, <metric>)" (box plots of the metric over the
            parameter's values; none for a parameter whose values are sequences) and,
            last, "parallel" (the parallel-coordinates chart of all trials).
        """
        inputs = sorted_inputs(param_distributions=param_distributions, dataset=dataset,
                               n_iter=n_iter, sampler=sampler, sampler_args=sampler_args,
                               metric=metric, n_jobs=n_jobs, cv=cv, error_score=error_score,
                               random_state=random_state)
        if sampler not in SAMPLERS:
            raise ValueError("sampler must be one of %s, got %r."
                             % (", ".join('"%s"' % s for s in SAMPLERS), sampler))
        optuna = _import_optuna()
        if optuna is None:
            return None

        def make_search(scoring):
            # The sampler is built once the data are read, right before the search.
            sampler_obj = getattr(optuna.samplers, SAMPLERS[sampler])(**dict(sampler_args or {}))
            return OptunaSearchCV(estimator=self.model, param_distributions=param_distributions,
                                  n_iter=n_iter, sampler=sampler_obj, scoring=scoring, cv=cv, refit=False,
                                  n_jobs=n_jobs, random_state=random_state, error_score=error_score)

        return _common.tune(self, inputs, param_distributions, metric, dataset, make_search,
                            "HPO (Optuna Search)", time_label="mean_fit_time", scalar_only=True)

    run.__doc__ = run.__doc__.replace("{n_jobs}", _common.N_JOBS_DOC)
