"""H-statistics of feature pairs."""

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.inspection import partial_dependence

from quorix.testsuite.explain.hstatistic import HStatistics

from .conftest import dataset, regressor


@pytest.fixture
def two_rows():
    """Test rows (0, 0) and (1, 1)."""
    frame = pd.DataFrame({"x0": [0.5, 0.0, 1.0], "x1": [0.5, 0.0, 1.0], "y": [0.3, 0.0, 1.5]})
    return dataset(frame, n_test=2)


@pytest.mark.parametrize("func, h", [(lambda X: X[:, 0] * X[:, 1], 0.5), (lambda X: X[:, 0] + X[:, 1], 0.0)])
def test_known_values(two_rows, func, h):
    result = HStatistics(two_rows, regressor(func)).run()
    assert result.key == "explain_hstatistic"
    assert list(result.inputs) == ["dataset", "features", "grid_resolution", "percentiles", "random_state",
                                   "response_method", "sample_size"]
    assert result.value["x0"]["x1"] == pytest.approx(h, abs=1e-12) and result.value["x1"]["x0"] == result.value["x0"]["x1"]
    assert np.isnan(result.value["x0"]["x0"])


def test_matrix_follows_the_given_order_and_equals_the_formula(reg_ds, reg_model):
    X = reg_ds.get_X_y_data(dataset="test")[0]
    model = regressor(lambda X: X[:, 0] * X[:, 1] + X[:, 1])
    result = HStatistics(reg_ds, model).run(features=["x1", "x0"], grid_resolution=5)
    assert list(result.table.index) == ["x1", "x0"] == list(result.table.columns) == list(result.value)
    assert result.options["xAxis"][0]["data"] == ["x1", "x0"]

    def pd_(cols):
        return partial_dependence(model, X, features=cols, grid_resolution=5, percentiles=(0, 1),
                                  method="brute", kind="average")["average"][0]

    mu = model.predict(X).mean()
    P = pd_([0, 1]) - mu
    R = P - (pd_([0]) - mu)[:, None] - (pd_([1]) - mu)[None, :]
    assert result.table.loc["x1", "x0"] == pytest.approx(np.sum(R ** 2) / np.sum(P ** 2), rel=1e-10)


def test_one_stacked_call_per_feature_and_pair(reg_ds):
    model = regressor(lambda X: X[:, 0] * X[:, 1])
    HStatistics(reg_ds, model).run(grid_resolution=4)
    assert model.calls == 1 + 3 + 3  # the mean prediction, three features, three pairs


def test_flat_model_gives_nan_with_a_warning(two_rows):
    with pytest.warns(RuntimeWarning):
        result = HStatistics(two_rows, regressor(lambda X: np.zeros(len(X)))).run()
    assert np.isnan(result.value["x0"]["x1"])


def test_one_and_no_features(reg_ds, reg_model):
    one = HStatistics(reg_ds, reg_model).run(features=["x0"])
    assert one.table.shape == (1, 1) and np.isnan(one.value["x0"]["x0"])
    # no feature at all is refused, by the class as by the suite
    with pytest.raises(ValueError, match=r"^features must be a non-empty tuple or list of feature names, or None, "
                                         r"got an empty list\.$"):
        HStatistics(reg_ds, reg_model).run(features=[])


class PlainClassifier(ClassifierMixin, BaseEstimator):
    """A fitted binary classifier without ``classes_``."""

    name = "plain"

    def fit(self, X, y):
        return self

    def __sklearn_is_fitted__(self):
        return True

    def predict_proba(self, X):
        p = 1 / (1 + np.exp(-np.asarray(X)[:, 0]))
        return np.column_stack([1 - p, p])


def test_classification_model_gets_the_classes_of_the_whole_split(cls_ds):
    model = PlainClassifier()
    HStatistics(cls_ds, model).run(features=["x0", "x1"], sample_size=5)
    np.testing.assert_array_equal(model.classes_, np.unique(cls_ds.get_X_y_data(dataset="test")[1]))


def test_sampling_reseeds_the_global_generator(reg_ds, reg_model):
    a = HStatistics(reg_ds, reg_model).run(sample_size=10, random_state=3)
    after = np.random.rand()
    b = HStatistics(reg_ds, reg_model).run(sample_size=10, random_state=3)
    assert np.random.rand() == after
    pd.testing.assert_frame_equal(a.table, b.table)


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(percentiles=[0, 1]), TypeError, "expected tuple, got list"),
    (dict(random_state=True), TypeError, "expected int, got bool"),
    (dict(dataset=None), TypeError, "expected str, got NoneType"),
    (dict(features=["x0", "nope"]), ValueError, "features names 'nope', which is not a feature of the data set"),
    (dict(percentiles=(0.9, 0.1)), ValueError, "percentiles must be two fractions \\(low, high\\) with 0 <= low < high"),
])
def test_refusals(reg_ds, kwargs, error, match):
    model = regressor(lambda X: X[:, 0])
    read = []
    get = reg_ds.get_X_y_data
    reg_ds.get_X_y_data = lambda **kw: (read.append(kw), get(**kw))[1]
    with pytest.raises(error, match=match):
        HStatistics(reg_ds, model).run(**kwargs)
    if error is TypeError or "nope" in str(kwargs):
        assert read == [] and model.calls == 0
