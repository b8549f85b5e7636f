"""Fitted tree ensembles decompose exactly into intercept, main effects and pairs."""

import catboost
import lightgbm
import numpy as np
import pytest
import xgboost
from sklearn.ensemble import (GradientBoostingClassifier, GradientBoostingRegressor, RandomForestClassifier,
                              RandomForestRegressor)
from sklearn.linear_model import LinearRegression
from sklearn.tree import DecisionTreeRegressor

from quorix.exceptions import ModelNotSupported
from quorix.models import (QxCatBoostClassifier, QxCatBoostRegressor, QxDecisionTreeClassifier,
                           QxDecisionTreeRegressor, QxLGBMClassifier, QxLGBMRegressor, QxXGBClassifier,
                           QxXGBRegressor)
from quorix.testsuite.interpret.fanova._readers import read_lightgbm
from quorix.testsuite.interpret.fanova._trees import LeafBoxes
from quorix.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree, _plan
from tests.testsuite.interpret.fanova import trees_reference as ref

N, P = 240, 4


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.integers(0, 5, size=(N, P)) / 4.0  # few distinct values: splits fall on them
    y = 2 * X[:, 0] + 3 * X[:, 1] * X[:, 2] - X[:, 3] + rng.normal(0, 0.1, N)
    return X, y, (y > np.median(y)).astype(int)


def raw_output(model, X):
    est = model.estimator if type(model).__module__.startswith("quorix") else model
    if isinstance(est, xgboost.XGBModel):
        return est.predict(X, output_margin=True)
    if isinstance(est, lightgbm.LGBMModel):
        return est.predict(X, raw_score=True)
    if isinstance(est, catboost.CatBoost):
        return est.predict(X, prediction_type="RawFormulaVal")
    if isinstance(est, (GradientBoostingClassifier,)):
        return est.decision_function(X)
    if hasattr(est, "predict_proba"):
        return est.predict_proba(X)[:, 1]
    return est.predict(X)


def single_precision_splits(bounds):
    # XGBoost's split values: the single-precision numbers just above the bounds.
    f = bounds.astype(np.float32)
    return np.where(f.astype(np.float64) < bounds, np.nextafter(f, np.float32(np.inf)), f).astype(np.float64)


def split_rows(X, boxes, splits=lambda b: b):
    """Rows of X with one feature set to each of its split values."""
    rows = [X]
    for j in range(X.shape[1]):
        points = np.unique(np.concatenate([boxes.lower[boxes.feature == j], boxes.upper[boxes.feature == j]]))
        for t in splits(points[np.isfinite(points)]):
            R = X[:20].copy()
            R[:, j] = t
            rows.append(R)
    return np.vstack(rows)


TINY = dict(n_estimators=12, max_depth=2)
MODELS = [
    ("xgb-reg", lambda: QxXGBRegressor(n_jobs=1, **TINY), "y", 2e-5),
    ("xgb-clf", lambda: QxXGBClassifier(n_jobs=1, **TINY), "c", 2e-5),
    ("lgbm-reg", lambda: QxLGBMRegressor(num_leaves=4, min_child_samples=5, n_jobs=1, **TINY), "y", 1e-6),
    ("lgbm-clf", lambda: QxLGBMClassifier(num_leaves=4, min_child_samples=5, n_jobs=1, **TINY), "c", 1e-6),
    ("lgbm-linear", lambda: QxLGBMRegressor(num_leaves=4, min_child_samples=5, linear_tree=True, n_jobs=1, **TINY),
     "y", 1e-6),
    ("cat-reg", lambda: QxCatBoostRegressor(thread_count=1, **TINY), "y", 1e-6),
    ("cat-clf", lambda: QxCatBoostClassifier(thread_count=1, **TINY), "c", 1e-6),
    ("rf-reg", lambda: RandomForestRegressor(n_estimators=5, max_depth=2, random_state=0), "y", 1e-6),
    ("rf-clf", lambda: RandomForestClassifier(n_estimators=5, max_depth=2, random_state=0), "c", 1e-6),
    ("gbdt-reg", lambda: GradientBoostingRegressor(n_estimators=8, max_depth=2), "y", 1e-6),
    ("gbdt-clf", lambda: GradientBoostingClassifier(n_estimators=8, max_depth=2), "c", 1e-6),
    ("dt-reg", lambda: QxDecisionTreeRegressor(max_depth=2), "y", 1e-6),
    ("dt-clf", lambda: QxDecisionTreeClassifier(max_depth=2), "c", 1e-6),
]


@pytest.mark.parametrize("name, make, target, tol", MODELS, ids=[m[0] for m in MODELS])
def test_depth_two_models_decompose_exactly(data, name, make, target, tol):
    X, y, c = data
    # Linear leaves need values that spread within the leaves.
    X_fit = X + np.random.default_rng(1).uniform(0, 0.2, X.shape) if name == "lgbm-linear" else X
    model = make().fit(X_fit, y if target == "y" else c)
    it = InterpretEnsembleTree(model, feature_names=["a", "b", "c", "d"]).fit(X_fit)
    splits = single_precision_splits if name.startswith("xgb") else (lambda b: b)
    rows = split_rows(X_fit, getattr(it.extractor_, "leaf_boxes_", None) or _lgbm_boxes(model), splits)
    np.testing.assert_allclose(it.predict(rows), raw_output(model, rows), atol=tol)
    names, values = it.predict_effects(X_fit)
    assert names and np.abs(values.mean(axis=0)).max() < 1e-9  # every effect has zero mean on the fit rows
    assert set(it.effects_) == {"main_effect", "interaction"}
    assert all(" & " in k for k in it.effects_["interaction"])
    if name == "lgbm-linear":
        slopes = [e.get(k) for e in it.effects_["interaction"].values() for k in ("coef1", "coef2")]
        assert any(np.any(s != 0) for s in slopes)


def _lgbm_boxes(model):
    boxes, _, _ = read_lightgbm(model.estimator.booster_.dump_model(), model.n_features_in_)
    return boxes


@pytest.mark.parametrize("name, make, target, tol", [m for m in MODELS if not m[0].startswith("lgbm")],
                         ids=[m[0] for m in MODELS if not m[0].startswith("lgbm")])
def test_leaf_flatting_equals_native_reading(data, name, make, target, tol):
    X, y, c = data
    model = make().fit(X, y if target == "y" else c)
    it = InterpretEnsembleTree(model)
    cls, _, _ = _plan(it.estimator_)
    extractor = cls(model=it.estimator_, feature_names=list("abcd"), feature_types=["numerical"] * 4)
    records, intercept = extractor._leaf_flatting()
    native, native_intercept = extractor._leaf_boxes()
    flat = LeafBoxes.from_records(records)
    assert float(intercept) == pytest.approx(native_intercept, abs=1e-6)
    np.testing.assert_array_equal(flat.offsets, native.offsets)
    np.testing.assert_array_equal(flat.feature, native.feature)
    # XGBoost: the table dump's bounds sit 1e-7 below the printed split, the native ones at
    # the model's single-precision routing; both within 2e-7 of the split.
    atol = 2e-7 if name.startswith("xgb") else 0
    np.testing.assert_allclose(flat.lower, native.lower, atol=atol, rtol=0)
    np.testing.assert_allclose(flat.upper, native.upper, atol=atol, rtol=0)
    np.testing.assert_allclose(flat.value, native.value, rtol=1e-6 if atol else 0)


def test_lightgbm_leaf_flatting_equals_native_reading(data):
    X, y, _ = data
    model = QxLGBMRegressor(num_leaves=4, min_child_samples=5, n_jobs=1, **TINY).fit(X, y)
    it = InterpretEnsembleTree(model, feature_names=list("abcd")).fit(X)
    boxes, coef, intercept = read_lightgbm(model.estimator.booster_.dump_model(), 4)
    flat = LeafBoxes.from_records(it.extractor_.leaf_nodes_)
    for attr in ("offsets", "feature", "lower", "upper", "value"):
        np.testing.assert_array_equal(getattr(flat, attr), getattr(boxes, attr))
    np.testing.assert_array_equal([leaf["coef"] for leaf in it.extractor_.leaf_nodes_], coef)
    assert it.extractor_.leaf_intercept_ == intercept


def test_pairs_are_named_in_column_order_for_lightgbm():
    # Keys sort as text ("f10" before "f2"); the decomposition names pairs by column.
    rng = np.random.default_rng(1)
    X = rng.integers(0, 4, size=(300, 11)) / 3.0
    y = 3 * X[:, 2] * X[:, 10] + X[:, 2]
    model = lightgbm.LGBMRegressor(n_estimators=10, max_depth=2, num_leaves=4, min_child_samples=5, n_jobs=1,
                                   verbose=-1).fit(X, y)
    names = ["x" + str(j) for j in range(11)]
    it = InterpretEnsembleTree(model, feature_names=names).fit(X)
    assert "x2 & x10" in it.effects_["interaction"] and "x10 & x2" not in it.effects_["interaction"]
    entry = it.effects_["interaction"]["x2 & x10"]
    assert entry["fidx"] == [2, 10]
    np.testing.assert_allclose(it.predict(X), model.predict(X, raw_score=True), atol=1e-9)


def test_effects_by_position_or_name_and_without_purification(data):
    X, y, _ = data
    model = QxXGBRegressor(n_jobs=1, **TINY).fit(X, y)
    it = InterpretEnsembleTree(model, feature_names=list("abcd")).fit(X)
    pair = next(iter(it.effects_["interaction"]))
    a, b = it.effects_["interaction"][pair]["fidx"]
    np.testing.assert_array_equal(it._predict_effect(fidx=pair, X=X), it._predict_effect(fidx=[b, a], X=X))
    np.testing.assert_array_equal(it._predict_effect(fidx="a", X=X), it._predict_effect(fidx=np.int64(0), X=X))
    missing = [j for j in range(4) if list("abcd")[j] not in it.effects_["main_effect"]]
    for j in missing:
        assert not it._predict_effect(fidx=j, X=X).any()
    with pytest.raises(ValueError, match="no effect named 'zz'"):
        it._predict_effect(fidx="zz", X=X)
    with pytest.raises(ValueError, match="not a column of X"):
        it._predict_effect(fidx=7, X=X)
    with pytest.raises(TypeError, match="fidx must be"):
        it._predict_effect(fidx=True, X=X)
    X_nan = X.copy()
    X_nan[0, 0] = np.nan
    assert it._predict_effect(fidx=0, X=X_nan)[0] == 0.0  # a missing value has no effect
    raw = InterpretEnsembleTree(model, purification=False, feature_names=list("abcd")).fit(X)
    np.testing.assert_allclose(raw.predict(X), model.estimator.predict(X, output_margin=True), atol=2e-5)
    assert raw.intercept_ != pytest.approx(it.intercept_)  # the means stay in the effects
    deep = QxXGBRegressor(n_estimators=5, max_depth=3, n_jobs=1).fit(X, y)
    with pytest.raises(ValueError, match="Leaf with more than two features; use purification=True."):
        InterpretEnsembleTree(deep, purification=False).fit(X)
    it3 = InterpretEnsembleTree(deep).fit(X)
    assert it3.extractor_.dropped_variance_ >= 0.0


def test_seeded_sample_weights_the_cells(data):
    X, y, _ = data
    model = QxXGBRegressor(n_jobs=1, **TINY).fit(X, y)
    small = InterpretEnsembleTree(model, sample_size=50).fit(X)
    again = InterpretEnsembleTree(model, sample_size=50).fit(X)
    assert small.intercept_ == again.intercept_
    total = sum(e["weights"].sum() for e in small.effects_["main_effect"].values())
    assert total == 50 * len(small.effects_["main_effect"])


@pytest.mark.parametrize("make, reason", [
    (lambda X, y, c: xgboost.XGBClassifier(n_estimators=2, max_depth=1, n_jobs=1).fit(X, (X[:, 0] * 2).round()),
     "multi-class"),
    (lambda X, y, c: lightgbm.LGBMClassifier(n_estimators=2, max_depth=1, verbose=-1, n_jobs=1).fit(
        X, (X[:, 0] * 2).round()), "multi-class"),
    (lambda X, y, c: RandomForestClassifier(n_estimators=2, max_depth=1).fit(X, (X[:, 0] * 2).round()),
     "multi-class"),
    (lambda X, y, c: DecisionTreeRegressor(max_depth=1).fit(X, np.column_stack([y, y])), "multi-output"),
    (lambda X, y, c: QxXGBRegressor(n_estimators=2, max_depth=1, n_jobs=1).fit(X, np.column_stack([y, y])),
     "multi-output"),
    (lambda X, y, c: catboost.CatBoostRegressor(iterations=2, depth=1, thread_count=1, verbose=0,
                                                allow_writing_files=False, grow_policy="Depthwise").fit(X, y),
     "non-symmetric trees"),
    (lambda X, y, c: catboost.CatBoostRegressor(iterations=2, depth=1, thread_count=1, verbose=0,
                                                allow_writing_files=False, cat_features=[0]).fit(
        (X * 4).astype(int), y), "categorical features"),
])
def test_models_that_cannot_be_read_exactly_are_refused(data, make, reason):
    X, y, c = data
    model = make(X, y, c)
    with pytest.raises(ModelNotSupported, match=reason):
        InterpretEnsembleTree(model).fit((X * 4).astype(int) if reason == "categorical features" else X)


def test_other_models_are_refused(data):
    X, y, _ = data
    with pytest.raises(ModelNotSupported, match="Model not supported for tree interpretation: LinearRegression."):
        InterpretEnsembleTree(LinearRegression().fit(X, y))


def test_library_model_and_its_wrapper_agree(data):
    X, y, _ = data
    wrapped = QxLGBMRegressor(num_leaves=4, min_child_samples=5, n_jobs=1, **TINY).fit(X, y)
    a = InterpretEnsembleTree(wrapped).fit(X)
    b = InterpretEnsembleTree(wrapped.estimator).fit(X)
    assert a.estimator_ is wrapped.estimator
    assert list(a.effects_["main_effect"]) == list(b.effects_["main_effect"]) == ["X0", "X1", "X2", "X3"][
        :len(a.effects_["main_effect"])]
    assert a.intercept_ == b.intercept_


def test_reference_agrees_on_a_real_model(data):
    # The reference reads the same leaves and builds the same tables.
    X, y, _ = data
    model = GradientBoostingRegressor(n_estimators=6, max_depth=2).fit(X, y)
    it = InterpretEnsembleTree(model, tolerance=1e-9).fit(X)
    boxes = it.extractor_.leaf_boxes_
    intercept, mains, pairs = ref.effects(ref.leaves_of(boxes), X, True, True, tol=1e-9)
    assert it.intercept_ == pytest.approx(intercept + it.extractor_.leaf_intercept_, abs=1e-9)
    for j, (grid, values, _) in mains.items():
        np.testing.assert_allclose(it.effects_["main_effect"]["X" + str(j)]["values"], values, atol=1e-9)


def test_xgboost_routes_values_as_the_model_does():
    # XGBoost's split values are training values compared in single precision: rows on
    # them go where the model sends them.
    rng = np.random.default_rng(3)
    X = rng.normal(size=(3000, 3))
    y = X[:, 0] * X[:, 1] + np.sin(3 * X[:, 2])
    model = xgboost.XGBRegressor(n_estimators=60, max_depth=2, n_jobs=1).fit(X, y)
    it = InterpretEnsembleTree(model).fit(X)
    np.testing.assert_allclose(it.predict(X), model.predict(X, output_margin=True), atol=1e-5)
