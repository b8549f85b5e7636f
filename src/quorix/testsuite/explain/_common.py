"""What the explainers share: row samples, feature forms, effect charts and contribution charts."""

from __future__ import annotations

import threading
from collections import OrderedDict

import numpy as np
import pandas as pd

import qxcharts
from quorix.utils.draws import seeded_choice
from quorix.utils.constants import CATEGORICAL, CLASSIFICATION, REGRESSION

__all__ = ["unsupported_task", "sample_rows", "sampled_split", "effect_forms", "effect_results", "one_feature_effect", "pair_effect",
           "stem_chart"]


def unsupported_task(task_type):
    return ValueError(
        "task_type must be %r or %r; the data set has %r." % (REGRESSION, CLASSIFICATION, task_type)
    )


def sample_rows(n, sample_size, random_state):
    """Row positions of a sample of at most ``sample_size`` rows.

    A larger split is sampled with NumPy's process-wide generator, reseeded with
    ``random_state`` just before the draw; otherwise every row is used in order and the
    generator is left alone.
    """
    if sample_size is not None and n > sample_size:
        if not isinstance(random_state, (int, np.integer)):  # (a seed of another form: drawn anew)
            return seeded_choice(n, sample_size, random_state)
        key = (int(n), int(sample_size), int(random_state))
        with _draws_lock:
            drawn = _drawn.get(key)
            if drawn is None:
                drawn = _drawn[key] = (seeded_choice(n, sample_size, random_state), np.random.get_state())
                while len(_drawn) > _DRAWS_KEPT:
                    _drawn.popitem(last=False)
            else:
                _drawn.move_to_end(key)
                np.random.set_state(drawn[1])  # the generator as the draw leaves it
            return drawn[0].copy()
    return np.arange(n)


# The last draws of sample_rows: (n, sample_size, seed) -> (rows, the generator's state after
# the draw).  A draw of 5000 rows of a million replays the draws of a shuffle of the million
# (milliseconds); the same draw again (every feature of a partial dependence, every click of a
# tab) gives the same rows and leaves the generator in the same state, so it is taken from here.
_drawn = OrderedDict()
_draws_lock = threading.Lock()
_DRAWS_KEPT = 8


def sampled_split(dataset, split, sample_size, random_state, draw=sample_rows):
    """``(X, y, w, rows)``: the split's ``get_X_y_data`` at the rows ``draw(n, sample_size,
    random_state)`` picks (n: the split's size), and those rows.

    A built-in data set reads only the drawn rows (a sample of 5000 rows of a
    million-row split reads 5000 rows); another one gives the whole split, which is
    sampled afterwards.  Both give the same numbers.
    """
    def pick(n):
        return draw(n, sample_size, random_state)

    reader = getattr(dataset, "_sample_X_y", None)
    if callable(reader):
        return reader(split, pick)
    X, y, w = dataset.get_X_y_data(dataset=split)
    rows = pick(X.shape[0])
    return (np.asarray(X)[rows], None if y is None else np.asarray(y)[rows],
            None if w is None else np.asarray(w)[rows], rows)


def _is_name(entry, names):
    return isinstance(entry, str) and entry in names


def effect_forms(features, feature_names):
    """The computations that ``features`` asks for.

    Returns ("single", names, positions) when every entry is a feature name (one or two of
    them, put in the data set's column order), or ("list", [(name, position), ...]) when
    every entry is a sequence that begins with a feature name (None: every feature);
    ``ValueError`` naming ``features`` otherwise.
    """
    names = list(feature_names)
    if features is None:
        entries = [(f,) for f in names]
    elif isinstance(features, (tuple, list, np.ndarray)):
        entries = list(features)
    else:
        entries = [features]  # a single name; anything else is refused below
    if all(_is_name(e, names) for e in entries):
        if len(entries) not in (1, 2):
            raise ValueError("features must name one or two features, got %d." % len(entries))
        positions = sorted(names.index(e) for e in entries)
        return "single", [names[p] for p in positions], positions
    if entries and all(isinstance(e, (tuple, list)) and len(e) > 0 and _is_name(e[0], names) for e in entries):
        return "list", [(e[0], names.index(e[0])) for e in entries]
    raise ValueError(
        "features must be a feature name, a pair of feature names, or a list of tuples that each "
        "begin with a feature name; got %r." % (features,)
    )


def effect_results(features, feature_names, compute):
    """(value, table, options) of the computations ``features`` asks for (:func:`effect_forms`).

    ``compute(features, features_idx)`` gives the triple of one computation.  The single
    form returns that triple; the list form lists the values and tables and gathers the
    charts by feature name.
    """
    form = effect_forms(features, feature_names)
    if form[0] == "single":
        return compute(form[1], form[2])
    value, table, options = [], [], {}
    for name, position in form[1]:
        v, t, o = compute([name], [position])
        value.append(v)
        table.append(t)
        options[name] = o
    return value, table, options


def one_feature_effect(name, feature_type, grid, effects, title):
    """(value, table, options) of one feature's effect curve: a line chart of the effects
    rounded to 4 decimals, or a bar chart for a categorical feature."""
    grid = np.asarray(grid)
    effects = np.asarray(effects, dtype=np.float64)
    if feature_type == CATEGORICAL:
        chart = qxcharts.barplot(x=np.array(grid), y=effects)
    else:
        chart = qxcharts.lineplot(x=grid, y=np.round(effects, 4))
    chart.set_xaxis(axis_name=name)
    chart.yAxis[0].axisLine = {"show": False}
    chart.set_tooltip(precision=4)
    chart.set_title(title)
    value = {"Value": grid, "Effect": effects}
    return value, pd.DataFrame(value), chart.render()


def pair_effect(names, grid1, grid2, effects, title):
    """(value, table, options) of a pair's effect surface: a heat map with the first
    feature along the x axis and the second along the y axis, its largest value on top."""
    grid1, grid2 = np.asarray(grid1), np.asarray(grid2)
    effects = np.asarray(effects, dtype=np.float64)
    extent = [np.min(grid1), np.max(grid1), np.min(grid2), np.max(grid2)] if grid1.size and grid2.size \
        else [0, 1, 0, 1]
    # The heat map draws column 0 at the top: the columns go in descending order of grid2.
    chart = qxcharts.heatmap(data=effects[:, ::-1], extent=extent)
    chart.set_xaxis(axis_name=names[0])
    chart.set_yaxis(axis_name=names[1])
    chart.set_tooltip(precision=4)
    chart.set_title(title)
    table = pd.DataFrame(effects, index=grid1, columns=grid2).rename_axis(names[0]).rename_axis(
        names[1], axis="columns")
    return {"Value": [grid1, grid2], "Effect": effects}, table, chart.render()


def stem_chart(feature_names, contributions, feature_values, stem_values=None):
    """Bar-stem chart of per-feature contributions in ascending order of their absolute
    value (the largest last), the stems placed on the feature names."""
    order = np.argsort(np.abs(contributions))
    kwargs = dict(x=feature_names[order], y=contributions[order], value=feature_values[order])
    if stem_values is not None:
        kwargs["stem_value"] = stem_values[order]
    chart = qxcharts.barstemplot(**kwargs)
    labels = None
    for series in chart.series:
        if series.type == "bar":
            labels = series.x_value
        elif series.type == "line":
            if labels is None:
                raise ValueError("The chart lists a stem before its bars; the stems have no labels.")
            for point in series.data[:2]:
                point[1] = labels[int(point[1])]
    chart.set_tooltip(precision=4)
    return chart.render()
