"""The built-in linear models: encoding, effect table, parameters, cloning."""

import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from quorix import DataSet
from quorix.models import QxElasticNet, QxLogisticRegression
from quorix.models.wrappers.builtin.linear_model import wrapper_func
from quorix.testsuite.interpret.linear_model.base import InterpretLinearModel

NAMES = ["x", "c", "s"]
TYPES = ["numerical", "categorical", "categorical"]


@pytest.fixture
def data():
    # "c" has the categories -1, 0, 1 (so 0 is not its first); "s" the categories 1, 2, 3.
    rng = np.random.default_rng(0)
    X = np.column_stack([rng.normal(size=60), rng.choice([-1.0, 0.0, 1.0], 60), rng.choice([1.0, 2.0, 3.0], 60)])
    y = 2.0 * X[:, 0] + 1.0 * (X[:, 1] == 0) + 3.0 * (X[:, 1] == 1) - 1.5 * (X[:, 2] == 3)
    y = y + 0.01 * rng.normal(size=60)
    return X, y


@pytest.fixture
def net(data):
    X, y = data
    return QxElasticNet(name="en", feature_names=NAMES, feature_types=TYPES, alpha=1e-4).fit(X, y)


def test_encoding_blocks_and_reference_level(net):
    assert [r["fidx"] for r in net.encoders_.values()] == [0, 1, 2]
    assert net.feature_names_out_list_ == [["x"], ["c_-1.0", "c_0.0", "c_1.0"], ["s_1.0", "s_2.0", "s_3.0"]]
    assert net.categories_list_[0] is None and net.categories_list_[1] == [-1.0, 0.0, 1.0]
    rows = np.array([[0.5, -1.0, 1.0], [1.5, 0.0, 2.0], [2.5, 1.0, 7.0]])  # 7 was never seen
    encoded = wrapper_func(net.encoders_)(rows)
    assert isinstance(encoded, pd.DataFrame)
    assert list(encoded.columns) == ["x", "c_-1.0", "c_0.0", "c_1.0", "s_1.0", "s_2.0", "s_3.0"]
    np.testing.assert_array_equal(encoded.to_numpy(), [[0.5, 0, 0, 0, 0, 0, 0],
                                                       [1.5, 0, 1, 0, 0, 1, 0],
                                                       [2.5, 0, 0, 1, 0, 0, 0]])
    assert net.coef_.shape == (7,) and net.intercept_.shape == (1,) and net.n_features_in_ == 3
    assert net.coef_[1] == 0.0 and net.coef_[4] == 0.0  # the reference columns are always zero


def test_default_names_and_types_and_other_types_pass_through(data):
    X, y = data
    m = QxElasticNet(alpha=1e-4).fit(X, y)
    assert m.feature_names_ == ["X0", "X1", "X2"] and m.feature_types_ == ["numerical"] * 3
    assert all(r["encoder"] is None for r in m.encoders_.values()) and m.coef_.shape == (3,)
    odd = QxElasticNet(feature_names=NAMES, feature_types=["numerical", "ordinal", "categorical"]).fit(X, y)
    assert odd.feature_names_out_list_[1] == ["c"] and odd.coef_.shape == (5,)


def test_effect_table_covers_the_coefficients(net, data):
    X, _ = data
    net.extract_model_info(X=X)
    table = net.quorix_effects_
    assert list(table) == ["main_effect"] and list(table["main_effect"]) == NAMES
    entry = table["main_effect"]["c"]
    assert entry["fidx"] == [1] and entry["type"] == "categorical" and entry["categories"] == [-1.0, 0.0, 1.0]
    assert entry["feature_names_out"] == ["c_-1.0", "c_0.0", "c_1.0"]
    np.testing.assert_array_equal(np.concatenate([e["coefs"] for e in table["main_effect"].values()]), net.coef_)
    means = [np.mean(net.predict_effect(fidx=j, X=X)) for j in range(3)]
    np.testing.assert_allclose(net.main_effect_mean_, means)
    assert not hasattr(net, "quorix_intercept_")


def test_effect_uses_the_feature_s_own_block_only(net, data):
    X, _ = data
    # Other columns zero-filled: category 0 of "c" is not its first, and must not leak in.
    pseudo = np.zeros((5, 3))
    pseudo[:, 0] = np.linspace(-1, 1, 5)
    effect = net.predict_effect(fidx=0, X=pseudo)
    assert isinstance(effect, np.ndarray) and effect.shape == (5,)
    np.testing.assert_array_equal(effect, pseudo[:, 0] * net.coef_[0])
    # A categorical feature: the coefficient of the row's category, 0 for the first one.
    np.testing.assert_array_equal(net.predict_effect(fidx=1, X=X), np.select([X[:, 1] == 0, X[:, 1] == 1],
                                                                             [net.coef_[2], net.coef_[3]], 0.0))
    # The effects add up to the prediction.
    total = net.intercept_[0] + sum(net.predict_effect(fidx=j, X=X) for j in range(3))
    np.testing.assert_allclose(total, net.predict(X), atol=1e-10)


def test_copies_of_the_user_s_lists(data):
    X, y = data
    names, types = list(NAMES), list(TYPES)
    m = QxElasticNet(feature_names=names, feature_types=types).fit(X, y)
    assert m.feature_names is names
    names[0], types[1] = "changed", "numerical"
    assert m.feature_names_ == NAMES and m.feature_types_ == TYPES


def test_constructor_and_parameters():
    m = QxElasticNet()
    assert m.name is None and m.feature_names is None and m.feature_types is None
    assert m.get_params() == m.estimator.get_params()
    assert QxElasticNet("en", None, None, 0.3).estimator.alpha == 0.3  # fourth positional: the estimator's
    assert QxLogisticRegression(C=0.5).get_params()["C"] == 0.5
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got int\)"):
        QxElasticNet(name=3)
    assert m.set_params(alpha=0.2) is m and m.estimator.alpha == 0.2
    with pytest.raises(ValueError, match="feature_names"):
        m.set_params(feature_names=["a"])
    rebuilt = QxElasticNet(**QxElasticNet(name="en", feature_names=NAMES).get_params())
    assert rebuilt.name is None and rebuilt.feature_names is None


@pytest.mark.parametrize("cls", [QxElasticNet, QxLogisticRegression])
def test_clone_keeps_name_and_encoding(cls, data):
    X, y = data
    model = cls(name="lin", feature_names=NAMES, feature_types=TYPES, max_iter=500)
    copy = clone(model)
    assert type(copy) is cls and copy is not model
    assert (copy.name, copy.feature_names, copy.feature_types) == ("lin", NAMES, TYPES)
    assert copy.feature_names is not model.feature_names and copy.estimator is not model.estimator
    assert copy.get_params() == model.get_params()
    target = y if cls is QxElasticNet else (y > 0).astype(int)
    fitted = clone(model).fit(X, target)
    assert fitted.feature_names_out_list_[1] == ["c_-1.0", "c_0.0", "c_1.0"]
    back = pickle.loads(pickle.dumps(fitted))
    out = "predict" if cls is QxElasticNet else "predict_proba"
    np.testing.assert_array_equal(getattr(back, out)(X), getattr(fitted, out)(X))


def test_logistic_regression(data):
    X, y = data
    m = QxLogisticRegression(feature_names=NAMES, feature_types=TYPES).fit(X, (y > 0).astype(int))
    assert m.coef_.shape == (7,) and m.intercept_.shape == (1,)
    assert m.decision_function(X).shape == (60,) and m.predict_proba(X).shape == (60, 2)
    np.testing.assert_allclose(m.decision_function(X), m.intercept_[0] + sum(m.predict_effect(fidx=j, X=X)
                                                                             for j in range(3)))


def test_refit_and_errors(data):
    X, y = data
    m = QxElasticNet(alpha=1e-4)
    with pytest.raises(AttributeError, match="encoders_"):
        m.predict(X)
    first = m.fit(X, y).coef_.copy()
    m.fit(X[:, [0, 1]], y)
    assert m.coef_.shape == (2,) and np.array_equal(m.coef_, m.estimator.coef_) and not np.array_equal(first[:2],
                                                                                                      m.coef_)
    with pytest.raises(ValueError):  # the estimator's own refusal, not retried without weights
        m.fit(X, y, sample_weight=np.ones(3))


def test_interpret_on_a_data_set_without_warnings():
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({"x": rng.normal(size=40), "c": rng.choice(["a", "b", "c"], 40)})
    frame["y"] = frame["x"] + (frame["c"] == "b")
    ds = DataSet().load_dataframe(frame, name="toy")
    ds.set_feature_type("c", "categorical")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    X, y, _ = ds.get_X_y_data("train")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model = QxElasticNet(feature_names=ds.feature_names, feature_types=ds.feature_types, alpha=1e-3).fit(X, y)
        model.predict(ds.get_X_y_data("test")[0])
        host = model.interpret(ds)
    assert isinstance(host, InterpretLinearModel) and host.model is model and host.dataset is ds
    np.testing.assert_allclose(model.main_effect_mean_,
                               [np.mean(model.predict_effect(fidx=j, X=X)) for j in range(2)])
    assert host.run_coef().key and host.run_effects(features="c").value["Effect"].shape == (3,)
