import numpy as np
import pytest
from sklearn.base import clone

from quorix.models import QxScoredClassifier, QxScoredRegressor


class StubDataSet:
    """Only what the stored-prediction wrappers read of a data set."""

    def __init__(self, splits, prediction_name=None, prediction_proba_name=None):
        # splits: name -> (X, full table with columns f0, f1, pred, proba)
        self.splits = splits
        self.prediction_name = prediction_name
        self.prediction_proba_name = prediction_proba_name
        self.all_feature_names = ["f0", "f1", "pred", "proba"]

    def get_data_list(self):
        return list(self.splits)

    def get_X_y_data(self, dataset="main"):
        return self.splits[dataset][0].copy(), None, None

    def get_data(self, dataset="main", active_sample=True, active_feature=False):
        assert active_sample is True and active_feature is False
        return self.splits[dataset][1].copy()


def make_split(X, offset):
    n = X.shape[0]
    pred = np.arange(n) + offset
    proba = np.linspace(0.8, 0.1, n)
    return X, np.column_stack([X, pred, proba])


@pytest.fixture
def ds():
    rng = np.random.default_rng(1)
    main = rng.normal(size=(6, 2))
    return StubDataSet(
        {
            "main": make_split(main, 0),
            "train": make_split(main[:4], 100),
            "test": make_split(main[4:], 200),
            "copy_of_test": make_split(main[4:], 300),
        },
        prediction_name="pred",
        prediction_proba_name="proba",
    )


def test_regressor_predicts_the_matching_split(ds):
    m = QxScoredRegressor(ds, name="stored")
    assert m.prediction_name == "pred" and m.is_fitted_ is True and m.__sklearn_is_fitted__()
    np.testing.assert_array_equal(m.predict(ds.get_X_y_data("test")[0]), [200, 201])
    np.testing.assert_array_equal(m.predict(ds.get_X_y_data("main")[0]), np.arange(6))
    # First split in the data set's order wins a tie ("test" before "copy_of_test").
    np.testing.assert_array_equal(m.predict(ds.splits["copy_of_test"][0]), [200, 201])


def test_classifier_two_columns(ds):
    m = QxScoredClassifier(ds)
    assert m.classes_ == [0, 1]
    proba = m.predict_proba(ds.get_X_y_data("train")[0])
    np.testing.assert_allclose(proba[:, 1], np.linspace(0.8, 0.1, 4))
    np.testing.assert_allclose(proba[:, 0], 1 - np.linspace(0.8, 0.1, 4))
    np.testing.assert_array_equal(m.predict(ds.get_X_y_data("train")[0]), [1, 1, 0, 0])


@pytest.mark.parametrize(
    "transform",
    [
        lambda X: X[:1],  # some rows only
        lambda X: X[::-1],  # another row order
        lambda X: X.astype(np.float32),  # another element type
    ],
)
def test_other_matrices_match_nothing(ds, transform):
    X = transform(ds.get_X_y_data("test")[0])
    with pytest.raises(ValueError, match=r"^Prediction for this X not available\.$"):
        QxScoredRegressor(ds).predict(X)
    with pytest.raises(ValueError, match=r"^Prediction proba for this X not available\.$"):
        QxScoredClassifier(ds).predict_proba(X)


def test_labelled_frame_with_other_columns_matches_nothing(ds):
    import pandas as pd

    X = pd.DataFrame(ds.get_X_y_data("test")[0], columns=["a", "b"])
    with pytest.raises(ValueError, match="not available"):
        QxScoredRegressor(ds).predict(X)


def test_no_splits_and_column_choice(ds):
    empty = StubDataSet({}, prediction_name="pred")
    with pytest.raises(ValueError, match="Prediction for this X not available."):
        QxScoredRegressor(empty).predict(np.ones((2, 2)))
    # An explicit name wins over the data set's; it is resolved once.
    m = QxScoredRegressor(ds, prediction_name="proba")
    ds.prediction_name = "f0"
    assert m.prediction_name == "proba"
    np.testing.assert_allclose(m.predict(ds.get_X_y_data("test")[0]), [0.8, 0.1])
    with pytest.raises(ValueError):  # the lookup of an unknown column
        QxScoredRegressor(ds, prediction_name="missing").predict(ds.get_X_y_data("test")[0])


@pytest.mark.parametrize(
    "cls, message",
    [
        (QxScoredRegressor, "prediction_name is not specified and dataset also does not set prediction_name"),
        (QxScoredClassifier, "prediction_proba_name is not specified and dataset also does not set prediction_proba_name"),
    ],
)
def test_missing_column_name(cls, message):
    with pytest.raises(ValueError) as err:
        cls(StubDataSet({}))
    assert str(err.value) == message


class Text(str):
    pass


@pytest.mark.parametrize("cls, column", [(QxScoredRegressor, "prediction_name"), (QxScoredClassifier, "prediction_proba_name")])
@pytest.mark.parametrize(
    "kwargs, argument, got",
    [
        ({"COLUMN": 1}, "COLUMN", "int"),
        ({"COLUMN": Text("pred")}, "COLUMN", "Text"),
        ({"name": 1.5}, "name", "float"),
        ({"COLUMN": 1, "name": 2}, "COLUMN", "int"),  # the column is tested first
    ],
)
def test_argument_types(ds, cls, column, kwargs, argument, got):
    kwargs = {column if k == "COLUMN" else k: v for k, v in kwargs.items()}
    argument = column if argument == "COLUMN" else argument
    with pytest.raises(TypeError) as err:
        cls(ds, **kwargs)
    assert str(err.value) == f"Argument '{argument}' has incorrect type (expected str, got {got})"


@pytest.mark.parametrize("cls", [QxScoredRegressor, QxScoredClassifier])
def test_get_params_and_clone(ds, cls):
    m = cls(ds, None, "s")
    params = m.get_params()
    assert set(params) == {"dataset", "name", "prediction_name" if cls is QxScoredRegressor else "prediction_proba_name"}
    c = clone(m)
    assert type(c) is cls and c.name == "s"
