"""The package's mixture-of-experts models.

The training rows are clustered by k-means on the standardised cluster features; one
expert model is fitted on the rows of each cluster, and one gate per cluster, a logistic
regression (with its own scaling) of "the row belongs to this cluster" on the raw cluster
features.  A prediction is the experts' predictions (class probabilities for the
classifier) weighted by the gates' probabilities, normalised to sum to one per row.

Experts are "glm" (``QxElasticNet`` / ``QxLogisticRegression``, on the raw, one-hot
encoded features, so that their effects read in the data's units) or "xgb"
(``QxXGBRegressor`` / ``QxXGBClassifier``).  Experts and gates are keyed "0", "1", ... in
cluster order.
"""

from __future__ import annotations

import numpy as np
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.cluster import KMeans
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from quorix.models._common import (CLASSIFICATION_Y_DOC, FIT_DOC, REGRESSION_Y_DOC, binary_target, regression_target,
                                   weight_array)
from quorix.models.base import ModelBaseClassifier, ModelBaseRegressor, _as_float_matrix

__all__ = ["QxMoERegressor", "QxMoEClassifier"]

# Fewest training rows an expert is fitted on.
MIN_CLUSTER_ROWS = 10
# Settings of the "glm" experts: they see unscaled columns, so the penalty is light and the
# logistic solver one that does not depend on the columns' scales.
GLM_REGRESSOR_PARAMS = {"alpha": 0.01, "l1_ratio": 0.5, "max_iter": 5000, "precompute": True}
GLM_CLASSIFIER_PARAMS = {"solver": "newton-cholesky", "C": 1.0, "max_iter": 1000}
_EXPERTS = ("glm", "xgb")


class _QxMoE:
    """Clustering, experts, gates and weighted prediction shared by both models."""

    def __init__(self, n_clusters=3, cluster_features=None, expert="glm", monotone_constraints=None,
                 random_state=0, name=None, feature_names=None, feature_types=None, expert_params=None):
        self.n_clusters = n_clusters
        self.cluster_features = cluster_features
        self.expert = expert
        self.monotone_constraints = monotone_constraints
        self.random_state = random_state
        self.name = name
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.expert_params = expert_params

    # ------------------------------------------------------------------ checks
    def _check_params(self, n_features):
        k = self.n_clusters
        if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or k < 1:
            raise ValueError(f"n_clusters must be a positive integer, got {k!r}.")
        if self.expert not in _EXPERTS:
            raise ValueError(f"expert must be one of {list(_EXPERTS)}, got {self.expert!r}.")
        if self.expert_params is not None and not isinstance(self.expert_params, dict):
            raise ValueError(f"expert_params must be a dict or None, got {type(self.expert_params).__name__}.")
        for key in ("feature_names", "feature_types"):
            value = getattr(self, key)
            if value is not None and len(value) != n_features:
                raise ValueError(f"{key} must hold one entry per column of X ({n_features}), got {len(value)}.")
        constraints = self.monotone_constraints
        if constraints is not None:
            if len(constraints) != n_features:
                raise ValueError(f"monotone_constraints must hold one entry per column of X ({n_features}), "
                                 f"got {len(constraints)}.")
            if self.expert == "glm" and any(int(c) != 0 for c in constraints):
                raise ValueError("monotone_constraints are supported with expert='xgb' only; "
                                 "the 'glm' experts take no constraints.")
        return int(k)

    def _cluster_index(self, n_features):
        features = self.cluster_features
        if features is None:
            return list(range(n_features))
        if isinstance(features, (str, int, np.integer)):
            features = [features]
        index = []
        for f in features:
            if isinstance(f, str):
                if self.feature_names is None or f not in self.feature_names:
                    raise ValueError(f"cluster_features: {f!r} is not among feature_names.")
                index.append(list(self.feature_names).index(f))
            elif isinstance(f, (int, np.integer)) and not isinstance(f, bool) and 0 <= f < n_features:
                index.append(int(f))
            else:
                raise ValueError(f"cluster_features: {f!r} is neither a feature name nor a column position.")
        if not index or len(set(index)) != len(index):
            raise ValueError("cluster_features must name distinct features, at least one.")
        return index

    # ----------------------------------------------------------------- fitting
    def _new_expert(self):
        from quorix.models import QxElasticNet, QxLogisticRegression, QxXGBClassifier, QxXGBRegressor

        extra = dict(self.expert_params or {})
        classification = isinstance(self, ModelBaseClassifier)
        if self.expert == "glm":
            params = dict(GLM_CLASSIFIER_PARAMS if classification else GLM_REGRESSOR_PARAMS)
            params.update(extra)
            cls = QxLogisticRegression if classification else QxElasticNet
            return cls(feature_names=self.feature_names, feature_types=self.feature_types, **params)
        params = {"random_state": self.random_state, "monotone_constraints": self.monotone_constraints}
        params.update(extra)
        return (QxXGBClassifier if classification else QxXGBRegressor)(**params)

    def _fit_mixture(self, X, y, sw):
        n, p = X.shape
        k = self._check_params(p)
        index = self._cluster_index(p)
        if n < k * MIN_CLUSTER_ROWS:
            raise ValueError(f"n_clusters={k} needs at least {k * MIN_CLUSTER_ROWS} training rows "
                             f"({MIN_CLUSTER_ROWS} per cluster), got {n}.")
        Xc = X[:, index]
        scaler = StandardScaler().fit(Xc, sample_weight=sw)
        Xs = scaler.transform(Xc)
        kmeans = KMeans(n_clusters=k, n_init=10, random_state=self.random_state).fit(Xs, sample_weight=sw)
        labels = kmeans.labels_
        estimators, gates = {}, {}
        for c in range(k):
            rows = np.flatnonzero(labels == c)
            if rows.size < MIN_CLUSTER_ROWS:
                raise ValueError(f"n_clusters={k}: cluster {c} holds {rows.size} training rows, fewer than "
                                 f"{MIN_CLUSTER_ROWS}; choose fewer clusters.")
            if isinstance(self, ModelBaseClassifier) and np.unique(y[rows]).shape[0] < 2:
                raise ValueError(f"n_clusters={k}: cluster {c} holds one class only; choose fewer clusters.")
            expert = self._new_expert()
            expert.fit(X[rows], y[rows], sample_weight=None if sw is None else sw[rows])
            estimators[str(c)] = expert
            gates[str(c)] = self._fit_gate(Xc, labels == c, sw, k)
        self.cluster_features_index_ = index
        self.scaler_ = scaler
        self.centroids_scaled_ = kmeans.cluster_centers_
        self.centroids_ = scaler.inverse_transform(kmeans.cluster_centers_)
        self.labels_ = labels
        self.estimators_ = estimators
        self.pr_estimators_ = gates
        self.n_features_in_ = p
        self.is_fitted_ = True

    @staticmethod
    def _fit_gate(Xc, member, sw, k):
        # A binary classifier of cluster membership on the raw cluster columns; it holds
        # its own scaling.  A single cluster takes every row.
        if k == 1:
            return _ConstantGate()
        gate = make_pipeline(StandardScaler(), LogisticRegression(C=10.0, max_iter=1000))
        fit_params = {} if sw is None else {"logisticregression__sample_weight": sw}
        return gate.fit(Xc, member.astype(int), **fit_params)

    def _fitted(self):
        if "estimators_" not in self.__dict__:
            raise NotFittedError(f"This {type(self).__name__} instance is not fitted yet. Call 'fit' with "
                                 "appropriate arguments before using this estimator.")

    # -------------------------------------------------------------- prediction
    def get_pr_weight(self, X):
        """The gate weights of the rows of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        weights : ndarray of shape (n_samples, n_clusters)
            Each gate's probability that the row belongs to its expert, normalised to sum
            to one per row.
        names : list of str
            The expert keys, in the order of the columns.
        """
        self._fitted()
        X = _as_float_matrix(X)
        Xc = X[:, self.cluster_features_index_]
        raw = np.column_stack([np.asarray(g.predict_proba(Xc))[:, -1] for g in self.pr_estimators_.values()])
        total = raw.sum(axis=1, keepdims=True)
        return raw / np.where(total > 0, total, 1.0), list(self.pr_estimators_)

    def _weighted(self, X, expert_output):
        weights, _ = self.get_pr_weight(X)
        outputs = np.column_stack([expert_output(e) for e in self.estimators_.values()])
        return (weights * outputs).sum(axis=1)


class _ConstantGate:
    """The gate of a single cluster: every row belongs to it."""

    def fit(self, X, y, **kwargs):
        return self

    def predict_proba(self, X):
        n = np.asarray(X).shape[0]
        return np.column_stack([np.zeros(n), np.ones(n)])


_PARAMS_DOC = """
    Parameters
    ----------
    n_clusters : int, default=3
        Number of clusters, and so of experts.
    cluster_features : list of str or int, optional
        The features the clusters and gates are built on (names need ``feature_names``);
        all features when None.
    expert : {"glm", "xgb"}, default="glm"
        The experts' kind: linear models (``QxElasticNet`` / ``QxLogisticRegression``) or
        gradient-boosted trees (``QxXGBRegressor`` / ``QxXGBClassifier``).
    monotone_constraints : tuple of {-1, 0, 1}, optional
        One constraint per feature, passed to "xgb" experts (non-zero ones are refused
        with "glm" experts).
    random_state : int, default=0
        Seed of the clustering and of the experts.
    name : str, optional
        The name of the model.
    feature_names : list of str, optional
        The features' names; the "glm" experts name their effects by them.
    feature_types : list of str, optional
        The features' types ("numerical", "categorical"); the "glm" experts one-hot
        encode the categorical ones.
    expert_params : dict, optional
        Further parameters of every expert.

    Attributes
    ----------
    estimators_ : dict
        Expert key ("0", "1", ...) -> fitted expert.
    pr_estimators_ : dict
        Expert key -> fitted gate (``predict_proba(X[:, cluster_features_index_])``).
    cluster_features_index_ : list of int
    scaler_ : StandardScaler
        The scaling of the cluster features the clusters were found in.
    centroids_scaled_, centroids_ : ndarray of shape (n_clusters, n_cluster_features)
        The cluster centres, scaled and in the data's units.
"""


_FIT_DOC = dict(summary="Fit the clusters, the experts and the gates.", x_note="")


class QxMoERegressor(RegressorMixin, _QxMoE, ModelBaseRegressor):
    __doc__ = ("Mixture-of-experts regressor.\n" + _PARAMS_DOC + """
    Examples
    --------
    >>> model = QxMoERegressor(n_clusters=3, feature_names=ds.feature_names,
    ...                        feature_types=ds.feature_types)
    >>> model.fit(ds.train_x, ds.train_y)
    >>> weights, experts = model.get_pr_weight(ds.test_x[:5])
    """)

    def fit(self, X, y, sample_weight=None):
        X = _as_float_matrix(X)
        self._fit_mixture(X, regression_target(y, X.shape[0]), weight_array(sample_weight, X.shape[0]))
        return self

    fit.__doc__ = FIT_DOC.format(y_doc=REGRESSION_Y_DOC, **_FIT_DOC)

    def _predict(self, X):
        return self._weighted(X, lambda e: np.asarray(e.predict(X), dtype=np.float64).ravel())


class QxMoEClassifier(ClassifierMixin, _QxMoE, ModelBaseClassifier):
    __doc__ = ("Mixture-of-experts binary classifier.\n" + _PARAMS_DOC + """
    Examples
    --------
    >>> model = QxMoEClassifier(n_clusters=2, expert="xgb").fit(ds.train_x, ds.train_y)
    >>> model.predict_proba(ds.test_x)[:, 1]
    """)

    def fit(self, X, y, sample_weight=None):
        X = _as_float_matrix(X)
        classes, codes = binary_target(y, X.shape[0])
        self._fit_mixture(X, codes, weight_array(sample_weight, X.shape[0]))
        self.classes_ = classes
        return self

    fit.__doc__ = FIT_DOC.format(y_doc=CLASSIFICATION_Y_DOC, **_FIT_DOC)

    def _predict_proba(self, X):
        p = self._weighted(X, lambda e: np.asarray(e.predict_proba(X), dtype=np.float64)[:, 1])
        return np.column_stack([1.0 - p, p])
