"""Wrappers that make scikit-learn style estimators models of the package."""

from __future__ import annotations

from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted, has_fit_parameter

from quorix.models.base import ModelBaseClassifier, ModelBaseRegressor
from quorix.utils.calls import compiled

__all__ = ["QxSKLearnRegressor", "QxSKLearnClassifier"]


def _fit_estimator(estimator, X, y, sample_weight):
    if sample_weight is None and not _takes_sample_weight(estimator):
        # Nothing to weigh and no weight parameter: some estimators (a Pipeline) refuse a
        # sample_weight keyword they do not name even when it is None.
        estimator.fit(X=X, y=y)
        return
    try:
        estimator.fit(X=X, y=y, sample_weight=sample_weight)
    except TypeError:
        # A second attempt without weights only for an estimator whose fit takes none;
        # a type error of an estimator that does take weights is its own and is reported.
        if _takes_sample_weight(estimator):
            raise
        estimator.fit(X=X, y=y)


def _takes_sample_weight(estimator):
    try:
        return has_fit_parameter(estimator, "sample_weight")
    except Exception:
        # A fit whose signature cannot be read: do not drop the weights silently.
        return True


class _EstimatorWrapper:
    """What both wrappers share: attribute fallback, fitted check, parameters and fit.

    Not a base class: each wrapper binds these operations in its own body, so that its
    bases stay the scikit-learn mixin and the model base alone.
    """

    def __getattr__(self, attr):
        # Only the instance dictionary is consulted for the estimator, so an instance that
        # does not hold one yet (while it is being unpickled or copied) ends in
        # AttributeError instead of recursing.  Special names are never forwarded:
        # copy.deepcopy and friends look them up on the instance, and the estimator's own
        # hooks would copy or describe the estimator, not the wrapper.
        if attr.startswith("__") and attr.endswith("__"):
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{attr}'")
        try:
            estimator = self.__dict__["estimator"]
        except KeyError:
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{attr}'") from None
        return getattr(estimator, attr)

    def __sklearn_is_fitted__(self):
        try:
            estimator = self.estimator
            try:
                check_is_fitted(estimator)
            except NotFittedError:
                return False
            except AttributeError:
                # Recent scikit-learn refuses estimators without its tags (duck-typed ones that
                # do not derive from BaseEstimator); judge those by the same convention the
                # check applies: their own answer, else a fitted attribute ending in "_".
                if not hasattr(estimator, "fit"):
                    return False
                own = getattr(estimator, "__sklearn_is_fitted__", None)
                if own is not None:
                    return bool(own())
                return any(k.endswith("_") and not k.startswith("__") for k in vars(estimator))
            return True
        except Exception:
            return False

    def get_params(self, deep=True):
        """Get parameters for this estimator.

        Parameters
        ----------
        deep : bool, default=True
            Accepted for compatibility; the estimator's own parameters are not added.

        Returns
        -------
        params : dict
            Parameter names mapped to their values.
        """
        return {"name": self.name, "estimator": self.estimator}

    def set_params(self, **params):
        """Set the parameters of this estimator.

        Parameters
        ----------
        **params : dict
            Estimator parameters.

        Returns
        -------
        self : estimator instance
        """
        if "name" in params:
            self.name = params.pop("name")
        if "estimator" in params:
            self.estimator = params.pop("estimator")
        self.estimator.set_params(**params)
        return self

    def fit(self, X, y, sample_weight=None):
        """Fits the estimator to the provided data.

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            Training data.
        y : array-like, shape (n_samples,) or (n_samples, n_outputs)
            Target values.
        sample_weight : array-like, shape (n_samples,), default=None
            Sample weights.

        Returns
        -------
        self : object
            The fitted model.
        """
        _fit_estimator(self.estimator, X, y, sample_weight)
        return self


class QxSKLearnRegressor(RegressorMixin, ModelBaseRegressor):
    """A template wrapper for scikit-learn regressors.

    Parameters
    ----------
    estimator : object
        The scikit-learn regressor to wrap.
    name : str, optional
        The name of the model.
    """

    @compiled
    def __init__(self, estimator, name: str = None):
        self.name = name
        self.estimator = estimator

    __getattr__ = _EstimatorWrapper.__getattr__
    __sklearn_is_fitted__ = _EstimatorWrapper.__sklearn_is_fitted__
    get_params = _EstimatorWrapper.get_params
    set_params = _EstimatorWrapper.set_params
    fit = _EstimatorWrapper.fit

    def _predict(self, X):
        """Makes predictions using the fitted model.

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            Input data for prediction.

        Returns
        -------
        array-like
            The predicted values.
        """
        return self.estimator.predict(X)


class QxSKLearnClassifier(ClassifierMixin, ModelBaseClassifier):
    """A template wrapper for scikit-learn classifiers.

    Parameters
    ----------
    estimator : object
        The scikit-learn classifier to wrap.
    name : str, optional
        The name of the model.
    """

    @compiled
    def __init__(self, estimator, name: str = None):
        self.name = name
        self.estimator = estimator

    __getattr__ = _EstimatorWrapper.__getattr__
    __sklearn_is_fitted__ = _EstimatorWrapper.__sklearn_is_fitted__
    get_params = _EstimatorWrapper.get_params
    set_params = _EstimatorWrapper.set_params
    fit = _EstimatorWrapper.fit

    def _predict_proba(self, X):
        """Predicts class probabilities for the given input data.

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            Input data for prediction.

        Returns
        -------
        proba : array, shape (n_samples, n_classes)
        """
        return self.estimator.predict_proba(X)
