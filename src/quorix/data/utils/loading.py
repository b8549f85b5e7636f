"""Loader of the built-in demonstration data sets shipped with the package."""

from __future__ import annotations

import os

import pandas as pd

from quorix.exceptions import CorruptedBuiltInDataset
from quorix.utils.calls import compiled

__all__ = ["BUILTIN_DATASETS", "load_builtin_data"]

BUILTIN_DATASETS = ["BikeSharing", "TaiwanCredit", "SimuCredit", "CaliforniaHousing"]

_MAX_ROWS = 50000


@compiled
def load_builtin_data(name: str):
    """Read the built-in data set ``name`` and return it as a data frame.

    Parameters
    ----------
    name : str
        One of "BikeSharing", "TaiwanCredit", "SimuCredit" and "CaliforniaHousing".

    Returns
    -------
    pandas.DataFrame
        The table as stored, the last column being the response.
    """
    # The files lie in the "dataset" folder of the quorix.data package, found from this
    # module's own location so that any installed copy of the package reads its own files.
    folder = str(os.path.abspath(os.path.dirname(os.path.dirname(__file__)))) + "/dataset/"
    if name not in BUILTIN_DATASETS:
        raise RuntimeError("The specified data does not exist.")
    data = pd.read_csv(folder + name + ".csv")
    if data.shape[0] > _MAX_ROWS:
        raise CorruptedBuiltInDataset("Invalid data shape.")
    return data
