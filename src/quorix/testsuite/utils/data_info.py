"""The weak-sample record ``data_info``: two groups of samples handed to a drift comparison.

A test that singles out samples (non-robust, unreliable, one residual cluster, weak
segments) describes them and the rest by one record of six entries, in this order:
the split of each group, the 0-based row positions of each group within its split (in
the row order of the data set's ``get_X_y_data``) and a display label for each.  The
record can be passed whole, as keywords, to ``LocalDataSet.drift_check_test``.
"""

from __future__ import annotations

import numpy as np

from quorix.utils.lists import collector_paused

__all__ = ["DATA_INFO_KEYS", "build_data_info"]

DATA_INFO_KEYS = ("dataset1", "dataset2", "sample_idx1", "sample_idx2", "name1", "name2")


def _positions(idx, label, ids=None):
    arr = np.asarray(idx)
    if arr.size == 0:
        return []
    if arr.dtype.kind not in "iu":
        raise ValueError("%s must hold integer row positions, got %s values." % (label, arr.dtype))
    arr = arr.ravel().astype(np.int64)
    if ids is not None and arr.min() >= 0 and arr.max() < len(ids.values):
        return ids.take(arr)
    with collector_paused():
        return arr.tolist()


def build_data_info(dataset1, dataset2, sample_idx1, sample_idx2, name1, name2, ids=None):
    """The record of two sample groups, with the positions as lists of plain ``int``.

    Parameters
    ----------
    dataset1, dataset2 : str
        Names of the splits that hold the first and the second group.
    sample_idx1, sample_idx2 : array-like of int
        Row positions of each group within its split, kept in the order given.
    name1, name2 : str
        Display labels of the two groups.

    ids : SharedInts, default=None
        The row positions 0 .. n - 1 as shared integers (``quorix.utils.lists``): records of
        the same rows then share their integers instead of making them anew.  More
        generally the row positions by index: ``sample_idx1`` and ``sample_idx2`` then
        index ``ids.values`` (within its length), and the record lists the positions
        there, ``ids.values[sample_idx1]``.

    Returns
    -------
    dict
        Keys "dataset1", "dataset2", "sample_idx1", "sample_idx2", "name1", "name2".
    """
    return {
        "dataset1": dataset1,
        "dataset2": dataset2,
        "sample_idx1": _positions(sample_idx1, "sample_idx1", ids),
        "sample_idx2": _positions(sample_idx2, "sample_idx2", ids),
        "name1": name1,
        "name2": name2,
    }
