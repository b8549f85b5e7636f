"""Global effects of an interpretable model: main effects and pairwise interactions."""

from __future__ import annotations

from typing import Tuple, Union

import numpy as np
import pandas as pd
import qxcharts

from quorix.utils.arg_checks import validate_features
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CATEGORICAL, NUMERICAL
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["GlobalEffects"]


def _title(name, importance):
    return name + " (" + format(100 * importance, "0.1f") + " %)"


def _grid(column, feature_type, grid_size):
    # Missing values are no grid points.
    values = column[~np.isnan(column)]
    if feature_type == CATEGORICAL:
        return np.unique(values)
    if values.size == 0:
        return values
    return np.linspace(np.min(values), np.max(values), grid_size)


class GlobalEffects:
    """View of one main effect, one pairwise interaction, or several main effects."""

    @staticmethod
    def _visualize_main_effects(feature_name, feature_type, inputs, outputs, importance):
        if feature_type == CATEGORICAL:
            chart = qxcharts.barplot(np.asarray(inputs).astype(str), y=outputs)
        elif feature_type == NUMERICAL:
            chart = qxcharts.lineplot(inputs, y=outputs)
        else:
            raise ValueError(f"Feature '{feature_name}' has the type {feature_type!r}; "
                             "effects are drawn for numerical and categorical features only.")
        chart.set_title(_title(feature_name, importance))
        chart.set_tooltip(precision=4)
        return chart.render()

    @staticmethod
    def _visualize_interactions(name, feature_names, outputs, extent, importance):
        chart = qxcharts.heatmap(outputs, extent=extent)
        chart.set_title(_title(name, importance))
        chart.set_xaxis(axis_name=feature_names[0])
        chart.set_yaxis(axis_name=feature_names[1])
        chart.set_tooltip(precision=4)
        return chart.render()

    def _run(self, X, features, features_idx, effect_importance, effect_names, grid_size):
        effects = self.model.quorix_effects_
        types = self.dataset.feature_types
        n_features = self.dataset.n_features
        if len(features) == 1:
            idx, name = features_idx[0], features[0]
            ftype = types[idx]
            mains = effects.get("main_effect", {})
            grid = _grid(X[:, idx], ftype, grid_size)
            if name in mains:
                importance = effect_importance[effect_names.tolist().index(name)]
                pseudo = np.zeros((grid.shape[0], n_features))
                pseudo[:, idx] = grid
                effect = self.model.predict_effect(fidx=idx, X=pseudo)
            else:
                importance = 0.0
                effect = np.zeros(grid.shape[0])
            options = self._visualize_main_effects(feature_name=name, feature_type=ftype, inputs=grid,
                                                   outputs=effect, importance=importance)
            value = {"Value": grid, "Effect": effect, "Details": mains}
            table = pd.DataFrame({"Value": grid, "Effect": effect})
            return value, table, options
        (a, b), (ia, ib) = features, features_idx
        name = a + " & " + b
        pairs = effects.get("interaction", {})
        x = _grid(X[:, ia], types[ia], grid_size)
        y = _grid(X[:, ib], types[ib], grid_size)
        nx, ny = x.shape[0], y.shape[0]
        if name in pairs:
            importance = effect_importance[effect_names.tolist().index(name)]
            xx, yy = np.meshgrid(x, y[::-1])
            pseudo = np.zeros((nx * ny, n_features))
            pseudo[:, ia] = xx.ravel()
            pseudo[:, ib] = yy.ravel()
            effect = np.asarray(self.model.predict_effect(fidx=[ia, ib], X=pseudo)).reshape(ny, nx).T
        else:
            importance = 0.0
            effect = np.zeros((nx, ny))
        extent = [np.min(x), np.max(x), np.min(y), np.max(y)]
        options = self._visualize_interactions(name=name, feature_names=[a, b], outputs=effect, extent=extent,
                                               importance=importance)
        value = {"Value": [x, y], "Effect": effect, "Details": pairs}
        table = pd.DataFrame(effect[:, ::-1], index=pd.Index(x, name=a), columns=pd.Index(y, name=b))
        return value, table, options

    @compiled(checks="interpret_effects")
    def run_effects(self, features: Union[str, Tuple] = None, dataset: str = "test", grid_size: int = 200):
        """Analyze and visualize how one or two features influence model predictions through main effects or interaction effects.

        Parameters
        ----------
        features : str or tuple, default=None
            The effects to show:

            - a feature name, or a tuple of one name: that feature's main effect;
            - a tuple of two names: their interaction;
            - a tuple of one-name tuples, e.g. (("x1",), ("x2",)): each of those main
              effects separately. Note: Batch mode for 2D effect plot is not supported.

            If None, all 1D features will be used.
        dataset : {"main", "train", "test"}, default="test"
            The data split the grid of feature values comes from.
        grid_size : int, default=200
            Resolution of the effect visualization grid.

        Returns
        -------
        ValidationResult
            - key: "interpret_effect"
            - data: name of the data set
            - model: name of the model
            - inputs: the arguments of this run
            - value: dictionary with "Value" (the grid), "Effect" (the effect on the
              grid) and "Details" (the model's effects of that kind); a list of such
              dictionaries for several main effects
            - table: "Value" and "Effect" columns for one feature, a two-dimensional
              table for two
            - options: a line (numerical feature), bar (categorical feature) or heat-map
              (pair) chart, drawn by the result's ``plot``; with several main effects
              ``plot(name)`` draws one of them (None draws all)

        Examples
        --------
        See the package's example gallery: interpretation of inherently interpretable models.
        """
        inputs = sorted_inputs(dataset=dataset, features=features, grid_size=grid_size)
        names = self.dataset.feature_names
        validate_features(features=features, feature_names=names)
        if features is None:
            entries = tuple((name,) for name in names)
        elif isinstance(features, str):
            entries = (features,)
        else:
            entries = features
        entries = tuple(dict.fromkeys(entries))
        single = 1 <= len(entries) <= 2 and all(isinstance(e, str) for e in entries)
        batch = len(entries) > 0 and all(isinstance(e, tuple) for e in entries)
        if not (single or batch):
            raise ValueError("features must be one or two feature names, or a tuple of one-name tuples "
                             "(no mix of both, and not empty); got " + repr(features) + ".")
        requested = entries if single else tuple(e[0] for e in entries)
        types = self.dataset.feature_types
        for name in requested:
            if types[names.index(name)] not in (NUMERICAL, CATEGORICAL):
                raise ValueError(f"features: '{name}' has the type {types[names.index(name)]!r}; "
                                 "effects are shown for numerical and categorical features only.")
        X, _, _ = self.dataset.get_X_y_data(dataset=dataset)
        effect_names, effect_importance = self.calculate_ei(X)
        if single:
            positions = sorted(names.index(e) for e in entries)
            value, table, options = self._run(X=X, features=[names[i] for i in positions], features_idx=positions,
                                              effect_importance=effect_importance, effect_names=effect_names,
                                              grid_size=grid_size)
        else:
            value, table, options = [], [], {}
            for (name,) in entries:
                v, t, o = self._run(X=X, features=[name], features_idx=[names.index(name)],
                                    effect_importance=effect_importance, effect_names=effect_names,
                                    grid_size=grid_size)
                options[name] = o
                value.append(v)
                table.append(t)
        return ValidationResult(key="interpret_effect", data=self.dataset.name, model=model_label(self.model),
                                inputs=inputs, value=value, table=table, options=options)
