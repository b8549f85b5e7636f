"""Functional-ANOVA decomposition of a fitted neural tree.

The network of a neural tree is a sum over trees e of

    lr_e * ( g_e(x) * (x . w_above + b_above) + (1 - g_e(x)) * (x . w_below + b_below) ),

with the gate g_e(x) = sigmoid((x_f(e) - t_e) / temperature) of the tree's split feature
f(e).  Written as

    lr_e * ( b_below + (b_above - b_below) g_e + sum_k (w_below,k + (w_above,k - w_below,k) g_e) x_k ),

every term depends on at most two features, so the decomposition is exact:

- the constant, the gated constant and the k = f(e) term belong to the main effect of f(e);
- w_below,k * x_k (k other than f(e)) belongs to the linear main effect of k;
- (w_above,k - w_below,k) * g_e * x_k (k other than f(e)) belongs to the interaction of
  f(e) and k.

With ``purification`` every effect is centred on the rows given to ``fit`` and its mean
moves into the intercept, so that the intercept plus all effects still equals the
network's output.  The network's optional clipping of leaf outputs (its prediction
bounds, which the estimator never sets) is not represented.
"""

from __future__ import annotations

import numpy as np
from scipy.special import expit

from quorix.testsuite.interpret.fanova._trees import as_matrix, check_columns, check_feature_lists, resolve_effect
from quorix.testsuite.interpret.fanova.constants import EFFECT_NAME

__all__ = ["InterpretNeuralTree"]

_MAIN, _PAIR = EFFECT_NAME[1], EFFECT_NAME[2]


def _network_parameters(net):
    """(split features, thresholds, temperature, rates, w (p x 2E), b (2E)) as float64 arrays."""
    def array(t):
        return np.asarray(t.detach().cpu().numpy(), dtype=np.float64)

    features = np.argmax(array(net.split_weight), axis=0).astype(np.int64)
    thresholds = array(net.split_threshold).ravel()
    temperature = float(array(net.temperature))
    rates = array(net.output_layer.weight).ravel()
    return features, thresholds, temperature, rates, array(net.w), array(net.b).ravel()


class InterpretNeuralTree:
    """Exact decomposition of a neural tree's network into main effects and interactions.

    Parameters
    ----------
    model : QxNeuralTreeRegressor or QxNeuralTreeClassifier
        The fitted neural tree; its network ``net_`` is read.
    feature_names, feature_types : list
        Name and type of each input column.
    purification : bool, default=True
        Centre every effect on the rows given to ``fit`` (the means go to the intercept).

    After ``fit``: ``effects_`` (the effect table), ``intercept_`` and ``_predict_effect``.
    """

    def __init__(self, model, feature_names, feature_types, purification=True):
        self.model = model
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.purification = purification

    def fit(self, X):
        """Decompose the network of ``model`` and centre the effects on the rows of ``X``."""
        X = as_matrix(X)
        names, types = list(self.feature_names), list(self.feature_types)
        check_feature_lists(names, types, X.shape[1])
        features, thresholds, temperature, rates, w, b = _network_parameters(self.model.net_)
        p, n_trees = w.shape[0], rates.shape[0]
        if p != X.shape[1]:
            raise ValueError(f"X has {X.shape[1]} columns, but the network takes {p}.")
        above, below = slice(0, 2 * n_trees, 2), slice(1, 2 * n_trees, 2)
        # Every term carries its tree's rate: p x E coefficients, E constants.
        w_below, w_delta = w[:, below] * rates, (w[:, above] - w[:, below]) * rates
        b_below, b_delta = b[below] * rates, (b[above] - b[below]) * rates

        mains, pairs = {}, {}
        linear = w_below.sum(axis=1)  # every tree's x_k . w_below,k term
        for j in range(p):
            trees = np.flatnonzero(features == j)
            mains[j] = {
                "trees": trees,
                "linear": float(linear[j]),
                "constant": float(b_below[trees].sum()),
                "gate_constant": b_delta[trees],
                "gate_slope": w_delta[j, trees],
            }
        for e in range(n_trees):
            a = int(features[e])
            for k in np.flatnonzero(w_delta[:, e] != 0):
                k = int(k)
                if k == a:
                    continue
                entry = pairs.setdefault((min(a, k), max(a, k)), {"split": [], "other": [], "trees": [], "coef": []})
                entry["split"].append(a)
                entry["other"].append(k)
                entry["trees"].append(e)
                entry["coef"].append(w_delta[k, e])
        for entry in pairs.values():
            for key in entry:
                entry[key] = np.asarray(entry[key], dtype=np.int64 if key != "coef" else np.float64)

        self._features, self._thresholds, self._temperature = features, thresholds, temperature
        self._mains, self._pairs = mains, pairs
        self.intercept_ = 0.0
        for kind, table in (("main", mains), ("pair", pairs)):
            for key, entry in table.items():
                entry["centre"] = 0.0
                if self.purification and X.shape[0] > 0:
                    entry["centre"] = float(np.mean(self._raw_value(kind, key, entry, X)))
                    self.intercept_ += entry["centre"]
        self.effects_ = self._table(names, types)
        return self

    def _gates(self, trees, x):
        return expit((x[:, None] - self._thresholds[trees][None, :]) / self._temperature)

    def _raw_value(self, kind, key, entry, X):
        if kind == "main":
            x = X[:, key]
            g = self._gates(entry["trees"], x)
            return (entry["linear"] * x + entry["constant"] + g @ entry["gate_constant"]
                    + (g @ entry["gate_slope"]) * x)
        g = expit((X[:, entry["split"]] - self._thresholds[entry["trees"]][None, :]) / self._temperature)
        return (g * X[:, entry["other"]]) @ entry["coef"]

    def _value(self, kind, key, entry, X):
        return self._raw_value(kind, key, entry, X) - entry["centre"]

    def _table(self, names, types):
        main_table, pair_table = {}, {}
        for j, entry in self._mains.items():
            main_table[names[j]] = {
                "fidx": [j], "type": types[j], "split_thresholds": self._thresholds[entry["trees"]],
                "temperature": self._temperature, "linear": entry["linear"], "constant": entry["constant"],
                "gate_constant": entry["gate_constant"], "gate_slope": entry["gate_slope"],
                "centre": entry["centre"],
                "coefs": np.r_[entry["linear"], entry["gate_slope"]], "feature_names_out": [names[j]],
            }
        for (a, b) in sorted(self._pairs):
            entry = self._pairs[(a, b)]
            name = names[a] + " & " + names[b]
            pair_table[name] = {
                "fidx": [a, b], "type": [types[a], types[b]], "split_features": entry["split"],
                "other_features": entry["other"], "split_thresholds": self._thresholds[entry["trees"]],
                "temperature": self._temperature, "gate_slope": entry["coef"], "centre": entry["centre"],
                "coefs": entry["coef"], "feature_names_out": [name],
            }
        return {_MAIN: main_table, _PAIR: pair_table}

    def _names(self):
        names = list(self.feature_names)
        return ({names[j]: j for j in self._mains},
                {names[a] + " & " + names[b]: (a, b) for a, b in self._pairs})

    def _predict_effect(self, fidx, X):
        """One effect at the rows of ``X`` (one column per feature), on the network's raw scale.

        ``fidx`` is a column position (main effect), a list of two positions (their
        interaction, in either order) or an effect name.  An effect the network does not
        have is zero everywhere.
        """
        kind, key = resolve_effect(fidx, *self._names())
        X = as_matrix(X)
        check_columns(X, [key] if kind == "main" else list(key))
        entry = (self._mains if kind == "main" else self._pairs).get(key)
        if entry is None:
            return np.zeros(X.shape[0])
        return self._value(kind, key, entry, X)

    def predict_effects(self, X):
        """(effect names, rows x effects matrix) of every effect, main effects first."""
        X = as_matrix(X)
        names = list(self.feature_names)
        keys = [("main", j) for j in sorted(self._mains)] + [("pair", k) for k in sorted(self._pairs)]
        labels = [names[k] if kind == "main" else names[k[0]] + " & " + names[k[1]] for kind, k in keys]
        values = np.zeros((X.shape[0], len(keys)))
        for col, (kind, k) in enumerate(keys):
            values[:, col] = self._value(kind, k, (self._mains if kind == "main" else self._pairs)[k], X)
        return labels, values

    def predict(self, X):
        """The decomposed output: intercept plus every effect."""
        _, values = self.predict_effects(X)
        return self.intercept_ + values.sum(axis=1)
