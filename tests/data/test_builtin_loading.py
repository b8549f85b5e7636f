import os
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from quorix.data.utils import loading
from quorix.data.utils.loading import BUILTIN_DATASETS, load_builtin_data
from quorix.exceptions import CorruptedBuiltInDataset


def test_names_and_files():
    assert BUILTIN_DATASETS == ["BikeSharing", "TaiwanCredit", "SimuCredit", "CaliforniaHousing"]
    folder = Path(loading.__file__).resolve().parent.parent / "dataset"
    for name in BUILTIN_DATASETS:
        assert (folder / (name + ".csv")).is_file()


@pytest.mark.parametrize("name", ["bikesharing", "Bike Sharing", "", "dataset"])
def test_unknown_names(name):
    with pytest.raises(RuntimeError, match="^The specified data does not exist.$"):
        load_builtin_data(name)


@pytest.mark.parametrize("name", [1, None, Path("BikeSharing")])
def test_name_type(name):
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        load_builtin_data(name)


@pytest.mark.parametrize("rows, ok", [(50000, True), (50001, False)])
def test_row_limit(tmp_path, monkeypatch, rows, ok):
    # The loader follows the module file's location; point it at a copy with a large file.
    (tmp_path / "utils").mkdir()
    (tmp_path / "dataset").mkdir()
    pd.DataFrame({"a": np.zeros(rows, dtype=int), "y": 1}).to_csv(tmp_path / "dataset" / "SimuCredit.csv", index=False)
    monkeypatch.setattr(loading, "__file__", os.path.join(str(tmp_path), "utils", "loading.py"))
    if ok:
        assert load_builtin_data("SimuCredit").shape == (rows, 2)
    else:
        with pytest.raises(CorruptedBuiltInDataset, match="^Invalid data shape.$"):
            load_builtin_data(name="SimuCredit")
