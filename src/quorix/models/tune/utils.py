"""What the tuners share: the metric scorers and the parallel-coordinates chart of a search.

``METRIC_DICT`` maps each metric name to a scikit-learn scorer; its ``_sign`` is +1 where a
greater value is better and -1 for a loss (whose scorer returns the negated loss, as
scikit-learn's searches expect).  ``visualize_parallel_plot`` draws every candidate of a
search as one line across the axes of its parameters and metrics.
"""

from __future__ import annotations

import math
import numbers

import numpy as np
import qxcharts
from sklearn.metrics import (
    accuracy_score,
    brier_score_loss,
    f1_score,
    log_loss,
    make_scorer,
    mean_absolute_error,
    mean_squared_error,
    r2_score,
    roc_auc_score,
)

from quorix.utils.calls import compiled

__all__ = ["METRIC_DICT", "visualize_parallel_plot"]

# Binary classification is scored on the probability of class 1, which is what a scorer
# asking for "predict_proba" hands to its metric for a two-class problem.
METRIC_DICT = {
    "MSE": make_scorer(mean_squared_error, greater_is_better=False),
    "MAE": make_scorer(mean_absolute_error, greater_is_better=False),
    "R2": make_scorer(r2_score),
    "ACC": make_scorer(accuracy_score),
    "AUC": make_scorer(roc_auc_score, response_method="predict_proba"),
    "F1": make_scorer(f1_score),
    "LogLoss": make_scorer(log_loss, greater_is_better=False, response_method="predict_proba",
                           labels=[0, 1]),
    "Brier": make_scorer(brier_score_loss, greater_is_better=False, response_method="predict_proba"),
}


def _is_number(value):
    # Booleans count as numbers (an on/off parameter draws as 0 and 1).
    return isinstance(value, numbers.Real)


def _label(value):
    if isinstance(value, np.generic):
        value = value.item()
    return str(value)


def _same(a, b):
    """Whether a candidate's value is the category ``b`` (sequences compare element-wise)."""
    try:
        if np.ndim(a) == 0 and np.ndim(b) == 0:
            return bool(a == b)
        return np.array_equal(np.asarray(a, dtype=object).ravel(), np.asarray(b, dtype=object).ravel())
    except Exception:
        return False


def _category_axis(values, categories=None):
    """(category texts, one text per candidate) for a parameter shown on a category axis."""
    labels = [] if categories is None else [_label(c) for c in categories]
    cells = []
    for v in values:
        text = None
        if categories is not None:
            for c, lab in zip(categories, labels):
                if _same(v, c):
                    text = lab
                    break
        if text is None:
            text = _label(v)
            if text not in labels:
                labels.append(text)
        cells.append(text)
    return labels, cells


def _value_bounds(values):
    """Axis bounds around the finite values, widened to whole steps of a round tick interval
    (1, 2 or 5 times a power of ten, about a fifth of their span): the axis's ticks then
    fall on its ends, and no end label is drawn over the tick label next to it."""
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return None, None
    lo, hi = float(finite.min()), float(finite.max())
    if hi <= lo:
        return lo, hi
    rough = (hi - lo) / 5
    exponent = math.floor(math.log10(rough))
    step = next(k for k in (1, 2, 5, 10) if k * 10.0 ** exponent >= rough) * 10.0 ** exponent
    digits = max(0, -exponent)
    return round(math.floor(lo / step) * step, digits), round(math.ceil(hi / step) * step, digits)


def _parameter_columns(search_result):
    """(name, values in candidate order) for every parameter of the candidates' records.

    The records under "params" are read first: they also hold settings that were not
    searched but written into every record.  Results without records fall back to the
    "param_" entries.
    """
    records = search_result.get("params")
    if records is not None:
        names = []
        for record in records:
            for name in record:
                if name not in names:
                    names.append(name)
        return [(name, [record.get(name) for record in records]) for name in names]
    return [(key[len("param_"):], list(np.asarray(search_result[key], dtype=object)))
            for key in search_result if key.startswith("param_")]


@compiled
def visualize_parallel_plot(search_result, categorical_params_dict, metric_list, index=True, figsize=None):
    """Parallel-coordinates chart of the candidates of a search.

    Every candidate is one line through one axis per parameter, then one per metric
    (axes named exactly by the parameter or metric), titled "Tuning Results".  With
    ``index`` each line is named by the candidate's position in the search ("index 0",
    the "index" of the tuning leaderboard's rows), which its tooltip shows; an axis of
    positions would only fan the lines out in search order.  Metric scores read in their
    natural orientation: the search's scores (where a loss is negative) are multiplied by
    the scorer's sign of ``METRIC_DICT``.  The lines are coloured by the first metric.

    Parameters
    ----------
    search_result : dict
        The search's ``cv_results_``: the candidates' records under "params" (or the
        "param_" entries) and "mean_test_" followed by each metric name.
    categorical_params_dict : dict
        Parameter name -> its categories; these parameters get a category axis listing
        the categories in this order.  Any other parameter whose values are not all
        numbers gets a category axis of its distinct values; a parameter whose values are
        arrays of several numbers that are none of its categories (a vector) gets no axis.
    metric_list : list
        Metric names, keys of ``METRIC_DICT``, in axis order.
    index : bool, default True
        Whether to name each line by the candidate's position.
    figsize : tuple or None, default None
        (width, height) in inches; the width may be a text such as "99%".

    Returns
    -------
    dict
        The rendered chart options: "parallelAxis" (one axis per dimension, each with
        "dim", "name", "type", "min" and "max"), the "parallel" coordinate system and one
        "parallel" series holding one row per candidate (with ``index``, one item
        {"name": "index <position>", "value": row} per candidate).
    """
    categorical = dict(categorical_params_dict or {})
    metrics = list(metric_list)
    n = None
    axes, columns = [], []

    def add_axis(name, cells, kind, data=None, lo=None, hi=None):
        axis = {"dim": len(axes), "name": name, "type": kind, "min": lo, "max": hi}
        if data is not None:
            axis["data"] = data
        axes.append(axis)
        columns.append(cells)

    params = _parameter_columns(search_result)
    scores = [(m, np.asarray(search_result["mean_test_%s" % m], dtype=float) * METRIC_DICT[m]._sign)
              for m in metrics]
    if params:
        n = len(params[0][1])
    elif scores:
        n = scores[0][1].size
    n = n or 0
    for name, values in params:
        categories = list(categorical[name]) if name in categorical else None
        if any(isinstance(v, np.ndarray) and v.size > 1 and not any(_same(v, c) for c in categories or ())
               for v in values):
            continue  # a vector parameter has no single axis
        if categories is not None:
            data, cells = _category_axis(values, categories)
            add_axis(name, cells, "category", data=data)
        elif all(_is_number(v) for v in values):
            cells = [float(v) for v in values]
            lo, hi = _value_bounds(np.asarray(cells, dtype=float))
            add_axis(name, cells, "value", lo=lo, hi=hi)
        else:
            data, cells = _category_axis(values)
            add_axis(name, cells, "category", data=data)
    first_metric_dim = None
    for name, values in scores:
        lo, hi = _value_bounds(values)
        if first_metric_dim is None:
            first_metric_dim = len(axes)
        add_axis(name, [float(v) for v in values], "value", lo=lo, hi=hi)

    rows = [list(cells) for cells in zip(*columns)] if columns else []
    if index:
        rows = [{"name": "index %d" % position, "value": row} for position, row in enumerate(rows)]
    chart = qxcharts.Chart(coordinate="none")
    chart.set_title("Tuning Results")
    chart.series.append(qxcharts.OptionNode(
        type="parallel", name="", data=rows, smooth=False,
        lineStyle=qxcharts.OptionNode(width=1, opacity=0.6)))
    chart.extra["parallelAxis"] = axes
    # the axes' names stand above them, below the title
    chart.extra["parallel"] = qxcharts.OptionNode(left=60, right=130, top=90, bottom=40,
                                                  parallelAxisDefault=qxcharts.OptionNode(
                                                      nameLocation="end", nameGap=20))
    if first_metric_dim is not None:
        lo, hi = axes[first_metric_dim]["min"], axes[first_metric_dim]["max"]
        if lo is not None:
            chart.set_visualmap(map_min=lo, map_max=hi, title=axes[first_metric_dim]["name"],
                                precision=4)
            chart.visualMap["dimension"] = first_metric_dim
            chart.visualMap["inRange"] = {"color": ["#2c7bb6", "#abd9e9", "#fdae61", "#d7191c"]}
    chart.set_tooltip(precision=4)
    if figsize is not None:
        chart.set_figsize(figsize)
    return chart.render()
