"""Wrappers that make plain prediction and probability functions models of the package.

Extra keyword arguments of the constructors are the model's hyperparameters: they are
reported by ``get_params``, changed by ``set_params`` (so tuners can search them) and
handed to the user's functions as keyword arguments.
"""

from __future__ import annotations

import numpy as np
from sklearn.base import ClassifierMixin, RegressorMixin

from quorix.models._common import keyword_params, set_keyword_params
from quorix.models.base import ModelBaseClassifier, ModelBaseRegressor

__all__ = ["QxRegressor", "QxClassifier"]

_REGRESSOR_NAMED = ("predict_function", "fit_function", "name")
_CLASSIFIER_NAMED = ("predict_proba_function", "fit_function", "name")


def _run_fit_function(model, X, y, sample_weight):
    # Training of both wrappers: the user's fit function with the hyperparameters.
    if not callable(model.fit_function):
        raise ValueError("The provided fit function is not callable.")
    model.fit_function(X, y, sample_weight, **dict(model.hyperparameters))
    model.is_fitted_ = True


class QxRegressor(RegressorMixin, ModelBaseRegressor):
    """A regressor built on a prediction function.

    Parameters
    ----------
    predict_function : callable
        ``predict_function(X, **hyperparameters)`` returns one prediction per row of the
        2-D feature array ``X``.
    fit_function : callable, optional
        ``fit_function(X, y, sample_weight, **hyperparameters)`` trains the user's model;
        its result is ignored.  Without one the model is usable at once and cannot be
        fitted.
    name : str, optional
        The name of the model.
    **kwargs
        Hyperparameters, handed to both functions as keyword arguments.

    Examples
    --------
    >>> model = QxRegressor(lambda X, scale=1.0: scale * X[:, 0], scale=2.0)
    >>> model.predict(np.array([[1.0], [2.0]]))
    array([2., 4.])
    """

    def __init__(self, predict_function, fit_function=None, name=None, **kwargs):
        self.name = name
        self.predict_function = predict_function
        self.fit_function = fit_function
        self.hyperparameters = kwargs
        if fit_function is None:
            self.is_fitted_ = True

    def get_params(self, deep=True):
        """Get parameters for this model.

        Parameters
        ----------
        deep : bool, default=True
            Accepted for compatibility; it has no effect.

        Returns
        -------
        params : dict
            ``predict_function``, ``fit_function``, ``name`` and every hyperparameter.
        """
        return keyword_params(self, _REGRESSOR_NAMED, self.hyperparameters)

    def set_params(self, **params):
        """Set named parameters and hyperparameters.

        Parameters
        ----------
        **params : dict
            ``predict_function``, ``fit_function`` and ``name`` set those attributes; any
            other keyword is stored as a hyperparameter.

        Returns
        -------
        self : QxRegressor
        """
        return set_keyword_params(self, _REGRESSOR_NAMED, self.hyperparameters, params)

    def fit(self, X, y, sample_weight=None):
        """Train the user's model through ``fit_function``.

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            Training data.
        y : array-like, shape (n_samples,)
            Target values.
        sample_weight : array-like, shape (n_samples,), default=None
            Sample weights, passed on even when None.

        Returns
        -------
        self : QxRegressor
        """
        _run_fit_function(self, X, y, sample_weight)
        return self

    def _predict(self, X):
        """Predictions of ``predict_function`` for ``X``, returned unchanged.

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            Input data for prediction.

        Returns
        -------
        array-like
            The predicted values.
        """
        if not callable(self.predict_function):
            raise ValueError("The provided predict function is not callable.")
        return self.predict_function(X, **dict(self.hyperparameters))


class QxClassifier(ClassifierMixin, ModelBaseClassifier):
    """A classifier built on a probability function.

    Parameters
    ----------
    predict_proba_function : callable
        ``predict_proba_function(X)`` returns the class probabilities of the rows of the
        2-D feature array ``X``, one column per class, the positive class in column 1.
    fit_function : callable, optional
        ``fit_function(X, y, sample_weight, **hyperparameters)`` trains the user's model;
        its result is ignored.
    name : str, optional
        The name of the model.
    **kwargs
        Hyperparameters, handed to ``fit_function`` as keyword arguments.

    Examples
    --------
    >>> proba = lambda X: np.column_stack([1 - X[:, 0], X[:, 0]])
    >>> QxClassifier(proba).predict(np.array([[0.2], [0.9]]))
    array([0, 1])
    """

    def __init__(self, predict_proba_function, fit_function=None, name=None, **kwargs):
        self.name = name
        self.predict_proba_function = predict_proba_function
        self.fit_function = fit_function
        self.hyperparameters = kwargs
        self.is_fitted_ = True
        self.classes_ = [0, 1]

    def get_params(self, deep=True):
        """Get parameters for this model.

        Parameters
        ----------
        deep : bool, default=True
            Accepted for compatibility; it has no effect.

        Returns
        -------
        params : dict
            ``predict_proba_function``, ``fit_function``, ``name`` and every
            hyperparameter.
        """
        return keyword_params(self, _CLASSIFIER_NAMED, self.hyperparameters)

    def set_params(self, **params):
        """Set named parameters and hyperparameters.

        Parameters
        ----------
        **params : dict
            ``predict_proba_function``, ``fit_function`` and ``name`` set those
            attributes; any other keyword is stored as a hyperparameter.

        Returns
        -------
        self : QxClassifier
        """
        return set_keyword_params(self, _CLASSIFIER_NAMED, self.hyperparameters, params)

    def fit(self, X, y, sample_weight=None):
        """Train the user's model through ``fit_function``; the labels of ``y`` become
        ``classes_``.

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            Training data.
        y : array-like, shape (n_samples,)
            Class labels.
        sample_weight : array-like, shape (n_samples,), default=None
            Sample weights, passed on even when None.

        Returns
        -------
        self : QxClassifier
        """
        _run_fit_function(self, X, y, sample_weight)
        self.classes_ = np.unique(y)
        return self

    def _predict_proba(self, X):
        """Probabilities of ``predict_proba_function`` for ``X``, returned unchanged.

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            Input data for prediction.

        Returns
        -------
        proba : array, shape (n_samples, n_classes)
        """
        if not callable(self.predict_proba_function):
            raise ValueError("The provided predict proba function is not callable.")
        return self.predict_proba_function(X)
