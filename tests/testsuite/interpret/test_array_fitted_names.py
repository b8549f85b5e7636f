"""Models fitted on arrays, without feature names of their own, read with the data set's names."""

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes
from threadpoolctl import threadpool_limits

import quorix
from quorix import DataSet
from quorix.models import QxElasticNet, QxLogisticRegression, QxMoEClassifier, QxMoERegressor


@pytest.fixture(autouse=True)
def few_threads():
    with threadpool_limits(limits=2):
        yield


def dataset_of(frame, name, categorical=()):
    ds = DataSet(name)
    ds.load_dataframe(frame)
    for column in categorical:
        ds.set_feature_type(column, "categorical")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


@pytest.fixture(scope="module")
def small():
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"age": rng.uniform(20, 70, 300), "income": rng.normal(50, 10, 300),
                          "color": rng.integers(0, 3, 300).astype(float)})
    y = 0.05 * frame["age"] - 0.1 * frame["income"] + frame["color"] + rng.normal(0, 0.2, 300)
    return (dataset_of(frame.assign(y=y), "names-reg", ["color"]),
            dataset_of(frame.assign(y=(y > np.median(y)).astype(int)), "names-clf", ["color"]))


LINEAR = [
    ("elastic-net", lambda ds: QxElasticNet(feature_types=ds.feature_types, alpha=1e-3), 0),
    ("logistic", lambda ds: QxLogisticRegression(feature_types=ds.feature_types), 1),
    ("elastic-net-untyped", lambda ds: QxElasticNet(alpha=1e-3), 0),
]


@pytest.mark.parametrize("name, make, which", LINEAR, ids=[m[0] for m in LINEAR])
def test_linear_models_fitted_on_arrays_show_the_data_set_names(small, name, make, which):
    ds = small[which]
    X, y, _ = ds.get_X_y_data("train")
    model = make(ds).fit(X, y.ravel())
    assert model.feature_names_ == ["X0", "X1", "X2"]  # the model's own reading is unchanged
    ts = quorix.TestSuite(ds, model)
    assert ts.get_main_effects() == ds.feature_names
    coef = list(ts.interpret_coef().table["Name"])
    typed = name != "elastic-net-untyped"
    assert coef == (["age", "income", "color_0.0", "color_1.0", "color_2.0"] if typed else ds.feature_names)
    assert set(ts.interpret_ei().table["Name"]) == set(ds.feature_names)
    local = ts.interpret_linear_fi_pointwise(sample_index=0).table
    assert list(local["Name"]) == ds.feature_names and (local["Coefficients"] != 0).all()
    assert ts.interpret_effects(features="age").value["Effect"].std() > 0
    # Every row's effects add up to the raw output, whatever the names.
    X_test, _, _ = ds.get_X_y_data("test")
    total = sum(model.predict_effect(fidx=j, X=X_test) for j in range(3)) + model.intercept_[0]
    if which:
        p = model.predict_proba(X_test)[:, 1]
        raw = np.log(p / (1 - p))
    else:
        raw = model.predict(X_test)
    np.testing.assert_allclose(total, raw, atol=1e-6)


def test_a_model_with_names_of_its_own_keeps_them(small):
    ds, _ = small
    X, y, _ = ds.get_X_y_data("train")
    model = QxElasticNet(feature_names=["p", "q", "r"], alpha=1e-3).fit(X, y.ravel())
    model.interpret(ds)
    assert list(model.quorix_effects_["main_effect"]) == ["p", "q", "r"]


@pytest.mark.parametrize("which", [0, 1], ids=["regression", "classification"])
def test_mixtures_of_experts_fitted_on_arrays_show_the_data_set_names(small, which):
    ds = small[which]
    X, y, _ = ds.get_X_y_data("train")
    cls = QxMoERegressor if which == 0 else QxMoEClassifier
    model = cls(n_clusters=2, feature_types=ds.feature_types).fit(X, y.ravel())
    ts = quorix.TestSuite(ds, model)
    for table in ts.interpret_ei().table.values():
        assert set(table["Name"]) == set(ds.feature_names)
    for feature in ds.feature_names:
        averaged = ts.interpret_effects_moe_average(features=feature)
        assert len(averaged.value["Effect"]) == len(averaged.value["Value"]) > 0
    experts = ts.interpret_effects(features="income").value
    assert set(experts) >= set(model.estimators_)


@pytest.mark.parametrize("load", [load_breast_cancer, load_diabetes], ids=["breast-cancer", "diabetes"])
def test_bundled_real_data_fitted_as_the_readme_does(load):
    ds = dataset_of(load(as_frame=True).frame, load.__name__)
    X, y, _ = ds.get_X_y_data("train")
    classification = load is load_breast_cancer
    linear = (QxLogisticRegression(max_iter=5000) if classification else QxElasticNet(alpha=1e-3)).fit(X, y.ravel())
    moe = (QxMoEClassifier if classification else QxMoERegressor)(n_clusters=2).fit(X, y.ravel())
    ts = quorix.TestSuite(ds, linear)
    assert list(ts.interpret_coef().table["Name"]) == ds.feature_names
    assert ts.get_main_effects() == ds.feature_names
    assert set(ts.interpret_ei().table["Name"]) == set(ds.feature_names)
    ts = quorix.TestSuite(ds, moe)
    for feature in (ds.feature_names[0], ds.feature_names[-1]):
        assert ts.interpret_effects_moe_average(features=feature).value["Effect"] is not None
