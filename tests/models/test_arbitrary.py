import numpy as np
import pytest
from sklearn.base import clone

from quorix.models import QxClassifier, QxRegressor

X = np.array([[0.1, 1.0], [0.7, 2.0], [0.4, 3.0]])


class Calls:
    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


def test_regressor_without_fit_function():
    f = Calls(np.zeros(3))
    m = QxRegressor(f)
    assert m.is_fitted_ is True and m.__sklearn_is_fitted__()
    assert m.get_params() == {"predict_function": f, "fit_function": None, "name": None}
    with pytest.raises(ValueError, match=r"^The provided fit function is not callable\.$"):
        m.fit(X, [1, 2, 3])


def test_regressor_hyperparameters_reach_both_callables():
    f, g = Calls(np.arange(3.0)), Calls("ignored")
    m = QxRegressor(f, g, "reg", alpha=1)
    assert "is_fitted_" not in vars(m) and not m.__sklearn_is_fitted__()
    y = [1, 2, 3]
    assert m.fit(X, y) is m and m.is_fitted_ is True
    assert g.calls == [((X, y, None), {"alpha": 1})]
    np.testing.assert_array_equal(m.predict(X), np.arange(3.0))
    assert f.calls == [((X,), {"alpha": 1})]

    m.set_params(name="new")
    assert m.name == "new" and m.hyperparameters == {"alpha": 1}
    m.set_params(beta=2, predict_proba_function="just a hyperparameter")
    m.fit(X, y, np.ones(3))
    m.predict(X)
    expected = {"alpha": 1, "beta": 2, "predict_proba_function": "just a hyperparameter"}
    assert g.calls[-1][1] == expected and f.calls[-1][1] == expected


def test_callables_may_not_mutate_stored_hyperparameters():
    def f(X, **kw):
        kw["alpha"] = 99
        return X[:, 0]

    m = QxRegressor(f, alpha=1)
    m.predict(X)
    assert m.hyperparameters == {"alpha": 1}


def test_classifier_probabilities_without_hyperparameters_and_classes():
    p = Calls(np.column_stack([1 - X[:, 0], X[:, 0]]))
    g = Calls()
    m = QxClassifier(p, g, alpha=1)
    assert m.is_fitted_ is True and m.classes_ == [0, 1]
    np.testing.assert_array_equal(m.predict(X), [0, 1, 0])
    assert p.calls[-1] == ((X,), {})
    m.fit(X, np.array(["yes", "no", "yes"]))
    assert g.calls[-1][1] == {"alpha": 1}
    np.testing.assert_array_equal(m.classes_, ["no", "yes"])
    np.testing.assert_array_equal(m.predict(X), ["no", "yes", "no"])
    m.set_params(predict_function="a hyperparameter here")
    assert m.hyperparameters["predict_function"] == "a hyperparameter here"


@pytest.mark.parametrize("result", [np.array([0.2, 0.9, 0.4]), np.array([[0.2], [0.9], [0.4]])])
def test_classifier_returns_odd_shapes_unchanged(result):
    assert QxClassifier(lambda X: result).predict_proba(X) is result


def test_failing_fit_keeps_state():
    def boom(*a, **k):
        raise KeyError("boom")

    m = QxClassifier(lambda X: None, boom)
    with pytest.raises(KeyError):
        m.fit(X, ["a", "b", "c"])
    assert m.classes_ == [0, 1]
    r = QxRegressor(lambda X: None, boom)
    with pytest.raises(KeyError):
        r.fit(X, [1, 2, 3])
    assert "is_fitted_" not in vars(r)


@pytest.mark.parametrize(
    "model, action, message",
    [
        (QxRegressor(5), lambda m: m.predict(X), "The provided predict function is not callable."),
        (QxClassifier("text"), lambda m: m.predict_proba(X), "The provided predict proba function is not callable."),
        (QxClassifier(lambda X: X, fit_function=3), lambda m: m.fit(X, [0, 1, 0]), "The provided fit function is not callable."),
        (QxRegressor(lambda X: X).set_params(predict_function=1.5), lambda m: m.predict(X), "The provided predict function is not callable."),
    ],
)
def test_non_callables_fail_on_use(model, action, message):
    with pytest.raises(ValueError) as err:
        action(model)
    assert str(err.value) == message


@pytest.mark.parametrize("cls", [QxRegressor, QxClassifier])
def test_get_params_round_trip_and_clone(cls):
    f = lambda X: X  # noqa: E731
    m = cls(f, None, "m", alpha=1, beta=[1, 2])
    params = m.get_params(deep=False)
    assert params == m.get_params(deep=True)
    again = cls(**params)
    assert again.get_params() == params and again.hyperparameters == {"alpha": 1, "beta": [1, 2]}
    c = clone(m)
    assert type(c) is cls and c.name == "m" and c.hyperparameters == {"alpha": 1, "beta": [1, 2]}
    assert c.hyperparameters is not m.hyperparameters
