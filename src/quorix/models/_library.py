"""What the package's models on one tree library share: parameters, fitting, prediction.

A concrete class names its parameters in ``_NAMED`` (set as attributes by its
constructor), keeps every further keyword in ``kwargs`` (a library parameter) and builds
its library model in ``_make_estimator(params)`` from ``_library_params()``.  ``fit``
fits a new library model, kept as ``estimator``; classifiers train on the codes of the
sorted labels, which become ``classes_``.
"""

from __future__ import annotations

import numpy as np

from quorix.models._common import fitted_estimator, keyword_params, set_keyword_params, target_array, weight_array
from quorix.models.base import _as_float_matrix

__all__ = ["LibraryTreeModel"]


class LibraryTreeModel:
    """Parameter handling, fit and prediction of a model on a tree library."""

    _NAMED = ()

    def _init_params(self, named, kwargs):
        for key in self._NAMED:
            setattr(self, key, named[key])
        self.kwargs = dict(kwargs)

    def get_params(self, deep=True):
        """Get parameters for this model.

        Parameters
        ----------
        deep : bool, default=True
            Accepted for compatibility; it has no effect.

        Returns
        -------
        params : dict
            The named parameters followed by every further library keyword.
        """
        return keyword_params(self, self._NAMED, self.kwargs)

    def set_params(self, **params):
        """Set parameters of this model; any library keyword is accepted.

        Returns
        -------
        self : estimator instance
        """
        return set_keyword_params(self, self._NAMED, self.kwargs, params)

    def _fitted_estimator(self):
        return fitted_estimator(self)

    def _library_params(self):
        raise NotImplementedError

    def _make_estimator(self, params):
        raise NotImplementedError

    def _fit_library(self, estimator, X, y, sw):
        estimator.fit(X, y, sample_weight=sw)

    def _fit_regression(self, X, y, sample_weight):
        X = _as_float_matrix(X)
        y = target_array(y).astype(np.float64)
        if y.ndim != 1 or y.shape[0] != X.shape[0]:
            raise ValueError("y must hold one value per row of X.")
        sw = weight_array(sample_weight, X.shape[0])
        estimator = self._make_estimator(self._library_params())
        self._fit_library(estimator, X, y, sw)
        self.estimator = estimator
        self.n_features_in_ = X.shape[1]
        self.is_fitted_ = True
        return self

    def _fit_classification(self, X, y, sample_weight):
        X = _as_float_matrix(X)
        y = target_array(y)
        if y.ndim != 1 or y.shape[0] != X.shape[0]:
            raise ValueError("y must hold one class label per row of X.")
        classes, codes = np.unique(y, return_inverse=True)
        if classes.shape[0] < 2:
            raise ValueError("y must hold at least two classes.")
        sw = weight_array(sample_weight, X.shape[0])
        estimator = self._make_estimator(self._library_params())
        self._fit_library(estimator, X, codes, sw)
        self.estimator = estimator
        self.classes_ = classes
        self.n_features_in_ = X.shape[1]
        self.is_fitted_ = True
        return self

    def _predict(self, X):
        return np.asarray(self._fitted_estimator().predict(_as_float_matrix(X)), dtype=np.float64)

    def _predict_proba(self, X):
        return np.asarray(self._fitted_estimator().predict_proba(_as_float_matrix(X)), dtype=np.float64)


FIT_DOC = """Fit the model.

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            Training data.
        y : array-like, shape (n_samples,) or (n_samples, 1)
            Target values (classifiers: any sortable labels; they become ``classes_``).
        sample_weight : array-like, shape (n_samples,), default=None
            Sample weights.

        Returns
        -------
        self
        """
