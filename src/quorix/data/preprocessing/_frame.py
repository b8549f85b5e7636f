"""What the preprocessing steps share: one fitted object per column of a data set.

A step's ``run`` resets the step, reads a split, fits one object per selected column
(in the data set's column order) and records the column layout before and after the
step; ``transform`` and ``inverse_transform`` lay their input out by the recorded column
names and pass each configured column through its fitted object.  The step is fitted
only from the end of a completed run: a run that fails part-way leaves it unfitted, and
an unfitted step refuses to transform.
"""

from __future__ import annotations

import pandas as pd
from sklearn.exceptions import NotFittedError

from quorix.utils.results import ValidationResult


def resolve_features(features, default):
    """None: the step's default list; one name: a list of it; anything else as given."""
    if features is None:
        return default
    if isinstance(features, str):
        return [features]
    return features


def fit_columns(step, inputs, features, field, fit_column, split=None, rows=None):
    """Reset the step and fit one object per selected column; returns the run's result.

    The rows are read from the split ``split`` after the reset, unless the caller read
    them already (``rows``).  ``fit_column(name, fidx, rows)`` returns (fitted object,
    output names).
    """
    dataset = step.dataset
    step.fitted_ = False
    step.config = {}
    step.all_feature_names_out_ = []
    step.all_feature_names_in_ = list(dataset.all_feature_names)
    if rows is None:
        rows = dataset.get_data(dataset=split)
    for name in step.all_feature_names_in_:
        if name not in features:
            step.all_feature_names_out_.append(name)
            continue
        fidx = dataset.all_feature_names.index(name)
        fitted, names_out = fit_column(name, fidx, rows)
        step.all_feature_names_out_.extend(names_out)
        step.config[name] = {"fidx": fidx, field: fitted, "feature_names_out": list(names_out)}
    step.fitted_ = True
    return ValidationResult(key=step.key, data=dataset.name, inputs=inputs, value=step.config)


def check_fitted(step):
    if not getattr(step, "fitted_", False):
        raise NotFittedError(
            "This %s instance is not fitted yet: call 'run' first (a run that failed leaves "
            "the step unfitted)." % type(step).__name__
        )


def layout(data, columns):
    """``data`` as a frame with exactly ``columns``: a frame is re-selected by name (a
    missing name becomes a column of missing values), an array takes the names by position."""
    if isinstance(data, pd.DataFrame):
        return data.reindex(columns=columns)
    return pd.DataFrame(data, columns=columns)


def as_frame(values, columns):
    """An output of a fitted object as a frame with the given column names."""
    if isinstance(values, pd.DataFrame):
        return values.set_axis(columns, axis=1)
    return pd.DataFrame(values, columns=columns)


def transform_columns(step, data, layout_field, apply):
    """``apply(record, one-column frame)`` for every configured feature, in order; the
    input is laid out by the step's ``layout_field`` list."""
    check_fitted(step)
    frame = layout(data, getattr(step, layout_field))
    return {name: apply(record, frame[[name]]) for name, record in step.config.items()}


def inverse_columns(step, data, apply):
    """``apply(record, frame of its output columns)`` back to one column per feature."""
    check_fitted(step)
    frame = layout(data, step.all_feature_names_out_)
    return {
        name: as_frame(apply(record, frame[record["feature_names_out"]]), [name])
        for name, record in step.config.items()
    }
