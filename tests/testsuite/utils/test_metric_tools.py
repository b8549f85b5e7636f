import numpy as np
import pytest
from sklearn import metrics as skm
from sklearn.linear_model import LinearRegression, LogisticRegression

from quorix.testsuite.utils import metric_tools as mt
from quorix.utils.constants import CLASSIFICATION, REGRESSION

NO_FUNC = "Model does not have function predict_proba or decision_function."


class ProbaModel:
    """Has predict, predict_proba and decision_function; probabilities are settable."""

    def __init__(self, p1):
        self.p1 = np.asarray(p1, dtype=float)

    def predict(self, X):
        return (self.p1 > 0.5).astype(int)

    def predict_proba(self, X):
        return np.column_stack([1 - self.p1, self.p1])

    def decision_function(self, X):
        raise AssertionError("the model's own decision_function must not be called")


class DecisionOnly:
    def predict(self, X):
        return np.zeros(len(X), dtype=int)

    def decision_function(self, X):
        return np.asarray(X, dtype=np.float32).sum(axis=1).reshape(-1, 1)


class BrokenProba:
    """Looking up predict_proba fails with an error other than AttributeError."""

    @property
    def predict_proba(self):
        raise RuntimeError("not fitted")


X3 = np.zeros((3, 2))


class TestGetPredictFunc:
    @pytest.mark.parametrize("method", ["auto", "predict_proba", "decision_function", "anything"])
    def test_regression_uses_predict_unchanged(self, method):
        out = np.array([[1], [2], [3]], dtype=np.int32)

        class Reg:
            def predict(self, X):
                return out

        f = mt.get_predict_func(Reg(), REGRESSION, method)
        assert f(X3) is out

    def test_classification_routes(self):
        model = ProbaModel([0.2, 0.5, 0.9])
        auto = mt.get_predict_func(model, CLASSIFICATION)
        np.testing.assert_array_equal(auto(X3), [0.2, 0.5, 0.9])
        proba = mt.get_predict_func(model=model, task_type=CLASSIFICATION, response_method="predict_proba")
        np.testing.assert_array_equal(proba(X=X3), [0.2, 0.5, 0.9])

    def test_decision_function_is_clipped_log_odds(self):
        model = ProbaModel([1.0, 0.0, 0.5, 0.8])
        f = mt.get_predict_func(model, CLASSIFICATION, "decision_function")
        out = f(np.zeros((4, 1)))
        bound = np.log(0.99999 / (1 - 0.99999))
        np.testing.assert_allclose(out, [bound, -bound, 0.0, np.log(4.0)], rtol=1e-12, atol=1e-12)
        assert bound == pytest.approx(11.5129, abs=1e-4)
        assert np.all(np.isfinite(out))

    def test_auto_with_only_decision_function_calls_it(self):
        f = mt.get_predict_func(DecisionOnly(), CLASSIFICATION, "auto")
        out = f(np.array([[1, 2], [3, -5]]))
        assert out.dtype == np.float64 and out.shape == (2,)
        np.testing.assert_array_equal(out, [3.0, -2.0])

    @pytest.mark.parametrize(
        "model, method",
        [(object(), "auto"), (BrokenProba(), "auto"), (ProbaModel([0.5]), "predict"), (ProbaModel([0.5]), "")],
    )
    def test_refusals(self, model, method):
        with pytest.raises(ValueError) as err:
            mt.get_predict_func(model, CLASSIFICATION, method)
        assert str(err.value) == NO_FUNC

    def test_response_method_must_be_str(self):
        with pytest.raises(TypeError) as err:
            mt.get_predict_func(ProbaModel([0.5]), REGRESSION, None)
        assert str(err.value) == "Argument 'response_method' has incorrect type (expected str, got NoneType)"

    def test_late_binding_and_failures_at_call_time(self):
        model = ProbaModel([0.1, 0.9])
        f1 = mt.get_predict_func(model, CLASSIFICATION)
        f2 = mt.get_predict_func(model, CLASSIFICATION)
        assert f1 is not f2
        model.p1 = np.array([0.3, 0.7])  # a "refit" after selection
        np.testing.assert_array_equal(f1(X3[:2]), [0.3, 0.7])
        # predict_proba route on a model without it: selection succeeds, the call fails.
        g = mt.get_predict_func(DecisionOnly(), CLASSIFICATION, "predict_proba")
        with pytest.raises(AttributeError):
            g(X3)
        with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
            f1(X3, X3)


# (scorer, y, prediction, sample_weight, value known by hand)
KNOWN = [
    (mt.safe_mean_absolute_error, [1, 2, 3], [2, 2, 2], None, 2 / 3),
    (mt.safe_mean_absolute_error, [1, 2, 3], [2, 2, 2], [1, 0, 1], 1.0),
    (mt.safe_mean_squared_error, [1, 2, 4], [2, 2, 2], None, 5 / 3),
    (mt.safe_accuracy_score, [0, 1, 1, 0], [0, 1, 0, 0], None, 0.75),
    (mt.safe_r2_score, [1, 2, 3], [1, 2, 4], None, 0.5),
    (mt.safe_f1_score, [0, 1, 1, 0], [0, 1, 0, 0], None, 2 / 3),
    (mt.safe_roc_auc_score, [0, 0, 1, 1], [0.1, 0.4, 0.35, 0.8], None, 0.75),
    (mt.safe_log_loss, [1, 0], [0.8, 0.2], None, -np.log(0.8)),
    (mt.safe_log_loss, [1, 1], [0.8, 0.5], None, -(np.log(0.8) + np.log(0.5)) / 2),
    (mt.safe_brier_score_loss, [1, 0], [0.8, 0.4], None, 0.1),
    (mt.safe_brier_score_loss, [1, 0], [0.8, 0.4], [3, 1], (3 * 0.04 + 0.16) / 4),
]


class TestSafeScorers:
    @pytest.mark.parametrize("scorer, y, pred, w, expected", KNOWN)
    def test_known_values_by_position_and_keyword(self, scorer, y, pred, w, expected):
        y, pred = np.array(y), np.array(pred)
        w = None if w is None else np.array(w, dtype=float)
        assert scorer(y, pred, w) == pytest.approx(expected, rel=1e-12)
        assert scorer(y=y, prediction=pred, sample_weight=w) == pytest.approx(expected, rel=1e-12)
        if w is None:
            assert scorer(prediction=pred, y=y) == pytest.approx(expected, rel=1e-12)

    @pytest.mark.parametrize(
        "scorer, y, pred",
        [
            (mt.safe_roc_auc_score, np.ones(4), np.array([0.1, 0.2, 0.3, 0.4])),  # one class only
            (mt.safe_mean_squared_error, [1.0, 2.0], np.array([1.0, 2.0])),  # list: no astype
            (mt.safe_mean_absolute_error, np.ones(3), np.ones(4)),  # lengths differ
            (mt.safe_accuracy_score, np.array([0, 1]), np.array([0.2, 0.9])),  # not labels
        ],
    )
    @pytest.mark.filterwarnings("ignore::sklearn.exceptions.UndefinedMetricWarning")
    def test_failures_give_nan(self, scorer, y, pred):
        assert np.isnan(scorer(y, pred))

    def test_bad_call_shape_is_an_error_not_nan(self):
        with pytest.raises(TypeError, match="unexpected keyword argument 'sample_weights'"):
            mt.safe_r2_score(np.ones(2), np.ones(2), sample_weights=None)


class TestGetScorerFuncs:
    @pytest.mark.parametrize(
        "name, sign, scorer, from_predict",
        [
            ("MSE", -1, mt.safe_mean_squared_error, True),
            ("MAE", -1, mt.safe_mean_absolute_error, True),
            ("R2", 1, mt.safe_r2_score, True),
            ("ACC", 1, mt.safe_accuracy_score, True),
            ("AUC", 1, mt.safe_roc_auc_score, False),
            ("F1", 1, mt.safe_f1_score, True),
            ("LogLoss", -1, mt.safe_log_loss, False),
            ("Brier", -1, mt.safe_brier_score_loss, False),
        ],
    )
    def test_triples(self, name, sign, scorer, from_predict):
        model = ProbaModel([0.3, 0.8])
        triple = mt.get_scorer_funcs(model, name)
        assert type(triple) is tuple and len(triple) == 3
        assert triple[0] == sign and type(triple[0]) is int and triple[1] is scorer
        if from_predict:
            assert triple[2] == model.predict
        else:
            np.testing.assert_array_equal(triple[2](X3[:2]), [0.3, 0.8])

    @pytest.mark.parametrize("name", ["mse", "AIR", None, 1, ""])
    def test_unknown_names(self, name):
        with pytest.raises(ValueError) as err:
            mt.get_scorer_funcs(ProbaModel([0.5]), name)
        assert str(err.value) == "Invalid metric name encountered."

    def test_estimator_lookups(self):
        with pytest.raises(AttributeError):
            mt.get_scorer_funcs(object(), "MSE")
        _, _, predict = mt.get_scorer_funcs(LinearRegression().fit(X3, [1, 2, 3]), "Brier")
        with pytest.raises(AttributeError):
            predict(X3)

    def test_every_metric_matches_scikit_learn_on_a_fitted_model(self):
        rng = np.random.default_rng(0)
        X = rng.normal(size=(200, 3))
        y = (X[:, 0] + 0.5 * rng.normal(size=200) > 0).astype(int)
        w = rng.uniform(0.5, 2.0, size=200)
        clf = LogisticRegression().fit(X, y)
        p1 = clf.predict_proba(X)[:, 1]
        label = clf.predict(X)
        expected = {
            "ACC": skm.accuracy_score(y, label, sample_weight=w),
            "F1": skm.f1_score(y, label, sample_weight=w),
            "AUC": skm.roc_auc_score(y, p1, sample_weight=w),
            "LogLoss": skm.log_loss(y, p1, sample_weight=w),
            "Brier": skm.brier_score_loss(y, p1, sample_weight=w),
            "MSE": skm.mean_squared_error(y, label, sample_weight=w),
            "MAE": skm.mean_absolute_error(y, label, sample_weight=w),
            "R2": skm.r2_score(y, label, sample_weight=w),
        }
        for name, value in expected.items():
            _, scorer, predict = mt.get_scorer_funcs(clf, name)
            got = scorer(y=y.reshape(-1, 1) if name == "MSE" else y, prediction=predict(X), sample_weight=w)
            assert not np.isnan(got), name
            assert got == pytest.approx(value, rel=1e-12), name


def test_auc_fast_road_equals_scikit_learn_and_hands_odd_input_over():
    # 0/1 labels with finite scores take one native sort; the rest goes to scikit-learn
    rng = np.random.default_rng(3)
    for case in range(300):
        n = int(rng.integers(2, 200))
        y = rng.integers(0, 2, n).astype(float)
        if y.min() == y.max():
            continue
        p = rng.integers(0, 4, n) / 3.0 if case % 2 else rng.random(n)  # many ties, or none
        w = None if case % 3 == 0 else rng.random(n) * rng.integers(0, 2, n)  # zero weights too
        if w is not None and (w[y == 1].sum() == 0 or w[y == 0].sum() == 0):
            continue
        assert mt.safe_roc_auc_score(y, p, w) == pytest.approx(skm.roc_auc_score(y, p, sample_weight=w),
                                                               abs=1e-12)
    y, p = np.array([1, 1, 2, 2]), np.array([0.1, 0.4, 0.35, 0.8])
    assert mt._plain_binary_auc(y, p, None) is None and mt.safe_roc_auc_score(y, p) == 0.75
    assert mt._plain_binary_auc(np.array([0, 1.0]), np.array([0.2, np.nan]), None) is None
    assert np.isnan(mt.safe_roc_auc_score(np.array([0, 1.0]), np.array([0.2, np.nan])))
    assert mt._plain_binary_auc(np.array([0, 1.0]), np.array([0.2, 0.3]), np.array([1.0, -1.0])) is None
    assert mt.safe_roc_auc_score(np.array([[0], [1.0]]), np.array([[0.2], [0.3]])) == 1.0
