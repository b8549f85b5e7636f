"""The steps every tuner shares: metrics and scorers, the data read, and the tuning result.

A tuner's ``run`` settles its metric list, builds the scorers, reads the split, lets a
scikit-learn search evaluate the candidates (the search fits copies of the model, and with
refit off none is kept) and turns the search's ``cv_results_`` into one
``ValidationResult``: a leaderboard, one box plot per parameter and metric, and the
parallel-coordinates chart under "parallel".
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import qxcharts

from quorix.data.utils.checks import check_binary_target
from quorix.models.tune.utils import METRIC_DICT, visualize_parallel_plot
from quorix.utils.constants import (
    CLASSIFICATION,
    CLASSIFICATION_METRIC_DEFAULT,
    REGRESSION,
    REGRESSION_METRIC_DEFAULT,
)
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

N_JOBS_DOC = """n_jobs : int or None, default None
            Number of parallel jobs, handed to scikit-learn: its worker processes fit the
            candidates and cross-validation folds side by side.  The workers come from
            joblib, so a ``joblib.parallel_config(backend=...)`` block around the call (for
            example a Dask or Ray cluster) is used as it is.  The results do not depend on
            it."""


def metric_list(metric, task_type):
    """The metric names to score: the task's default for None, a name as a one-name list."""
    if metric is None:
        if task_type == REGRESSION:
            return [REGRESSION_METRIC_DEFAULT]
        if task_type == CLASSIFICATION:
            return [CLASSIFICATION_METRIC_DEFAULT]
        return None
    if isinstance(metric, str):
        return [metric]
    return metric


def scoring_dict(metrics):
    """Metric name -> scorer, in the order of the list (an unknown name is a KeyError)."""
    return {name: METRIC_DICT[name] for name in metrics}


def categorical_params(space):
    """The parameters whose candidates are a list or tuple holding no number."""
    out = {}
    for name, values in space.items():
        if isinstance(values, (list, tuple)) and not any(isinstance(v, (int, float)) for v in values):
            out[name] = values
    return out


def scalar_params(cv_results, space):
    """Parameters of ``space`` with a one-dimensional result column, in the results' order."""
    names = []
    for key in cv_results:
        if key.startswith("param_"):
            name = key[len("param_"):]
            if name in space and np.ndim(cv_results[key]) == 1:
                names.append(name)
    return names


def leaderboard(cv_results, params, metrics, scoring, time_label):
    """Parameters, metrics (natural orientation), ranks and fit time; best first."""
    sources = (["param_%s" % p for p in params] + ["mean_test_%s" % m for m in metrics]
               + ["rank_test_%s" % m for m in metrics] + ["mean_fit_time"])
    labels = list(params) + list(metrics) + ["%s_rank" % m for m in metrics] + [time_label]
    table = pd.DataFrame({src: cv_results[src] for src in sources})
    table.columns = labels
    for m in metrics:
        table[m] = table[m] * scoring[m]._sign
    # A stable sort keeps tied candidates in the order they were evaluated.
    return table.sort_values(by="%s_rank" % metrics[0], kind="stable")


def box_plots(table, params, metrics, title, skip_vectors=False):
    """One rendered box plot per (parameter, metric), parameters outside."""
    options = {}
    for p in params:
        if skip_vectors and len(table) and isinstance(table[p].iloc[0], (list, tuple, np.ndarray)):
            continue
        for m in metrics:
            chart = qxcharts.boxplot(x=table[p].to_numpy(), y=table[m].to_numpy(), orient="vertical")
            chart.set_yaxis(axis_name=m)
            chart.set_xaxis(axis_name=p)
            chart.set_title(title)
            chart.set_tooltip(precision=4)
            options[(p, m)] = chart.render()
    return options


def tuning_result(tuner, inputs, cv_results, table, options, space, metrics):
    # A model without a name (a plain scikit-learn estimator has none) is named by its class.
    options["parallel"] = visualize_parallel_plot(
        search_result=cv_results, categorical_params_dict=categorical_params(space),
        metric_list=list(metrics), index=True)
    return ValidationResult(key=tuner.key, data=tuner.dataset.name, model=model_label(tuner.model),
                            value=cv_results, table=table, options=options, inputs=inputs)


def tune(tuner, inputs, space, metric, split, make_search, title, time_label="Time", scalar_only=False):
    """One tuning run: scorers, the split's data, the search, and the tuning result.

    ``make_search(scoring)`` builds the scikit-learn search on the tuner's model (refit
    off); ``scalar_only`` limits the table to parameters with one value per candidate and
    draws no box plot for sequence values.  An unknown metric fails before the data are
    read.
    """
    metrics = metric_list(metric, tuner.dataset.task_type)
    check_binary_target(tuner.dataset)
    scoring = scoring_dict(metrics)
    X, y, sample_weight = tuner.dataset.get_X_y_data(dataset=split)
    search = make_search(scoring)
    search.fit(X=X, y=y.ravel(), sample_weight=sample_weight)
    cv_results = search.cv_results_
    params = scalar_params(cv_results, space) if scalar_only else list(space)
    table = leaderboard(cv_results, params, metrics, scoring, time_label)
    options = box_plots(table, params, metrics, title, skip_vectors=scalar_only)
    return tuning_result(tuner, inputs, cv_results, table, options, space, metrics)
