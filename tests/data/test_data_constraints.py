"""The constraint tables of the data tools and of the data set's setters, and what the data
set refuses outright: training rows that are also test rows, a target without values and
a set without features."""

import inspect

import numpy as np
import pandas as pd
import pytest

from quorix.data.exploration.umap_explore import EDAUMAP
from quorix.data.local_dataset import LocalDataSet
from quorix.utils import constraints
from tests.testsuite.constraint_cases import refusal_of, refused_values

REQUIRED = {"eda_1d": {"feature": "x1"}, "eda_2d": {"feature_x": "x1", "feature_y": "x2"},
            "eda_3d": {"feature_x": "x1", "feature_y": "x2", "feature_z": "c"}}


def frame(n=60, seed=0):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.normal(size=n), "c": rng.choice(list("abc"), n)})
    data["y"] = (data["x1"] > 0).astype(int)
    return data


@pytest.fixture
def ds():
    data = LocalDataSet().load_dataframe(frame(), name="toy")
    data.set_random_split(test_ratio=0.3, random_state=0)
    return data


def tool_cases():
    table = []
    for op in constraints.FAMILIES["data tools"].names():
        for name in list(inspect.signature(getattr(LocalDataSet, op)).parameters)[1:]:
            for value in refused_values(constraints.constraint(op, name)):
                table.append(pytest.param(op, name, value, id="%s-%s=%r" % (op, name, value)))
    return table


@pytest.mark.parametrize("op, name, value", tool_cases())
def test_every_declared_range_of_the_data_tools_is_refused(ds, op, name, value):
    with pytest.raises(ValueError) as info:
        getattr(ds, op)(**dict(REQUIRED.get(op, {}), **{name: value}))
    assert str(info.value) == refusal_of(op, name, value)


@pytest.mark.parametrize("op, kwargs, message", [
    ("eda_umap", dict(n_neighbors=1), "n_neighbors must be a number of neighbours of at least 2, got 1."),
    ("eda_3d", dict(REQUIRED["eda_3d"], sample_size=0), "sample_size must be a positive number of rows (1 or more), "
                                                        "got 0."),
    ("eda_1d", dict(feature="nope"), "feature must be the name of a column of the data set, got 'nope'."),
    ("eda_2d", dict(feature_x="x1", feature_y="x2", feature_color="nope"),
     "feature_color must be the name of a column of the data set, got 'nope'."),
    ("eda_pca", dict(dataset="valid"),
     "dataset must be the name of a split of the data set ('main', 'train', 'test'), got 'valid'."),
    ("subsample_random", dict(sample_size=1.5), "sample_size must be a fraction of the rows strictly between 0 and 1, "
                                                "or a positive number of rows (1 or more), got 1.5."),
    ("subsample_random", dict(sample_size=0), "sample_size must be a fraction of the rows strictly between 0 and 1, "
                                              "or a positive number of rows (1 or more), got 0."),
    # a sample must leave rows of its split out (60 rows in "main", 42 in "train")
    ("subsample_random", dict(sample_size=0.999), "sample_size must be a fraction of the rows that leaves at least "
                                                  "one of the 60 rows of the 'main' split out, got 0.999 (60 rows)."),
    ("subsample_random", dict(sample_size=60), "sample_size must be a number of rows from 1 to 59 (fewer than the 60 "
                                               "rows of the 'main' split), got 60."),
    ("subsample_random", dict(dataset="train", sample_size=600), "sample_size must be a number of rows from 1 to 41 "
                                                                 "(fewer than the 42 rows of the 'train' split), got "
                                                                 "600."),
    ("subsample_random", dict(dataset="nope", sample_size=600),
     "dataset must be the name of a split of the data set ('main', 'train', 'test'), got 'nope'."),
    ("drift_check_test", dict(psi_bins=0), "psi_bins must be a number of bins from 1 to 1000, got 0."),
    ("detect_outlier_cblof", dict(threshold=1.5), "threshold must be a share from 0 to 1, got 1.5."),
    ("bin_numerical", dict(bins=1), "bins must be a number of bins from 2 to 1000, got 1."),
    ("scale_numerical", dict(method="minmax", minmax_range=(1, 0)),
     "minmax_range must be a pair (low, high) of finite numbers with low < high, got (1, 0)."),
])
def test_data_tool_refusals_name_the_argument_and_what_is_allowed(ds, op, kwargs, message):
    with pytest.raises(ValueError) as info:
        getattr(ds, op)(**kwargs)
    assert str(info.value) == message


def test_a_sample_that_leaves_one_row_out_is_drawn(ds):
    assert len(ds.subsample_random(sample_size=59).value["sample_idx"]) == 59
    assert len(ds.subsample_random(sample_size=0.98).value["sample_idx"]) == 59  # ceil(58.8)


def test_the_tool_classes_check_by_the_same_rows(ds):
    with pytest.raises(ValueError) as by_class:
        EDAUMAP(ds).run(n_neighbors=1)
    with pytest.raises(ValueError) as by_data_set:
        ds.eda_umap(n_neighbors=1)
    assert str(by_class.value) == str(by_data_set.value) == constraints.problem("eda_umap", "n_neighbors", 1)


@pytest.mark.parametrize("kwargs, message", [
    (dict(random_state=-1), "random_state must be a whole number from 0 to 4294967295 (a seed), got -1."),
    (dict(test_ratio=1.5), "test_ratio must lie strictly between 0 and 1, got 1.5."),
    (dict(test_ratio=0), "test_ratio must lie strictly between 0 and 1, got 0.0."),
])
def test_random_split_refusals(ds, kwargs, message):
    before = ds.test_idx.copy()
    with pytest.raises(ValueError) as info:
        ds.set_random_split(**kwargs)
    assert str(info.value) == message
    assert np.array_equal(ds.test_idx, before)


# ---------------------------------------------------------------------------------------
# Refused data sets
# ---------------------------------------------------------------------------------------


def test_training_rows_that_are_test_rows_are_refused_when_read():
    data = LocalDataSet().load_dataframe(frame(10))
    data.set_train_idx(np.arange(0, 6))
    data.set_test_idx(np.arange(4, 10))  # rows 4 and 5 in both
    for split in ("train", "test"):
        with pytest.raises(ValueError, match=r"^The training and test splits share 2 rows \(positions 4, 5\): a row is "
                                             r"either for training or for testing\."):
            data.get_X_y_data(split)
    assert data.get_X_y_data("main")[0].shape == (10, 3)
    data.set_train_idx(np.arange(0, 4))  # one split after the other passes through an overlap
    assert data.get_X_y_data("train")[0].shape == (4, 3) and data.get_X_y_data("test")[0].shape == (6, 3)


@pytest.mark.parametrize("build, message", [
    (lambda: LocalDataSet().load_dataframe(frame().assign(y=np.nan)),
     "The target 'y' (the last column) has no values: every cell is missing."),
    (lambda: LocalDataSet().load_dataframe(frame().assign(empty=np.nan)[["empty", "x1", "y"]]).set_target("empty"),
     "The target 'empty' has no values: every cell is missing."),
    (lambda: LocalDataSet().load_dataframe(frame()[["y"]]),
     "The data set has no features: besides its target 'y' (the last column) it needs at least one column."),
    (lambda: LocalDataSet().load_dataframe(frame()).set_active_features([]),
     "set_active_features would leave the data set without features: at least one column must stay a model input."),
    (lambda: LocalDataSet().load_dataframe(frame()).set_inactive_features(["x1", "x2", "c"]),
     "set_inactive_features would leave the data set without features: at least one column must stay a model "
     "input."),
    (lambda: LocalDataSet().load_dataframe(frame().assign(w=1.0)[["w", "y"]]).set_sample_weight("w"),
     "set_sample_weight would leave the data set without features: at least one column must stay a model input."),
])
def test_a_target_without_values_and_a_set_without_features_are_refused(build, message):
    with pytest.raises(ValueError) as info:
        build()
    assert str(info.value) == message


def test_a_refused_role_change_leaves_the_roles_as_they_were():
    data = LocalDataSet().load_dataframe(frame().assign(w=1.0)[["x1", "w", "y"]])
    data.set_sample_weight("w")
    with pytest.raises(ValueError, match="without features"):
        data.set_active_features([])
    assert data.feature_names == ["x1"] and data.sample_weight_name == "w" and data.target_feature_name == "y"
