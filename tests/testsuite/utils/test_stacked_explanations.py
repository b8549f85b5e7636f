"""Permutation importance and partial dependence from stacked model calls equal
scikit-learn's own routines, errors included."""

import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.inspection import partial_dependence as sklearn_partial_dependence
from sklearn.inspection import permutation_importance as sklearn_permutation_importance

from quorix.models import QxClassifier, QxRegressor
from quorix.testsuite.utils.batching import copy_means, group_means, predict_copies
from quorix.testsuite.utils.partial_dependence import partial_dependence
from quorix.testsuite.utils.permutation import permutation_importance


def counted(model):
    calls = []
    if hasattr(model, "predict_function"):
        inner = model.predict_function
        model.predict_function = lambda X: (calls.append(len(X)), inner(X))[1]
    else:
        inner = model.predict_proba_function
        model.predict_proba_function = lambda X: (calls.append(len(X)), inner(X))[1]
    return model, calls


def reg_model(dtype=np.float64):
    return QxRegressor(lambda X: (np.sin(X[:, 0]) * X[:, 1] + X[:, 2] ** 2).astype(dtype), name="r")


def cls_model():
    def proba(X):
        p = 1 / (1 + np.exp(-(X[:, 0] * X[:, 1] + X[:, 3])))
        return np.column_stack([1 - p, p])

    return QxClassifier(proba, name="c")


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(120, 4))
    y = np.sin(X[:, 0]) * X[:, 1] + X[:, 2] ** 2 + rng.normal(scale=0.3, size=120)
    labels = (rng.uniform(size=120) < 1 / (1 + np.exp(-(X[:, 0] * X[:, 1] + X[:, 3])))).astype(float)
    return X, y, labels


@pytest.mark.parametrize("kind", ["regression", "classification"])
@pytest.mark.parametrize("random_state", [0, 123, None, "RandomState"])
def test_permutation_importance_equals_sklearn(data, kind, random_state):
    X, y, labels = data
    model, calls = counted(reg_model() if kind == "regression" else cls_model())
    target = y if kind == "regression" else labels

    def state():
        np.random.seed(5)  # None draws from the global generator
        return np.random.RandomState(7) if random_state == "RandomState" else random_state

    want = sklearn_permutation_importance(model, X, target, n_repeats=4, random_state=state())
    calls.clear()
    # A small budget: the 17 copies go to the model in several stacked calls.
    got = permutation_importance(model, X, target, n_repeats=4, random_state=state(), max_bytes=4 * X.nbytes)
    np.testing.assert_allclose(got.importances, want.importances, rtol=0, atol=1e-10)
    np.testing.assert_allclose(got.importances_mean, want.importances_mean, rtol=0, atol=1e-10)
    assert calls == [4 * len(X)] * 4 + [len(X)]


class OwnScore(RegressorMixin, BaseEstimator):
    """A regressor with a score of its own: negative mean absolute error."""

    def fit(self, X, y):
        self.fitted_ = True
        return self

    def predict(self, X):
        return X[:, 0]

    def score(self, X, y):
        return -np.mean(np.abs(y - self.predict(X)))


def test_permutation_importance_hands_other_cases_to_sklearn(data):
    X, y, _ = data
    model = OwnScore().fit(X, y)
    want = sklearn_permutation_importance(model, X, y, n_repeats=3, random_state=1)
    got = permutation_importance(model, X, y, n_repeats=3, random_state=1)
    np.testing.assert_array_equal(got.importances, want.importances)
    for bad in (0, 2.5):
        with pytest.raises(ValueError, match="'n_repeats' parameter"):
            permutation_importance(reg_model(), X, y, n_repeats=bad, random_state=0)


@pytest.mark.parametrize("features", [[0], [1, 2]])
@pytest.mark.parametrize("case", [
    ("regression", "auto", None, np.float64),
    ("regression", "auto", None, np.float32),
    ("classification", "auto", None, None),
    ("classification", "predict_proba", None, None),
    ("classification", "decision_function", None, None),
    ("regression", "auto", [True, False, False, False], np.float64),
])
def test_partial_dependence_equals_sklearn_brute(data, features, case):
    kind, response_method, categorical, dtype = case
    X = data[0].copy()
    X[:, 0] = np.round(X[:, 0])  # few distinct values: the categories of a categorical feature
    model = reg_model(dtype) if kind == "regression" else cls_model()
    kwargs = dict(features=features, grid_resolution=6, percentiles=(0.05, 0.95), response_method=response_method,
                  categorical_features=categorical)
    want = sklearn_partial_dependence(model, X, method="brute", kind="average", **kwargs)
    model, calls = counted(model)
    got = partial_dependence(model, X, max_bytes=10 * X.nbytes, **kwargs)
    assert set(got) == {"grid_values", "average"}
    for g, w in zip(got["grid_values"], want["grid_values"]):
        np.testing.assert_array_equal(g, w)
    assert got["average"].shape == want["average"].shape
    np.testing.assert_allclose(got["average"], want["average"], rtol=0, atol=1e-10)
    points = int(np.prod([len(v) for v in got["grid_values"]]))
    assert len(calls) == -(-points // 10) and sum(calls) == points * len(X)
    if dtype == np.float32:  # averaged in float32, as NumPy averages float32 predictions
        np.testing.assert_array_equal(got["average"], want["average"])


@pytest.mark.parametrize("kwargs, match", [
    (dict(percentiles=(0.6, 0.2)), "percentiles\\[0\\] must be strictly less"),
    (dict(response_method="predict_proba"), "ignored for regressors"),
    (dict(grid_resolution=1), "'grid_resolution' must be strictly greater than 1"),
])
def test_partial_dependence_keeps_sklearn_refusals(data, kwargs, match):
    X = data[0]
    args = dict(features=[0], grid_resolution=5, percentiles=(0.05, 0.95), response_method="auto")
    args.update(kwargs)
    for routine in (lambda: sklearn_partial_dependence(reg_model(), X, method="brute", **args),
                    lambda: partial_dependence(reg_model(), X, **args)):
        with pytest.raises(ValueError, match=match):
            routine()


def test_sklearn_partial_dependence_unchanged_for_other_callers(data):
    X = data[0]
    partial_dependence(reg_model(), X, features=[0], grid_resolution=5)  # installs the wrapper
    model, calls = counted(reg_model())
    sklearn_partial_dependence(model, X, features=[0], grid_resolution=5, method="brute")
    assert calls == [len(X)] * 5  # scikit-learn's own loop, one call per grid point


def test_predict_copies_budget_and_row_check():
    blocks = []

    def predict(block):
        blocks.append(block.shape[0])
        return block[:, 0]

    def build(start, stop):
        return np.repeat(np.arange(start, stop, dtype=float), 3)[:, None]

    got = predict_copies(predict, 5, 3, build, row_bytes=8, max_bytes=2 * 3 * 8)
    np.testing.assert_array_equal(got, np.repeat(np.arange(5.0), 3))
    assert blocks == [6, 6, 3]
    with pytest.raises(ValueError, match="returned 2 predictions for 3 rows"):
        predict_copies(lambda block: np.zeros(2), 1, 3, build, row_bytes=8)


@pytest.mark.parametrize("values", [
    np.random.default_rng(1).normal(size=40),
    np.r_[np.random.default_rng(2).normal(size=39), np.nan],
    np.random.default_rng(3).normal(size=(40, 2)),
    np.random.default_rng(4).normal(size=40).astype(np.float32),
])
def test_group_and_copy_means_equal_numpy(values):
    codes = np.repeat(np.arange(4), 10)
    means, counts = group_means(values, codes, 5)
    want = np.array([values[codes == g].astype(np.float64).mean(axis=0) for g in range(4)])
    np.testing.assert_allclose(means[:4], want, rtol=1e-12)
    assert np.all(np.isnan(means[4])) and list(counts) == [10, 10, 10, 10, 0]
    if values.dtype == np.float64:
        np.testing.assert_allclose(copy_means(values, 4), want, rtol=1e-12)
    else:  # averaged in its own type, as NumPy does
        np.testing.assert_array_equal(copy_means(values, 4), values.reshape(4, 10).mean(axis=1))
