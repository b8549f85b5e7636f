"""Scaling of numerical columns, one scikit-learn transformer per column."""

from __future__ import annotations

from typing import Optional

import numpy as np
import pandas as pd
from sklearn.preprocessing import FunctionTransformer, MinMaxScaler, QuantileTransformer, StandardScaler

from quorix.data.preprocessing import _frame
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import NUMERICAL

__all__ = ["NumericalScaling"]

_METHODS = ("standardize", "minmax", "quantile", "log1p", "square")


class NumericalScaling:
    """The scaling step of a data set: one fitted transformer per selected column.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set whose columns are scaled.
    """

    @compiled
    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_preprocess_scaling"
        self.fitted_ = False

    @staticmethod
    def _trans_feature_names_out(transformer, input_features):
        """Output names of the function transforms: the input names unchanged."""
        return list(input_features)

    @staticmethod
    def _transformer(method, minmax_range, n_quantiles):
        if method == "standardize":
            return StandardScaler()
        if method == "minmax":
            return MinMaxScaler(feature_range=minmax_range)
        if method == "quantile":
            return QuantileTransformer(n_quantiles=n_quantiles, random_state=0)
        if method == "log1p":
            return FunctionTransformer(
                func=np.log1p, inverse_func=np.expm1, feature_names_out=NumericalScaling._trans_feature_names_out
            )
        if method == "square":
            return FunctionTransformer(
                func=np.square, inverse_func=np.sqrt, feature_names_out=NumericalScaling._trans_feature_names_out
            )
        raise ValueError("Unsupported scaling method: %r; use one of %s." % (method, ", ".join(map(repr, _METHODS))))

    @compiled
    def run(self, features=None, dataset: str = "main", method: str = "minmax",
            minmax_range: Optional[tuple] = (0, 1), n_quantiles: int = 1000):
        """Fit a scaling transformer on every selected column of a split.

        Parameters
        ----------
        features : str or list of str, optional
            Columns to scale; every numerical column when None.
        dataset : str, default="main"
            The split whose rows the transformers are fitted on.
        method : str, default="minmax"
            "standardize" (zero mean, unit variance), "minmax" (to ``minmax_range``),
            "quantile" (through the quantiles), "log1p" (log of one plus the value) or
            "square" (the square of the value).
        minmax_range : tuple, default=(0, 1)
            Target range of "minmax".
        n_quantiles : int, default=1000
            Number of quantiles of "quantile" (at most the number of rows).

        Returns
        -------
        ValidationResult
            - key : "data_preprocess_scaling"
            - data : the data set's name
            - inputs : the arguments of the run
            - value : the step's configuration, per scaled feature {"fidx": its
              position, "scaler": the fitted transformer, "feature_names_out": [its name]}
        """
        inputs = sorted_inputs(
            dataset=dataset, features=features, method=method, minmax_range=minmax_range, n_quantiles=n_quantiles
        )
        ds = self.dataset
        numerical = [n for n, t in zip(ds.all_feature_names, ds.all_feature_types) if t == NUMERICAL]
        selected = _frame.resolve_features(features, numerical)

        def fit_column(name, fidx, rows):
            scaler = self._transformer(method, minmax_range, n_quantiles)
            scaler.fit(pd.DataFrame(rows[:, [fidx]].astype(np.float64), columns=[name]))
            return scaler, list(scaler.get_feature_names_out())

        return _frame.fit_columns(self, inputs, selected, "scaler", fit_column, split=dataset)

    def transform(self, data):
        """Scale the configured columns of ``data`` (a table in the ``all_feature_names_in_``
        layout); one frame per feature.  Each column is taken as 64-bit floats, as at the
        fit (a table of all columns of a data set with text holds its numbers as objects)."""
        return _frame.transform_columns(
            self, data, "all_feature_names_in_",
            lambda record, column: _frame.as_frame(
                record["scaler"].transform(column.astype(np.float64)), record["feature_names_out"]
            ),
        )

    def inverse_transform(self, transformed_data):
        """Map scaled columns (a table in the ``all_feature_names_out_`` layout) back."""
        return _frame.inverse_columns(
            self, transformed_data,
            lambda record, columns: record["scaler"].inverse_transform(columns.astype(np.float64)),
        )
