"""Small pieces shared by the package's model classes.

Several models take a fixed set of named parameters plus any further keyword, kept in a
dictionary of their own (hyperparameters of a user's function, extra library keywords).
``get_params`` reports both, the named ones first; ``set_params`` sets a named parameter
as an attribute and stores anything else in the dictionary, so that ``clone`` and the
tuners keep the extras.
"""

from __future__ import annotations


def keyword_params(model, named, extras):
    """The named parameters of ``model`` in the order of ``named``, then ``extras``."""
    params = {key: getattr(model, key) for key in named}
    params.update(extras)
    return params


def set_keyword_params(model, named, extras, params):
    """Set ``params`` on ``model``: named ones as attributes, the rest into ``extras``."""
    for key, value in params.items():
        if key in named:
            setattr(model, key, value)
        else:
            extras[key] = value
    return model


def target_array(y):
    """The target as an array; a single column becomes a vector."""
    import numpy as np
    import pandas as pd

    if isinstance(y, (pd.DataFrame, pd.Series)):
        y = y.to_numpy()
    y = np.asarray(y)
    if y.ndim == 2 and y.shape[1] == 1:
        y = y[:, 0]
    return y


def weight_array(sample_weight, n):
    """Sample weights as a float vector of ``n`` entries, or None."""
    import numpy as np

    if sample_weight is None:
        return None
    sw = np.asarray(sample_weight, dtype=np.float64).ravel()
    if sw.shape[0] != n:
        raise ValueError("X, y and sample_weight must have the same number of rows.")
    return sw


def fitted_estimator(model):
    """The fitted library model a model keeps as ``estimator``, else NotFittedError."""
    from sklearn.exceptions import NotFittedError

    try:
        return model.__dict__["estimator"]
    except KeyError:
        raise NotFittedError(
            f"This {type(model).__name__} instance is not fitted yet. Call 'fit' with "
            "appropriate arguments before using this estimator."
        ) from None


def regression_target(y, n):
    """A regression target as a float vector of ``n`` values."""
    import numpy as np

    y = target_array(y).astype(np.float64)
    if y.ndim != 1 or y.shape[0] != n:
        raise ValueError("y must hold one value per row of X.")
    return y


def binary_target(y, n):
    """(classes, codes) of a target of ``n`` labels of two classes: sorted labels, 0/1 codes."""
    import numpy as np

    y = target_array(y)
    if y.ndim != 1 or y.shape[0] != n:
        raise ValueError("y must hold one class label per row of X.")
    classes, codes = np.unique(y, return_inverse=True)
    if classes.shape[0] != 2:
        raise ValueError(f"y must hold exactly two classes, got {classes.shape[0]}.")
    return classes, codes


FIT_DOC = """{summary}

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            Training data{x_note}.
        y : array-like, shape (n_samples,) or (n_samples, 1)
            {y_doc}
        sample_weight : array-like, shape (n_samples,), default=None
            Sample weights.

        Returns
        -------
        self
        """
REGRESSION_Y_DOC = "Target values."
CLASSIFICATION_Y_DOC = "Two class labels (any sortable labels; they become ``classes_``)."
