"""The drift test between two groups of rows of a data set."""

import numpy as np
import pandas as pd
import pytest

from quorix.data.data_tests.drift_check import DataDriftTest
from quorix.data.local_dataset import LocalDataSet
from quorix.testsuite.utils.dist_measures import get_data_distance


@pytest.fixture(scope="module")
def ds():
    rng = np.random.default_rng(0)
    n = 120
    frame = pd.DataFrame({"a": rng.normal(size=n), "k": rng.choice(["p", "q"], n), "y": rng.normal(size=n)})
    d = LocalDataSet()
    d.load_dataframe(frame, name="toy")
    d.set_random_split(test_ratio=0.25, random_state=0)
    return d


def rows(ds, split, idx=None):
    X, y, _ = ds.get_X_y_data(dataset=split)
    data = np.hstack([X, y])
    return data if idx is None else data[np.asarray(idx, dtype=int)]


def scores(ds, X, Y, metric="PSI", names=("train", "test")):
    return get_data_distance(X=X, Y=Y, x_name=names[0], y_name=names[1], feature_names=["a", "k", "y"],
                             feature_types=["numerical", "categorical", "numerical"], distance_metric=metric)[0]


def test_a_weak_sample_record_is_compared_whole():
    bike = LocalDataSet()
    bike.load("BikeSharing")
    data_info = {"dataset1": "test", "dataset2": "test", "sample_idx1": np.arange(0, 40),
                 "sample_idx2": list(range(40, 3000)), "name1": "Weak", "name2": "Remaining"}
    res = bike.drift_check_test(**data_info, distance_metric="KS")
    X, y, _ = bike.get_X_y_data(dataset="test")
    data = np.hstack([X, y])
    expected, options = get_data_distance(
        X=data[:40], Y=data[40:3000], x_name="Weak", y_name="Remaining",
        feature_names=bike.feature_names + ["cnt"], feature_types=bike.feature_types + [bike.target_feature_type],
        distance_metric="KS")
    assert res.value == {"Distance_Scores": expected} and list(res.value["Distance_Scores"]) == list(expected)
    assert list(res.options["density"]) == bike.feature_names + ["cnt"]
    assert res.key == "drift_check" and res.data == "BikeSharing" and res.model is None and res.func is None
    assert res.table.to_dict("records") == [expected]


def test_defaults_compare_train_with_test(ds):
    res = DataDriftTest(ds).run()
    assert res.value["Distance_Scores"] == scores(ds, rows(ds, "train"), rows(ds, "test"))
    assert res.options["density"]["a"]["legend"]["data"] == ["train", "test"]
    assert res.inputs == {"dataset1": "train", "dataset2": "test", "distance_metric": "PSI", "name1": None,
                          "name2": None, "psi_bins": 10, "psi_method": "uniform", "sample_idx1": None,
                          "sample_idx2": None}
    values = list(res.value["Distance_Scores"].values())
    assert values == sorted(values, reverse=True)


@pytest.mark.parametrize("idx1, idx2", [([0, 1, 2], [3, 4]), ((0, 1, 2), np.array([3, 4])), (np.array([2, 2, 0]), (1,))])
def test_positions_select_rows_in_their_order(ds, idx1, idx2):
    res = DataDriftTest(ds).run(sample_idx1=idx1, sample_idx2=idx2, distance_metric="WD1")
    assert res.value["Distance_Scores"] == scores(ds, rows(ds, "train", idx1), rows(ds, "test", idx2), "WD1")
    assert res.inputs["sample_idx1"] is idx1 and res.inputs["sample_idx2"] is idx2


def test_missing_positions_take_the_whole_split(ds):
    first = DataDriftTest(ds).run(sample_idx1=None, sample_idx2=[0, 1])
    assert first.value == DataDriftTest(ds).run().value and first.inputs["sample_idx2"] == [0, 1]
    second = DataDriftTest(ds).run(sample_idx1=[0, 1, 2, 3], sample_idx2=None)
    assert second.value["Distance_Scores"] == scores(ds, rows(ds, "train", [0, 1, 2, 3]), rows(ds, "test"))


@pytest.mark.parametrize("metric", ["PSI", "WD1", "KS"])
def test_a_split_against_itself_has_no_drift(ds, metric):
    res = DataDriftTest(ds).run(dataset1="test", dataset2="test", name1="one", name2="two", distance_metric=metric,
                                psi_method="quantile", psi_bins=4)
    assert set(res.value["Distance_Scores"].values()) == {0.0}
    assert res.inputs["psi_method"] == "quantile" and res.inputs["psi_bins"] == 4


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        (dict(dataset1="test"), ValueError, "^name1 and name2 should be different.$"),
        (dict(name2="train"), ValueError, "^name1 and name2 should be different.$"),
        (dict(psi_bins=10.0), TypeError, "'psi_bins'.*expected int"),
        (dict(psi_bins=True), TypeError, "'psi_bins'.*expected int"),
        (dict(name1=5), TypeError, "'name1'.*expected str"),
        (dict(dataset2=None), TypeError, "'dataset2'"),
        (dict(distance_metric="psi"), ValueError, "^Distance metric `psi` is not supported.$"),
        (dict(dataset1="nope", name1="x"), ValueError, "nope"),
    ],
)
def test_refusals(ds, kwargs, error, match):
    with pytest.raises(error, match=match):
        DataDriftTest(ds).run(**kwargs)
