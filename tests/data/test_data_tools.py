"""The data set drives its subsampling and feature-selection tools end to end."""

import json
import warnings

import pytest

import quorix.data.feature_selection.xgbpfi as xgbpfi_module
from quorix.data.local_dataset import LocalDataSet
from quorix.models import QxXGBRegressor

warnings.filterwarnings("ignore", message="Pathological case")


@pytest.fixture(scope="module")
def bikes():
    ds = LocalDataSet()
    ds.load("BikeSharing")
    sample = ds.subsample_random(sample_size=300, stratify="season", random_state=0)
    assert sample.key == "subsample_random" and sample.value["sample_idx"].shape == (300,)
    ds.set_active_samples(sample_idx=sample.value["sample_idx"])
    assert ds.get_X_y_data("main")[0].shape[0] == 300
    return ds


@pytest.mark.parametrize(
    "tool, kwargs, key",
    [
        ("feature_select_rcit", {"threshold": 0.01}, "data_fs_rcit"),
        ("feature_select_xgbpfi", {"n_repeats": 3}, "data_fs_xgbpfi"),
        ("feature_select_corr", {"method": "spearman"}, "data_fs_corr"),
    ],
)
def test_selection_tools_through_the_data_set(bikes, monkeypatch, tool, kwargs, key):
    monkeypatch.setattr(xgbpfi_module, "QxXGBRegressor", lambda **kw: QxXGBRegressor(n_jobs=1, **kw))
    result = getattr(bikes, tool)(**kwargs)
    assert result.key == key and result.data == "BikeSharing" and result.inputs["dataset"] == "train"
    assert set(result.value["selected"]) <= set(bikes.feature_names) and result.value["selected"]
    json.dumps(result.options)
    json.dumps(result.inputs)
