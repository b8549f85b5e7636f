"""Trees deeper than two: every shape decomposes, and the share the effects leave out is told."""

import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.ensemble import GradientBoostingRegressor, RandomForestRegressor
from threadpoolctl import threadpool_limits

import quorix
from quorix import DataSet
from quorix.models import (QxCatBoostRegressor, QxDecisionTreeRegressor, QxLGBMClassifier, QxLGBMRegressor,
                           QxXGBClassifier, QxXGBRegressor)
from quorix.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree, library_model

FANOVA_OPERATIONS = ("interpret_fi", "interpret_ei", "interpret_effects", "interpret_fi_pointwise",
                     "interpret_ei_pointwise", "get_main_effects", "get_interactions")
LEFT_OUT = "leave out"


@pytest.fixture(autouse=True)
def few_threads():
    with threadpool_limits(limits=2):
        yield


def dataset_of(frame, name):
    ds = DataSet(name)
    ds.load_dataframe(frame)
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


@pytest.fixture(scope="module")
def small():
    # Three-way interactions, so that deep trees test three or more features on a path.
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, size=(300, 5))
    y = 2 * X[:, 0] * X[:, 1] * X[:, 2] + np.sin(3 * X[:, 3]) + X[:, 4] + rng.normal(0, 0.05, 300)
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d", "e"])
    regression = dataset_of(frame.assign(y=y), "small-reg")
    classification = dataset_of(frame.assign(y=(y > np.median(y)).astype(int)), "small-clf")
    return regression, classification


def raw_output(model, X):
    est = library_model(model)
    module = type(est).__module__.split(".")[0]
    if module == "xgboost":
        return est.predict(X, output_margin=True)
    if module == "lightgbm":
        return est.predict(X, raw_score=True)
    if module == "catboost":
        return est.predict(X, prediction_type="RawFormulaVal")
    return est.predict(X)


def left_out_share(model, decomposition, X):
    """Var(raw output - intercept - effects) / Var(raw output) on the rows X."""
    raw = raw_output(model, X)
    return np.var(raw - decomposition.predict(X)) / np.var(raw)


def has_deep_leaves(interpreter):
    extractor = interpreter.extractor_
    counts = ([len(leaf["splits"]) for leaf in extractor.leaf_nodes_] if hasattr(extractor, "leaf_nodes_")
              else [])
    return max(counts, default=0) > 2


def run_all(ts):
    return [getattr(ts, op)() for op in FANOVA_OPERATIONS]


@pytest.mark.parametrize("max_depth", [-1, 3, 6])
def test_lightgbm_with_default_leaves_in_every_fanova_operation(small, max_depth):
    _, ds = small
    X, y, _ = ds.get_X_y_data("train")
    model = QxLGBMClassifier(num_leaves=31, max_depth=max_depth, n_estimators=25, min_child_samples=5,
                             n_jobs=1).fit(X, y.ravel())
    ts = quorix.TestSuite(ds, model)
    with pytest.warns(UserWarning, match=LEFT_OUT):
        results = run_all(ts)
    fi, ei, effects, fi_local, ei_local, mains, pairs = results
    assert list(fi.table["Name"]) == ds.feature_names
    assert fi.table["Score"].sum() == pytest.approx(1.0)
    assert list(ei.table["Name"]) == mains + pairs and pairs
    assert effects.value and fi_local.table is not None and ei_local.table is not None
    interpreter = model.predict_effect.__self__
    assert has_deep_leaves(interpreter)
    # The share the effects leave out is what intercept + effects miss of the margin.
    assert interpreter.dropped_variance_share_ == pytest.approx(left_out_share(model, interpreter, X), rel=1e-6)


@pytest.mark.parametrize("target", ["regression", "classification"])
def test_lightgbm_of_depth_two_with_many_leaves_decomposes_exactly(small, target):
    ds = small[0] if target == "regression" else small[1]
    cls = QxLGBMRegressor if target == "regression" else QxLGBMClassifier
    X, y, _ = ds.get_X_y_data("train")
    model = cls(num_leaves=31, max_depth=2, n_estimators=25, min_child_samples=5, n_jobs=1).fit(X, y.ravel())
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing is left out: no warning
        results = run_all(quorix.TestSuite(ds, model))
    assert results[-1]  # pairs exist
    interpreter = model.predict_effect.__self__
    assert interpreter.dropped_variance_share_ == 0.0
    for split in ("train", "test"):
        Xs, _, _ = ds.get_X_y_data(split)
        np.testing.assert_allclose(interpreter.predict(Xs), raw_output(model, Xs), atol=1e-8, rtol=0)


# (name, model, leaves deeper than two)
HOSTS = [
    ("xgb-depth4", lambda: QxXGBRegressor(n_estimators=20, max_depth=4, n_jobs=1), True),
    ("xgb-clf-default", lambda: QxXGBClassifier(n_estimators=20, n_jobs=1), True),
    ("lgbm-default", lambda: QxLGBMRegressor(n_estimators=20, min_child_samples=5, n_jobs=1), True),
    ("lgbm-linear-leaves", lambda: QxLGBMRegressor(n_estimators=10, num_leaves=15, min_child_samples=10,
                                                   linear_tree=True, n_jobs=1), True),
    ("catboost-depth4", lambda: QxCatBoostRegressor(iterations=20, depth=4, thread_count=1), True),
    ("tree-depth4", lambda: QxDecisionTreeRegressor(max_depth=4), True),
    ("xgb-depth2", lambda: QxXGBRegressor(n_estimators=20, max_depth=2, n_jobs=1), False),
    ("lgbm-depth2", lambda: QxLGBMRegressor(n_estimators=20, max_depth=2, min_child_samples=5, n_jobs=1), False),
]


@pytest.mark.parametrize("name, make, deep", HOSTS, ids=[h[0] for h in HOSTS])
def test_the_host_tells_the_share_of_the_output_variance_left_out(small, name, make, deep):
    ds = small[1] if "clf" in name else small[0]
    X, y, _ = ds.get_X_y_data("train")
    model = make().fit(X, y.ravel())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        host = model.interpret(ds)
    told = [w for w in caught if issubclass(w.category, UserWarning) and LEFT_OUT in str(w.message)]
    interpreter = model.predict_effect.__self__
    share = left_out_share(model, interpreter, X)
    if not deep:
        assert told == [] and host.dropped_variance_share_ == 0.0 and share < 1e-12
        return
    assert len(told) == 1
    assert host.dropped_variance_share_ == pytest.approx(share, rel=1e-6) and share > 1e-6
    assert "%.3g%%" % (100 * share) in str(told[0].message)
    # The decomposition is kept: the views still read every effect.
    assert host.run_fi().table["Score"].sum() == pytest.approx(1.0)


@pytest.mark.parametrize("make", [
    lambda: RandomForestRegressor(n_estimators=5, max_depth=4, random_state=0),
    lambda: GradientBoostingRegressor(n_estimators=10, max_depth=3, random_state=0),
], ids=["random-forest", "gradient-boosting"])
def test_library_models_carry_the_share(small, make):
    ds, _ = small
    X, y, _ = ds.get_X_y_data("train")
    model = make().fit(X, y.ravel())
    it = InterpretEnsembleTree(model).fit(X)
    assert it.dropped_variance_share_ == pytest.approx(left_out_share(model, it, X), rel=1e-6)
    assert it.dropped_variance_share_ > 1e-6 and it.dropped_variance_ > 0


def test_deep_lightgbm_leaves_need_purification(small):
    ds, _ = small
    X, y, _ = ds.get_X_y_data("train")
    model = QxLGBMRegressor(n_estimators=5, min_child_samples=5, n_jobs=1).fit(X, y.ravel())
    with pytest.raises(ValueError, match="Leaf with more than two features; use purification=True."):
        InterpretEnsembleTree(model, purification=False).fit(X)


@pytest.mark.parametrize("load", [load_breast_cancer, load_diabetes], ids=["breast-cancer", "diabetes"])
def test_lightgbm_defaults_on_bundled_real_data(load):
    ds = dataset_of(load(as_frame=True).frame, load.__name__)
    X, y, _ = ds.get_X_y_data("train")
    cls = QxLGBMClassifier if load is load_breast_cancer else QxLGBMRegressor
    model = cls(n_estimators=40, n_jobs=2).fit(X, y.ravel())
    with pytest.warns(UserWarning, match=LEFT_OUT):
        fi, ei, effects, fi_local, ei_local, mains, pairs = run_all(quorix.TestSuite(ds, model))
    assert list(fi.table["Name"]) == ds.feature_names
    assert set(mains) <= set(ds.feature_names) and pairs
    interpreter = model.predict_effect.__self__
    assert 0 < interpreter.dropped_variance_share_ < 0.5
    assert interpreter.dropped_variance_share_ == pytest.approx(left_out_share(model, interpreter, X), rel=1e-6)
