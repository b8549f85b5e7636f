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


TOOLS = [
    ("subsample_random", "quorix.data.subsampling.random", "SubsampleRandom"),
    ("feature_select_rcit", "quorix.data.feature_selection.rcit", "FeatureSelectRCIT"),
    ("feature_select_xgbpfi", "quorix.data.feature_selection.xgbpfi", "FeatureSelectXGBPFI"),
    ("feature_select_corr", "quorix.data.feature_selection.correlation", "FeatureSelectCORR"),
    ("detect_outlier_cblof", "quorix.data.outlier_detection.cblof", "ODCBLOF"),
    ("detect_outlier_pca", "quorix.data.outlier_detection.pca", "ODPCA"),
    ("detect_outlier_isolation_forest", "quorix.data.outlier_detection.isolation_forest", "ODIsolationForest"),
    ("eda_1d", "quorix.data.exploration.uni1d", "UNI1D"),
    ("eda_2d", "quorix.data.exploration.bi2d", "BI2D"),
    ("eda_3d", "quorix.data.exploration.tri3d", "TRI3D"),
    ("eda_pca", "quorix.data.exploration.pca_explore", "EDAPCA"),
    ("eda_umap", "quorix.data.exploration.umap_explore", "EDAUMAP"),
]


@pytest.mark.parametrize("name, module, cls", TOOLS, ids=[t[0] for t in TOOLS])
def test_tools_show_the_signature_and_docstring_of_the_class_they_run(name, module, cls):
    import importlib
    import inspect
    import pydoc

    run = getattr(importlib.import_module(module), cls).run
    expected = inspect.signature(run)
    bound = getattr(LocalDataSet(), name)
    assert inspect.signature(bound) == expected.replace(parameters=list(expected.parameters.values())[1:])
    assert inspect.signature(getattr(LocalDataSet, name)) == expected
    assert bound.__doc__ == run.__doc__ and "Parameters" in bound.__doc__
    assert bound.__name__ == name and "**kwargs" not in pydoc.render_doc(bound)


def test_a_tool_takes_its_arguments_by_position_too(bikes):
    by_keyword = bikes.eda_1d(feature="hr", plot_type="histogram", bins=6)
    by_position = bikes.eda_1d("hr", "main", "histogram", 6)
    assert by_position.inputs == by_keyword.inputs
    with pytest.raises(TypeError):
        bikes.eda_1d("hr", unknown=1)
