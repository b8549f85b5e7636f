from __future__ import annotations

from copy import copy
from typing import Tuple, Union

import qxcharts
import numpy as np
import pandas as pd

from quorix.testsuite.base import TestBase
from quorix.testsuite.utils.batching import split_predictions
from quorix.testsuite.utils.data_info import build_data_info
from quorix.testsuite.utils.metric_tools import get_scorer_funcs
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CATEGORICAL, CLASSIFICATION, NUMERICAL, REGRESSION
from quorix.utils.labels import model_label
from quorix.utils.lists import collector_paused
from quorix.utils.results import ValidationResult

# Largest stacked feature matrix handed to the model in one call: perturbed copies are
# predicted together, as many per call as fit into this many bytes (at least one).
_BATCH_BYTES = 256 * 2**20


class _Draws:
    """The random draws of one perturbed copy, made once for all its features.

    ``_add_normal_noise`` and ``_perturb_categorical`` start a generator of the copy's seed
    for every feature, so every numerical feature gets the same standard normal draws
    (times its own scale) and every categorical feature the same rows and picks; the
    draws are taken once here and give the same numbers, bit for bit.
    """

    def __init__(self, n, random_state):
        self.n = n
        self.random_state = random_state
        self._normal = None
        self._categorical = {}

    def add_normal_noise(self, X, fidx, scale):
        rng = np.random.default_rng(self.random_state)
        rng.normal(loc=0, scale=scale, size=(0, 1))  # the generator's own checks of the scale
        if self._normal is None:
            self._normal = rng.standard_normal(size=(self.n, 1))
        # normal(loc, scale) draws loc + scale * (a standard normal draw)
        X[:, [fidx]] = X[:, [fidx]] + (0.0 + scale * self._normal)
        return X

    def perturb_columns(self, X, X_new, fidx, feature_types, noise_level, scales):
        """Every listed column of the copy ``X_new`` of ``X`` perturbed as the feature-by-feature
        road perturbs it: normal noise on the numerical ones, resampled rows of the
        categorical ones (each column is named once)."""
        numerical = [f for f in fidx if feature_types[f] == NUMERICAL]
        categorical = [f for f in fidx if feature_types[f] == CATEGORICAL]
        if numerical:
            for f in numerical:
                if f not in scales:
                    scales[f] = np.nanstd(X[:, f], axis=0, ddof=1)
            scale = [noise_level * scales[f] for f in numerical]
            rng = np.random.default_rng(self.random_state)
            for v in scale:
                rng.normal(loc=0, scale=v, size=(0, 1))  # the generator's own checks of each scale
            if self._normal is None:
                self._normal = rng.standard_normal(size=(self.n, 1))
            # the noise of every column in one contiguous pass, added where a column is
            # perturbed (the others keep their values, signed zeros included)
            full = np.zeros(X_new.shape[1])
            full[numerical] = scale
            perturbed = np.zeros(X_new.shape[1], dtype=bool)
            perturbed[numerical] = True
            noise = full * self._normal
            noise += 0.0  # loc + scale * draw, loc = 0 (as the generator adds it)
            np.add(X_new, noise, out=X_new, where=perturbed)
        if categorical:
            noise_proba = 1.0 if 1.0 < noise_level else noise_level
            if noise_proba not in self._categorical:
                self.perturb_categorical(np.empty((self.n, 0)), None, noise_level, draw_only=True)
            noise_idx, picks = self._categorical[noise_proba]
            for c in categorical:
                X_new[noise_idx, c] = X[picks, c]
        return X_new

    def perturb_categorical(self, X, fidx, noise_level, draw_only=False):
        noise_proba = 1.0 if 1.0 < noise_level else noise_level
        drawn = self._categorical.get(noise_proba)
        if drawn is None:
            rng = np.random.default_rng(self.random_state)
            noise_idx = np.nonzero(rng.choice(2, self.n, replace=True, p=[1 - noise_proba, noise_proba]))[0]
            # choice among the column's values draws positions in the column
            drawn = self._categorical[noise_proba] = (noise_idx, rng.choice(self.n, len(noise_idx), replace=True))
        if draw_only:
            return X
        noise_idx, picks = drawn
        X[noise_idx, fidx] = X[:, fidx][picks]
        return X


class RobustnessTest(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_robustness"

    @staticmethod
    def _perturb_normal(X, fidx, noise_level, random_state=0):
        data_scale = np.nanstd(X[:, fidx], axis=0, ddof=1)
        return RobustnessTest._add_normal_noise(X, fidx, noise_level, random_state, data_scale)

    @staticmethod
    def _add_normal_noise(X, fidx, noise_level, random_state, data_scale):
        n = X.shape[0]
        rng = np.random.default_rng(random_state)
        noise = rng.normal(loc=0, scale=noise_level * data_scale, size=(n, 1))
        X[:, [fidx]] = X[:, [fidx]] + noise
        return X

    @staticmethod
    def _perturb_quantile(X, fidx, noise_level, random_state=0):
        n = X.shape[0]
        rng = np.random.default_rng(random_state)
        column = X[:, fidx]
        sorted_X = np.sort(column)
        shuffle_idx = np.arange(n)
        rng.shuffle(shuffle_idx)
        sorted_shuffle_idx = np.argsort(column[shuffle_idx])
        quantiles = np.zeros(n)
        quantiles[sorted_shuffle_idx] = np.arange(n) / n
        quantile_noise = quantiles + noise_level * rng.uniform(-0.5, 0.5, size=(n,))
        quantile_noise = np.clip(quantile_noise, np.min(quantiles), np.max(quantiles))
        sorted_shuffle_noise_idx = np.round(quantile_noise * n, 0).astype(int)
        X[shuffle_idx, fidx] = sorted_X[sorted_shuffle_noise_idx]
        return X

    @staticmethod
    def _perturb_categorical(X, fidx, noise_level, random_state=0):
        n = X.shape[0]
        rng = np.random.default_rng(random_state)
        noise_proba = 1.0 if 1.0 < noise_level else noise_level
        noise_idx = np.nonzero(rng.choice(2, n, replace=True, p=[1 - noise_proba, noise_proba]))[0]
        X[noise_idx, fidx] = rng.choice(X[:, fidx], len(noise_idx), replace=True)
        return X

    def _perturb(self, X, perturb_features, perturb_method, noise_level, random_state=0):
        return self._perturbed_copy(X, perturb_features, perturb_method, noise_level, random_state)

    def _perturbed_copy(self, X, perturb_features, perturb_method, noise_level, random_state, scales=None,
                        out=None):
        """``_perturb``; with ``scales`` (a dictionary shared by copies of one ``X``), the
        standard deviation of a column not yet changed in this copy is computed once, and
        the random draws, which depend on the seed alone (every feature starts a generator
        of the same seed), are made once for all features of the copy.  ``out`` (an array
        shaped as ``X``) receives the copy instead of a new array."""
        if out is None:
            X_new = copy(X)
        else:
            out[...] = X
            X_new = out
        feature_names = self.dataset.feature_names
        feature_types = self.dataset.feature_types
        changed = set()
        draws = _Draws(X.shape[0], random_state) if scales is not None else None
        if draws is not None and perturb_method == "normal" and X_new.dtype == np.float64 and X_new.ndim == 2 \
                and len(set(perturb_features)) == len(perturb_features):
            # features named once each: every column's noise is its own, so all columns of
            # a kind take their noise in one step (the same numbers, one pass over the copy)
            return draws.perturb_columns(X, X_new, [feature_names.index(name) for name in perturb_features],
                                         feature_types, noise_level, scales)
        for name in perturb_features:
            fidx = feature_names.index(name)
            feature_type = feature_types[fidx]
            kwargs = dict(X=X_new, fidx=fidx, noise_level=noise_level, random_state=random_state)
            if feature_type == NUMERICAL:
                if perturb_method == "normal":
                    if scales is not None and fidx not in changed:
                        if fidx not in scales:
                            scales[fidx] = np.nanstd(X[:, fidx], axis=0, ddof=1)
                        X_new = draws.add_normal_noise(X_new, fidx, noise_level * scales[fidx])
                    else:
                        X_new = self._perturb_normal(**kwargs)
                elif perturb_method == "quantile":
                    X_new = self._perturb_quantile(**kwargs)
                else:
                    continue
            elif feature_type == CATEGORICAL:
                if draws is not None:
                    X_new = draws.perturb_categorical(X_new, fidx, noise_level)
                else:
                    X_new = self._perturb_categorical(**kwargs)
            else:
                continue
            changed.add(fidx)
        return X_new

    def _perturbed_predictions(self, X, predict_func, jobs, perturb_features, perturb_method):
        """Predictions of one perturbed copy of ``X`` per (noise level, seed) job.

        A job None stands for ``X`` itself.  The copies are stacked and predicted
        together, as many per model call as the batch budget allows; each job gets the
        same predictions as a call on its copy alone.
        """
        X = np.asarray(X)
        n = X.shape[0]
        per_call = max(1, _BATCH_BYTES // max(1, X.nbytes))
        scales = {}

        def copy_for(job):
            if job is None:
                return X
            noise_level, seed = job
            return self._perturbed_copy(X, perturb_features, perturb_method, noise_level, seed, scales)

        def copy_into(job, target):
            if job is None:
                target[...] = X
            else:
                noise_level, seed = job
                self._perturbed_copy(X, perturb_features, perturb_method, noise_level, seed, scales, out=target)

        out = []
        for start in range(0, len(jobs), per_call):
            batch = jobs[start:start + per_call]
            if len(batch) == 1:
                out.append(predict_func(copy_for(batch[0])))
                continue
            stacked = np.empty((len(batch) * n,) + X.shape[1:], dtype=X.dtype)
            for b, job in enumerate(batch):
                copy_into(job, stacked[b * n:(b + 1) * n])
            out.extend(split_predictions(predict_func(stacked), [n] * len(batch)))
        return out

    @staticmethod
    def _resolve_features(perturb_features, feature_names):
        if perturb_features is None:
            return list(feature_names)
        if isinstance(perturb_features, str):
            return [perturb_features]
        return perturb_features

    @compiled
    def _repeat_perturb_pred(
        self,
        X,
        predict_func,
        n_repeats: int = 10,
        perturb_features: Union[str, Tuple] = None,
        perturb_method: str = "normal",
        noise_level: Union[float, int] = 0.1,
        random_state: int = 0,
    ):
        perturb_features = self._resolve_features(perturb_features, self.dataset.feature_names)
        jobs = [(noise_level, random_state + i) for i in range(n_repeats)]
        prediction_all = self._perturbed_predictions(X, predict_func, jobs, perturb_features, perturb_method)
        return np.array(prediction_all).T

    @staticmethod
    def _visualize_robustness(scores, noise_levels, metric):
        chart = qxcharts.boxplot(x=noise_levels, y=scores, orient="vertical", outliers=True)
        chart.set_xaxis(axis_name="Level of Perturbation", axis_type="category")
        chart.set_yaxis(axis_name=metric, axis_type="value")
        chart.set_title("Perturbed Model Performance")
        return chart.render()

    @compiled(checks="diagnose_robustness")
    def run(
        self,
        dataset: str = "test",
        metric: str = None,
        n_repeats: int = 10,
        perturb_features: Union[str, Tuple] = None,
        perturb_method: str = "normal",
        noise_levels: Union[float, int, Tuple] = 0.1,
        threshold: float = 0.1,
        random_state: int = 0,
    ):
        """Evaluate model robustness by measuring performance under feature perturbations.

        The test assesses how the model's predictions change when its input features are
        perturbed with different noise levels. It helps identify the model's stability and
        its sensitivity to variations of the inputs.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data-set split on which robustness is evaluated.
        metric : str, default=None
            The performance metric. For classification "ACC", "AUC", "F1", "LogLoss" or
            "Brier" (default "AUC"); for regression "MSE", "MAE" or "R2" (default "MSE").
        n_repeats : int, default=10
            How many times the perturbation is repeated at each noise level.
        perturb_features : str or tuple, default=None
            The features to perturb: one feature name or a tuple of names; None perturbs
            all features, and so does the text "All Features" (a column of that very
            name is given as ``("All Features",)``).
        perturb_method : {"normal", "quantile"}, default="normal"
            How numerical features are perturbed: "normal" adds Gaussian noise scaled by
            the feature's standard deviation; "quantile" perturbs in quantile space with
            uniform noise.
        noise_levels : float or tuple, default=0.1
            The size of the perturbation, one value or a tuple of values: for "normal" the
            multiplier of the standard deviation, for "quantile" the largest quantile shift.
        threshold : float, default=0.1
            The share of samples classed "Non-robust" by the size of their prediction
            change; it separates the "Non-robust" from the "Remaining" samples.
        random_state : int, default=0
            The random seed, for reproducible results.

        Returns
        -------
        ValidationResult
            - key: "diagnose_robustness"
            - data: the name of the data set
            - model: the name of the model
            - inputs: the run's arguments
            - value: a dictionary by noise level (for example the entry of level 0.2), each
              entry holding

              - "score": the perturbed predictions of every repeat at that level, one list
                per repeat ("Pred 0", "Pred 1", ...);
              - "data_info": the row positions of the samples with large and with small
                prediction changes, split by ``threshold``, for the data set's drift test::

                    info = result.value[0.2]["data_info"]
                    drift = dataset.drift_check_test(**info)
                    drift.plot("summary")
                    drift.plot(("density", feature_name))

            - table: a data frame of the performance per noise level and repeat
            - options: a box chart with the noise level on the x-axis and the performance
              metric on the y-axis; drawn by the result's ``plot``

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*robustness*.py
        """
        inputs = sorted_inputs({k: v for k, v in locals().items() if k != "self"})
        if metric is None:
            if self.dataset.task_type == REGRESSION:
                metric = self.REGRESSION_METRIC_DEFAULT
            elif self.dataset.task_type == CLASSIFICATION:
                metric = self.CLASSIFICATION_METRIC_DEFAULT

        feature_names = self.dataset.feature_names
        perturb_features = list(dict.fromkeys(self._resolve_features(perturb_features, feature_names)))
        for name in perturb_features:
            if name is not None:
                feature_names.index(name)  # an unknown name stops the run here

        if isinstance(noise_levels, (float, int)):
            noise_levels = [noise_levels]

        score_sign, score_func, predict_func = get_scorer_funcs(self.model, metric)
        X, y, sample_weight = self.dataset.get_X_y_data(dataset=dataset)
        # The unperturbed rows and every level's repeats go to the model together; the
        # repeats of every level use the seeds random_state, random_state + 1, ...
        levels = list(noise_levels)
        R = n_repeats
        jobs = [None] + [(level, random_state + i) for level in levels for i in range(R)]
        predicted = self._perturbed_predictions(X, predict_func, jobs, perturb_features, perturb_method)
        prediction = np.asarray(predicted[0])
        n = len(prediction)

        base_score = score_func(y=y, prediction=prediction, sample_weight=sample_weight)
        scores_all = [np.repeat(base_score, R)]
        noise_levels_all = [np.zeros(R)]
        res_value = {}
        for li, noise_level in enumerate(levels):
            prediction_all = np.array(predicted[1 + li * R:1 + (li + 1) * R]).T
            changes = np.stack([np.abs(prediction_all[:, r].ravel() - prediction.ravel()) for r in range(R)])
            gap = np.mean(changes, axis=0)
            scores = np.array(
                [score_func(y=y, prediction=prediction_all[:, r], sample_weight=sample_weight) for r in range(R)]
            )
            scores_all.append(scores)
            noise_levels_all.append(np.repeat(noise_level, R))
            sorted_idx = np.argsort(gap)[::-1]
            k = int(threshold * n)
            with collector_paused():
                res_value[noise_level] = {
                    "score": {"Pred %d" % r: prediction_all[:, r].tolist() for r in range(R)},
                    "data_info": build_data_info(
                        dataset, dataset, sorted_idx[:k], sorted_idx[k:], "Non-robust", "Remaining"
                    ),
                }

        res_table = pd.DataFrame(scores_all).T
        res_table.columns = np.vstack(noise_levels_all)[:, 0]
        res_table.index.name = "Repeats"
        res_table.columns.name = "Noise Level"
        options = self._visualize_robustness(
            scores=np.concatenate(scores_all).ravel(),
            noise_levels=np.concatenate(noise_levels_all).ravel(),
            metric=metric,
        )
        return ValidationResult(
            key=self.key,
            data=self.dataset.name,
            model=model_label(self.model),
            inputs=inputs,
            value=res_value,
            table=res_table,
            options=options,
        )
