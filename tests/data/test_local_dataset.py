import copy

import numpy as np
import pandas as pd
import pytest

import quorix
from quorix.data.local_dataset import LocalDataSet


@pytest.fixture
def frame():
    """Eight rows: a numeric, a text category with a gap, weights, a text response."""
    return pd.DataFrame(
        {
            "x": [0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5],
            "city": ["b", "a", "c", None, "a", "b", "c", "a"],
            "w": [1.0, 2.0, 1.0, 1.0, 0.5, 1.0, 1.0, 3.0],
            "label": ["no", "yes", "no", "yes", "yes", "no", "no", "yes"],
        }
    )


@pytest.fixture
def ds(frame):
    d = LocalDataSet()
    d.load_dataframe(frame, name="toy")
    return d


def test_root_alias_and_empty_set():
    assert quorix.DataSet is LocalDataSet
    d = LocalDataSet()
    assert d.data is None and d.name is None and d.task_type is None and d.get_data_list() == []
    with pytest.raises(ValueError, match="empty"):
        d.get_X_y_data()


def test_types_roles_and_coding(ds):
    assert ds.all_feature_names == ["x", "city", "w", "label"]
    assert ds.all_feature_types == ["numerical", "categorical", "numerical", "categorical"]
    assert ds.task_type == "Classification" and ds.target_feature_index == 3 and ds.target_feature_type == "categorical"
    X, y, w = ds.get_X_y_data()
    assert X.dtype == np.float64 and y.shape == (8, 1) and w is None
    # Text categories code as their position among the sorted categories; a gap stays NaN.
    assert X[:4, 1].tolist()[:3] == [1.0, 0.0, 2.0] and np.isnan(X[3, 1])
    assert y.ravel().tolist() == [0, 1, 0, 1, 1, 0, 0, 1]  # "yes", the second sorted label, is 1
    data = ds.get_data()
    assert data.dtype == object and data[0, 1] == "b" and data[1, 3] == "yes"
    assert ds.get_data(active_feature=True).shape == (8, 3)
    ds.data.loc[0, "city"] = "d"  # reads follow edits of the working table
    assert ds.get_X_y_data()[0][0, 1] == 3.0


def test_pandas_categoricals_code_like_plain_columns():
    # Numbers held in a pandas categorical stay numbers; text categories become codes.
    frame = pd.DataFrame(
        {"n": pd.Categorical([1, 5, 1, None]), "t": pd.Categorical(["x", "y", "x", "z"]), "y": [1.5, 2.5, 3.5, 4.5]}
    )
    X = LocalDataSet().load_dataframe(frame).get_X_y_data()[0]
    np.testing.assert_array_equal(X, [[1.0, 0.0], [5.0, 1.0], [1.0, 0.0], [np.nan, 2.0]])


def test_two_valued_numeric_target_is_classification():
    d = LocalDataSet().load_dataframe(pd.DataFrame({"a": np.arange(12.0), "y": [0.2, 1.7] * 6}))
    assert d.target_feature_type == "categorical" and d.task_type == "Classification"
    assert d.get_X_y_data()[1].ravel().tolist() == [0.0, 1.0] * 6
    r = LocalDataSet().load_dataframe(pd.DataFrame({"a": np.arange(12.0), "y": np.linspace(0, 1, 12)}))
    assert r.task_type == "Regression"


@pytest.mark.parametrize("split", ["main", "train", "test", "extra"])
def test_reads_agree_across_splits(ds, frame, split):
    ds.set_random_split(test_ratio=0.25, random_state=3)
    ds.set_raw_extra_data(name="extra", data=frame.iloc[::-1][["label", "w", "city", "x"]])
    X1, y1, _ = ds.get_X_y_data(dataset=split)
    X2, y2, _ = ds.get_X_y_data(dataset=split)
    assert X1.dtype == X2.dtype == np.float64
    np.testing.assert_array_equal(X1, X2)
    np.testing.assert_array_equal(y1, y2)
    data = ds.get_data(dataset=split)
    assert data.shape[0] == X1.shape[0]
    np.testing.assert_array_equal(data[:, 0].astype(float), X1[:, 0])  # row i is the same sample
    X1[0, 0] = -99.0
    assert ds.get_X_y_data(dataset=split)[0][0, 0] != -99.0  # a fresh array each call


@pytest.mark.parametrize("labels, extra", [
    (np.array([0, 1, 1, 0, 1, 0, 0, 1]), None),
    (np.array([0.2, 1.7, np.nan, 0.2, 1.7, 1.7, 0.2, np.nan]), None),
    (np.array([3, 7, 7, 3, 3, 7, 3, 7], dtype=np.uint8), np.array([7.0, 3.0, 5.0, np.nan])),
    (np.array([-0.0, 2.0, 0.0, 2.0, 2.0, -0.0, 0.0, 2.0]), np.array([0.0, -0.0, 2.0, 1.0])),
    (np.array([True, False, True, True, False, False, True, False]), None),
    (np.array(["no", "yes", "no", "yes", "yes", "no", "no", "yes"], dtype=object), None),
])
def test_class_codes_are_the_positions_among_the_sorted_classes(frame, labels, extra):
    d = LocalDataSet().load_dataframe(frame.assign(label=labels))
    d.set_task_type("Classification")
    d.set_random_split(test_ratio=0.5, random_state=1)
    if extra is not None:
        d.set_raw_extra_data(name="extra", data=frame.iloc[:len(extra)].assign(label=extra))
    classes = sorted(pd.Series(labels).dropna().unique().tolist())
    codes = {v: float(i) for i, v in enumerate(classes)}

    def looked_up(split):
        column = (d.data if split != "extra" else d._extra["extra"])["label"]
        rows = d._split(split)[1]
        return column.take(rows).map(codes).to_numpy(dtype=np.float64, na_value=np.nan)

    for split in ["main", "train", "test"] + (["extra"] if extra is not None else []):
        np.testing.assert_array_equal(d.get_X_y_data(split)[1].ravel(), looked_up(split))


def test_random_split_is_reproducible_and_covers_the_rows(ds):
    ds.set_random_split(test_ratio=0.25, random_state=7)
    first = (ds.train_idx, ds.test_idx)
    ds.set_random_split(test_ratio=0.25, random_state=7)
    np.testing.assert_array_equal(first[0], ds.train_idx)
    assert len(ds.test_idx) == 2 and np.union1d(ds.train_idx, ds.test_idx).tolist() == list(range(8))
    assert np.intersect1d(ds.train_idx, ds.test_idx).size == 0
    assert ds.get_data_list() == ["main", "train", "test"]
    for bad in (0.0, 1.0, -0.1):
        with pytest.raises(ValueError, match="test_ratio"):
            ds.set_random_split(test_ratio=bad)
    with pytest.raises(TypeError, match="Argument 'random_state' has incorrect type"):
        ds.set_random_split(test_ratio=0.5, random_state=np.int64(1))


def test_split_positions_with_repeated_labels(frame):
    d = LocalDataSet()
    d._set_raw_data(frame.set_axis([5, 5, 5, 1, 1, 1, 2, 2]))
    d.set_train_idx(train_idx=np.arange(3))
    d.set_test_idx(test_idx=[3, 4])
    assert d.get_data("train")[:, 0].tolist() == [0.5, 1.5, 2.5]
    assert d.get_X_y_data("test")[0][:, 0].tolist() == [3.5, 4.5]


@pytest.mark.parametrize(
    "idx, match",
    [([0, 8], "outside"), ([-1], "outside"), ([1, 1], "repeated"), ([4, 2, 4], "repeated"), ([True, False], "boolean"),
     ([0.5], "integer"),
     (None, "None"), ([[0, 1]], "one-dimensional")],
)
def test_bad_split_positions(ds, idx, match):
    with pytest.raises(ValueError, match=match):
        ds.set_train_idx(idx)
    assert ds.train_idx is None


def test_unknown_split_names(ds):
    with pytest.raises(ValueError, match="^Unknown dataset name: train.$"):
        ds.get_X_y_data("train")  # not split yet
    with pytest.raises(ValueError, match="^Unknown dataset name: valid.$"):
        ds.get_data(dataset="valid")
    with pytest.raises(TypeError, match="Argument 'dataset' has incorrect type"):
        ds.get_X_y_data(0)


def test_extra_data(ds, frame):
    with pytest.raises(ValueError, match="lacks the columns \\['w'\\]"):
        ds.set_raw_extra_data(name="extra", data=frame.drop(columns="w"))
    with pytest.raises(ValueError, match="cannot be named"):
        ds.set_raw_extra_data(name="test", data=frame)
    with pytest.raises(TypeError, match="DataFrame"):
        ds.set_raw_extra_data(name="extra", data=frame.to_numpy())
    new = frame.copy()
    new.loc[0, "city"] = "unseen"
    ds.set_raw_extra_data(name="extra", data=new)
    assert ds.get_data_list() == ["main", "extra"]
    assert np.isnan(ds.get_X_y_data("extra")[0][0, 1])  # a category never seen in the main table
    ds.delete_extra_data("extra")
    assert ds.get_data_list() == ["main"]


def test_active_samples_restrict_every_split(ds):
    ds.set_random_split(test_ratio=0.5, random_state=0)
    ds.set_active_samples(sample_idx=[0, 1, 2, 3])
    assert ds.get_X_y_data()[0].shape[0] == 4
    train = ds.get_data("train")[:, 0].tolist()
    assert set(train) <= {0.5, 1.5, 2.5, 3.5}
    assert ds.get_data("train", active_sample=False).shape[0] == 4
    ds.set_active_samples(sample_idx=np.array([1, 3]))  # positions within the active rows
    assert ds.get_data()[:, 0].tolist() == [1.5, 3.5]
    with pytest.raises(ValueError, match="outside"):
        ds.set_active_samples(sample_idx=[2])
    ds.set_active_samples(None)
    assert ds.get_X_y_data()[0].shape[0] == 8


def test_roles_through_the_data_set(ds):
    ds.set_sample_weight("w")
    assert ds.feature_names == ["x", "city"] and ds.get_X_y_data()[2].tolist()[:2] == [1.0, 2.0]
    with pytest.raises(ValueError, match="^Invalid feature name$"):
        ds.set_target("missing")
    with pytest.raises(ValueError, match="already assigned to be sample_weight"):
        ds.set_target("w")
    assert ds.target_feature_name == "label" and ds.sample_weight_name == "w"  # refused: nothing moved
    with pytest.raises(ValueError, match="not negative"):
        ds.set_sample_weight("city")
    assert ds.sample_weight_name == "w"
    ds.set_target("x")
    assert ds.task_type == "Regression" and ds.get_X_y_data()[1].ravel()[0] == 0.5
    with pytest.raises(ValueError, match="task_type"):
        ds.set_task_type("Ranking")
    with pytest.raises(ValueError, match="^Invalid feature name$"):
        ds.set_active_features(["x", "nope"])
    with pytest.raises(TypeError, match="Argument 'features' has incorrect type"):
        ds.set_active_features(("x",))


def test_protected_features(ds):
    ds.set_protected_features(["city"])
    assert ds.protected_feature_names == ["city"]
    assert ds.get_protected_data().ravel().tolist()[:3] == ["b", "a", "c"]
    assert list(ds.protected_data.columns) == ["city"] and ds.protected_data.index[0] == 0
    with pytest.raises(ValueError, match="^Invalid feature name$"):
        ds.set_protected_features(["nobody"])


def test_feature_type_change_recodes(ds):
    ds.set_feature_type("x", "categorical")
    assert ds.summary().table["categorical"].index.tolist() == ["x", "city", "label"]
    assert ds.get_X_y_data()[0][0, 0] == 0.5  # numeric categories keep their values
    with pytest.raises(ValueError, match="not numbers"):
        ds.set_feature_type("city", "numerical")
    assert ds.all_feature_types[1] == "categorical"
    with pytest.raises(ValueError, match="^Invalid feature type"):
        ds.set_feature_type("x", "date")
    text_numbers = LocalDataSet().load_dataframe(pd.DataFrame({"n": ["1", "2", "3"], "y": [1.0, 2.5, 3.5]}))
    text_numbers.set_feature_type("n", "numerical")
    assert text_numbers.get_data().dtype.kind == "f"


def test_summary_tables(ds):
    result = ds.summary()
    assert result.key == "data_summary" and result.data == "toy" and result.inputs == {"dataset": "main"}
    table = result.table
    assert table["summary"].shape[0] == 1 and table["summary"]["missing cells"].iloc[0] == 1
    assert table["numerical"].index.name == "name" and table["numerical"].index.tolist() == ["x", "w"]
    assert table["numerical"].loc["x", "mean"] == 4.0
    cat = table["categorical"]
    assert cat.loc["city", "top1"] == "a" and cat.loc["label", "top3"] is None
    assert copy.deepcopy(result).table["numerical"].equals(table["numerical"])
    only_numbers = LocalDataSet().load_dataframe(pd.DataFrame({"a": np.arange(20.0), "y": np.arange(20.0) ** 2}))
    empty = only_numbers.summary().table["categorical"]
    assert list(empty.columns) == ["missing", "categories", "unique", "top1", "top1-counts", "top2", "top2-counts",
                                   "top3", "top3-counts"]
    assert empty.index.name == "name" and empty.shape[0] == 0


def test_bad_frames():
    with pytest.raises(TypeError, match="DataFrame"):
        LocalDataSet().load_dataframe(np.zeros((3, 2)))
    with pytest.raises(ValueError, match="unique"):
        LocalDataSet().load_dataframe(pd.DataFrame([[1, 2, 3]], columns=["a", "a", "y"]))
    with pytest.raises(ValueError, match="no rows"):
        LocalDataSet().load_dataframe(pd.DataFrame({"a": [], "y": []}))
    with pytest.raises(RuntimeError, match="The specified data does not exist."):
        LocalDataSet().load("Iris")


@pytest.mark.parametrize("cells, message", [
    ([[1, 2], [3], [4], [5]], "Column 'a' holds a container (list) in row 0: [1, 2]; "),
    ([1.0, 2.0, {"k": 1}, None], "Column 'a' holds a container (dict) in row 2: {'k': 1}; "),
    ([np.nan, np.array([1, 2]), 3, 4], "Column 'a' holds a container (ndarray) in row 1: array([1, 2]); "),
    (["u", "v", {7}, "w"], "Column 'a' holds a container (set) in row 2: {7}; "),
    ([list(range(100)), [], [], []], "Column 'a' holds a container (list) in row 0: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, "
                                     "10, 11, 12, 13, 14, 15, 16...; "),
])
def test_a_column_of_containers_is_refused_naming_the_column_and_row(cells, message):
    # typed column by column, a container cell is no value (it was pandas' "unhashable type")
    frame = pd.DataFrame({"x": np.arange(4.0), "a": pd.Series(cells, dtype=object), "y": [0, 1, 0, 1]})
    with pytest.raises(TypeError) as info:
        LocalDataSet().load_dataframe(frame)
    assert str(info.value) == message + "a feature or target column must hold single values (numbers, texts, " \
                                        "booleans)."
    target = frame.rename(columns={"a": "t", "y": "z"})[["x", "z", "t"]]
    with pytest.raises(TypeError, match="^Column 't' holds a container"):
        LocalDataSet().load_dataframe(target)


def test_correlation_view(ds):
    result = ds.eda_correlation()
    assert result.key == "data_eda_correlation" and result.table.shape == (4, 4)
    assert "visualMap" in result.options and "top" in result.options["grid"]
    with pytest.raises(ValueError, match="Unsupported correlation method: cosine"):
        ds.eda_correlation(method="cosine")


# --- preprocessing --------------------------------------------------------------------


@pytest.fixture
def raw():
    return pd.DataFrame(
        {
            "x": [1.5, np.nan, 3.0, 4.0, 10.0, 6.0],
            "n": [1.5, 2.0, 3.0, 4.0, 5.0, 60.0],
            "c": ["a", "b", None, "b", "a", "b"],
            "y": [1.0, 2.0, 3.5, 4.0, 5.5, 6.0],
        }
    )


def test_preprocess_applies_steps_in_order_and_keeps_roles(raw):
    ds = LocalDataSet().load_dataframe(raw)
    ds.set_random_split(test_ratio=0.5, random_state=1)
    split = ds.test_idx
    ds.impute_missing(features=["x"], method="median")
    ds.impute_missing(features=["c"], method="most frequent")
    ds.bin_numerical(features=["n"], method="quantile", bins=2)
    ds.encode_categorical(features=["c"], method="onehot")
    ds.scale_numerical(features=["x"], method="minmax", minmax_range=(0, 10))
    assert ds.data["x"].isna().sum() == 1  # nothing runs before preprocess()
    ds.preprocess()
    assert ds.all_feature_names == ["x", "n", "c_a", "c_b", "y"]
    assert ds.all_feature_types == ["numerical", "categorical", "categorical", "categorical", "numerical"]
    assert ds.target_feature_name == "y" and ds.task_type == "Regression"
    np.testing.assert_allclose(ds.data["x"], (np.array([1.5, 4, 3, 4, 10, 6]) - 1.5) / 8.5 * 10)
    assert ds.data["n"].tolist() == [0, 0, 0, 1, 1, 1]
    assert ds.data["c_b"].tolist() == [0, 1, 1, 1, 0, 1]  # the gap was filled with "b" first
    np.testing.assert_array_equal(ds.test_idx, split)
    # Extra data come in the original layout and get the statistics fitted on the main table.
    ds.set_raw_extra_data(name="again", data=raw.iloc[::-1])
    np.testing.assert_array_equal(ds.get_X_y_data("again")[0], ds.get_X_y_data("main")[0][::-1])
    features = ds.meta_catalog.tags["preprocessing"]["features"]
    assert features[0]["imputation"] == "median" and features[0]["scaling"] == "minmax"
    assert ds.meta_catalog.tags["preprocessing"]["global_settings"]["target_feature"] == "y"

    ds.set_active_samples(sample_idx=[0, 1])
    ds.set_inactive_features(["n"])
    ds.reset_preprocess()
    assert ds.all_feature_names == ["x", "n", "c", "y"] and ds.data["x"].isna().sum() == 1
    assert ds.feature_names == ["x", "c"]  # settings made since are carried back
    assert ds.get_X_y_data()[0].shape[0] == 6 and ds.get_data_list() == ["main", "train", "test", "again"]
    assert ds.get_data("again")[0, 0] == 6.0  # extra data are back in their original form


INF = np.inf


@pytest.mark.parametrize(
    "step, x, z",
    [
        # infinite cells take no part in the statistics, like missing ones
        (("scale_numerical", {"method": "standardize"}),
         [-1.224744871391589, INF, 0.0, np.nan, 1.224744871391589], [-1.3416407864998738, -0.4472135954999579,
                                                                      0.4472135954999579, 1.3416407864998738, -INF]),
        (("scale_numerical", {"method": "minmax"}), [0.0, INF, 0.5, np.nan, 1.0], [0.0, 1 / 3, 2 / 3, 1.0, -INF]),
        # and imputation fills them, like missing ones
        (("impute_missing", {"method": "mean"}), [1.0, 3.0, 3.0, 3.0, 5.0], [1.0, 2.0, 3.0, 4.0, 2.5]),
        (("impute_missing", {"method": "median"}), [1.0, 3.0, 3.0, 3.0, 5.0], [1.0, 2.0, 3.0, 4.0, 2.5]),
        (("impute_missing", {"method": "most frequent"}), [1.0, 1.0, 3.0, 1.0, 5.0], [1.0, 2.0, 3.0, 4.0, 1.0]),
        (("bin_numerical", {"bins": 2}), [0.0, np.nan, 1.0, np.nan, 1.0], [0.0, 0.0, 1.0, 1.0, np.nan]),
    ],
)
def test_infinite_cells_never_spread_over_a_column(step, x, z):
    frame = pd.DataFrame({"x": [1.0, INF, 3.0, np.nan, 5.0], "z": [1.0, 2.0, 3.0, 4.0, -INF], "y": [0, 1, 0, 1, 0]})
    ds = LocalDataSet().load_dataframe(frame)
    method, kwargs = step
    getattr(ds, method)(features=["x", "z"], **kwargs)
    ds.preprocess()
    np.testing.assert_allclose(ds.data["x"], x, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(ds.data["z"], z, rtol=1e-12, atol=1e-15)


def test_the_raw_table_stays_as_loaded_when_the_working_table_changes(raw):
    ds = LocalDataSet().load_dataframe(raw)
    loaded = ds.raw_data.copy()
    ds.set_feature_type("n", "categorical")
    ds.impute_missing(features=["x"], method="median")
    ds.scale_numerical(features=["x"], method="minmax")
    ds.preprocess()
    assert not ds.data["x"].equals(loaded["x"])
    pd.testing.assert_frame_equal(ds.raw_data, loaded)
    pd.testing.assert_frame_equal(raw, loaded)


def test_preprocess_refusals(raw):
    ds = LocalDataSet().load_dataframe(raw)
    with pytest.raises(ValueError, match="numerical features; 'c' is categorical"):
        ds.impute_missing(features=["c"], method="mean")
    with pytest.raises(ValueError, match="holds a role"):
        ds.scale_numerical(features=["y"])
    with pytest.raises(ValueError, match="^Invalid feature name$"):
        ds.bin_numerical(features=["zz"])
    with pytest.raises(ValueError, match="Unsupported encoding method: label"):
        ds.encode_categorical(method="label")
    with pytest.raises(ValueError, match="fill_value"):
        ds.impute_missing(method="constant")
    for bad in [(1, 1), (0,), (0, 1, 2), ("a", "b"), (0, np.inf), 5]:
        with pytest.raises(ValueError, match="^minmax_range must be a pair"):
            ds.scale_numerical(method="minmax", minmax_range=bad)
    with pytest.raises(TypeError, match="Argument 'bins' has incorrect type"):
        ds.bin_numerical(bins=2.0)
    ds.preprocess()  # nothing recorded: the table stays as it is
    assert ds.data.equals(ds.raw_data)


def test_steps_recorded_after_preprocess_name_the_original_columns(raw):
    # Steps run on the table as it was before preprocessing, so a later step names the
    # original column; a derived one-hot column is no column of that table.
    ds = LocalDataSet().load_dataframe(raw)
    ds.encode_categorical(features=["c"], method="onehot")
    ds.bin_numerical(features=["n"], bins=2)
    ds.preprocess()
    with pytest.raises(ValueError, match="^Invalid feature name$"):
        ds.impute_missing(features=["c_a"], method="most frequent")
    ds.impute_missing(features=["c"], method="most frequent")
    ds.scale_numerical(features=["n"])  # numerical in that table, though binned now
    ds.impute_missing(method="mean")
    ds.preprocess()
    assert ds.all_feature_names == ["x", "n", "c_a", "c_b", "y"]
    assert ds.data["c_b"].tolist() == [0, 1, 1, 1, 0, 1] and not ds.data["x"].isna().any()
    # The binned column keeps its bin codes (uniform edges: 60 alone in the upper bin), and
    # the summary does not claim a scaling.
    assert ds.data["n"].tolist() == [0, 0, 0, 0, 0, 1]
    entry = ds.meta_catalog.tags["preprocessing"]["features"][1]
    assert (entry["binning"], entry["scaling"]) == ("uniform", None)


def test_role_on_a_derived_column_does_not_block_the_reset(raw):
    ds = LocalDataSet().load_dataframe(raw)
    ds.encode_categorical(features=["c"], method="onehot")
    ds.preprocess()
    ds.set_target("c_a")
    ds.set_prediction("c_b")
    assert ds.task_type == "Classification"
    ds.reset_preprocess()  # the one-hot columns are gone: the target falls back to its column
    assert ds.all_feature_names == ["x", "n", "c", "y"]
    assert ds.target_feature_name == "y" and ds.task_type == "Regression" and ds.prediction_name is None
    assert ds.feature_names == ["x", "n", "c"]


def test_reset_undoes_a_subsample_and_a_split_made_after_preprocessing(raw):
    ds = LocalDataSet().load_dataframe(raw, name="p")
    ds.set_random_split(test_ratio=0.5, random_state=1)
    train, test = ds.train_idx, ds.test_idx
    ds.impute_missing(features=["x"], method="median")
    ds.preprocess()
    ds.set_active_samples(sample_idx=[0, 2, 3, 5])
    ds.set_random_split(test_ratio=0.25, random_state=2)
    ds.reset_preprocess()
    np.testing.assert_array_equal(ds.train_idx, train)
    np.testing.assert_array_equal(ds.test_idx, test)
    assert ds.active_samples is None and ds.get_X_y_data("train")[0].shape[0] == train.size
    # without an earlier preprocess there is nothing to go back to: the split stays
    ds.set_random_split(test_ratio=0.5, random_state=3)
    moved = ds.test_idx
    ds.reset_preprocess()
    np.testing.assert_array_equal(ds.test_idx, moved)
