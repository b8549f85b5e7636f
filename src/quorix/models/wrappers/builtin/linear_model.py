"""The package's built-in linear models: an elastic net and a logistic regression.

Both one-hot encode their categorical features before the scikit-learn estimator sees
them.  The first category of every categorical feature is the reference level: its
indicator column is always zero, like an unseen value.  After fitting, ``coef_`` holds one
coefficient per encoded column, from which the models derive their effect table
(``quorix_effects_``), the effect of one feature (``predict_effect``) and their
interpretation host (``interpret``).
"""

from copy import deepcopy

import numpy as np
import pandas as pd
from sklearn.base import clone
from sklearn.linear_model import ElasticNet, LogisticRegression
from sklearn.preprocessing import OneHotEncoder

from quorix.models.wrappers.sklearn import QxSKLearnClassifier, QxSKLearnRegressor
from quorix.testsuite.interpret.linear_model.base import InterpretLinearModel
from quorix.utils.calls import check_exact
from quorix.utils.constants import CATEGORICAL, NUMERICAL

__all__ = ["wrapper_func", "QxLinearModelBase", "QxElasticNet", "QxLogisticRegression"]


def _column(data, fidx):
    # One column of the input as a one-column two-dimensional array.
    return np.asarray(data)[:, [fidx]]


def _encode_block(name, record, column):
    """The encoded columns of one feature (a data frame named by "feature_names_out")."""
    if record["encoder"] is None:
        return pd.DataFrame(column, columns=record["feature_names_out"])
    # The encoder was fitted on a one-column frame named after the feature; it is applied
    # to one of the same name, so it never warns about feature names.
    encoded = record["encoder"].transform(pd.DataFrame(column, columns=[name]))
    encoded = np.asarray(encoded.toarray() if hasattr(encoded, "toarray") else encoded, dtype=np.float64)
    # The first category is the reference level: its column is always zero.
    encoded[:, 0] = 0.0
    return pd.DataFrame(encoded, columns=record["feature_names_out"])


def wrapper_func(encoders):
    """The one-hot transform of a fitted linear model's encoder records.

    Parameters
    ----------
    encoders : dict
        Feature name -> {"fidx", "encoder", "feature_names_out"}, in feature order.

    Returns
    -------
    callable
        ``transform(data)``: the encoded matrix of ``data`` as a data frame, the blocks of
        the features side by side in the order of ``encoders``.
    """

    def transform(data):
        blocks = [_encode_block(name, record, _column(data, record["fidx"])) for name, record in encoders.items()]
        return pd.concat(blocks, axis=1)

    return transform


class QxLinearModelBase:
    def __init__(self, feature_names=None, feature_types=None):
        self.feature_names = feature_names
        self.feature_types = feature_types

    def _encode_categorical(self, X):
        """Fit one one-hot encoder per categorical feature of the training matrix ``X``.

        Returns
        -------
        (encoders, feature_names_out_list, categories_list)
        """
        if self.feature_names is None:
            self.feature_names_ = ["X" + str(i) for i in range(self.n_features_in_)]
        else:
            self.feature_names_ = deepcopy(self.feature_names)
        if self.feature_types is None:
            self.feature_types_ = [NUMERICAL] * self.n_features_in_
        else:
            self.feature_types_ = deepcopy(self.feature_types)
        encoders, categories_list, feature_names_out_list = {}, [], []
        for fidx, (name, ftype) in enumerate(zip(self.feature_names_, self.feature_types_)):
            if ftype == CATEGORICAL:
                encoder = OneHotEncoder(handle_unknown="ignore")
                encoder.fit(pd.DataFrame(_column(X, fidx), columns=[name]))
                names_out = [str(v) for v in encoder.get_feature_names_out()]
                categories = list(encoder.categories_[0])
            else:
                encoder, categories, names_out = None, None, [name]
            encoders[name] = {"fidx": fidx, "encoder": encoder, "feature_names_out": names_out}
            categories_list.append(categories)
            feature_names_out_list.append(names_out)
        return encoders, feature_names_out_list, categories_list

    def _block(self, fidx):
        """(name, encoder record, first position in ``coef_``) of the feature at column fidx."""
        start = 0
        for name, record in self.encoders_.items():
            if record["fidx"] == fidx:
                return name, record, start
            start += len(record["feature_names_out"])
        raise IndexError(f"fidx: the model has no feature at column {fidx!r}.")

    def predict_effect(self, fidx, X):
        """The effect of the feature at column ``fidx`` on the rows of ``X``.

        Computed from the feature's own encoded columns and their coefficients only, so no
        other feature contributes, whatever its value.  No intercept is added.

        Parameters
        ----------
        fidx : int
            The feature's column position.
        X : ndarray of shape (n_samples, n_features)
            Rows with every feature column.

        Returns
        -------
        ndarray of shape (n_samples,)
        """
        if isinstance(fidx, (list, tuple, np.ndarray)) and len(fidx) == 1:
            fidx = fidx[0]
        name, record, start = self._block(int(fidx))
        block = _encode_block(name, record, _column(X, record["fidx"]))
        width = len(record["feature_names_out"])
        return np.asarray(block.to_numpy() @ self.coef_[start:start + width], dtype=np.float64).ravel()

    def _names_on(self, dataset):
        """The feature names the model is read with on ``dataset``.

        Its own names, or, for a model without names of its own (fitted on an array with no
        ``feature_names``), the data set's, when it names every column.
        """
        names = getattr(dataset, "feature_names", None)
        if self.feature_names is None and names is not None and len(names) == len(self.feature_names_):
            return [str(name) for name in names]
        return list(self.feature_names_)

    def extract_model_info(self, X, feature_names=None):
        """Fill the effect table ``quorix_effects_`` and ``main_effect_mean_`` from ``X``.

        Parameters
        ----------
        X : ndarray of shape (n_samples, n_features)
            The rows the effect means are taken over.
        feature_names : list of str, optional
            The names the table gives the features (one per column; default the model's
            ``feature_names_``); the encoded columns of a categorical feature are named
            after it ("<name>_<category>").
        """
        X = np.asarray(X)
        names = list(self.feature_names_) if feature_names is None else list(feature_names)
        if len(names) != len(self.feature_names_):
            raise ValueError(f"feature_names must name every feature of the model ({len(self.feature_names_)}), "
                             f"got {len(names)}.")
        idx = 0
        main_effects = {}
        self.main_effect_mean_ = np.zeros(X.shape[1], dtype=np.float64)
        for fidx, name in enumerate(names):
            own = self.feature_names_[fidx]
            names_out = [name + out[len(own):] if out.startswith(own) else out
                         for out in self.feature_names_out_list_[fidx]]
            n = len(names_out)
            main_effects[name] = {
                "fidx": [fidx],
                "type": self.feature_types_[fidx],
                "categories": self.categories_list_[fidx],
                "coefs": self.coef_[idx:idx + n],
                "feature_names_out": names_out,
            }
            idx += n
            self.main_effect_mean_[fidx] = np.mean(self.predict_effect(fidx=fidx, X=X))
        self.quorix_effects_ = {"main_effect": main_effects}

    def interpret(self, dataset):
        """Build the effect table on the data set's train split and return the model's host.

        A model fitted without feature names of its own is read with the data set's.

        Parameters
        ----------
        dataset : LocalDataSet
            The data set to interpret the model on.

        Returns
        -------
        InterpretLinearModel
        """
        self.extract_model_info(X=dataset.train_x, feature_names=self._names_on(dataset))
        return InterpretLinearModel(model=self, dataset=dataset)


class _BuiltinLinear:
    """Operations both built-in linear models share, bound into each class body."""

    def __init__(self, name=None, feature_names=None, feature_types=None, *args, **kwargs):
        check_exact("name", name, str, none_ok=True)
        QxLinearModelBase.__init__(self, feature_names=feature_names, feature_types=feature_types)
        estimator = self._ESTIMATOR(*args, **kwargs)
        self._WRAPPER.__init__(self, name=name, estimator=estimator)

    def get_params(self, deep=True):
        """Get parameters for this estimator.

        Parameters
        ----------
        deep : bool, default=True
            Passed to the estimator's ``get_params``.

        Returns
        -------
        params : dict
            Parameter names mapped to their values.
        """
        return self.estimator.get_params(deep=deep)

    def __sklearn_clone__(self):
        # A new unfitted model with the same name, feature names and types and estimator
        # parameters: scikit-learn's clone would keep the estimator's parameters only.
        params = {k: clone(v, safe=False) for k, v in self.estimator.get_params(deep=False).items()}
        return type(self)(name=self.name, feature_names=deepcopy(self.feature_names),
                          feature_types=deepcopy(self.feature_types), **params)

    def fit(self, X, y, sample_weight=None):
        """Fits the estimator to the provided data.

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            Training data.
        y : array-like, shape (n_samples,) or (n_samples, n_outputs)
            Target values.
        sample_weight : array-like, shape (n_samples,), optional
            Sample weights.

        Returns
        -------
        self : object
            The fitted model.
        """
        X = np.asarray(X)
        self.n_features_in_ = X.shape[1]
        self.encoders_, self.feature_names_out_list_, self.categories_list_ = self._encode_categorical(X)
        self.estimator.fit(wrapper_func(self.encoders_)(X), y, sample_weight)
        self.coef_ = np.asarray(self.estimator.coef_).ravel()
        self.intercept_ = np.atleast_1d(np.asarray(self.estimator.intercept_)).ravel()
        return self


_PARAMS_DOC = """
    Note that categorical features are preprocessed by one-hot encoding in this wrapper.

    Parameters
    ----------
    name : str, default=None
        Identifier for the model instance.
    feature_names : list or None, default=None
        The list of feature names.
    feature_types : list or None, default=None
        The list of feature types. Available types are "numerical" and "categorical".
    *args
        Variable length argument list passed to the underlying {est} model.
    **kwargs
        Arbitrary keyword arguments passed to the underlying {est} model.

    Examples
    --------
    >>> model = {cls}(name="linear", feature_names=ds.feature_names,
    ...               feature_types=ds.feature_types{extra})
    >>> model.fit(ds.train_x, ds.train_y.ravel())
    >>> host = model.interpret(ds)
    """


class QxElasticNet(QxSKLearnRegressor, QxLinearModelBase):
    __doc__ = ("A lightweight wrapper of :class:`sklearn.linear_model.ElasticNet`.\n"
               + _PARAMS_DOC.format(est="ElasticNet", cls="QxElasticNet", extra=", alpha=0.01"))
    _ESTIMATOR = ElasticNet
    _WRAPPER = QxSKLearnRegressor

    __init__ = _BuiltinLinear.__init__
    get_params = _BuiltinLinear.get_params
    __sklearn_clone__ = _BuiltinLinear.__sklearn_clone__
    fit = _BuiltinLinear.fit

    def _predict(self, X):
        """Makes predictions using the fitted model.

        Parameters
        ----------
        X : array-like
            Input features.

        Returns
        -------
        array-like
            The predicted values.
        """
        return self.estimator.predict(wrapper_func(self.encoders_)(X))


class QxLogisticRegression(QxSKLearnClassifier, QxLinearModelBase):
    __doc__ = ("A lightweight wrapper of :class:`sklearn.linear_model.LogisticRegression`.\n"
               + _PARAMS_DOC.format(est="LogisticRegression", cls="QxLogisticRegression", extra=""))
    _ESTIMATOR = LogisticRegression
    _WRAPPER = QxSKLearnClassifier

    __init__ = _BuiltinLinear.__init__
    get_params = _BuiltinLinear.get_params
    __sklearn_clone__ = _BuiltinLinear.__sklearn_clone__
    fit = _BuiltinLinear.fit

    def _decision_function(self, X):
        """Computes the decision function for the given input data.

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            Input data for prediction.

        Returns
        -------
        logit_prediction : array, shape (n_samples,)
            Array of logit predictions.
        """
        return self.estimator.decision_function(wrapper_func(self.encoders_)(X))

    def _predict_proba(self, X):
        return self.estimator.predict_proba(wrapper_func(self.encoders_)(X))

    _predict_proba.__doc__ = QxSKLearnClassifier._predict_proba.__doc__
