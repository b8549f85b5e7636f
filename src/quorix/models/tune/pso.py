"""Particle-swarm search over a model's parameters, and its tuner.

``PSOSearchCV`` is a scikit-learn search whose candidates come from a particle swarm run
on PySwarms' backend (star topology): every tuned parameter takes one or more coordinates
of a box, each evaluated position is decoded into a parameter set, and the swarm
minimises minus the mean cross-validated score of the first metric.  ``ModelTunePSO``
runs it on a split of a data set and returns the tuning result.

PySwarms sets up logging of its own whenever it builds a topology: a "file_default"
handler on the root logger writing "report.log" in the working folder.  This module takes
that handler off again, at import and after every topology it builds, and removes a
"report.log" that PySwarms created; a "report.log" that was there before is kept.
"""

from __future__ import annotations

import logging
import os

import numpy as np

_REPORT_LOG = "report.log"
_UNKNOWN = object()


def _report_log_state():
    """What identifies the working folder's "report.log": None when there is none."""
    try:
        st = os.stat(_REPORT_LOG)
    except FileNotFoundError:
        return None
    except Exception:
        return _UNKNOWN
    return (st.st_dev, st.st_ino, st.st_ctime_ns)


def _remove_report_log(before):
    """Delete the "report.log" that PySwarms created since ``before`` was taken.

    Only a file that is new since then and still empty goes: a file that was there before
    is kept, even when another process (a parallel worker importing this module in the same
    folder) had created it a moment earlier.
    """
    if before is _UNKNOWN:
        return
    try:
        st = os.stat(_REPORT_LOG)
        if (st.st_dev, st.st_ino, st.st_ctime_ns) != before and st.st_size == 0:
            os.remove(_REPORT_LOG)
    except Exception:
        pass


_report_log_before_import = _report_log_state()

import pyswarms.backend as ps_backend  # noqa: E402  (sets up PySwarms' logging)
from pyswarms.backend.topology import Star  # noqa: E402

logger = logging.getLogger()
for _handler in list(logger.handlers):
    if _handler.name == "file_default":
        logger.removeHandler(_handler)
        _handler.close()
del _handler

import logging.config  # noqa: E402

logging.config.dictConfig({
    "version": 1,
    "disable_existing_loggers": False,
    "loggers": {"file_default": {"level": "INFO"}},
})
_remove_report_log(_report_log_before_import)

from typing import Dict, Tuple, Union  # noqa: E402

from sklearn.model_selection._search import BaseSearchCV  # noqa: E402

from quorix.models.tune import _common  # noqa: E402
from quorix.utils.calls import compiled, sorted_inputs  # noqa: E402

__all__ = ["PSOSearchCV", "ModelTunePSO"]


def _star_topology():
    """A star topology, with the root logger left as it was before PySwarms' set-up ran."""
    root = logging.getLogger()
    handlers, level = list(root.handlers), root.level
    report_log_before = _report_log_state()
    try:
        return Star()
    finally:
        for handler in list(root.handlers):
            if handler not in handlers:
                root.removeHandler(handler)
                handler.close()
        for handler in handlers:
            if handler not in root.handlers:
                root.addHandler(handler)
        root.setLevel(level)
        _remove_report_log(report_log_before)


def _costs(scores):
    """Costs of the swarm: minus the scores; a failed candidate (NaN) costs +inf."""
    cost = -np.asarray(scores, dtype=float)
    cost[np.isnan(cost)] = np.inf
    return cost


class PSOSearchCV(BaseSearchCV):
    """Search of parameter values by particle-swarm optimisation, with cross-validation.

    Every parameter of ``param_bounds`` takes coordinates of a box: a numeric parameter
    one coordinate between its bounds (a vector parameter, whose bounds are two arrays,
    one coordinate per element), a categorical parameter of k categories one coordinate
    from -0.5 to k - 0.5.  Each iteration cross-validates the particles' current positions,
    then their personal bests (2 x ``n_particles`` candidates, in one batch of scikit-learn's
    candidate evaluation), and moves the swarm.  The swarm
    minimises minus the mean test score of the first scorer; a candidate whose fit fails
    counts as the worst.

    Parameters
    ----------
    estimator : estimator
        The model to tune.
    param_bounds : dict
        Parameter name -> [lower, upper] (numbers, or two 1-D arrays for a vector
        parameter), or the list of categories of a "categorical" parameter.
    n_iter : int, default 10
        Number of swarm iterations.
    n_particles : int, default 10
        Number of particles.
    param_types : dict or None, default None
        Parameter name -> "int" or "categorical"; any other parameter is continuous.
    scoring : dict
        Metric name -> scorer; the first one steers the swarm.
    n_jobs, refit, cv, verbose, pre_dispatch, error_score, return_train_score
        As for scikit-learn's searches.  A true ``verbose`` also prints
        "PSO iteration <i>." at the start of every iteration.
    random_state : int or None, default None
        Seed of NumPy's global random generator at the start of every fit.
    """

    def __init__(self, estimator, param_bounds, *, n_iter=10, n_particles=10, param_types=None,
                 scoring=None, n_jobs=None, refit=True, cv=None, verbose=0,
                 pre_dispatch="2*n_jobs", random_state=None, error_score=np.nan,
                 return_train_score=False):
        self.param_bounds = param_bounds
        self.param_types = param_types
        self.n_iter = n_iter
        self.n_particles = n_particles
        self.random_state = random_state
        self._init_pso()
        super().__init__(estimator=estimator, scoring=scoring, n_jobs=n_jobs, refit=refit, cv=cv,
                         verbose=verbose, pre_dispatch=pre_dispatch, error_score=error_score,
                         return_train_score=return_train_score)

    def _init_pso(self):
        """Derive the box (``dimensions``, ``index_list``, ``bounds``) and the swarm options."""
        if self.param_types is None:
            self.param_types = {}
        index_list, lower, upper = [], [], []
        start = 0
        for name, spec in self.param_bounds.items():
            first = spec[0]
            width = first.size if isinstance(first, np.ndarray) else 1
            if self.param_types.get(name) == "categorical":
                if width != 1:
                    raise ValueError(
                        "The categories of parameter %r are NumPy arrays; give each category "
                        "as a list or a tuple." % (name,))
                lo, hi = np.array([-0.5]), np.array([len(spec) - 0.5])
            else:
                lo = np.asarray(spec[0], dtype=float).ravel()
                hi = np.asarray(spec[1], dtype=float).ravel()
            index_list.append(np.arange(start, start + width))
            lower.append(lo)
            upper.append(hi)
            start += width
        self.dimensions = start
        self.index_list = index_list
        self.bounds = (np.concatenate(lower) if lower else np.zeros(0),
                       np.concatenate(upper) if upper else np.zeros(0))
        self.options = {"c1": 0.3, "c2": 0.5, "w": 0.9}

    def _get_params(self, position):
        """Decode each row of ``position`` into a parameter set (clipped into the box)."""
        lower, upper = self.bounds
        decoders = []
        for (name, spec), index in zip(self.param_bounds.items(), self.index_list):
            kind = self.param_types.get(name)
            categories = np.array(spec) if kind == "categorical" else None
            decoders.append((name, index, kind, categories))
        candidates = []
        for row in np.atleast_2d(position):
            row = np.clip(row, lower, upper)
            candidate = {}
            for name, index, kind, categories in decoders:
                v = row[index]
                if kind == "int":
                    v = np.round(v).astype(int)
                elif kind == "categorical":
                    v = categories[np.minimum(np.round(v).astype(int), len(categories) - 1)]
                candidate[name] = v.item() if v.size == 1 else v
            candidates.append(candidate)
        return candidates

    def _run_search(self, evaluate_candidates):
        """Search n_iter candidates from param_bounds"""
        np.random.seed(self.random_state)
        objective = "mean_test_%s" % list(self.scoring.keys())[0]
        topology = _star_topology()
        swarm = ps_backend.create_swarm(n_particles=self.n_particles, dimensions=self.dimensions,
                                        options=self.options, bounds=self.bounds)
        for i in range(self.n_iter):
            if self.verbose:
                print("PSO iteration %d." % i)
            # The current positions, then the personal bests: both are known before either
            # is scored, so they are cross-validated together, in this order.
            n = swarm.n_particles
            results = evaluate_candidates(self._get_params(swarm.position) + self._get_params(swarm.pbest_pos))
            scores = results[objective][-2 * n:]
            swarm.current_cost = _costs(scores[:n])
            swarm.pbest_cost = _costs(scores[n:])
            swarm.pbest_pos, swarm.pbest_cost = ps_backend.compute_pbest(swarm)
            if np.min(swarm.pbest_cost) < swarm.best_cost:
                swarm.best_pos, swarm.best_cost = topology.compute_gbest(swarm)
            elif swarm.best_pos.size == 0:
                # No candidate has scored yet: the first particle leads until one does.
                swarm.best_pos = swarm.pbest_pos[0].copy()
            swarm.velocity = topology.compute_velocity(swarm)
            swarm.position = topology.compute_position(swarm)


class ModelTunePSO:
    """A class for performing hyperparameter tuning using the PSO algorithm.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set whose split is searched on.
    model : estimator
        The model to tune: a scikit-learn estimator (the package's wrappers are).  The
        search fits copies of it; the model itself is left as it is.

    Examples
    --------
    >>> tuner = ModelTunePSO(ds, model)
    >>> result = tuner.run(param_bounds={"max_depth": [1, 6], "eta": [0.01, 0.5]},
    ...                    param_types={"max_depth": "int"}, n_iter=5, n_particles=8)
    >>> result.table
    """

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model
        self.key = "model_tune_pso"

    @compiled(untested=("metric", "cv", "error_score"))
    def run(self, param_bounds: Dict, param_types: Dict = None, dataset: str = "train",
            n_iter: int = 10, n_particles: int = 10, metric: Union[str, Tuple] = None,
            n_jobs: int = None, cv=None, error_score=np.nan, random_state: int = 0):
        """Particle Swarm Optimization (PSO) for model tuning.

        A swarm of ``n_particles`` particles moves ``n_iter`` times through the box of the
        parameters; each iteration cross-validates the particles' positions and their
        personal bests, so 2 x ``n_iter`` x ``n_particles`` candidates are evaluated.

        Parameters
        ----------
        param_bounds : dict
            Parameter name -> [minimum, maximum] for a numeric parameter (two 1-D arrays
            of equal length for a vector parameter), or the list of choices of a
            categorical parameter.
        param_types : dict or None, default None
            Parameter name -> "int" or "categorical"; other parameters are continuous.
        dataset : str, default "train"
            The split to search on: "main", "train" or "test".
        n_iter : int, default 10
            Number of swarm iterations.
        n_particles : int, default 10
            Number of particles.
        metric : str or tuple of str, default None
            Metric name or names, keys of ``METRIC_DICT``; None takes the task type's
            default metric.  The first metric steers the swarm and ranks the candidates.
        {n_jobs}  The 2 x ``n_particles`` candidates of an iteration are fitted in one
            batch.
        cv : int, cross-validation splitter or iterable, default None
            The cross-validation strategy, as scikit-learn takes it (None: five folds).
        error_score : "raise" or float, default numpy.nan
            The score of a fit that fails; "raise" raises the fit's error.  A failed
            candidate counts as the worst for the swarm.
        random_state : int, default 0
            Seed of the swarm: the same seed evaluates the same candidates.

        Returns
        -------
        ValidationResult
            key "model_tune_pso"; ``table``: the leaderboard, one row per evaluated
            candidate best first (the index is the candidate's position in the search),
            columns the parameters with one value each, the metrics (losses positive), the
            ranks ("<metric>_rank") and "mean_fit_time"; ``value``: the search's
            ``cv_results_`` as scikit-learn gives it; ``options``: the charts
            "(<parameter>, <metric>)" (box plots of the metric over the parameter's values;
            none for a vector parameter) and, last, "parallel" (the parallel-coordinates
            chart of all candidates).
        """
        inputs = sorted_inputs(param_bounds=param_bounds, param_types=param_types, dataset=dataset,
                               n_iter=n_iter, n_particles=n_particles, metric=metric, n_jobs=n_jobs,
                               cv=cv, error_score=error_score, random_state=random_state)
        return _common.tune(self, inputs, param_bounds, metric, dataset, lambda scoring: PSOSearchCV(
            estimator=self.model, param_bounds=param_bounds, param_types=param_types, n_iter=n_iter,
            n_particles=n_particles, scoring=scoring, cv=cv, refit=False, n_jobs=n_jobs,
            error_score=error_score, random_state=random_state),
            "HPO (PSO Search)", time_label="mean_fit_time", scalar_only=True)

    run.__doc__ = run.__doc__.replace("{n_jobs}", _common.N_JOBS_DOC)
