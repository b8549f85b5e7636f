from __future__ import annotations

import qxcharts
import numpy as np
import pandas as pd
from sklearn.calibration import calibration_curve
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.model_selection import ShuffleSplit

from quorix import _native
from quorix.testsuite.base import TestBase
from quorix.testsuite.utils.batching import split_predictions
from quorix.testsuite.utils.data_info import build_data_info
from quorix.testsuite.utils.metric_tools import get_predict_func
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CLASSIFICATION, REGRESSION
from quorix.utils.labels import model_label
from quorix.utils.lists import SharedInts, collector_paused, lists_meanwhile, to_list
from quorix.utils.results import ValidationResult
from quorix.utils.threads import helper_thread_limit

# Prediction sets by the native set code: 0 {0}, 1 {1}, 2 {0, 1}, 3 {}.
_SETS = (frozenset({0}), frozenset({1}), frozenset({0, 1}), frozenset())
_SET_LABELS = {s: code for code, s in enumerate(_SETS)}


def _set_list(codes):
    """The prediction sets of the rows as a list, from their codes.

    Every row of one code shares one set object of this call (four of them in all): the
    list takes one pointer per row instead of a new set per row.
    """
    return _native.set_list(np.ascontiguousarray(codes, dtype=np.uint8), tuple(set(s) for s in _SETS))


def _set_codes_of(prediction_sets):
    """The category numbers of a list of prediction sets (codes as in ``_SETS``).

    Each distinct set object is looked at once, so the shared sets of ``_set_list`` cost
    one hash of their identity per row; sets that are no prediction set raise KeyError.
    """
    sets = list(prediction_sets)
    if not sets:
        return np.zeros(0, dtype=np.int64)
    ids, objects = pd.factorize(np.fromiter(map(id, sets), dtype=np.int64, count=len(sets)))
    row = np.empty(len(objects), dtype=np.int64)
    row[ids] = np.arange(len(sets))  # a row of each distinct object
    codes = np.array([_SET_LABELS[frozenset(sets[i])] for i in row.tolist()], dtype=np.int64)
    return codes[ids]


def _split_positions(n, test_size, random_state):
    """``train_test_split(np.arange(n), test_size=..., random_state=...)``: the positions
    ShuffleSplit draws for it, as they are (indexing ``arange(n)`` with them copies them)."""
    cv = ShuffleSplit(n_splits=1, test_size=0.25 if test_size is None else test_size, random_state=random_state)
    return next(cv.split(np.empty((n, 0))))


def _flat(values):
    return np.asarray(values).ravel()


def _float64(values):
    # The kernels compute in float64, as NumPy does for the float64 responses of the data
    # set mixed with predictions of any precision.
    return np.ascontiguousarray(values, dtype=np.float64)


class ReliabilityTest(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_reliability"

    @staticmethod
    def _visualize_prediction_interval(y, pred, low, high):
        idx = np.argsort(_flat(y))
        y = np.asarray(y)
        options = qxcharts.Figure()
        options.add(qxcharts.lineplot(x=y[idx], y=np.asarray(pred)[idx], label="Pred"))
        options.add(qxcharts.lineplot(x=y[idx], y=np.asarray(low)[idx], label="Low"))
        options.add(qxcharts.lineplot(x=y[idx], y=np.asarray(high)[idx], label="High"))
        options.set_xaxis(axis_name="Actual Response")
        options.set_yaxis(axis_name="Prediction Values")
        options.set_tooltip(show=False)
        options.set_legend()
        options.set_title("Reliability Test")
        return options.render()

    @staticmethod
    def _visualize_prediction_set(y, pred, prediction_sets, codes=None):
        # codes: the sets' codes (as in _SETS) when the caller has them
        y_values = _set_codes_of(prediction_sets) if codes is None else np.asarray(codes, dtype=np.int64)
        y_ticks = ["Pred Set: {0}", "Pred Set: {1}", "Pred Set: {0, 1}", "Pred Set: {}"]
        prob_true, prob_pred = calibration_curve(y, pred, n_bins=10)
        idx = np.argsort(_flat(prob_pred))
        options = qxcharts.Figure()
        options.add(qxcharts.lineplot(x=prob_pred[idx], y=prob_true[idx], label="Calib Curve"))
        options.add(
            qxcharts.scatterplot(
                x=pred, y=y, label=pd.Categorical.from_codes(y_values, y_ticks), sampling=True
            )
        )
        options.set_xaxis(axis_name="Predicted Probability", lim=(-0.05, 1.05))
        options.set_yaxis(axis_name="Probability of Being Grounded", lim=(-0.05, 1.05))
        options.set_legend()
        options.set_tooltip(precision=4)
        options.set_title("Reliability Test")
        return options.render()

    @staticmethod
    def predict_interval_regressor(model_qr, X):
        quantile_all = []
        with helper_thread_limit(X.shape[0]):
            for _, entry in model_qr.items():
                quantile_all.append(entry["model"].predict(X))
        return quantile_all

    @staticmethod
    def _eval_regressor(model_qr, calibration_qval, X, y, prediction):
        q_low, q_high = ReliabilityTest.predict_interval_regressor(model_qr, X)
        return _native.cqr_intervals(
            _float64(_flat(prediction)), _float64(_flat(q_low)), _float64(_flat(q_high)), _float64(_flat(y)),
            float(calibration_qval),
        )

    @staticmethod
    @compiled
    def _run_regressor(X, y, prediction, alpha: float = 0.1, max_depth: int = 5, random_state: int = 0):
        n_samples = X.shape[0]
        residuals = _flat(y) - _flat(prediction)
        tr_idx, val_idx = _split_positions(n_samples, 0.5, random_state)
        tr_X, tr_residuals = X[tr_idx], residuals[tr_idx]
        val_X, val_residuals = X[val_idx], residuals[val_idx]
        model_qr = {
            "low": {"quantile": alpha * 0.5, "sign": -1},
            "high": {"quantile": 1 - (alpha * 0.5), "sign": 1},
        }
        with helper_thread_limit(tr_X.shape[0]):
            for entry in model_qr.values():
                regressor = HistGradientBoostingRegressor(
                    loss="quantile", quantile=entry["quantile"], max_depth=max_depth, random_state=random_state
                )
                entry["model"] = regressor.fit(tr_X, tr_residuals)
            q_low, q_high = [_float64(_flat(entry["model"].predict(val_X))) for entry in model_qr.values()]
        calibration_qval = np.float64(_native.cqr_correction(_float64(val_residuals), q_low, q_high, alpha))
        return model_qr, calibration_qval

    @staticmethod
    def predict_interval_classifier(quantile, prediction):
        codes, _, _ = ReliabilityTest._set_codes(quantile, prediction)
        return _set_list(codes)

    @staticmethod
    def _set_codes(quantile, prediction, y=None):
        """(codes, width, coverage) of the prediction sets, coverage None without ``y``."""
        prediction = _flat(prediction)
        # NumPy scores label 1 of float32 probabilities in single precision (1 - p), and
        # compares them with a plain-number threshold in single precision as well.
        single = prediction.dtype == np.float32
        threshold = float(np.float32(quantile)) if single and type(quantile) in (float, int) else float(quantile)
        if y is not None:
            y = np.asarray(y)
            if y.dtype == np.float64:
                # float labels read as they are (each by its integer part, as the cast to int
                # reads them); a label that is no class index takes the integer labels' road
                codes, width, covered = _native.prediction_sets(_float64(prediction), threshold, y.ravel(), single)
                if covered is not None:
                    return codes, width, covered
        labels = None if y is None else np.ascontiguousarray(np.asarray(y, dtype=int).ravel(), dtype=np.int64)
        return _native.prediction_sets(_float64(prediction), threshold, labels, single)

    @staticmethod
    def _eval_classifier(quantile, y, prediction):
        codes, width, covered = ReliabilityTest._set_codes(quantile, prediction, y)
        eval_prediction_sets = _set_list(codes)
        return eval_prediction_sets, covered, width

    @staticmethod
    @compiled
    def _run_classifier(y, prediction, alpha: float = 0.1):
        """Function that calculates nonconformity score and prediction sets for classification tasks."""
        return np.float64(_native.set_threshold(_float64(_flat(y)), _float64(_flat(prediction)), alpha))

    @compiled(checks="diagnose_reliability")
    def run(
        self,
        train_dataset: str = "test",
        test_dataset: str = "test",
        test_size: float = 0.5,
        alpha: float = 0.1,
        max_depth: int = 5,
        width_threshold: float = 0.1,
        random_state: int = 0,
    ):
        """Evaluates model reliability using split conformal prediction.

        The method assesses the reliability of the model's predictions by generating
        prediction intervals (regression) or prediction sets (classification) with
        conformal prediction.

        Parameters
        ----------
        train_dataset : {"main", "train", "test"}, default="test"
            The split used to calibrate the conformal prediction; not to be confused with
            the data the model was trained on.
        test_dataset : {"main", "train", "test"}, default="test"
            The split used for evaluation.
        test_size : float, default=0.5
            The share of the data used for evaluation when ``train_dataset`` equals
            ``test_dataset``; between 0 and 1.
        alpha : float, default=0.1
            The target miscoverage rate, one minus the confidence level (0.1 aims at 90%
            coverage).
        max_depth : int, default=5
            The maximum depth of the gradient-boosting trees; regression only.
        width_threshold : float, default=0.1
            Regression only: the share of samples with the widest prediction intervals that
            are classed unreliable.
        random_state : int, default=0
            The random seed, for reproducible results.

        Returns
        -------
        ValidationResult
            - key: "diagnose_reliability"
            - data: the name of the data set
            - model: the name of the model
            - inputs: the run's arguments
            - table: a data frame of the average width and the average coverage
            - value: a dictionary with

              - "interval": the evaluation samples with their predictions, coverage and
                widths ("X", "y", "sample_idx", "Prediction", "Coverage", "Width");
              - "data_info": the row positions of the unreliable and of the remaining
                samples, for the data set's drift test::

                    drift = dataset.drift_check_test(**result.value["data_info"])
                    drift.plot("summary")

            - options: for regression the chart of the actual response against the
              prediction and its interval; drawn by the result's ``plot``

        Notes
        -----
        For regression, the intervals come from quantile regression of the residuals: the
        calibration data are divided half and half into a part that fits the quantile
        regressors and a part that sets the threshold of the non-conformity scores; the
        samples with the widest intervals are unreliable.

        For classification, the prediction sets are {0}, {1}, {0, 1} or {}; a label is in
        a sample's set when its non-conformity score is within the calibrated threshold,
        and the samples whose set is {} or {0, 1} are unreliable.

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*reliability*.py
        """
        inputs = sorted_inputs({k: v for k, v in locals().items() if k != "self"})
        task_type = self.dataset.task_type
        predict = get_predict_func(self.model, task_type, "predict_proba")
        # the rows of the evaluation sample listed in the result: test_X[rows] (all of them
        # when rows is None), read in place
        rows = None
        if train_dataset == test_dataset:
            X, y, _ = self.dataset.get_X_y_data(dataset=train_dataset)
            # (the split's positions depend on its size only)
            train_idx, test_idx = _split_positions(X.shape[0], test_size, random_state)
            train_y, test_y = y[train_idx], y[test_idx]
            if task_type == REGRESSION:  # the quantile models read the rows' features
                train_X, test_X = X[train_idx], X[test_idx]
            else:
                train_X, test_X, rows = None, X, test_idx
            asked = X
        else:
            train_X, train_y, _ = self.dataset.get_X_y_data(dataset=train_dataset)
            test_X, test_y, _ = self.dataset.get_X_y_data(dataset=test_dataset)
            test_idx = np.arange(test_X.shape[0])
            asked = np.concatenate([train_X, test_X], axis=0)  # both splits in one model call
        # the split positions of the evaluation rows, one integer object each for the lists
        # that hold them ("sample_idx" and the two groups of "data_info")
        ids = SharedInts(test_idx)
        # the lists of the evaluation rows are built while the model predicts
        with lists_meanwhile({"X": (test_X, rows), "y": (test_y, None), "ids": ids.prepare}) as listed:
            all_prediction = predict(asked)
        if train_dataset == test_dataset:
            train_prediction, test_prediction = all_prediction[train_idx], all_prediction[test_idx]
        else:
            train_prediction, test_prediction = split_predictions(all_prediction, [len(train_X), len(test_X)])

        if task_type == REGRESSION:
            model_qr, calibration_qval = self._run_regressor(
                X=train_X, y=train_y, prediction=train_prediction,
                alpha=alpha, max_depth=max_depth, random_state=random_state,
            )
            test_low, test_high, test_cov, test_width = self._eval_regressor(
                model_qr=model_qr, calibration_qval=calibration_qval,
                X=test_X, y=test_y, prediction=test_prediction,
            )
            w = _flat(test_width)
            k = max(0, int(width_threshold * len(w)))  # a negative share marks no row
            order = np.argsort(w)[::-1]
            test_unreliable_idx, test_reliable_idx = order[:k], order[k:]
            options = self._visualize_prediction_interval(y=test_y, pred=test_prediction, low=test_low, high=test_high)
        else:
            quantile = self._run_classifier(y=train_y, prediction=train_prediction, alpha=alpha)
            test_codes, test_width, test_cov = self._set_codes(quantile, test_prediction, test_y)
            test_prediction_sets = _set_list(test_codes)
            test_unreliable_idx = np.where(test_width != 1)[0]
            test_reliable_idx = np.where(test_width == 1)[0]
            options = self._visualize_prediction_set(
                y=test_y, pred=test_prediction, prediction_sets=test_prediction_sets, codes=test_codes
            )
        with collector_paused():
            res_value = {
                "interval": {
                    "X": listed["X"],
                    "y": listed["y"],
                    "sample_idx": ids.take(np.arange(len(test_idx))),
                    "Prediction": to_list(test_prediction),
                    "Coverage": to_list(test_cov),
                    "Width": to_list(test_width),
                },
                "data_info": build_data_info(
                    test_dataset, test_dataset, test_unreliable_idx, test_reliable_idx, "Unreliable", "Remaining",
                    ids=ids,
                ),
            }
        res_table = pd.DataFrame(
            np.vstack([np.mean(test_width), np.mean(test_cov)]).T, columns=["Avg.Width", "Avg.Coverage"]
        )
        return ValidationResult(
            key=self.key,
            data=self.dataset.name,
            model=model_label(self.model),
            inputs=inputs,
            table=res_table,
            value=res_value,
            options=options,
        )
