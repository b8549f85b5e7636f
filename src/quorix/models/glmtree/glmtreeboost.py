"""Boosted GLM trees of depth one.

A boosted GLM tree is a sum of rounds.  The first round is one ridge linear model of all
features fitted on all rows (for the classifier: penalised logistic regression, by
iteratively reweighted least squares), taken at rate 1; it holds what a base score would
hold elsewhere.  Every later round cuts one feature at one threshold and fits a ridge
linear model of all features in each of the two leaves, on the current residuals
(regressor) or on the Newton working response of the log-loss (classifier), and is added
with the learning rate.  So

    raw(x) = sum over rounds e of learning_rates_[e] * leaf_e(x),

where leaf_e is the round's leaf on x's side of its threshold; the regressor predicts
raw(x), the classifier's decision function is raw(x) and its class-1 probability the
sigmoid of it.  Boosting stops when no split lowers the round's ridge objective, after
``n_estimators`` rounds, or when the loss on the ``val_ratio`` hold-out has not improved
for ``n_iter_no_change`` rounds (the model then keeps the rounds up to the best one).

Thresholds lie midway between adjacent distinct training values of the split feature, so
no training value sits on a threshold.  The split search runs in the native core
(``quorix._native.glmtree_split``), features in parallel.

Fitted form, read by the neural tree models:

- ``estimators_``: the rounds, each with ``tree_`` and ``leaf_estimators_``.  ``tree_`` maps
  node keys to nodes: a round that split has three, the root 1 ({"feature", "threshold"})
  and the leaves 2 (rows above the threshold) and 3 (rows at or below it); a round without
  split has the single leaf 1.  ``leaf_estimators_`` maps the same keys to the fitted leaf
  models (None for the root), the leaf above the threshold first.
- ``learning_rates_``: one rate per round.
- every leaf model has ``coef_`` (one value per feature) and ``intercept_``.
"""

from __future__ import annotations

import numbers

import numpy as np
from scipy.special import expit
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import train_test_split

from quorix import _native
from quorix.models._common import keyword_params, set_keyword_params
from quorix.models.base import ModelBaseClassifier, ModelBaseRegressor, _as_float_matrix

__all__ = ["GLMLeaf", "GLMTreeRound", "QxGLMTreeBoost", "QxGLMTreeBoostRegressor",
           "QxGLMTreeBoostClassifier"]

# Parameters reported by get_params.  The model's ``name`` is kept apart: a neural tree
# merges these parameters into its own, and its name must stay its own.
_NAMED = ("max_depth", "n_estimators", "learning_rate", "reg_lambda", "min_samples_leaf",
          "max_bins", "n_iter_no_change", "val_ratio", "verbose", "random_state")

# Smallest Newton weight p(1 - p) of a row, so that confident rows keep a finite working
# response.
_MIN_HESSIAN = 1e-6
# Iterations of the penalised logistic fit of the classifier's first round.
_IRLS_MAX_ITER = 100
_IRLS_TOL = 1e-10
# A split must lower the round's objective by more than this share of it.
_SPLIT_TOL = 1e-10


class GLMLeaf:
    """A fitted linear leaf: ``predict(X) = X @ coef_ + intercept_``."""

    def __init__(self, coef, intercept):
        self.coef_ = np.asarray(coef, dtype=np.float64).copy()
        self.intercept_ = float(intercept)
        self.n_features_in_ = self.coef_.shape[0]

    def predict(self, X):
        return np.asarray(X, dtype=np.float64) @ self.coef_ + self.intercept_

    def __repr__(self):
        return f"GLMLeaf(n_features={self.n_features_in_}, intercept={self.intercept_:.6g})"


class GLMTreeRound:
    """One fitted round: a depth-one tree with a linear model in each leaf."""

    def __init__(self, n_features, leaf_above, leaf_below=None, feature=None, threshold=None):
        self.n_features_in_ = n_features
        if leaf_below is None:
            self.tree_ = {1: {"leaf": True}}
            self.leaf_estimators_ = {1: leaf_above}
        else:
            self.tree_ = {
                1: {"feature": int(feature), "threshold": float(threshold), "above": 2, "below": 3},
                2: {"leaf": True, "side": "above"},
                3: {"leaf": True, "side": "below"},
            }
            self.leaf_estimators_ = {1: None, 2: leaf_above, 3: leaf_below}

    @property
    def split(self):
        """(feature, threshold) of the round, or None when it did not split."""
        root = self.tree_[1]
        return None if "feature" not in root else (root["feature"], root["threshold"])

    def predict(self, X):
        """The round's leaf output (before the learning rate) for the rows of X."""
        X = np.asarray(X, dtype=np.float64)
        if self.split is None:
            return self.leaf_estimators_[1].predict(X)
        feature, threshold = self.split
        above = X[:, feature] > threshold
        return np.where(above, self.leaf_estimators_[2].predict(X), self.leaf_estimators_[3].predict(X))

    def __repr__(self):
        split = self.split
        if split is None:
            return "GLMTreeRound(no split)"
        return f"GLMTreeRound(feature={split[0]}, threshold={split[1]:.6g})"


def _round_arrays(rounds, p):
    """Arrays of fitted rounds for the native prediction.

    (features, thresholds, coefs E x 2 x p, intercepts E x 2): leaf 0 of a round serves
    the rows above its threshold, leaf 1 the others; a round without split has feature -1
    and its one leaf in both places.
    """
    E = len(rounds)
    features = np.full(E, -1, dtype=np.int64)
    thresholds = np.zeros(E)
    coefs = np.zeros((E, 2, p))
    intercepts = np.zeros((E, 2))
    for e, rnd in enumerate(rounds):
        leaves = [m for m in rnd.leaf_estimators_.values() if m is not None]
        if rnd.split is not None:
            features[e], thresholds[e] = rnd.split
        else:
            leaves = leaves * 2
        for s, leaf in enumerate(leaves):
            coefs[e, s] = np.ravel(leaf.coef_)
            intercepts[e, s] = float(np.ravel(leaf.intercept_)[0])
    return features, thresholds, coefs, intercepts


def _finite_matrix(X, what="X"):
    X = _as_float_matrix(X, what)
    if not np.isfinite(X).all():
        raise ValueError(f"{what} holds NaN or infinite values; the boosted GLM tree needs finite features.")
    return np.ascontiguousarray(X)


def _check_param(name, value, kind, low=None, high=None, low_open=False, high_open=False, none_ok=False):
    if value is None and none_ok:
        return value
    if kind == "int":
        ok = isinstance(value, numbers.Integral) and not isinstance(value, bool)
    else:
        ok = isinstance(value, numbers.Real) and not isinstance(value, bool) and np.isfinite(value)
    if ok and low is not None:
        ok = value > low if low_open else value >= low
    if ok and high is not None:
        ok = value < high if high_open else value <= high
    if not ok:
        bounds = []
        if low is not None:
            bounds.append(("> " if low_open else ">= ") + str(low))
        if high is not None:
            bounds.append(("< " if high_open else "<= ") + str(high))
        what = "an integer" if kind == "int" else "a finite number"
        raise ValueError(f"{name} must be {what}" + (" " + " and ".join(bounds) if bounds else "")
                         + f", got {value!r}.")
    return value


class QxGLMTreeBoost:
    """Parameters, fitting loop and fitted form shared by the regressor and the classifier."""

    def _init_params(self, max_depth, n_estimators, learning_rate, reg_lambda, min_samples_leaf,
                     max_bins, n_iter_no_change, val_ratio, verbose, random_state, name, kwargs):
        self.max_depth = max_depth
        self.n_estimators = n_estimators
        self.learning_rate = learning_rate
        self.reg_lambda = reg_lambda
        self.min_samples_leaf = min_samples_leaf
        self.max_bins = max_bins
        self.n_iter_no_change = n_iter_no_change
        self.val_ratio = val_ratio
        self.verbose = verbose
        self.random_state = random_state
        self.name = name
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
            The named parameters, then every further keyword given to the constructor or
            to ``set_params``.  The model's ``name`` is not among them.
        """
        return keyword_params(self, _NAMED, self.kwargs)

    def set_params(self, **params):
        """Set parameters of this model (and its ``name``); further keywords are kept as given.

        Returns
        -------
        self : estimator instance
        """
        if "name" in params:
            self.name = params.pop("name")
        return set_keyword_params(self, _NAMED, self.kwargs, params)

    # -- fitting ---------------------------------------------------------------------

    def _checked_params(self):
        if isinstance(self.max_depth, bool) or self.max_depth != 1:
            raise ValueError(
                f"max_depth must be 1: the boosted GLM tree grows depth-one trees only, got {self.max_depth!r}."
            )
        _check_param("n_estimators", self.n_estimators, "int", low=1)
        _check_param("learning_rate", self.learning_rate, "real", low=0, low_open=True)
        _check_param("reg_lambda", self.reg_lambda, "real", low=0)
        _check_param("min_samples_leaf", self.min_samples_leaf, "int", low=1)
        _check_param("max_bins", self.max_bins, "int", low=2, high=1 << 30)
        _check_param("n_iter_no_change", self.n_iter_no_change, "int", low=1, none_ok=True)
        _check_param("val_ratio", self.val_ratio, "real", low=0, high=1, high_open=True)

    def fit(self, X, y, sample_weight=None):
        """Fit the boosted GLM tree.

        Parameters
        ----------
        X : array-like, shape (n_samples, n_features)
            Training data; every value must be finite.
        y : array-like, shape (n_samples,)
            Target values (the classifier: two class labels).
        sample_weight : array-like, shape (n_samples,), default=None
            Non-negative sample weights.

        Returns
        -------
        self
        """
        # Unfitted until the end: a fit that fails leaves no model that looks usable.
        self.is_fitted_ = False
        self._checked_params()
        X, y, sw = self._validate_fit_inputs(_finite_matrix(X), y, sample_weight)
        if not np.isfinite(sw).all() or (sw < 0).any() or not sw.sum() > 0:
            raise ValueError("sample_weight must be finite and non-negative, with a positive sum.")
        y = self._encode_target(y)
        if self.val_ratio > 0:
            X_tr, X_va, y_tr, y_va, w_tr, w_va = train_test_split(
                X, y, sw, test_size=self.val_ratio, random_state=self.random_state)
        else:
            X_tr, y_tr, w_tr = X, y, sw
            X_va = y_va = w_va = None
        X_tr = np.ascontiguousarray(X_tr)
        if X_va is not None:
            X_va = np.ascontiguousarray(X_va)
        thresholds, offsets, codes = _native.glmtree_bins(X_tr, int(self.max_bins))
        bins = (X_tr, codes, thresholds, offsets)

        rounds, rates = [self._first_round(bins, y_tr, w_tr)], [1.0]
        raw_tr = self._round_output(rounds[0], X_tr)
        raw_va = None if X_va is None else self._round_output(rounds[0], X_va)
        train_loss = [self._loss(y_tr, raw_tr, w_tr)]
        valid_loss = [] if X_va is None else [self._loss(y_va, raw_va, w_va)]
        best, stale = 1, 0
        self._report(0, train_loss, valid_loss)
        lr = float(self.learning_rate)
        for e in range(1, int(self.n_estimators)):
            target, weight = self._working_response(y_tr, raw_tr, w_tr)
            res = _native.glmtree_split(X_tr, codes, thresholds, offsets, target, weight,
                                        float(self.reg_lambda), int(self.min_samples_leaf), True)
            if res["feature"] < 0 or not res["loss"] < res["base_loss"] * (1 - _SPLIT_TOL):
                break
            rnd = GLMTreeRound(X.shape[1], GLMLeaf(res["beta_above"][:-1], res["beta_above"][-1]),
                               GLMLeaf(res["beta_below"][:-1], res["beta_below"][-1]),
                               res["feature"], res["threshold"])
            rounds.append(rnd)
            rates.append(lr)
            raw_tr = raw_tr + lr * self._round_output(rnd, X_tr)
            train_loss.append(self._loss(y_tr, raw_tr, w_tr))
            if X_va is not None:
                raw_va = raw_va + lr * self._round_output(rnd, X_va)
                valid_loss.append(self._loss(y_va, raw_va, w_va))
                if valid_loss[-1] < valid_loss[best - 1]:
                    best, stale = len(rounds), 0
                else:
                    stale += 1
            else:
                best = len(rounds)
            self._report(e, train_loss, valid_loss)
            if self.n_iter_no_change is not None and stale >= self.n_iter_no_change:
                break
        rounds, rates = rounds[:best], rates[:best]
        self.estimators_ = rounds
        self.learning_rates_ = np.asarray(rates, dtype=np.float64)
        self.train_loss_ = train_loss
        self.valid_loss_ = valid_loss
        self.best_iteration_ = best
        self._pack_rounds()
        self.is_fitted_ = True
        if self.verbose:
            print(f"QxGLMTreeBoost: kept {best} round(s).")
        return self

    def _first_round(self, bins, y, w):
        X_tr, codes, thresholds, offsets = bins
        beta = self._first_leaf(lambda target, weight: _native.glmtree_split(
            X_tr, codes, thresholds, offsets, target, weight, float(self.reg_lambda),
            int(self.min_samples_leaf), False)["base_beta"], X_tr, y, w)
        return GLMTreeRound(X_tr.shape[1], GLMLeaf(beta[:-1], beta[-1]))

    def _report(self, e, train_loss, valid_loss):
        if not self.verbose:
            return
        line = f"Round {e}: train loss {train_loss[-1]:.4f}"
        if valid_loss:
            line += f", validation loss {valid_loss[-1]:.4f}"
        print(line)

    @staticmethod
    def _round_output(rnd, X):
        # One round's leaf output, through the same native sum as the model's prediction.
        arrays = _round_arrays([rnd], X.shape[1])
        return _native.glmtree_predict(X, *arrays, np.ones(1))

    def _pack_rounds(self):
        (self.round_features_, self.round_thresholds_, self.round_coefs_,
         self.round_intercepts_) = _round_arrays(self.estimators_, self.n_features_in_)

    # -- prediction ------------------------------------------------------------------

    def _raw_output(self, X):
        if not self.__dict__.get("is_fitted_", False):
            raise NotFittedError(
                f"This {type(self).__name__} instance is not fitted yet. Call 'fit' with "
                "appropriate arguments before using this estimator."
            )
        X = _finite_matrix(X)
        if X.shape[1] != self.n_features_in_:
            raise ValueError(
                f"X has {X.shape[1]} features, but {type(self).__name__} is expecting "
                f"{self.n_features_in_} features as input."
            )
        return _native.glmtree_predict(X, self.round_features_, self.round_thresholds_,
                                       self.round_coefs_, self.round_intercepts_,
                                       np.ascontiguousarray(self.learning_rates_[:len(self.estimators_)]))


class QxGLMTreeBoostRegressor(RegressorMixin, QxGLMTreeBoost, ModelBaseRegressor):
    """Boosted GLM-tree regressor: depth-one trees with a ridge linear model in each leaf.

    Parameters
    ----------
    max_depth : int, default=1
        Depth of every tree; only 1 is supported.
    n_estimators : int, default=100
        Largest number of rounds, the first (linear) round included.
    learning_rate : float, default=0.1
        Rate of every round after the first.
    reg_lambda : float, default=0.1
        Ridge penalty of the leaf coefficients (intercepts are not penalised).
    min_samples_leaf : int, default=10
        Fewest rows on each side of a split.
    max_bins : int, default=256
        At most ``max_bins - 1`` candidate thresholds per feature.
    n_iter_no_change : int or None, default=10
        Rounds without a lower validation loss before boosting stops; None: no early
        stopping.
    val_ratio : float, default=0.2
        Share of rows held out for early stopping (0: none).
    verbose : bool, default=False
        Print one line per round.
    random_state : int, default=0
        Seed of the hold-out split.
    name : str, optional
        The name of the model (kept, but not reported by ``get_params``).
    **kwargs
        Further keywords, kept and reported by ``get_params``.
    """

    def __init__(self, max_depth=1, n_estimators=100, learning_rate=0.1, reg_lambda=0.1,
                 min_samples_leaf=10, max_bins=256, n_iter_no_change=10, val_ratio=0.2,
                 verbose=False, random_state=0, name=None, **kwargs):
        self._init_params(max_depth, n_estimators, learning_rate, reg_lambda, min_samples_leaf,
                          max_bins, n_iter_no_change, val_ratio, verbose, random_state, name, kwargs)

    def _encode_target(self, y):
        y = np.asarray(y, dtype=np.float64)
        if not np.isfinite(y).all():
            raise ValueError("y holds NaN or infinite values.")
        return y

    @staticmethod
    def _first_leaf(solve, X, y, w):
        return solve(y, w)

    @staticmethod
    def _working_response(y, raw, w):
        return y - raw, w

    @staticmethod
    def _loss(y, raw, w):
        return float(np.sum(w * (y - raw) ** 2) / np.sum(w))

    def _predict(self, X):
        return self._raw_output(X)


class QxGLMTreeBoostClassifier(ClassifierMixin, QxGLMTreeBoost, ModelBaseClassifier):
    """Boosted GLM-tree binary classifier on the log-odds scale.

    The decision function is the sum of the rounds; ``predict_proba`` gives its sigmoid as
    the probability of the second class.  Parameters as for
    :class:`QxGLMTreeBoostRegressor`; the leaves are fitted by Newton steps of the log-loss.
    """

    def __init__(self, max_depth=1, n_estimators=100, learning_rate=0.1, reg_lambda=0.1,
                 min_samples_leaf=10, max_bins=256, n_iter_no_change=10, val_ratio=0.2,
                 verbose=False, random_state=0, name=None, **kwargs):
        self._init_params(max_depth, n_estimators, learning_rate, reg_lambda, min_samples_leaf,
                          max_bins, n_iter_no_change, val_ratio, verbose, random_state, name, kwargs)

    def _encode_target(self, y):
        classes, codes = np.unique(y, return_inverse=True)
        if classes.shape[0] != 2:
            raise ValueError(f"y must hold exactly two classes, got {classes.shape[0]}.")
        self.classes_ = classes
        return codes.astype(np.float64)

    @staticmethod
    def _first_leaf(solve, X, y, w):
        # Penalised logistic regression by iteratively reweighted least squares.
        beta = np.zeros(X.shape[1] + 1)
        raw = np.zeros(X.shape[0])
        for _ in range(_IRLS_MAX_ITER):
            prob = expit(raw)
            h = np.maximum(prob * (1 - prob), _MIN_HESSIAN)
            new = solve(raw + (y - prob) / h, w * h)
            done = np.max(np.abs(new - beta)) <= _IRLS_TOL * (1 + np.max(np.abs(beta)))
            beta = new
            raw = X @ beta[:-1] + beta[-1]
            if done:
                break
        return beta

    @staticmethod
    def _working_response(y, raw, w):
        prob = expit(raw)
        h = np.maximum(prob * (1 - prob), _MIN_HESSIAN)
        return (y - prob) / h, w * h

    @staticmethod
    def _loss(y, raw, w):
        # Weighted mean log-loss, computed from the raw output without overflow.
        return float(np.sum(w * (np.logaddexp(0, raw) - y * raw)) / np.sum(w))

    def _decision_function(self, X):
        return self._raw_output(X)

    def _predict_proba(self, X):
        p1 = expit(self._raw_output(X))
        return np.column_stack([1 - p1, p1])
