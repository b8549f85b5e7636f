from __future__ import annotations

import qxcharts
import numpy as np
import pandas as pd

from quorix import _native
from quorix.testsuite.base import TestBase
from quorix.testsuite.interpret.fanova.base import InterpretFANOVA
from quorix import DataSet
from quorix.models import QxXGBRegressor
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult
from quorix.testsuite.utils.metric_tools import get_predict_func
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.threads import helper_threads



class ResidualInterpret(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_residual_insight"
        self.name = "Residual Interpretation"

    @staticmethod
    def _visualize(feature_names, feature_importance, title):
        importance = np.asarray(feature_importance)
        order = np.argsort(np.abs(importance))
        names = np.asarray(feature_names)[order]
        importance = importance[order]
        chart = qxcharts.barplot(x=names, y=importance, orient="horizontal")
        chart.set_title(title)
        chart.set_xaxis(axis_name="Importance")
        chart.set_tooltip(precision=4)
        return chart.render()

    def _abs_residual(self, data_name):
        """The features of a split, the absolute residuals of the model there and the weights."""
        X, y, sample_weight = self.dataset.get_X_y_data(dataset=data_name)
        prediction = get_predict_func(self.model, self.dataset.task_type, "predict_proba")(X)
        return X, np.abs(np.asarray(y).ravel() - np.asarray(prediction).ravel()), sample_weight

    def _load_data(self, data_names, residual_name, known):
        """One frame of the features and the absolute residual of the splits, one after the
        other, each split's rows labelled 0 to its size - 1, and the sizes of the splits.

        ``known``: (features, absolute residuals) by split name, where the run has them.
        The columns are written into one block of float64 columns, as pandas stores them.
        """
        parts = [known[name] if name in known else self._abs_residual(name)[:2] for name in data_names]
        names = list(self.dataset.feature_names) + [residual_name]
        # transposed on the native pool, a few thousand rows at a time
        block = _native.transposed_block([
            [np.asarray(X, dtype=np.float64), np.asarray(r, dtype=np.float64).reshape(-1, 1)]
            for X, r in parts])
        ranges = [pd.RangeIndex(len(r)) for _, r in parts]
        index = ranges[0].append(ranges[1:]) if len(ranges) > 1 else ranges[0]
        return pd.DataFrame(block.T, columns=names, index=index, copy=False), [len(r) for _, r in parts]

    @compiled(checks="diagnose_residual_insight")
    def run(self, dataset: str = "test", n_estimators: int = 100, max_depth: int = 2, **xgb_kwargs):
        """Analyzes feature importance by examining their relationship with prediction residuals.

        The test measures how much each feature contributes to explaining the model's
        prediction errors (residuals); a higher importance means a stronger relationship
        with the errors.  A boosted-tree model with ``n_estimators`` trees of depth at most
        ``max_depth`` is fitted to the absolute residuals of the chosen split, and its
        feature importance under the functional-ANOVA framework is the reported importance.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data-set split analysed.
        n_estimators : int, default=100
            The number of trees of the boosted-tree model.
        max_depth : int, default=2
            The maximum tree depth of the boosted-tree model.
        **xgb_kwargs
            Other parameters of the boosted-tree model.

        Returns
        -------
        ValidationResult
            - key: "diagnose_residual_insight"
            - data: the name of the data set used
            - model: the name of the model used
            - inputs: the input parameters of the run
            - value: a dictionary of

              - "Model": the fitted boosted-tree model
              - "DataSet": the data set that holds the absolute residual as its response
              - "TestSuite": the test suite on that data set and the fitted model
              - "Feature Importance": a dictionary of the feature names ("Name") and their
                residual feature importance ("Importance")
              - "Effect Importance": a dictionary of the effect names ("Name") and their
                residual effect importance ("Importance")

            - options: the charts by name, "feature_importance" (the feature importance
              plot) and "effect_importance" (the effect importance plot); ``plot()`` of
              the result shows them

        Notes
        -----
        The feature importance is calculated as the normalised variance of the predictions
        when each feature is used alone.

        The run's time is bounded by the residual model's own fit: ``n_estimators`` trees
        fitted on every row of the split.  On a large split the test takes several times as
        long as the model's prediction of the split (at a million rows, with 50 trees of
        depth 2: 3.5 to 5.5 times, on two to eight threads), and eight to nine tenths of the
        time beyond the prediction is the residual model's fit; fewer trees
        (``n_estimators``), or more threads for it (``nthread`` in ``xgb_kwargs``), shorten it.

        Examples
        --------
        .. minigallery:: ../galleries/*/*/*residual*.py
        """
        inputs = sorted_inputs(dataset=dataset, n_estimators=n_estimators, max_depth=max_depth,
                               xgb_kwargs=xgb_kwargs)
        # The prediction, or the probability of class 1 for classification; another task
        # type stops here, before anything is fitted.
        X, abs_residual, sample_weight = self._abs_residual(dataset)
        known = {dataset: (X, abs_residual)}  # the split is not predicted again below

        # The residual model's threads follow the rows unless the caller chose them.
        fit_kwargs = dict(xgb_kwargs)
        if "n_jobs" not in fit_kwargs and "nthread" not in fit_kwargs:
            fit_kwargs["n_jobs"] = helper_threads(X.shape[0])
        xgb_model = QxXGBRegressor(n_estimators=n_estimators, max_depth=max_depth, **fit_kwargs)
        xgb_model.fit(X, abs_residual, sample_weight)
        xgb_model.extract_model_info(X=X, feature_names=self.dataset.feature_names,
                                     feature_types=self.dataset.feature_types)

        interpreter = InterpretFANOVA(model=xgb_model, dataset=self.dataset)
        (feature_names, feature_importance), (effect_names, effect_importance) = interpreter.calculate_fi_ei(X)

        # "abs.res", or "abs.res_k" with the smallest k that is no feature name.
        residual_name = "abs.res"
        if residual_name in self.dataset.feature_names:
            k = 1
            while "abs.res_%d" % k in self.dataset.feature_names:
                k += 1
            residual_name = "abs.res_%d" % k
        xgb_ds = DataSet()
        frame, (n_train, n_test) = self._load_data(["train", "test"], residual_name, known)
        xgb_ds._set_raw_data(frame, copy=False)  # the frame was made for it
        xgb_ds.set_train_idx(train_idx=np.arange(n_train))
        xgb_ds.set_test_idx(test_idx=np.arange(n_train, n_train + n_test))
        for name in self.dataset.get_data_list():
            if name not in ("main", "train", "test"):
                xgb_ds.set_raw_extra_data(name=name, data=self._load_data([name], residual_name, known)[0])
        if xgb_ds.target_feature_name != residual_name:  # the last column is the target already
            xgb_ds.set_target(residual_name)

        from quorix import TestSuite

        xgb_ts = TestSuite(dataset=xgb_ds, model=xgb_model)

        value = {
            "Model": xgb_model,
            "DataSet": xgb_ds,
            "TestSuite": xgb_ts,
            "Feature Importance": {"Name": feature_names, "Importance": feature_importance},
            "Effect Importance": {"Name": effect_names, "Importance": effect_importance},
        }
        options = {
            "feature_importance": self._visualize(
                feature_names=feature_names, feature_importance=feature_importance,
                title="Feature Importance for Residual Model"),
            "effect_importance": self._visualize(
                feature_names=effect_names, feature_importance=effect_importance,
                title="Effect Importance for Residual Model"),
        }
        return ValidationResult(
            key=self.key,
            data=self.dataset.name,
            model=model_label(self.model),
            inputs=inputs,
            value=value,
            options=options,
        )
