"""Wrappers that turn predictions stored in a data set into models of the package.

A scored model predicts only for the feature matrix of one of its data set's splits,
whole and in the split's own row order: it looks for the split whose features equal the
matrix it is given and returns that split's stored column.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
from sklearn.base import ClassifierMixin, RegressorMixin

from quorix.models.base import ModelBaseClassifier, ModelBaseRegressor
from quorix.utils.calls import compiled

__all__ = ["QxScoredRegressor", "QxScoredClassifier"]


def _stored_column(dataset, X, column, not_found):
    """The stored ``column`` of the first split of ``dataset`` whose features equal ``X``."""
    frame = pd.DataFrame(X)
    for split in dataset.get_data_list():
        features = dataset.get_X_y_data(dataset=split)[0]
        if not frame.equals(pd.DataFrame(features)):
            continue
        table = dataset.get_data(dataset=split, active_sample=True, active_feature=False)
        position = dataset.all_feature_names.index(column)
        return np.asarray(table[:, position], dtype=np.float64)
    raise ValueError(not_found)


def _column_name(dataset, given, attribute):
    """``given``, else the data set's own ``attribute``; an error when neither names a column."""
    if given is not None:
        return given
    column = getattr(dataset, attribute)
    if column is None:
        raise ValueError(f"{attribute} is not specified and dataset also does not set {attribute}")
    return column


class QxScoredRegressor(RegressorMixin, ModelBaseRegressor):
    """A regressor whose predictions are a column stored in a data set.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set holding the predictions; every prediction reads it anew.
    prediction_name : str, optional
        The column of stored predictions; by default the data set's ``prediction_name``.
    name : str, optional
        The name of the model.

    Examples
    --------
    >>> model = QxScoredRegressor(ds, prediction_name="pred")
    >>> model.predict(ds.test_x)   # the "pred" column of the test split
    """

    @compiled
    def __init__(self, dataset, prediction_name: str = None, name: str = None):
        self.name = name
        self.dataset = dataset
        self.prediction_name = _column_name(dataset, prediction_name, "prediction_name")
        self.is_fitted_ = True

    def _predict(self, X):
        """Stored predictions of the split whose feature matrix equals ``X``.

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            The feature matrix of one split of the data set.

        Returns
        -------
        ndarray, shape (n_samples,)
        """
        return _stored_column(self.dataset, X, self.prediction_name, "Prediction for this X not available.")


class QxScoredClassifier(ClassifierMixin, ModelBaseClassifier):
    """A classifier whose probability of class 1 is a column stored in a data set.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set holding the probabilities; every prediction reads it anew.
    prediction_proba_name : str, optional
        The column of stored probabilities of class 1; by default the data set's
        ``prediction_proba_name``.
    name : str, optional
        The name of the model.
    """

    @compiled
    def __init__(self, dataset, prediction_proba_name: str = None, name: str = None):
        self.name = name
        self.dataset = dataset
        self.prediction_proba_name = _column_name(dataset, prediction_proba_name, "prediction_proba_name")
        self.is_fitted_ = True
        self.classes_ = [0, 1]

    def _predict_proba(self, X):
        """Stored probabilities of the split whose feature matrix equals ``X``.

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            The feature matrix of one split of the data set.

        Returns
        -------
        proba : ndarray, shape (n_samples, 2)
            Column 0 is one minus the stored probability, column 1 the stored probability.
        """
        p = _stored_column(
            self.dataset, X, self.prediction_proba_name, "Prediction proba for this X not available."
        ).reshape(-1, 1)
        return np.hstack([1 - p, p])
