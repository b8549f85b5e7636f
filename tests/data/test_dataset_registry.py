import copy
import time

import numpy as np
import pandas as pd
import pytest

from quorix.data.local_dataset import LocalDataSet


@pytest.fixture
def store(tmp_path, monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path / "store"))
    return tmp_path / "store"


def make_set():
    frame = pd.DataFrame(
        {"x": np.linspace(0, 1, 10), "c": list("abcabcabca"), "w": np.ones(10), "y": [0, 1] * 5}
    )
    ds = LocalDataSet().load_dataframe(frame)
    ds.set_sample_weight("w")
    ds.set_protected_features(["c"])
    ds.set_random_split(test_ratio=0.3, random_state=0)
    ds.set_raw_extra_data(name="later", data=frame.iloc[:4])
    ds.encode_categorical(features=["c"], method="onehot")
    ds.preprocess()
    return ds


def test_register_list_load_delete(store):
    ds = make_set()
    for bad in ["a/b", "..", "x\\y", "", "a,b"]:
        with pytest.raises(ValueError, match="name must be one plain file name"):
            ds.register(name=bad)
    assert not store.exists() or not (store / "quorix.db").exists()  # refused before the store opens

    ds.register(name="toy", tags={"project": "p1"})
    listed = ds.list_registered_data()
    assert list(listed.columns) == ["Name", "Updated Time", "Tags"] and listed["Name"].tolist() == ["toy"]
    assert listed["Tags"].iloc[0]["splitted"] == "True"
    assert listed["Tags"].iloc[0]["data_splits"] == str({"main": 10, "train": 7, "test": 3, "later": 4})
    with pytest.raises(ValueError, match="^Dataset toy already exists, please set override=True.$"):
        ds.register(name="toy")

    back = LocalDataSet().load_registered_data("toy")
    assert back.name == "toy" and back.get_data_list() == ["main", "train", "test", "later"]
    assert back.all_feature_names == ds.all_feature_names and back.sample_weight_name == "w"
    assert back.meta_catalog.tags["project"] == "p1" and back.protected_feature_names == ["c_a", "c_b", "c_c"]
    for split in ("train", "later"):
        for a, b in zip(back.get_X_y_data(split), ds.get_X_y_data(split)):
            np.testing.assert_array_equal(a, b)
    back.reset_preprocess()  # the recorded steps travel with the entry
    assert back.all_feature_names == ["x", "c", "w", "y"] and back.protected_feature_names == ["c"]

    first = listed["Updated Time"].iloc[0]
    time.sleep(1.05)
    ds.register(name="toy", override=True)
    again = ds.list_registered_data(name="toy")
    assert again.shape[0] == 1 and again["Updated Time"].iloc[0] > first

    ds.delete_registered_data("toy")
    assert ds.list_registered_data().empty
    for name in ("toy", "", None):
        with pytest.raises(ValueError, match="is not registered"):
            LocalDataSet().load_registered_data(name)


def test_register_keeps_the_callers_processing_record(store):
    # The processing panel registers its own record under "preprocessing"; the registry
    # panel later reads it back from the loaded entry.
    ds = make_set()
    record = {
        "features": [{"name": "x", "type": "numerical", "imputation": "Mean", "binning": "-", "encoding": "-",
                      "scaling": "-", "missing": 0, "unique": 10}],
        "global_settings": {"active": ["x"], "register": {"name": "r"}, "split": {"ratio": "0.2"}},
    }
    ds.register(name="proc", tags={"preprocessing": record})
    assert ds.meta_catalog.tags["preprocessing"] == record
    back = LocalDataSet().load_registered_data("proc")
    assert back.meta_catalog.tags["preprocessing"] == record
    # Without a record of the caller's, the data set's own summary is stored.
    ds.register(name="own")
    own = LocalDataSet().load_registered_data("own").meta_catalog.tags["preprocessing"]
    assert own["global_settings"]["target_feature"] == "y" and [f["name"] for f in own["features"]][-1] == "y"


def test_tables_come_back_with_every_dtype_and_value(store):
    frame = pd.DataFrame(
        {
            "zip": ["00501", "1", None, "0"],
            "ratio": [0.1234567890123, np.inf, -np.inf, np.nan],
            "mixed": pd.Series([1, "1", 0.5, None], dtype=object),
            "grade": pd.Series(["b", "a", "b", None], dtype="category"),
            "day": pd.to_datetime(["2020-01-01", None, "2021-01-01", "2022-01-01"]).tz_localize("UTC"),
            "y": [0, 1, 0, 1],
        }
    )
    ds = LocalDataSet().load_dataframe(frame)
    ds.set_raw_extra_data(name="later", data=frame.iloc[1:])
    ds.register(name="odd")
    back = LocalDataSet().load_registered_data("odd")
    for got, want in [(back.data, ds.data), (back.raw_data, ds.raw_data), (back._extra["later"], ds._extra["later"])]:
        assert got.equals(want) and got.dtypes.equals(want.dtypes)
        assert [type(v) for v in got["mixed"]] == [type(v) for v in want["mixed"]]


@pytest.mark.parametrize("tags", [{(1, 2): "v"}, {"a": {1: "x"}}, {"a": [{"b": 1}, {None: 2}]}])
def test_tag_keys_must_be_text_and_a_refusal_changes_nothing(store, tags):
    ds = make_set()
    before = copy.deepcopy(ds.meta_catalog.tags)
    with pytest.raises(TypeError, match="^Keys of tags.* must be str, got "):
        ds.register(name="t", tags=tags)
    assert ds.meta_catalog.tags == before and ds.name is None
    assert ds.list_registered_data().empty
    ds.register(name="t", tags={"fine": {"nested": [1, 2]}})
    assert LocalDataSet().load_registered_data("t").meta_catalog.tags["fine"] == {"nested": [1, 2]}
