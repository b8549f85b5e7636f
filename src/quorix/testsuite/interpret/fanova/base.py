"""The interpretation host of functional-ANOVA models.

``InterpretFANOVA`` combines the effect and importance views with a model that offers
the effect table ``quorix_effects_`` and ``predict_effect`` (the package's tree models
after ``interpret``; any model with the same members) and a data set.  Its hooks
compute everything from ``predict_effect``, one call per effect over all rows given.
With e_k the values of effect k on the rows and Var their variance:

- the importance of effect k is Var(e_k) / sum of all Var (zeros when that sum is 0);
- the importance of feature j is proportional to Var(main_j) + 1/2 of Var(pair) over the
  pairs holding j, normalised to sum 1;
- one row's contribution of feature j is main_j(x) + 1/2 of every pair(x) holding j.

Trees deeper than two have leaves that test more than two features, which main effects
and pairs cannot show exactly.  The model reports the share of the variance of its raw
output that its effects leave out (``quorix_dropped_variance_share_``); the host keeps it
as ``dropped_variance_share_`` and warns once, when it is built, if the share is above
``DROPPED_SHARE_WARNING``.
"""

from __future__ import annotations

import warnings

import numpy as np

from quorix import _native

from quorix.testsuite.interpret.fanova.effects_global import GlobalEffects
from quorix.testsuite.interpret.fanova.ei_overall import GlobalEffectImportance
from quorix.testsuite.interpret.fanova.ei_pointwise import LocalEffectImportance
from quorix.testsuite.interpret.fanova.fi_overall import GlobalFeatureImportance
from quorix.testsuite.interpret.fanova.fi_pointwise import LocalFeatureImportance
from quorix.utils.constants import CLASSIFICATION

__all__ = ["InterpretFANOVA", "EffectHooks", "DROPPED_SHARE_WARNING"]

# Shares of the output variance left out of the effects above this are reported.
DROPPED_SHARE_WARNING = 1e-6


def _normalised(scores):
    scores = np.asarray(scores, dtype=np.float64)
    total = scores.sum()
    return scores / total if total > 0 else np.zeros_like(scores)


def _number_text(v):
    return "%g" % v


class EffectHooks:
    """Importance and contribution hooks of the views, computed from ``predict_effect``."""

    def _effects(self):
        """[(name, kind, positions)] of every effect: main effects by column, then pairs."""
        table = self.model.quorix_effects_
        names = list(self.dataset.feature_names)
        mains, pairs = [], []
        for name, entry in table.get("main_effect", {}).items():
            fidx = entry.get("fidx") if isinstance(entry, dict) else None
            j = int(fidx[0]) if fidx else names.index(name)
            mains.append((name, "main", (j,)))
        for name, entry in table.get("interaction", {}).items():
            fidx = entry.get("fidx") if isinstance(entry, dict) else None
            if not fidx:
                fidx = [names.index(part) for part in name.split(" & ")]
            pairs.append((name, "pair", tuple(sorted(int(v) for v in fidx))))
        mains.sort(key=lambda e: e[2])
        pairs.sort(key=lambda e: e[2])
        return mains + pairs

    def _effect_values(self, X):
        """(effects, rows x effects matrix of their values on X)."""
        X = np.atleast_2d(np.asarray(X, dtype=np.float64))
        effects = self._effects()
        values = np.zeros((X.shape[0], len(effects)))
        for k, (_, kind, pos) in enumerate(effects):
            fidx = pos[0] if kind == "main" else list(pos)
            values[:, k] = np.asarray(self.model.predict_effect(fidx=fidx, X=X), dtype=np.float64).ravel()
        return effects, values

    def _feature_contributions(self, effects, values):
        """Rows x features: each feature's main effect plus half of each of its pairs."""
        out = np.zeros((values.shape[0], self.dataset.n_features))
        for k, (_, kind, pos) in enumerate(effects):
            share = 1.0 if kind == "main" else 0.5
            for j in pos:
                out[:, j] += share * values[:, k]
        return out

    def get_main_effects(self):
        """The names of the model's main effects, in the order of its effect table.

        Returns
        -------
        list of str
        """
        return list(self.model.quorix_effects_.get("main_effect", {}))

    def get_interactions(self):
        """The names of the model's pairwise interactions ("a & b"), in table order.

        Returns
        -------
        list of str
        """
        return list(self.model.quorix_effects_.get("interaction", {}))

    def _prediction(self, X):
        X = np.atleast_2d(np.asarray(X, dtype=np.float64))
        if self.dataset.task_type == CLASSIFICATION:
            return np.asarray(self.model.predict_proba(X))[:, 1].reshape(-1)
        return np.asarray(self.model.predict(X), dtype=np.float64).reshape(-1)

    def _effect_variances(self, X):
        """(effects, the variance of each effect's values on X; zeros for no rows).

        The numbers equal ``values.var(axis=0)`` of the rows x effects matrix of
        ``_effect_values``, without that matrix: NumPy sums the columns of a C-ordered
        matrix row by row (a running sum, which ``np.add.accumulate`` repeats exactly) when
        it has two columns or more, and a single column as a contiguous vector (pairwise).
        """
        X = np.atleast_2d(np.asarray(X, dtype=np.float64))
        effects = self._effects()
        n = X.shape[0]
        var = np.zeros(len(effects))
        if n == 0:
            return effects, var
        if len(effects) == 1:
            _, kind, pos = effects[0]
            var[0] = self._effect_of(kind, pos, X).var()
            return effects, var
        variances = getattr(self.model, "quorix_effect_variances", None)
        if callable(variances):  # the model's own: every effect in one pass over the rows
            var[:] = variances([pos[0] if kind == "main" else list(pos) for _, kind, pos in effects], X)
            return effects, var
        # the running sums of a few effects at a time, side by side on the native pool
        batch = max(1, _native.max_threads())
        for first in range(0, len(effects), batch):
            group = effects[first:first + batch]
            var[first:first + len(group)] = _native.running_variances(
                [self._effect_of(kind, pos, X) for _, kind, pos in group])
        return effects, var

    def _effect_of(self, kind, pos, X):
        fidx = pos[0] if kind == "main" else list(pos)
        return np.ascontiguousarray(np.asarray(self.model.predict_effect(fidx=fidx, X=X), dtype=np.float64).ravel())

    @staticmethod
    def _ei_of(effects, var):
        names = np.array([name for name, _, _ in effects], dtype=object)
        return names, _normalised(var)

    def _fi_of(self, effects, var):
        scores = np.zeros(self.dataset.n_features)
        for k, (_, kind, pos) in enumerate(effects):
            for j in pos:
                scores[j] += var[k] if kind == "main" else 0.5 * var[k]
        return np.array(self.dataset.feature_names, dtype=object), _normalised(scores)

    def calculate_ei(self, X):
        """Effect names (an array) and importances: each effect's share of the variance."""
        return self._ei_of(*self._effect_variances(X))

    def calculate_fi(self, X):
        """Feature names (an array) and importances, summing to 1."""
        return self._fi_of(*self._effect_variances(X))

    def calculate_fi_ei(self, X):
        """``(calculate_fi(X), calculate_ei(X))`` from one pass over the effects."""
        effects, var = self._effect_variances(X)
        return self._fi_of(effects, var), self._ei_of(effects, var)

    def predict_main_effect(self, X):
        """Rows x features matrix of the per-feature contributions."""
        return self._feature_contributions(*self._effect_values(X))

    def calculate_fi_pointwise(self, X):
        """(feature names, the row's per-feature contributions, the prediction) of one row."""
        row = np.asarray(X, dtype=np.float64).reshape(1, -1)
        contributions = self.predict_main_effect(row)[0]
        return list(self.dataset.feature_names), contributions, self._prediction(row)

    def calculate_ei_pointwise(self, X):
        """(effect names, the row's values per effect, effect contributions, prediction)."""
        row = np.asarray(X, dtype=np.float64).reshape(1, -1)
        effects, values = self._effect_values(row)
        shown = np.empty(len(effects), dtype=object)
        for k, (_, kind, pos) in enumerate(effects):
            if kind == "main":
                shown[k] = row[0, pos[0]]
            else:
                shown[k] = "(" + ", ".join(_number_text(row[0, j]) for j in pos) + ")"
        names = np.array([name for name, _, _ in effects], dtype=object)
        return names, shown, values[0], self._prediction(row)


class InterpretFANOVA(EffectHooks, GlobalEffects, GlobalFeatureImportance, GlobalEffectImportance,
                      LocalFeatureImportance, LocalEffectImportance):
    """Interpretation of a functional-ANOVA model: its effects and importances.

    Parameters
    ----------
    model : object
        A model with ``quorix_effects_`` and ``predict_effect`` (for example a built-in
        tree model after ``interpret``), ``name`` and ``predict`` / ``predict_proba``.
    dataset : LocalDataSet
        The data set whose splits the views read.

    Attributes
    ----------
    dropped_variance_share_ : float
        The share (0 to 1) of the variance of the model's raw output that its effects
        leave out (leaves that test more than two features); 0 when intercept plus effects
        is the raw output.  A share above 1e-6 is reported once, with a ``UserWarning``,
        when the host is built.

    Examples
    --------
    >>> host = model.interpret(ds)
    >>> host.run_fi().plot()
    >>> host.run_effects(features=("x1", "x2")).plot()
    """

    def __init__(self, model, dataset):
        self.model = model
        self.dataset = dataset
        share = getattr(model, "quorix_dropped_variance_share_", 0.0)
        self.dropped_variance_share_ = float(share) if share is not None else 0.0
        if self.dropped_variance_share_ > DROPPED_SHARE_WARNING:
            name = getattr(model, "name", None)
            label = name if name is not None else type(model).__name__
            warnings.warn("The main effects and pairwise interactions of %s leave out %.3g%% of the variance of its "
                          "raw output: its trees have leaves that test more than two features, which these effects "
                          "cannot show. The share is kept in the host's dropped_variance_share_."
                          % (label, 100.0 * self.dropped_variance_share_), UserWarning, stacklevel=2)
