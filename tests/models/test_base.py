import os
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import ClassifierMixin, RegressorMixin

from quorix.models.base import ModelBase, ModelBaseClassifier, ModelBaseRegressor
from quorix.utils.constants import CLASSIFICATION, REGRESSION


class ProbaOnly(ClassifierMixin, ModelBaseClassifier):
    def __init__(self, p1=None):
        self.p1 = p1

    def _predict_proba(self, X):
        p = np.asarray(self.p1, dtype=float)
        return np.column_stack([1 - p, p])


class WithDecision(ProbaOnly):
    def _decision_function(self, X):
        return "own"


class Echo(RegressorMixin, ModelBaseRegressor):
    def _predict(self, X):
        return X


class Hostile(ClassifierMixin, ModelBaseClassifier):
    """A wrapper whose attribute fallback fails loudly on any lookup."""

    def __getattr__(self, attr):
        raise RuntimeError(f"fallback reached for {attr}")

    def _predict_proba(self, X):
        return np.array([[0.2, 0.8]])


def test_task_types_and_name_defaults():
    assert ModelBaseRegressor.task_type == REGRESSION
    assert ModelBaseClassifier.task_type == CLASSIFICATION
    assert ModelBase.name is None
    assert issubclass(ModelBaseRegressor, ModelBase) and issubclass(ModelBaseClassifier, ModelBase)


def test_classifier_predicts_labels_by_half_threshold_and_classes():
    m = ProbaOnly([0.2, 0.5, 0.7])
    np.testing.assert_array_equal(m.classes_, [0, 1])
    np.testing.assert_array_equal(m.predict(None), [0, 1, 1])
    m.classes_ = np.array(["no", "yes"])
    np.testing.assert_array_equal(m.predict(None), ["no", "yes", "yes"])
    # The assigned labels live in the instance dictionary (fitted check, pickling).
    assert "classes_" in vars(m)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(m)).classes_, ["no", "yes"])


def test_classifier_with_more_classes_predicts_most_probable():
    class Three(ClassifierMixin, ModelBaseClassifier):
        def _predict_proba(self, X):
            return np.array([[0.6, 0.3, 0.1], [0.1, 0.2, 0.7]])

    m = Three()
    m.classes_ = np.array(["a", "b", "c"])
    np.testing.assert_array_equal(m.predict(None), ["a", "c"])
    m.classes_ = [0, 1]
    with pytest.raises(ValueError, match="2 labels for 3 probability columns"):
        m.predict(None)
    one = ProbaOnly([0.7])
    one.classes_ = [1]  # trained on one class only: a clear error, not an index error
    with pytest.raises(ValueError, match="two labels"):
        one.predict(None)


def test_decision_function_log_odds_clipped_or_own_hook():
    m = ProbaOnly([0.0, 0.5, 0.9, 1.0])
    d = m.decision_function(None)
    lo = np.log(1e-5 / (1 - 1e-5))
    np.testing.assert_allclose(d, [lo, 0.0, np.log(9.0), -lo])
    assert WithDecision([0.5]).decision_function(None) == "own"


def test_hooks_receive_x_unchanged():
    X = pd.DataFrame({"a": [1.0, 2.0]})
    assert Echo().predict(X) is X


def test_fitted_check_reads_instance_state_only():
    h = Hostile()
    assert h.__sklearn_is_fitted__() is False
    np.testing.assert_array_equal(h.classes_, [0, 1])  # no fallback either
    np.testing.assert_array_equal(h.predict(None), [1])
    h.is_fitted_ = True
    assert h.__sklearn_is_fitted__() is True
    m = ProbaOnly()
    m.is_fitted_ = False
    m.coef_ = 1.0  # an explicit marker wins over other fitted-looking attributes
    assert m.__sklearn_is_fitted__() is False
    del m.is_fitted_
    assert m.__sklearn_is_fitted__() is True


def test_validate_fit_inputs_converts_and_checks():
    m = Echo()
    X, y, w = m._validate_fit_inputs(pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]}), np.array([[1], [0], [1]]), None)
    assert X.dtype == np.float64 and X.shape == (3, 2)
    assert y.shape == (3,)
    np.testing.assert_array_equal(w, np.ones(3))
    assert m.n_features_in_ == 2
    with pytest.raises(ValueError, match=r"^X, y and sample_weight must have the same number of rows\.$"):
        m._validate_fit_inputs(np.ones((3, 2)), np.ones(3), np.ones(2))
    with pytest.raises(ValueError, match="same number of rows"):
        m._validate_fit_inputs(np.ones((3, 2)), np.ones(4), None)


def test_save_round_trip_and_failed_save_keeps_old_file(tmp_path):
    path = tmp_path / "model.pkl"
    m = ProbaOnly([0.3, 0.8])
    m.name = "mine"
    m.save(str(path))
    with open(path, "rb") as f:
        back = pickle.load(f)
    np.testing.assert_array_equal(back.predict_proba(None), m.predict_proba(None))
    assert back.name == "mine"

    bad = ProbaOnly(lambda: None)  # a lambda cannot be pickled
    with pytest.raises(Exception):
        bad.save(path)
    with open(path, "rb") as f:
        assert pickle.load(f).name == "mine"
    assert os.listdir(tmp_path) == ["model.pkl"]


@pytest.mark.parametrize("scorer", ["roc_auc", "neg_log_loss", "neg_brier_score", "accuracy"])
def test_list_classes_work_with_sklearn_scorers(scorer):
    from sklearn.metrics import get_scorer

    m = ProbaOnly([0.2, 0.9, 0.6, 0.1])
    m.classes_ = [0, 1]
    assert m.classes_ == [0, 1] and type(vars(m)["classes_"]) is list
    assert np.isfinite(get_scorer(scorer)(m, np.zeros((4, 1)), np.array([0, 1, 1, 0])))
