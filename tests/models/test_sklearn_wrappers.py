import copy
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.utils.validation import check_is_fitted

from quorix.models import QxSKLearnClassifier, QxSKLearnRegressor

WRAPPERS = [QxSKLearnRegressor, QxSKLearnClassifier]


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 3))
    return X, X[:, 0] + 0.1 * rng.normal(size=40), (X[:, 0] > 0).astype(int)


class Recorder:
    """An estimator that records its fit calls; ``fails`` decides what the first call raises."""

    def __init__(self, fails=None, alpha=1.0):
        self.fails = fails
        self.alpha = alpha
        self.calls = []

    def fit(self, X, y, sample_weight=None):
        self.calls.append(sorted(k for k, v in {"X": X, "y": y, "sample_weight": sample_weight}.items()))
        self.calls[-1].append(sample_weight is None)
        if self.fails is not None:
            raise self.fails
        self.coef_ = 1.0
        return self

    def set_params(self, **params):
        self.last_set = params
        for k, v in params.items():
            if k not in ("fails", "alpha"):
                raise ValueError(f"Invalid parameter {k!r}")
            setattr(self, k, v)
        return self

    def predict(self, X):
        return np.column_stack([X[:, 0], X[:, 0]])


class NoWeights:
    def __init__(self):
        self.calls = []

    def fit(self, X, y):
        self.calls.append("X,y")
        self.coef_ = 1.0
        return self


class OtherNames:
    def fit(self, data, target, sample_weight=None):
        return self


@pytest.mark.parametrize("cls", WRAPPERS)
def test_constructor_name_types(cls):
    assert cls(LinearRegression()).name is None
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got int\)$"):
        cls(LinearRegression(), name=3)

    class Text(str):
        pass

    with pytest.raises(TypeError, match="expected str, got Text"):
        cls(LinearRegression(), name=Text("x"))
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("cls", WRAPPERS)
def test_estimator_held_by_reference_and_fit_in_place(cls, data):
    X, y, yc = data
    est = LogisticRegression() if cls is QxSKLearnClassifier else LinearRegression()
    w = cls(est, name="m")
    assert w.__sklearn_is_fitted__() is False
    assert w.fit(X, yc if cls is QxSKLearnClassifier else y) is w
    assert w.estimator is est and w.__sklearn_is_fitted__() is True
    check_is_fitted(w)
    np.testing.assert_array_equal(w.coef_, est.coef_)  # read through the fallback
    with pytest.raises(AttributeError):
        w.no_such_attribute


def test_weights_retried_only_when_fit_takes_none(data):
    X, y, _ = data
    est = NoWeights()
    w = QxSKLearnRegressor(est)
    assert w.__sklearn_is_fitted__() is False
    assert w.fit(X, y, sample_weight=np.ones(40)) is w
    assert est.calls == ["X,y"] and w.__sklearn_is_fitted__()
    # Without weights the first call still passes sample_weight=None.
    rec = Recorder()
    QxSKLearnRegressor(rec).fit(X=X, y=y)
    assert rec.calls == [["X", "sample_weight", "y", True]]


@pytest.mark.parametrize(
    "error, n_calls",
    [(TypeError("inner type error"), 1), (ValueError("bad values"), 1)],
)
def test_errors_of_weight_taking_estimator_are_not_retried(data, error, n_calls):
    X, y, _ = data
    rec = Recorder(fails=error)
    w = QxSKLearnRegressor(rec, name="m")
    with pytest.raises(type(error), match=str(error)):
        w.fit(X, y, sample_weight=np.ones(40))
    assert len(rec.calls) == n_calls
    assert vars(w) == {"name": "m", "estimator": rec}


def test_fit_with_other_parameter_names_fails(data):
    X, y, _ = data
    with pytest.raises(TypeError):
        QxSKLearnRegressor(OtherNames()).fit(X, y)


@pytest.mark.parametrize("cls", WRAPPERS)
def test_get_params_and_clone(cls):
    est = LinearRegression(fit_intercept=False)
    w = cls(est, name="m")
    assert list(w.get_params(deep=True)) == ["name", "estimator"]
    assert w.get_params(deep=False) == {"name": "m", "estimator": est}
    assert w.get_params()["estimator"] is est
    c = clone(w)
    assert type(c) is cls and c.name == "m"
    assert c.estimator is not est and c.estimator.fit_intercept is False


def test_set_params_order_and_errors():
    old, new = Recorder(), Recorder()
    w = QxSKLearnRegressor(old)
    assert w.set_params(name="renamed") is w
    assert w.name == "renamed" and old.last_set == {}
    w.set_params(estimator=new, alpha=0.5)
    assert w.estimator is new and new.alpha == 0.5 and old.alpha == 1.0
    with pytest.raises(ValueError, match="Invalid parameter 'step__param'"):
        w.set_params(name="again", step__param=1)
    assert w.name == "again"
    assert new.last_set == {"step__param": 1}  # never split at the double underscore


def test_hooks_return_estimator_output_unchanged(data):
    X, y, yc = data
    r = QxSKLearnRegressor(Recorder())
    assert r.predict(X).shape == (40, 2)
    lr = LogisticRegression().fit(X, yc)
    c = QxSKLearnClassifier(lr)
    np.testing.assert_array_equal(c.predict_proba(X), lr.predict_proba(X))
    np.testing.assert_array_equal(c.predict(X), lr.predict(X))
    np.testing.assert_array_equal(c.classes_, lr.classes_)
    assert 0.9 < c.score(X, yc) <= 1.0


@pytest.mark.parametrize("cls", WRAPPERS)
def test_copies_and_pickles_without_fallback_recursion(cls, data, tmp_path):
    X, _, yc = data
    w = cls(LogisticRegression().fit(X, yc), name="m")
    bare = cls.__new__(cls)  # no estimator yet, as while being restored
    with pytest.raises(AttributeError):
        bare.estimator
    assert bare.__sklearn_is_fitted__() is False
    dup = copy.deepcopy(w)
    assert type(dup) is cls and dup.estimator is not w.estimator

    class SharedOnCopy(Recorder):
        def __deepcopy__(self, memo):
            return self

    # The estimator's own copy hook must not stand in for the wrapper's.
    dup = copy.deepcopy(cls(SharedOnCopy()))
    assert type(dup) is cls
    w.save(tmp_path / "w.pkl")
    with open(tmp_path / "w.pkl", "rb") as f:
        back = pickle.load(f)
    np.testing.assert_array_equal(back.predict(X), w.predict(X))


@pytest.mark.parametrize(
    "cls, bases",
    [
        (QxSKLearnRegressor, ("RegressorMixin", "ModelBaseRegressor")),
        (QxSKLearnClassifier, ("ClassifierMixin", "ModelBaseClassifier")),
    ],
)
def test_bases_and_own_operations(cls, bases):
    assert tuple(b.__name__ for b in cls.__bases__) == bases
    for op in ("__init__", "__getattr__", "__sklearn_is_fitted__", "get_params", "set_params", "fit"):
        assert op in vars(cls)


def test_pipeline_without_weights_fits(data):
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    X, y, _ = data
    w = QxSKLearnRegressor(make_pipeline(StandardScaler(), LinearRegression()))
    assert w.fit(X, y) is w and w.__sklearn_is_fitted__()
    assert w.predict(X).shape == (40,)
    # Weights it cannot take by that name are not dropped silently.
    with pytest.raises(ValueError, match="sample_weight"):
        w.fit(X, y, sample_weight=np.ones(40))
