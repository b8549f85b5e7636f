"""Imputation of missing and special values, with indicator columns.

``IndicatorImputer`` is a scikit-learn transformer that fills, per column, missing
entries, entries equal to a placeholder and entries equal to any of a list of special
values, and can add indicator columns that mark where they stood.  ``DataImputation`` is
the preprocessing step that fits one imputer per column of a data set.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted

from quorix.data.preprocessing import _frame
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import CATEGORICAL

__all__ = ["IndicatorImputer", "DataImputation"]

_STRATEGIES = ("mean", "median", "most_frequent", "constant")
_MISSING = "missing"
_SPECIAL = "special"


def _is_nan(value):
    return pd.api.types.is_scalar(value) and bool(pd.isna(value))


def _matches(column, value):
    """Entries equal to ``value``, where NaN matches NaN (the test used for replacing)."""
    return column.isin([value])


def _equals(column, value):
    """Entries equal to ``value``: numbers by value, texts as texts; NaN equals nothing."""
    if _is_nan(value):
        return pd.Series(False, index=column.index)
    return column.isin([value])


def _blank(column, values):
    """The column with every entry matching one of ``values`` replaced by NaN."""
    for value in values:
        column = column.mask(_matches(column, value), np.nan)
    return column


def _most_frequent(column):
    """The most frequent non-missing value; of equally frequent values, the smallest."""
    counts = column.value_counts(dropna=True)
    top = counts.max() if len(counts) else None
    candidates = [v for v, c in counts.items() if c == top]
    try:
        candidates.sort()
    except TypeError:  # values of several kinds: order by kind, then by text
        candidates.sort(key=lambda v: (type(v).__name__, str(v)))
    return candidates[0]


def _fill(column, value):
    if isinstance(column.dtype, pd.StringDtype) and not isinstance(value, str):
        column = column.astype(object)
    return column.fillna(value)


class IndicatorImputer(BaseEstimator, TransformerMixin):
    """Fill missing, placeholder and special values per column, with indicator columns.

    Parameters
    ----------
    strategy : str, default="mean"
        How the fill value of a column is learned: "mean", "median", "most_frequent"
        (the smallest of equally frequent values) or "constant" (``fill_value``).
    fill_value : scalar, optional
        The fill value of "constant".
    add_indicators : bool, default=True
        Whether ``transform`` adds the indicator columns.
    missing_values : scalar, default=NaN
        Placeholder of a missing entry, beside the entries that are missing anyway.
    special_values : list or tuple, optional
        Further values to treat as missing, each with an indicator of its own.

    Attributes
    ----------
    imputation_values_ : dict
        Column label -> fill value.
    indicator_columns_ : dict
        Column label -> indicator names, for the columns that had a missing,
        placeholder or special entry at fit: "<label>_missing_<placeholder>" first, then
        "<label>_special_<value>" in the order of ``special_values``.
    indicator_records_ : dict
        Column label -> one (kind, value) pair per indicator name: ("missing",
        placeholder) marks missing and placeholder entries, ("special", value) the
        entries equal to the value.
    feature_names_ : list
        The fitted table's column labels.
    """

    def __init__(self, strategy="mean", fill_value=None, add_indicators=True, missing_values=np.nan,
                 special_values=None):
        self.strategy = strategy
        self.fill_value = fill_value
        self.add_indicators = add_indicators
        self.missing_values = missing_values
        self.special_values = [] if special_values is None else special_values

    def fit(self, X, y=None):
        """Learn the fill value and the indicators of every column of ``X``.

        The fitted attributes change only when every column has been fitted.
        """
        if self.strategy not in _STRATEGIES:
            raise ValueError(
                "Unknown imputation strategy %r; use 'mean', 'median', 'most_frequent' or 'constant'."
                % (self.strategy,)
            )
        if isinstance(X, np.ndarray):
            X = pd.DataFrame(X)
        values, indicators, records = {}, {}, {}
        for col in X.columns:
            raw = X[col]
            col_data = _blank(_blank(raw, [self.missing_values]), self.special_values)
            try:
                col_data = col_data.astype(np.float64)
                numeric = True
            except Exception:
                numeric = False
            if self.strategy == "constant":
                if self.fill_value is None:
                    raise ValueError("`fill_value` must be specified when `strategy='constant'`.")
                fill = self.fill_value
            elif self.strategy == "most_frequent":
                fill = _most_frequent(col_data)
                if numeric:
                    fill = float(fill)
            elif not numeric:
                raise TypeError(
                    "Imputation strategy '%s' is not supported for non-numeric data types." % (self.strategy,)
                )
            elif self.strategy == "mean":
                fill = float(col_data.mean())
            else:
                fill = float(col_data.median())
            values[col] = fill

            missing = bool(raw.isna().any()) or bool(_equals(raw, self.missing_values).any())
            special = bool(raw.isin(self.special_values).any())
            if missing or special:
                names, kinds = [], []
                if missing:
                    names.append("%s_missing_%s" % (col, self.missing_values))
                    kinds.append((_MISSING, self.missing_values))
                for value in self.special_values:
                    if _equals(raw, value).any():
                        names.append("%s_special_%s" % (col, value))
                        kinds.append((_SPECIAL, value))
                indicators[col] = names
                records[col] = kinds
        self.imputation_values_ = values
        self.indicator_columns_ = indicators
        self.indicator_records_ = records
        self.feature_names_ = list(X.columns)
        return self

    def transform(self, X):
        """A new table: the filled columns, then the indicator columns (when added).

        A missing indicator is 1 where the entry was missing or equal to the
        placeholder; a special indicator is true where the entry equalled its value.
        Everything becomes 64-bit floating point when every column converts.
        """
        check_is_fitted(self, "imputation_values_")
        if isinstance(X, np.ndarray):
            X = pd.DataFrame(X, columns=self.feature_names_)
        out = X.copy()
        if self.add_indicators:
            for col, names in self.indicator_columns_.items():
                source = out[col]
                for name, (kind, value) in zip(names, self.indicator_records_[col]):
                    if kind == _MISSING:
                        out[name] = (source.isna() | _equals(source, value)).astype(int)
                    else:
                        out[name] = _equals(source, value)
        for col in self.feature_names_:
            column = _blank(_blank(out[col], [self.missing_values]), self.special_values)
            out[col] = _fill(column, self.imputation_values_[col])
        try:
            out = out.astype(np.float64)
        except Exception:
            pass
        return out

    def get_feature_names_out(self, input_features=None):
        """The output names: the input labels, then their indicator names (when added)."""
        check_is_fitted(self, "imputation_values_")
        if input_features is None:
            input_features = self.feature_names_
        names = list(input_features)
        if self.add_indicators:
            for label in input_features:
                if label in self.indicator_columns_:
                    names.extend(self.indicator_columns_[label])
        if len({isinstance(v, str) for v in names}) > 1:
            names = [str(v) for v in names]
        return np.asarray(names, dtype=object)


class DataImputation:
    """The imputation step of a data set: one ``IndicatorImputer`` per selected column.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set whose columns are imputed.
    """

    @compiled
    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_preprocess_imputing"
        self.fitted_ = False

    @compiled
    def run(self, features=None, dataset: str = "main", method: str = "mean", fill_value=None,
            missing_values=np.nan, special_values=None, add_indicators=True):
        """Fit an imputer on every selected column of a split.

        Parameters
        ----------
        features : str or list of str, optional
            Columns to impute; every column of the data set when None.
        dataset : str, default="main"
            The split whose rows the imputers are fitted on.
        method : str, default="mean"
            "mean", "median", "most_frequent" or "constant"; categorical columns use
            "most_frequent" in place of "mean" and "median".
        fill_value : scalar, optional
            The constant of "constant".
        missing_values : scalar, default=NaN
            The placeholder of a missing value.
        special_values : list or tuple, optional
            Further values treated as missing, each with an indicator column.
        add_indicators : bool, default=True
            Whether indicator columns are added.

        Returns
        -------
        ValidationResult
            - key : "data_preprocess_imputing"
            - data : the data set's name
            - inputs : the arguments of the run
            - value : the step's configuration, per imputed feature {"fidx": its
              position, "imputer": the fitted imputer, "feature_names_out": the
              feature's name and its indicator names}
        """
        inputs = sorted_inputs(
            add_indicators=add_indicators,
            dataset=dataset,
            features=features,
            fill_value=fill_value,
            method=method,
            missing_values=missing_values,
            special_values=special_values,
        )
        ds = self.dataset
        selected = _frame.resolve_features(features, ds.all_feature_names)

        def fit_column(name, fidx, rows):
            strategy = method
            if ds.all_feature_types[fidx] == CATEGORICAL and method in ("mean", "median"):
                strategy = "most_frequent"
            imputer = IndicatorImputer(
                strategy=strategy,
                fill_value=fill_value,
                missing_values=missing_values,
                special_values=special_values,
                add_indicators=add_indicators,
            )
            column = rows[:, [fidx]]
            try:
                column = column.astype(np.float64)
            except Exception:
                pass
            imputer.fit(pd.DataFrame(column, columns=[name]))
            return imputer, list(imputer.get_feature_names_out())

        return _frame.fit_columns(self, inputs, selected, "imputer", fit_column, split=dataset)

    def transform(self, data):
        """Impute the configured columns of ``data`` (a frame of the data set's columns, or
        an array in the ``all_feature_names_out_`` layout); one frame per feature, holding
        the filled column and its indicator columns."""

        def apply(record, column):
            return record["imputer"].transform(column)[record["feature_names_out"]]

        return _frame.transform_columns(self, data, "all_feature_names_out_", apply)

    def inverse_transform(self, data):
        """Imputation is not inverted: always a new empty dictionary."""
        return {}
