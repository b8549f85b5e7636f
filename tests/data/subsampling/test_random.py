import numpy as np
import pandas as pd
import pytest

from quorix.data.local_dataset import LocalDataSet
from quorix.data.subsampling.base import SubSampling
from quorix.data.subsampling.random import SubsampleRandom


@pytest.fixture
def ds():
    n = 40
    df = pd.DataFrame({"g": ["a", "a", "a", "b"] * (n // 4), "x": np.arange(n) * 0.5, "y": np.arange(n) * 1.5})
    ds = LocalDataSet().load_dataframe(df, name="forty")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


@pytest.mark.parametrize(
    "kwargs, size",
    [({}, 8), ({"sample_size": 0.21}, 9), ({"sample_size": 10}, 10), ({"dataset": "train", "sample_size": 0.5}, 15)],
)
def test_sample_sizes_and_positions(ds, kwargs, size):
    result = SubsampleRandom(ds).run(**kwargs)
    idx = result.value["sample_idx"]
    n = ds.get_data(dataset=kwargs.get("dataset", "main")).shape[0]
    assert idx.dtype == np.int64 and idx.shape == (size,) and len(set(idx)) == size
    assert idx.min() >= 0 and idx.max() < n
    again = SubsampleRandom(ds).run(**kwargs)
    np.testing.assert_array_equal(again.value["sample_idx"], idx)
    assert result.key == "subsample_random" and result.data == "forty" and result.table is None


def test_inputs_tail_and_stratification(ds):
    result = SubsampleRandom(ds).run()
    assert result.inputs == {"dataset": "main", "random_state": 0, "sample_size": 0.2, "shuffle": True,
                             "stratify": None}
    tail = SubsampleRandom(ds).run(shuffle=False, sample_size=5, random_state=9).value["sample_idx"]
    np.testing.assert_array_equal(tail, np.arange(35, 40))
    strat = SubsampleRandom(ds).run(sample_size=0.4, stratify="g").value["sample_idx"]
    labels = ds.get_data()[strat, 0]
    assert (labels == "a").sum() == 12 and (labels == "b").sum() == 4  # the 3 : 1 ratio is kept
    assert not np.array_equal(np.sort(strat), np.sort(SubsampleRandom(ds).run(sample_size=0.4).value["sample_idx"]))


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"random_state": None}, TypeError, "Argument 'random_state' has incorrect type (expected int, got NoneType)"),
        ({"stratify": 1}, TypeError, "Argument 'stratify' has incorrect type (expected str, got int)"),
        ({"dataset": None}, TypeError, "Argument 'dataset' has incorrect type (expected str, got NoneType)"),
        ({"stratify": "nope"}, ValueError, "stratify"),  # a name that is no column is refused, not ignored
        ({"sample_size": 1.5}, ValueError, ""),
        ({"stratify": "g", "shuffle": False}, ValueError, ""),
    ],
)
def test_refusals(ds, kwargs, error, message):
    with pytest.raises(error) as info:
        SubsampleRandom(ds).run(**kwargs)
    assert message in str(info.value)


def test_the_sample_feeds_the_active_rows(ds):
    idx = SubSampling(ds).subsample_random(sample_size=10, random_state=3).value["sample_idx"]
    np.testing.assert_array_equal(idx, ds.subsample_random(sample_size=10, random_state=3).value["sample_idx"])
    ds.set_active_samples(sample_idx=idx)
    assert ds.get_X_y_data()[0].shape == (10, 2)
    np.testing.assert_array_equal(ds.get_data()[:, 1], np.sort(idx) * 0.5)
