"""Interpretation of mixture-of-experts models: every expert's views, gates and clusters."""

import qxcharts
import numpy as np
import pandas as pd
from sklearn.metrics.pairwise import pairwise_distances
from typing import Tuple, Union

from quorix.testsuite.base import TestBase
from quorix.testsuite.utils.metric_tools import get_scorer_funcs
from quorix.utils.arg_checks import validate_features
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import NUMERICAL, CATEGORICAL
from quorix.utils.constants import REGRESSION, CLASSIFICATION
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["InterpretMoeFANOVA"]

# Rows of gate inputs evaluated in one stacked call of a gate.
_STACK_ROWS = 1 << 20


def _effect_features(features, feature_names):
    """The requested names as a tuple in data-set column order, with their positions.

    Refuses what names no effect of one or two features: None, an empty tuple and tuples
    of one-name tuples.
    """
    if isinstance(features, str):
        features = (features,)
    if features is None or len(features) == 0 or not all(isinstance(f, str) for f in features):
        raise ValueError("features must be one feature name or a tuple of one or two feature names, got "
                         + repr(features) + ".")
    positions = sorted(feature_names.index(f) for f in features)
    return tuple(feature_names[i] for i in positions), positions


def _has(interpreter, effect_name):
    """Whether the expert's host lists the effect among its main effects or interactions."""
    return effect_name in interpreter.get_main_effects() + interpreter.get_interactions()


def _hide_first_axes(chart):
    chart.xAxis[0].show = False
    chart.yAxis[0].axisLine = {"show": False}


def _unknown_type(feature_type):
    return ValueError("feature_type must be " + repr(NUMERICAL) + " or " + repr(CATEGORICAL) + ", got "
                      + repr(feature_type) + ".")


_DATASET_DOC = """dataset : {"main", "train", "test"}, default="test"
            The data set used for the calculation."""
_SAMPLE_DOC = """
        sample_index : int, default=0
            The index of the sample to analyse in the selected data set."""
_CENTERED_DOC = """
        centered : bool, default=True
            Whether features are centred by subtracting their means."""


def _fan_out_doc(summary, what, key, value, table, example, sample=False, centered=False):
    """The help text of a view that gathers one view of every expert."""
    params = _DATASET_DOC + (_SAMPLE_DOC if sample else "") + (_CENTERED_DOC if centered else "")
    return (summary + "\n\n        Every expert's " + what + ", side by side.\n\n"
            "        Parameters\n        ----------\n        " + params + "\n\n"
            "        Returns\n        -------\n        ValidationResult\n"
            '            - key: "' + key + '"\n'
            "            - data: name of the data set\n"
            "            - model: name of the model\n"
            "            - inputs: the input parameters\n"
            "            - value: one entry per expert key: a dictionary " + value + "\n"
            "            - table: one entry per expert key: a DataFrame of " + table + "\n"
            "            - options: one entry per expert key: a horizontal bar chart, importance on the\n"
            "              x axis and the names on the y axis; ``plot(name)`` draws one expert's chart,\n"
            "              ``plot()`` all of them\n\n"
            "        Examples\n        --------\n"
            "        >>> host = InterpretMoeFANOVA(ds, model)\n"
            "        >>> host." + example + "\n        ")


class InterpretMoeFANOVA(TestBase):
    def __init__(self, dataset, model):
        TestBase.__init__(self, dataset, model)
        self.__interpreter = {}
        for key, expert in model.estimators_.items():
            self.__interpreter[key] = expert.interpret(dataset)

    # ------------------------------------------------------------------ charts
    @staticmethod
    def _visualize_main_effects(scores, ticks, feature_name, feature_type):
        ticks = np.asarray(ticks).ravel()
        scores = np.asarray(scores).ravel()
        if feature_type == CATEGORICAL:
            chart = qxcharts.barplot(x=ticks, y=scores, orient="vertical")
        elif feature_type == NUMERICAL:
            chart = qxcharts.lineplot(ticks, scores)
        else:
            raise _unknown_type(feature_type)
        _hide_first_axes(chart)
        chart.set_tooltip(precision=4)
        chart.set_xaxis(axis_name=feature_name)
        chart.set_title(feature_name)
        return chart.render()

    @staticmethod
    def _visualize_interactions(name, feature_names, outputs, extent):
        chart = qxcharts.heatmap(outputs, extent=extent)
        chart.set_title(name)
        chart.set_xaxis(axis_name=feature_names[0])
        chart.set_yaxis(axis_name=feature_names[1])
        chart.set_tooltip(precision=4)
        return chart.render()

    @staticmethod
    def _visualize_main_effects_multi(scores, ticks, labels, feature_name, feature_type):
        grids_x_all, grids_y_all, grids_label_all = [], [], []
        for key in scores:
            grids_x_all.append(ticks[key])
            grids_y_all.append(scores[key])
            grids_label_all.append(labels[key])
        xs = np.concatenate([np.asarray(v).ravel() for v in grids_x_all]) if grids_x_all else np.zeros(0)
        ys = np.concatenate([np.asarray(v).ravel() for v in grids_y_all]) if grids_y_all else np.zeros(0)
        ls = np.concatenate([np.asarray(v, dtype=object).ravel() for v in grids_label_all]) if grids_label_all \
            else np.zeros(0, dtype=object)
        if feature_type == CATEGORICAL:
            chart = qxcharts.barplot(x=xs, y=ys, label=ls, orient="vertical")
        elif feature_type == NUMERICAL:
            chart = qxcharts.lineplot(xs, ys, label=ls)
        else:
            raise _unknown_type(feature_type)
        _hide_first_axes(chart)
        chart.set_tooltip(precision=4)
        chart.set_xaxis(axis_name=feature_name)
        chart.set_title(feature_name)
        chart.set_legend()
        return chart.render()

    # ------------------------------------------------------- expert fan-out
    def _per_expert(self, key, view, inputs):
        value, table, options = {}, {}, {}
        for expert_key, interpreter in self.__interpreter.items():
            result = getattr(interpreter, view)(**dict(inputs))
            value[expert_key] = result.value
            table[expert_key] = result.table
            options[expert_key] = result.options
        return ValidationResult(key=key, data=self.dataset.name, model=model_label(self.model), inputs=inputs,
                                value=value, table=table, options=options)

    @compiled(checks="interpret_ei")
    def run_ei(self, dataset: str = "test"):
        return self._per_expert("interpret_ei", "run_ei", sorted_inputs(dataset=dataset))

    run_ei.__doc__ = _fan_out_doc(
        "Calculate effect importance metrics for the model.", "effect importances", "interpret_ei",
        'with "Name" (the effect names) and "Importance" (their importances)', "the names and importances",
        'run_ei(dataset="test").plot("0")')

    @compiled(checks="interpret_fi")
    def run_fi(self, dataset: str = "test"):
        return self._per_expert("interpret_fi", "run_fi", sorted_inputs(dataset=dataset))

    run_fi.__doc__ = _fan_out_doc(
        "Calculate global feature importance metrics.", "feature importances", "interpret_fi",
        "with the feature names and their importance scores", "the names and importances",
        'run_fi(dataset="test").plot()')

    @compiled(untested=("centered",), checks="interpret_fi_pointwise")
    def run_fi_pointwise(self, dataset: str = "test", sample_index: int = 0, centered=True):
        inputs = sorted_inputs(centered=centered, dataset=dataset, sample_index=sample_index)
        return self._per_expert("interpret_fi_pointwise", "run_fi_pointwise", inputs)

    run_fi_pointwise.__doc__ = _fan_out_doc(
        "Calculate feature importance metrics for a specific sample.", "feature importances of one sample",
        "interpret_fi_pointwise", 'with "Name", "Importance" and "Values" (the sample\'s values)',
        "the names, importances and values", 'run_fi_pointwise(dataset="test", sample_index=3).plot("1")',
        sample=True, centered=True)

    @compiled(checks="interpret_ei_pointwise")
    def run_ei_pointwise(self, dataset: str = "test", sample_index: int = 0):
        inputs = sorted_inputs(dataset=dataset, sample_index=sample_index)
        return self._per_expert("interpret_ei_pointwise", "run_ei_pointwise", inputs)

    run_ei_pointwise.__doc__ = _fan_out_doc(
        "Calculate local effect importance for a specific sample.", "effect importances of one sample",
        "interpret_ei_pointwise", 'with "Name", "Importance" and "Values" (the sample\'s effect values)',
        "the names, importances and values", 'run_ei_pointwise(dataset="test", sample_index=3).plot("1")',
        sample=True)

    # ------------------------------------------------------------- effects
    @compiled(checks="interpret_effects")
    def run_effects(self, features: Union[str, Tuple], dataset: str = "test", grid_size: int = 100):
        """Show one main effect or one pairwise interaction expert by expert.

        Every expert's effect of the feature (or of the pair, in data-set column order) on
        the same split and grid; for one feature, a chart "all" draws every expert's
        effect together, one series per expert.

        Parameters
        ----------
        features : str or tuple
            A feature name, or a tuple of one or two feature names.
        dataset : {"main", "train", "test"}, default="test"
            The data set used for the calculation.
        grid_size : int, default=100
            The resolution of the effect grid of a numerical feature.

        Returns
        -------
        ValidationResult
            - key: "interpret_effects"
            - data: name of the data set
            - model: name of the model
            - inputs: the input parameters
            - value: one entry per expert key: a dictionary with "Value" (the grid),
              "Effect" (the effect on the grid) and "Details"
            - table: one entry per expert key: the effect as a DataFrame
            - options: one entry per expert key: that expert's chart, and for one feature
              a last entry "all" with every expert's effect in one chart

        Examples
        --------
        >>> host = InterpretMoeFANOVA(ds, model)
        >>> host.run_effects(features="MedInc").plot("all")
        >>> host.run_effects(features=("Latitude", "Longitude")).plot("0")
        """
        inputs = sorted_inputs(dataset=dataset, features=features, grid_size=grid_size)
        names = self.dataset.feature_names
        validate_features(features=features, feature_names=names)
        features, positions = _effect_features(features, names)
        res_value, res_table, options = {}, {}, {}
        ticks_all, scores_all, labels_all = {}, {}, {}
        for key, interpreter in self.__interpreter.items():
            result = interpreter.run_effects(features=features, dataset=dataset, grid_size=grid_size)
            res_value[key] = result.value
            res_table[key] = result.table
            options[key] = result.options
            ticks_all[key] = result.value["Value"]
            scores_all[key] = result.value["Effect"]
            labels_all[key] = np.repeat(np.asarray([key], dtype=object), len(result.value["Effect"]))
        if len(features) == 1:
            options["all"] = self._visualize_main_effects_multi(
                ticks=ticks_all, scores=scores_all, labels=labels_all, feature_name=features[0],
                feature_type=self.dataset.feature_types[positions[0]])
        return ValidationResult(key="interpret_effects", data=self.dataset.name, model=model_label(self.model),
                                inputs=inputs, value=res_value, table=res_table, options=options)

    def _gate_weights(self, XX, columns, points):
        """Average gate weights at every grid point: (points x gates).

        ``points`` holds one row of values per grid point, for the ``columns`` of XX.  The
        copies of XX are stacked and every gate is asked once per stack.
        """
        index = list(self.model.cluster_features_index_)
        gates = list(self.model.pr_estimators_.values())
        n_points = points.shape[0]
        if not set(columns) & set(index):
            # The gates do not read the effect's columns: one set of weights serves all.
            once = self._average_weights(XX[:, index], gates, 1)
            return np.repeat(once, n_points, axis=0)
        rows = XX.shape[0]
        per_stack = max(1, _STACK_ROWS // max(rows, 1))
        out = np.zeros((n_points, len(gates)))
        for start in range(0, n_points, per_stack):
            chunk = points[start:start + per_stack]
            stacked = np.tile(XX, (chunk.shape[0], 1))
            for c, column in enumerate(columns):
                stacked[:, column] = np.repeat(chunk[:, c], rows)
            out[start:start + chunk.shape[0]] = self._average_weights(stacked[:, index], gates, chunk.shape[0])
        return out

    @staticmethod
    def _average_weights(XX_cluster, gates, n_points):
        weights = np.zeros((XX_cluster.shape[0], len(gates)))
        for n, gate in enumerate(gates):
            weights[:, n] = np.asarray(gate.predict_proba(XX_cluster))[:, -1]
        weights = weights / weights.sum(axis=1, keepdims=True)
        return weights.reshape(n_points, -1, len(gates)).mean(axis=1)

    def _has_effect(self, features):
        """Whether at least one expert has the effect of ``features`` (one name, or a tuple of
        one or two names of the data set's features); None for a value that names no effect."""
        try:
            features, _ = _effect_features(features, list(self.dataset.feature_names))
        except ValueError:
            return None
        effect_name = " & ".join(features)
        return any(_has(interpreter, effect_name) for interpreter in self.__interpreter.values())

    @compiled(none_ok=("sample_size",), checks="interpret_effects_moe_average")
    def run_effects_moe_average(self, features: Union[str, Tuple], dataset: str = "test", grid_size: int = 100,
                                sample_size: int = 5000, random_state: int = 0):
        """Analyze feature effects averaged across all mixture-of-experts clusters.

        The experts' effects of one feature (or one pair) on a common grid, averaged with
        the gates' weights: at every grid point the feature's column of a sample of the
        split's rows is set to the grid value, every gate weighs the rows, and the
        weights, normalised per row and averaged over the rows, weigh the experts'
        effects.  Experts without the effect count as 0.

        Parameters
        ----------
        features : str or tuple
            A feature name, or a tuple of one or two feature names (their interaction).
        dataset : {"main", "train", "test"}, default="test"
            The data set used for the calculation.
        grid_size : int, default=100
            The number of grid points of a numerical feature.
        sample_size : int or None, default=5000
            The largest number of rows used to weigh the experts; None uses every row.
        random_state : int, default=0
            The seed of the row sample.

        Returns
        -------
        ValidationResult
            - key: "interpret_effects_moe_average"
            - data: name of the data set
            - model: name of the model
            - inputs: the input parameters
            - value: dictionary with "Value" (the grid; a list of two grids for a pair)
              and "Effect" (the averaged effect)
            - table: a DataFrame of the averaged effect
            - options: a line (numerical feature), bar (categorical feature) or heat-map
              (pair) chart

        Examples
        --------
        >>> host = InterpretMoeFANOVA(ds, model)
        >>> host.run_effects_moe_average(features="MedInc").plot()
        """
        inputs = sorted_inputs(dataset=dataset, features=features, grid_size=grid_size, random_state=random_state,
                               sample_size=sample_size)
        names = self.dataset.feature_names
        validate_features(features=features, feature_names=names)
        features, features_idx = _effect_features(features, names)
        effect_name = " & ".join(features)
        effect_all, value_all, found = {}, None, False
        for key, interpreter in self.__interpreter.items():
            if _has(interpreter, effect_name):
                value = interpreter.run_effects(features=features, dataset=dataset, grid_size=grid_size).value
                value_all = value["Value"]
                effect_all[key] = value["Effect"]
                found = True
            else:
                effect_all[key] = None
        if not found:
            raise ValueError("This effect does not exist.")
        X, _, _ = self.dataset.get_X_y_data(dataset=dataset)
        if sample_size is not None and X.shape[0] > sample_size:
            np.random.seed(random_state)
            rows = np.random.choice(X.shape[0], sample_size, replace=False)
        else:
            rows = np.arange(X.shape[0])
        XX = np.array(X[rows], dtype=np.float64)
        if len(features) == 1:
            grid = np.asarray(value_all)
            points = grid.reshape(-1, 1)
            effects = np.column_stack([np.zeros(grid.shape[0]) if e is None else np.asarray(e, dtype=np.float64)
                                       .reshape(grid.shape[0], -1)[:, 0] for e in effect_all.values()])
        else:
            g1, g2 = (np.asarray(g) for g in value_all)
            points = np.column_stack([np.repeat(g1, g2.shape[0]), np.tile(g2, g1.shape[0])])
            effects = np.column_stack([np.zeros(points.shape[0]) if e is None else np.asarray(e, dtype=np.float64)
                                       .reshape(-1) for e in effect_all.values()])
        weights = self._gate_weights(XX, features_idx, points)
        averaged = np.array([np.average(effects[i], weights=weights[i]) for i in range(points.shape[0])])
        if len(features) == 1:
            avg_res_effect = averaged
            options = self._visualize_main_effects(scores=avg_res_effect, ticks=value_all, feature_name=features[0],
                                                   feature_type=self.dataset.feature_types[features_idx[0]])
            value = {"Value": value_all, "Effect": avg_res_effect}
            table = pd.DataFrame(value)
        else:
            avg_res_effect = averaged.reshape(g1.shape[0], g2.shape[0])
            extent = [np.min(g1), np.max(g1), np.min(g2), np.max(g2)]
            options = self._visualize_interactions(name=effect_name, feature_names=features,
                                                   outputs=avg_res_effect, extent=extent)
            value = {"Value": value_all, "Effect": avg_res_effect}
            table = pd.DataFrame(avg_res_effect, index=g1, columns=g2)
            table.index.name = features[0]
            table.columns.name = features[1]
        return ValidationResult(key="interpret_effects_moe_average", data=self.dataset.name, model=model_label(self.model),
                                inputs=inputs, value=value, table=table, options=options)

    # ---------------------------------------------------------- gate weights
    @compiled(checks="interpret_local_moe_weights")
    def run_local_moe_weights(self, dataset: str = "test", sample_index: int = 0):
        """Show how the gates share one sample among the experts.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data set the sample comes from.
        sample_index : int, default=0
            The index of the sample in the selected data set.

        Returns
        -------
        ValidationResult
            - key: "interpret_local_moe_weights"
            - data: name of the data set
            - model: name of the model
            - inputs: the input parameters
            - value: dictionary with "name" (the expert names), "weight" (the sample's
              gate weight of each expert), "feature_name" and "feature_value" (the
              sample's values)
            - options: a bar chart of the weights by expert

        Examples
        --------
        >>> host = InterpretMoeFANOVA(ds, model)
        >>> host.run_local_moe_weights(dataset="test", sample_index=0).plot()
        """
        inputs = sorted_inputs(dataset=dataset, sample_index=sample_index)
        X = self.dataset.get_X_y_data(dataset=dataset)[0]
        row = X[[sample_index]]
        weights, names = self.model.get_pr_weight(X=row)
        value = {"name": names, "weight": np.asarray(weights).ravel(), "feature_name": self.dataset.feature_names,
                 "feature_value": np.asarray(row).ravel()}
        chart = qxcharts.barplot(x=names, y=weights)
        chart.set_title("Weights for " + dataset + " Data with Index " + str(sample_index))
        chart.set_xaxis(axis_name="Cluster ID")
        chart.set_yaxis(axis_name="Weights")
        chart.set_tooltip(precision=4)
        return ValidationResult(key="interpret_local_moe_weights", data=self.dataset.name, model=model_label(self.model),
                                inputs=inputs, value=value, options=chart.render())

    # ------------------------------------------------------------- clusters
    @compiled(checks="interpret_moe_cluster_analysis")
    def run_cluster_analysis(self, dataset: str = "test", metric: str = None):
        """Group the samples by their nearest cluster centre and score the model per cluster.

        Every sample of the split goes to the cluster whose centre (in the model's scaled
        space of the cluster features) is nearest.  Per cluster: its size, the model's
        score on its samples, its centre and a record of its samples and the others, in
        the form the data set's drift test takes.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data set to analyse.
        metric : str, default=None
            "MSE", "MAE" or "R2" for regression, "ACC", "AUC", "F1", "LogLoss" or "Brier"
            for classification; None uses the default of the task ("MSE", "AUC").

        Returns
        -------
        ValidationResult
            - key: "interpret_cluster_analysis"
            - data: name of the data set
            - model: name of the model
            - inputs: the input parameters
            - value: one entry per cluster id with "score", "size", "center" and
              "data_info" (keyword arguments for ``drift_check_test``)
            - table: a DataFrame of the clusters' scores and sizes
            - options: {"cluster_performance": the clusters' scores, with the overall
              score as a dashed line, above their sizes}

        Examples
        --------
        >>> host = InterpretMoeFANOVA(ds, model)
        >>> result = host.run_cluster_analysis(dataset="test", metric="MSE")
        >>> ds.drift_check_test(**result.value[0]["data_info"]).plot()
        """
        inputs = sorted_inputs(dataset=dataset, metric=metric)
        if metric is None:
            if self.dataset.task_type == REGRESSION:
                metric = self.REGRESSION_METRIC_DEFAULT
            elif self.dataset.task_type == CLASSIFICATION:
                metric = self.CLASSIFICATION_METRIC_DEFAULT
        X, y, sample_weight = self.dataset.get_X_y_data(dataset=dataset)
        score_sign, score_func, predict_func = get_scorer_funcs(self.model, metric)
        y = np.asarray(y).ravel()
        prediction = np.asarray(predict_func(X)).ravel()
        overall = score_func(y, prediction, sample_weight=sample_weight)
        scaled = self.model.scaler_.transform(X[:, self.model.cluster_features_index_])
        distances = pairwise_distances(scaled, self.model.centroids_scaled_, metric="euclidean")
        cluster = np.argmin(distances, axis=1)
        result = {}
        for cid in range(self.model.n_clusters):
            members = np.flatnonzero(cluster == cid)
            others = np.flatnonzero(cluster != cid)
            if members.size:
                weights = None if sample_weight is None else np.asarray(sample_weight)[members]
                score = score_func(y[members], prediction[members], sample_weight=weights)
            else:
                score = np.nan
            result[cid] = {
                "score": score,
                "size": int(members.size),
                "center": self.model.centroids_[cid],
                "data_info": {"dataset1": dataset, "dataset2": dataset, "sample_idx1": members.tolist(),
                              "sample_idx2": others.tolist(), "name1": "Cluster-" + str(cid), "name2": "Remaining"},
            }
        table = pd.DataFrame({cid: {metric: entry["score"], "Size": entry["size"]} for cid, entry in result.items()}).T
        ordered = table.sort_values(by=metric, ascending=True)
        if not score_sign > 0:
            ordered = ordered.iloc[::-1]
        labels = [str(cid) for cid in ordered.index]
        scores = qxcharts.barplot(x=labels, y=ordered[metric].to_numpy())
        scores.set_tooltip(precision=4)
        scores.set_xaxis(show=False)
        scores.set_yaxis(axis_name=metric)
        scores.add_hline(y=overall, line_type="dashed", color="red")
        sizes = qxcharts.barplot(x=labels, y=ordered["Size"].to_numpy())
        sizes.set_tooltip(precision=4)
        sizes.set_xaxis(axis_name="Cluster ID")
        sizes.set_yaxis(axis_name="Size")
        figure = qxcharts.SubPlots([scores, sizes], subplots_grid=[10, 10],
                                   subplots_position=[[[1, 10], [0, 6.5]], [[1, 10], [7, 10]]])
        figure.set_title("Cluster Performance")
        return ValidationResult(key="interpret_cluster_analysis", data=self.dataset.name, model=model_label(self.model),
                                inputs=inputs, value=result, table=table,
                                options={"cluster_performance": figure.render()})
