"""The interpretation hosts on the package's tree models and on a linear stand-in."""

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

from quorix import DataSet
from quorix.models import QxDecisionTreeRegressor, QxLGBMClassifier, QxXGBRegressor
from quorix.testsuite.interpret.fanova.base import InterpretFANOVA
from quorix.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree
from quorix.testsuite.interpret.linear_model.base import InterpretLinearModel
from quorix.utils.results import ValidationResult
from tests.testsuite.interpret.fanova.hosts import FakeDataSet


@pytest.fixture(autouse=True)
def few_threads():
    with threadpool_limits(limits=2):
        yield


@pytest.fixture(scope="module")
def housing():
    ds = DataSet()
    ds.load("CaliforniaHousing")
    X, y, _ = ds.get_X_y_data("train")
    model = QxXGBRegressor(n_estimators=20, max_depth=2, n_jobs=1, name="xgb").fit(X, y)
    return ds, model, model.interpret(ds)


def test_tree_model_interpretation_on_a_builtin_data_set(housing):
    ds, model, host = housing
    assert isinstance(host, InterpretFANOVA) and host.model is model and host.dataset is ds
    results = [host.run_fi(), host.run_ei(), host.run_fi_pointwise(sample_index=5),
               host.run_ei_pointwise(sample_index=5), host.run_effects(features="MedInc", grid_size=10)]
    assert [r.key for r in results] == ["interpret_ei", "interpret_ei", "interpret_fi_local",
                                        "interpret_ei_pointwise", "interpret_effect"]
    assert all(isinstance(r, ValidationResult) and r.options for r in results)
    assert results[0].table["Score"].sum() == pytest.approx(1.0)
    assert results[1].table["Importance"].sum() == pytest.approx(1.0)
    assert list(results[1].table["Name"]) == host.get_main_effects() + host.get_interactions()
    # One sample's contributions add up to its prediction minus the intercept.
    X, _, _ = ds.get_X_y_data("test")
    contributions = host.run_fi_pointwise(sample_index=5, centered=False).value["Importance"]
    assert contributions.sum() == pytest.approx(model.predict(X[[5]])[0] - model.quorix_intercept_, abs=1e-4)
    effects = host.run_ei_pointwise(sample_index=5).value
    assert effects["Importance"].sum() == pytest.approx(contributions.sum(), abs=1e-9)
    pair = host.get_interactions()[0]
    shown = effects["Values"][list(effects["Name"]).index(pair)]
    assert shown.startswith("(") and shown.count(",") == 1


def test_mixin_publishes_the_interpreter_s_table(housing):
    ds, model, _ = housing
    interpreter = model.predict_effect.__self__
    assert isinstance(interpreter, InterpretEnsembleTree)
    assert model.quorix_effects_ is interpreter.effects_ and model.quorix_intercept_ == interpreter.intercept_
    grid = np.zeros((7, ds.n_features))
    grid[:, 0] = np.linspace(0, 10, 7)
    np.testing.assert_array_equal(model.predict_effect(fidx=0, X=grid), interpreter._predict_effect(fidx=0, X=grid))
    before = model.quorix_effects_
    X, _, _ = ds.get_X_y_data("test")
    model.extract_model_info(X=X[:300], feature_names=ds.feature_names, feature_types=ds.feature_types)
    assert model.quorix_effects_ is not before
    model.interpret(ds)
    assert model.quorix_effects_ is not before and model.predict_effect.__self__ is not interpreter


def test_classifier_host_predicts_the_positive_class():
    ds = DataSet()
    ds.load("SimuCredit")
    X, y, _ = ds.get_X_y_data("train")
    model = QxLGBMClassifier(n_estimators=10, max_depth=2, num_leaves=4, n_jobs=1).fit(X, y.ravel())
    host = model.interpret(ds)
    res = host.run_fi_pointwise(sample_index=0, centered=False)
    X_test, _, _ = ds.get_X_y_data("test")
    p = model.predict_proba(X_test[[0]])[0, 1]
    assert res.options["title"]["text"].startswith("Predicted: " + format(p, "0.4f"))
    margin = model.decision_function(X_test[[0]])[0]
    assert res.value["Importance"].sum() + model.quorix_intercept_ == pytest.approx(margin, abs=1e-4)


class LinearStandIn:
    """A fitted linear model with the effect-table members of the package's linear models."""

    name = "glm"

    def __init__(self):
        self.coef_ = np.array([2.0, 0.0, 3.0, -1.0])  # x (numerical), c (categories 0, 1, 2)
        self.quorix_effects_ = {"main_effect": {
            "x": {"fidx": [0], "type": "numerical", "categories": None, "coefs": self.coef_[:1],
                  "feature_names_out": ["x"]},
            "c": {"fidx": [1], "type": "categorical", "categories": [0.0, 1.0, 2.0], "coefs": self.coef_[1:],
                  "feature_names_out": ["c_0", "c_1", "c_2"]},
        }}

    def predict_effect(self, fidx, X):
        if fidx == 0:
            return 2.0 * X[:, 0]
        return np.select([X[:, 1] == 1.0, X[:, 1] == 2.0], [3.0, -1.0], 0.0)

    def predict(self, X):
        return 0.5 + self.predict_effect(0, X) + self.predict_effect(1, X)


def test_linear_host_views():
    X = np.array([[1.0, 0.0], [2.0, 1.0], [3.0, 2.0], [0.0, 1.0]])
    ds = FakeDataSet(X, names=["x", "c"], types=["numerical", "categorical"])
    host = InterpretLinearModel(model=LinearStandIn(), dataset=ds)
    assert list(host.run_coef().table["Name"]) == ["x", "c_0", "c_1", "c_2"]
    names, _, coefs, prediction = host.calculate_linear_fi_pointwise(X=X[2])
    assert names == ["x", "c"] and list(coefs) == [2.0, -1.0] and prediction[0] == pytest.approx(5.5)
    assert list(host.calculate_linear_fi_pointwise(X=X[0])[2]) == [2.0, 0.0]  # the reference level
    res = host.run_linear_fi_pointwise(sample_index=1, centered=False)
    np.testing.assert_allclose(res.value["Importance"], [4.0, 3.0])
    assert host.get_interactions() == [] and host.get_main_effects() == ["x", "c"]
    ei = host.run_ei()
    assert list(ei.table["Name"]) == ["x", "c"] and ei.table["Importance"].sum() == pytest.approx(1.0)
    assert host.run_effects("c").value["Effect"].tolist() == [0.0, 3.0, -1.0]
    assert not host.run_effects(("x", "c"), grid_size=3).value["Effect"].any()  # no interactions
    for run in ("run_coef", "run_ei", "run_ei_pointwise", "run_fi", "run_linear_fi_pointwise"):
        assert getattr(InterpretLinearModel, run).__doc__


def _spread(j, k):
    # effects of very different sizes and offsets: sums whose order changes their last bits
    return lambda X: (X[:, j] * 10.0 ** (3 * j - 4) + 1e5 * (j % 2)) if k is None else X[:, j] * X[:, k] * 1e3


@pytest.mark.parametrize("threads", [1, 2, 8])
@pytest.mark.parametrize("n_rows", [0, 1, 2, 9, 4099])
@pytest.mark.parametrize("effects", [[0], [0, 1, 2, (0, 2), (1, 2)]], ids=["one effect", "mains and pairs"])
def test_importances_equal_the_variances_of_the_effect_matrix(monkeypatch, threads, n_rows, effects):
    """One pass over the effects gives the numbers of ``values.var(axis=0)`` of the rows x
    effects matrix, to the last bit (NumPy sums two or more columns row by row, one column
    pairwise), whatever number of effects the native pool takes at once."""
    from quorix import _native
    from tests.testsuite.interpret.fanova.hosts import FakeDataSet, FakeModel

    monkeypatch.setattr(_native, "max_threads", lambda: threads)

    X = np.random.default_rng(n_rows).lognormal(0.0, 2.0, size=(n_rows, 3))
    names = ["x0", "x1", "x2"]
    table = {"main_effect": {names[e]: {"fidx": [e]} for e in effects if isinstance(e, int)},
             "interaction": {"%s & %s" % (names[e[0]], names[e[1]]): {"fidx": list(e)}
                             for e in effects if not isinstance(e, int)}}
    functions = {(e if isinstance(e, int) else tuple(e)): _spread(*((e, None) if isinstance(e, int) else e))
                 for e in effects}
    host = InterpretFANOVA(model=FakeModel(table, functions), dataset=FakeDataSet(X, names=names))
    listed, values = host._effect_values(X)
    expected = values.var(axis=0) if n_rows else np.zeros(len(listed))
    total = expected.sum()
    shares = expected / total if total > 0 else np.zeros_like(expected)
    scores = np.zeros(3)
    for k, (_, kind, pos) in enumerate(listed):
        for j in pos:
            scores[j] += expected[k] if kind == "main" else 0.5 * expected[k]
    scores = scores / scores.sum() if scores.sum() > 0 else scores
    (fi_names, fi), (ei_names, ei) = host.calculate_fi_ei(X)
    assert list(fi_names) == names and list(ei_names) == [name for name, _, _ in listed]
    np.testing.assert_array_equal(ei, shares)
    np.testing.assert_array_equal(fi, scores)
    np.testing.assert_array_equal(host.calculate_ei(X)[1], shares)
    np.testing.assert_array_equal(host.calculate_fi(X)[1], scores)


@pytest.mark.parametrize("make", [lambda: QxXGBRegressor(n_estimators=20, max_depth=2, n_jobs=1),
                                  lambda: QxDecisionTreeRegressor(max_depth=2)],
                         ids=["xgboost", "single-precision tree"])
def test_tree_models_give_the_variances_of_their_effects_in_one_pass(make):
    """A decomposed tree model hands the host every effect's variance at once: the numbers
    of ``values.var(axis=0)`` of its effect matrix, to the last bit."""
    rng = np.random.default_rng(4)
    X = np.round(rng.normal(size=(3000, 4)), 1)  # many rows on the split points
    y = 5.0 * (X[:, 0] > 0) * (X[:, 1] > 0.3) + X[:, 2] + 0.1 * rng.normal(size=3000)
    names = ["a", "b", "c", "d"]
    model = make().fit(X, y)
    model.extract_model_info(X=X, feature_names=names, feature_types=["numerical"] * 4)
    assert callable(model.quorix_effect_variances)
    host = InterpretFANOVA(model=model, dataset=FakeDataSet(X, names=names))
    listed, values = host._effect_values(X)
    assert len(listed) > 1
    np.testing.assert_array_equal(host._effect_variances(X)[1], values.var(axis=0))
