"""The interpretation host of linear models.

``InterpretLinearModel`` combines the coefficient view and the per-sample linear view
with the functional-ANOVA views of ``InterpretFANOVA`` (linear models have main effects
only), on a model that offers ``quorix_effects_`` (entries with "fidx", "type",
"categories", "coefs" and "feature_names_out") and ``predict_effect``.
"""

from __future__ import annotations

import numpy as np

from quorix.testsuite.interpret.fanova.base import EffectHooks
from quorix.testsuite.interpret.fanova.effects_global import GlobalEffects
from quorix.testsuite.interpret.fanova.ei_overall import GlobalEffectImportance
from quorix.testsuite.interpret.fanova.ei_pointwise import LocalEffectImportance
from quorix.testsuite.interpret.fanova.fi_overall import GlobalFeatureImportance
from quorix.testsuite.interpret.fanova.fi_pointwise import LocalFeatureImportance
from quorix.testsuite.interpret.fanova.linear_fi_pointwise import LocalLinearFeatureImportance
from quorix.testsuite.interpret.linear_model.coef_table import LinearCoefficients
from quorix.utils.constants import CATEGORICAL

__all__ = ["InterpretLinearModel"]


def _row_coefficient(entry, value):
    """A feature's coefficient for one value: the category's own for a categorical feature."""
    coefs = np.atleast_1d(np.asarray(entry["coefs"], dtype=np.float64))
    categories = entry.get("categories")
    if entry.get("type") != CATEGORICAL or categories is None:
        return float(coefs[0]) if coefs.size else 0.0
    for k, category in enumerate(categories):
        if category == value or (isinstance(category, (int, float, np.number)) and np.isclose(category, value)):
            # The first category is the reference level: its encoded column is zero.
            return 0.0 if k == 0 else float(coefs[k])
    return 0.0


class InterpretLinearModel(LinearCoefficients, LocalLinearFeatureImportance, EffectHooks, GlobalEffects,
                           GlobalFeatureImportance, GlobalEffectImportance, LocalFeatureImportance,
                           LocalEffectImportance):
    """Interpretation of a linear model: coefficients, linear contributions, effects.

    Parameters
    ----------
    model : object
        A fitted linear model with ``quorix_effects_``, ``predict_effect``, ``name`` and
        ``predict`` / ``predict_proba``.
    dataset : LocalDataSet
        The data set whose splits the views read.

    Examples
    --------
    >>> host = model.interpret(ds)
    >>> host.run_coef().plot()
    >>> host.run_linear_fi_pointwise(sample_index=3).plot()
    """

    def __init__(self, model, dataset):
        self.model = model
        self.dataset = dataset

    def calculate_linear_fi_pointwise(self, X):
        """(feature names, the row's effects, one coefficient per feature, prediction)."""
        row = np.asarray(X, dtype=np.float64).reshape(1, -1)
        names = list(self.dataset.feature_names)
        mains = self.model.quorix_effects_.get("main_effect", {})
        coefs = np.zeros(len(names))
        for j, name in enumerate(names):
            if name in mains:
                coefs[j] = _row_coefficient(mains[name], row[0, j])
        effects = self.predict_main_effect(row)[0]
        return names, effects, coefs, self._prediction(row)
