"""Binning of numerical columns by edges from the slicing bin search."""

from __future__ import annotations

import importlib

import numpy as np

from quorix.data.preprocessing import _frame
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.constants import NUMERICAL

__all__ = ["NumericalBinning"]

_SLICING_UTILS = "quorix.testsuite.utils.slicing_utils"


def _bin_codes(values, edges):
    """Bin numbers of ``values`` (n x 1): j where e_j <= v < e_(j+1), the outer bins open;
    a missing value stays missing (the codes are then floating point)."""
    values = np.asarray(values, dtype=np.float64)
    codes = np.digitize(values, edges[1:-1])
    missing = np.isnan(values)
    if missing.any():
        codes = codes.astype(np.float64)
        codes[missing] = np.nan
    return codes


def _midpoints(codes, edges):
    """The midpoint of each bin number's bin; a missing number stays missing."""
    mids = (edges[1:] + edges[:-1]) / 2
    codes = np.asarray(codes, dtype=np.float64)
    missing = np.isnan(codes)
    positions = np.where(missing, 0, codes).astype(np.int64)
    if positions.size and (positions.min() < 0 or positions.max() >= mids.shape[0]):
        bad = positions[(positions < 0) | (positions >= mids.shape[0])][0]
        raise IndexError("bin number %d is outside the %d bins" % (bad, mids.shape[0]))
    out = mids[positions]
    out[missing] = np.nan
    return out


class NumericalBinning:
    """The binning step of a data set: the bin edges of every selected column.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set whose columns are binned.
    """

    @compiled
    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_preprocess_binning"
        self.fitted_ = False

    @compiled(untested=("bins",))
    def run(self, features=None, dataset: str = "main", method: str = "uniform", bins=10):
        """Compute the bin edges of every selected column of a split.

        Parameters
        ----------
        features : str or list of str, optional
            Columns to bin; every numerical column when None.
        dataset : str, default="main"
            The split whose rows the edges are computed from.
        method : str, default="uniform"
            "uniform" (bins of equal width), "quantile" (bins holding about equal
            numbers of rows; ``bins`` is then the largest number of bins) or
            "precompute" (edges given in ``bins``).
        bins : int or dict, default=10
            The number of bins, or with "precompute" a mapping from feature name to its
            edges.

        Returns
        -------
        ValidationResult
            - key : "data_preprocess_binning"
            - data : the data set's name
            - inputs : the arguments of the run
            - value : the step's configuration, per binned feature {"fidx": its
              position, "bins": its edges, "feature_names_out": [its name]}
        """
        inputs = sorted_inputs(bins=bins, dataset=dataset, features=features, method=method)
        ds = self.dataset
        numerical = [n for n, t in zip(ds.all_feature_names, ds.all_feature_types) if t == NUMERICAL]
        selected = _frame.resolve_features(features, numerical)
        # The rows are read and the edges computed before the step is reset, so that a
        # failure here leaves the previous configuration in place.
        rows = ds.get_data(dataset=dataset)
        slicing_utils = importlib.import_module(_SLICING_UTILS)
        edges = slicing_utils.get_slicing_bins(
            X=rows, feature_names=ds.all_feature_names, feature_types=ds.all_feature_types, method=method, bins=bins
        )[0]
        return _frame.fit_columns(
            self, inputs, selected, "bins", lambda name, fidx, rows: (edges[name], [name]), rows=rows
        )

    def transform(self, data):
        """Bin numbers of the configured columns of ``data`` (a table in the
        ``all_feature_names_in_`` layout); one frame per feature, rows numbered from 0.
        A missing value keeps its place as a missing bin number."""
        return _frame.transform_columns(
            self, data, "all_feature_names_in_",
            lambda record, column: _frame.as_frame(
                _bin_codes(column.to_numpy(), record["bins"]), record["feature_names_out"]
            ),
        )

    def inverse_transform(self, transformed_data):
        """Bin numbers (a table in the ``all_feature_names_out_`` layout) back to the
        midpoints of their bins; a missing bin number stays missing."""
        return _frame.inverse_columns(
            self, transformed_data, lambda record, columns: _midpoints(columns.to_numpy(), record["bins"])
        )
