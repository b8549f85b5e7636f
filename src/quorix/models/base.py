"""Common bases of every model of the package.

A model of the package is a scikit-learn estimator that implements one prediction hook:
``_predict`` for regressors, ``_predict_proba`` (and optionally ``_decision_function``)
for classifiers.  The bases supply the public ``predict``, ``predict_proba`` and
``decision_function`` around those hooks, the fitted-state answer scikit-learn asks for,
a shared check of training inputs and ``save``.

Concrete classes list scikit-learn's ``RegressorMixin`` or ``ClassifierMixin`` first and
one of the bases here last, so that the mixin's tags and ``score`` come first::

    class MyRegressor(RegressorMixin, ModelBaseRegressor):
        def _predict(self, X):
            ...

The bases keep no state of their own and their constructor takes no arguments: a
concrete class never has to run it.  Nothing here looks attributes up through
``getattr`` on the instance where a wrapper's attribute fallback could answer instead;
the instance dictionary is read directly.
"""

from __future__ import annotations

import os
import pickle
import tempfile

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator

from quorix.utils.constants import CLASSIFICATION, REGRESSION

__all__ = ["ModelBase", "ModelBaseRegressor", "ModelBaseClassifier", "ClassLabels"]

_PROBA_CLIP = 1e-5


def _file_mode():
    # The mode an ordinary open() would give a new file under the current umask.
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


_FILE_MODE = _file_mode()


def _as_float_matrix(X, what="X"):
    if isinstance(X, (pd.DataFrame, pd.Series)):
        X = X.to_numpy()
    try:
        X = np.asarray(X, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{what} must hold numbers only.") from exc
    if X.ndim != 2:
        raise ValueError(f"{what} must be a 2-D array, got {X.ndim} dimension(s).")
    return X


class ClassLabels(list):
    """A list of class labels that also compares like a NumPy array.

    Equal to another list or tuple as a list is; compared with a single label or an array
    it gives the element-wise answer, as scikit-learn expects of ``classes_`` (its scorers
    find the positive class with ``classes_ == pos_label``).
    """

    __slots__ = ()

    def __eq__(self, other):
        if isinstance(other, (list, tuple)):
            return list(self) == list(other)
        return np.asarray(list(self)) == other

    def __ne__(self, other):
        if isinstance(other, (list, tuple)):
            return list(self) != list(other)
        return np.asarray(list(self)) != other

    __hash__ = None

    def __reduce__(self):
        return (list, (list(self),))


class ModelBase(BaseEstimator):
    """Base of every model of the package.

    ``isinstance(model, ModelBase)`` is the package's test for a model it can work with.
    The name of a model is ``name`` (None unless a concrete class or the user sets it).
    """

    name = None
    task_type = None

    def __init__(self):
        # No parameters and no state: concrete classes do not have to call this.
        pass

    def __sklearn_is_fitted__(self):
        """True once the model can predict.

        A model that keeps the marker ``is_fitted_`` answers with it; otherwise any own
        attribute ending in an underscore (scikit-learn's convention for fitted state)
        counts.  Only the instance dictionary is read.
        """
        state = self.__dict__
        if "is_fitted_" in state:
            return bool(state["is_fitted_"])
        return any(k.endswith("_") and not k.startswith("__") for k in state)

    def _validate_fit_inputs(self, X, y, sample_weight=None):
        """Check and convert training inputs; return ``(X, y, sample_weight)``.

        X becomes a float 2-D array (a data frame is converted), y a 1-D array of one value
        per row and the weights a float array of one weight per row (ones when None).
        Sets ``n_features_in_``.
        """
        X = _as_float_matrix(X)
        y = np.asarray(y.to_numpy() if isinstance(y, (pd.DataFrame, pd.Series)) else y)
        y = y.ravel()
        n = X.shape[0]
        if sample_weight is None:
            sw = np.ones(n, dtype=np.float64)
        else:
            try:
                sw = np.asarray(sample_weight, dtype=np.float64).ravel()
            except (TypeError, ValueError) as exc:
                raise ValueError("sample_weight must hold numbers only.") from exc
        if y.shape[0] != n or sw.shape[0] != n:
            raise ValueError("X, y and sample_weight must have the same number of rows.")
        self.n_features_in_ = X.shape[1]
        return X, y, sw

    def save(self, path):
        """Store the whole model in the file ``path``; ``pickle.load`` gives it back.

        The file is written next to its destination first and moved into place when
        complete, so a model that cannot be pickled leaves an existing file untouched.
        """
        path = os.fspath(path)
        folder = os.path.dirname(os.path.abspath(path))
        fd, tmp = tempfile.mkstemp(prefix=".quorix-model-", suffix=".tmp", dir=folder)
        try:
            with os.fdopen(fd, "wb") as f:
                pickle.dump(self, f)
            os.chmod(tmp, _FILE_MODE)
            os.replace(tmp, path)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise


class ModelBaseRegressor(ModelBase):
    """Base of the package's regressors; subclasses implement ``_predict(X)``."""

    task_type = REGRESSION

    def predict(self, X):
        """Predicted values for the rows of ``X``.

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            Input data, handed to the model unchanged.

        Returns
        -------
        array-like
            What the model's prediction hook returns (one value per row).
        """
        return self._predict(X)


class ModelBaseClassifier(ModelBase):
    """Base of the package's classifiers; subclasses implement ``_predict_proba(X)``.

    Column 1 of ``predict_proba`` is the probability of the positive class.  A subclass
    may add ``_decision_function(X)``; otherwise the decision function is the log-odds of
    that probability.
    """

    task_type = CLASSIFICATION

    @property
    def classes_(self):
        # Read from the instance dictionary only: an attribute fallback of a wrapper must
        # never be reached from here, least of all before its estimator is in place.
        state = self.__dict__
        if "classes_" in state:
            value = state["classes_"]
            return ClassLabels(value) if type(value) is list else value
        if "estimator" in state:
            try:
                return state["estimator"].classes_
            except AttributeError:
                raise AttributeError(
                    f"'{type(self).__name__}' object has no attribute 'classes_'"
                ) from None
        return np.array([0, 1])

    @classes_.setter
    def classes_(self, value):
        self.__dict__["classes_"] = value

    @classes_.deleter
    def classes_(self):
        self.__dict__.pop("classes_", None)

    def _class_labels(self):
        try:
            labels = self.classes_
        except AttributeError:
            labels = None
        if labels is None:
            labels = [0, 1]
        return np.asarray(labels)

    def predict_proba(self, X):
        """Class probabilities for the rows of ``X``.

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            Input data, handed to the model unchanged.

        Returns
        -------
        proba : array, shape (n_samples, n_classes)
            What the model's probability hook returns; column 1 is the positive class.
        """
        return self._predict_proba(X)

    def predict(self, X):
        """Predicted class labels for the rows of ``X``.

        A binary model predicts its second class where the probability of class 1 is at
        least 0.5; a model with more classes predicts the most probable one.

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            Input data.

        Returns
        -------
        labels : ndarray, shape (n_samples,)
        """
        proba = np.asarray(self._predict_proba(X))
        labels = self._class_labels()
        if proba.ndim == 2 and proba.shape[1] > 2:
            if labels.shape[0] != proba.shape[1]:
                raise ValueError(
                    f"classes_ holds {labels.shape[0]} labels for {proba.shape[1]} probability columns."
                )
            return labels[np.argmax(proba, axis=1)]
        if labels.shape[0] != 2:
            raise ValueError(f"classes_ must hold two labels for binary prediction, got {labels.shape[0]}.")
        return labels[(self._positive_proba(proba) >= 0.5).astype(np.intp)]

    def decision_function(self, X):
        """Decision scores for the rows of ``X``.

        The model's own ``_decision_function`` when it defines one, otherwise the log-odds
        of the probability of class 1, clipped to [1e-5, 1 - 1e-5] first.

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            Input data.

        Returns
        -------
        scores : array-like, shape (n_samples,)
        """
        # Looked up on the class: an instance lookup could reach a wrapper's fallback to
        # its estimator and pick up an unrelated method there.
        if getattr(type(self), "_decision_function", None) is not None:
            return self._decision_function(X)
        p = np.clip(self._positive_proba(np.asarray(self._predict_proba(X))), _PROBA_CLIP, 1 - _PROBA_CLIP)
        return np.log(p / (1.0 - p))

    @staticmethod
    def _positive_proba(proba):
        # Probability of class 1: column 1 of a probability matrix; a single column or a
        # plain vector is taken to be that probability already.
        proba = np.asarray(proba, dtype=np.float64)
        if proba.ndim == 1:
            return proba
        if proba.ndim == 2 and proba.shape[1] == 1:
            return proba[:, 0]
        if proba.ndim == 2:
            return proba[:, 1]
        raise ValueError("Class probabilities must be a 1-D or 2-D array.")
