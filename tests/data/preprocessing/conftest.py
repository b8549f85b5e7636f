import importlib
import sys
import types

import numpy as np
import pandas as pd
import pytest

from quorix.data.local_dataset import LocalDataSet
from quorix.utils.constants import CATEGORICAL

_MODULE = "quorix.testsuite.utils.slicing_utils"


def _stand_in_get_slicing_bins(X, residuals=None, sample_weight=None, feature_names=None, feature_types=None,
                               method="uniform", bins=10, n_estimators=1000):
    """The slicing bin search as the binning step relies on it (uniform, quantile, precompute)."""
    if method not in ("uniform", "quantile", "precompute"):
        raise ValueError("Unsupported binning method: %s." % method)
    edges, counts = {}, {}
    for j, (name, ftype) in enumerate(zip(feature_names, feature_types)):
        column = X[:, j]
        if ftype == CATEGORICAL and not pd.api.types.is_numeric_dtype(np.asarray(column).dtype):
            values = np.asarray(sorted(set(v for v in column if not pd.isna(v))), dtype=object)
            edges[name], counts[name] = values, np.array([np.sum(column == v) for v in values])
            continue
        values = np.asarray(column, dtype=np.float64)
        finite = values[np.isfinite(values)]
        if method == "precompute" and isinstance(bins, dict) and name in bins:
            e = np.sort(np.asarray(bins[name], dtype=np.float64))
        elif method == "quantile":
            e = np.unique(np.quantile(finite, np.linspace(0, 1, bins + 1)))
        else:
            k = bins if isinstance(bins, int) else 10
            e = np.linspace(finite.min(), finite.max(), k + 1)
        edges[name] = e
        counts[name] = np.histogram(finite, e)[0]
    return edges, counts


@pytest.fixture
def slicing(monkeypatch):
    """The module of ``get_slicing_bins``: the real one when it is installed, else a stand-in."""
    try:
        return importlib.import_module(_MODULE)
    except ModuleNotFoundError:
        module = types.ModuleType(_MODULE)
        module.get_slicing_bins = _stand_in_get_slicing_bins
        monkeypatch.setitem(sys.modules, _MODULE, module)
        return module


@pytest.fixture
def people():
    """A small data set: numerical age and income, categorical city (text) and grade (codes)."""
    df = pd.DataFrame(
        {
            "age": [21.5, np.nan, 35.5, 48.5, 52.5, 61.5, 33.5, 47.5],
            "city": ["a", "b", None, "b", "a", "b", "c", "b"],
            "income": [10.5, 20.5, 999.0, 40.5, np.nan, 60.5, 70.5, 80.5],
            "grade": [1, 2, 2, 3, 1, 2, 3, 2],
            "y": [1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5],
        }
    )
    ds = LocalDataSet().load_dataframe(df, name="people")
    assert ds.all_feature_types == ["numerical", "categorical", "numerical", "categorical", "numerical"]
    return ds
