"""scikit-learn trees route float32(x) <= threshold: the decomposition looks rows up the same way."""

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.ensemble import (GradientBoostingClassifier, GradientBoostingRegressor, RandomForestClassifier,
                              RandomForestRegressor)
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from quorix.models import QxDecisionTreeRegressor
from quorix.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree, library_model


def raw_output(model, X):
    if isinstance(model, GradientBoostingClassifier):
        return model.decision_function(X)
    if hasattr(model, "predict_proba"):
        return model.predict_proba(X)[:, 1]
    return model.predict(X)


def first_tree(est):
    if hasattr(est, "tree_"):
        return est.tree_
    return np.asarray(est.estimators_, dtype=object).ravel()[0].tree_


# The two single-precision neighbours of float32(13.7): the split between them is stored as
# 13.699999809265137, and 13.7 rounds onto it, so scikit-learn sends 13.7 to the low side.
SPLIT = np.float32(13.7)
NEIGHBOURS = np.array([[np.nextafter(SPLIT, np.float32(0))], [np.nextafter(SPLIT, np.float32(100))]],
                      dtype=np.float64)

MODELS = [
    ("decision-tree", lambda: DecisionTreeRegressor(max_depth=1), [0.0, 10.0]),
    ("decision-tree-clf", lambda: DecisionTreeClassifier(max_depth=1), [0, 1]),
    ("qx-decision-tree", lambda: QxDecisionTreeRegressor(max_depth=1), [0.0, 10.0]),
    ("random-forest", lambda: RandomForestRegressor(n_estimators=3, max_depth=1, bootstrap=False), [0.0, 10.0]),
    ("random-forest-clf", lambda: RandomForestClassifier(n_estimators=3, max_depth=1, bootstrap=False), [0, 1]),
    ("gradient-boosting", lambda: GradientBoostingRegressor(n_estimators=2, max_depth=1), [0.0, 10.0]),
    ("gradient-boosting-clf", lambda: GradientBoostingClassifier(n_estimators=2, max_depth=1), [0, 1]),
]


@pytest.mark.parametrize("name, make, y", MODELS, ids=[m[0] for m in MODELS])
def test_a_value_that_rounds_onto_a_split_goes_where_the_model_sends_it(name, make, y):
    model = make().fit(NEIGHBOURS, np.array(y))
    est = library_model(model)
    assert first_tree(est).threshold[0] == float(SPLIT)
    it = InterpretEnsembleTree(model).fit(NEIGHBOURS)
    rows = np.array([[13.7], [float(SPLIT)], [13.7000001], [13.0], [14.0]])
    np.testing.assert_allclose(it.predict(rows), raw_output(est, rows), atol=1e-12, rtol=0)
    # The bounds stay the stored thresholds.
    assert float(SPLIT) in it.extractor_.leaf_boxes_.upper


@pytest.mark.parametrize("load, make", [
    (load_diabetes, lambda: RandomForestRegressor(n_estimators=100, max_depth=2, random_state=0)),
    (load_diabetes, lambda: GradientBoostingRegressor(n_estimators=100, max_depth=2, random_state=0)),
    (load_breast_cancer, lambda: RandomForestClassifier(n_estimators=100, max_depth=2, random_state=0)),
    (load_breast_cancer, lambda: GradientBoostingClassifier(n_estimators=100, max_depth=2, random_state=0)),
], ids=["diabetes-rf", "diabetes-gbdt", "breast-cancer-rf", "breast-cancer-gbdt"])
def test_held_out_rows_of_bundled_data_decompose_exactly(load, make):
    X, y = load(return_X_y=True)
    X_train, X_test, y_train, _ = train_test_split(X, y, test_size=0.3, random_state=1)
    model = make().fit(X_train, y_train)
    it = InterpretEnsembleTree(model).fit(X_train)
    np.testing.assert_allclose(it.predict(X_test), raw_output(model, X_test), atol=1e-8, rtol=0)
