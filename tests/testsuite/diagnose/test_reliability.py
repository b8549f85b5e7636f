import math

import numpy as np
import pytest
from sklearn.model_selection import train_test_split

from quorix.testsuite.diagnose.reliability import ReliabilityTest as RT

from .conftest import LinearModel, check_drift_record, make_dataset, model_for

TYPE_MSG = "Argument '%s' has incorrect type (expected %s, got %s)"


# --- the conformal operations against their NumPy formulation ---------------------------


def numpy_correction(model_qr, X, y, prediction, alpha, random_state):
    residuals = y.ravel() - prediction.ravel()
    _, val_idx = train_test_split(np.arange(X.shape[0]), test_size=0.5, random_state=random_state)
    scores = [(residuals[val_idx] - e["model"].predict(X[val_idx])) * e["sign"] for e in model_qr.values()]
    scores = np.vstack(scores).max(axis=0)
    ratio = (1 - alpha) * (len(val_idx) + 1) / len(val_idx)
    ratio = 1 if ratio >= 1 else ratio
    ratio = 0 if ratio <= 0 else ratio
    return np.quantile(scores, ratio)


def numpy_intervals(model_qr, qval, X, y, prediction):
    q = [e["model"].predict(X) for e in model_qr.values()]
    low = prediction.ravel() + q[0].ravel() - qval
    high = prediction.ravel() + q[1].ravel() + qval
    return low, high, (high - y.ravel() >= 0) & (low - y.ravel() <= 0), np.abs(high - low)


def numpy_sets(quantile, y, prediction):
    scores = np.stack([np.abs(0 - prediction), np.abs(1 - prediction)], axis=1) <= quantile
    sets = [{k for k in (0, 1) if row[k]} for row in scores]
    eval_y = np.asarray(y, dtype=int)
    return sets, scores[np.arange(len(eval_y)), eval_y.ravel()], scores.sum(axis=1)


def regression_sample(n, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    prediction = X @ [1.0, -0.5, 0.2]
    y = (prediction + rng.normal(scale=0.3 + np.abs(X[:, 0]), size=n)).reshape(-1, 1)
    return X, y, prediction


@pytest.mark.parametrize("n, alpha, seed", [(400, 0.1, 0), (19, 0.1, 1), (60, 0.3, 2), (40, 1.5, 3)])
def test_regression_operations_equal_numpy(n, alpha, seed):
    X, y, prediction = regression_sample(n, seed)
    model_qr, qval = RT._run_regressor(X=X, y=y, prediction=prediction, alpha=alpha, max_depth=2, random_state=seed)
    assert list(model_qr) == ["low", "high"] and [e["sign"] for e in model_qr.values()] == [-1, 1]
    assert (model_qr["low"]["quantile"], model_qr["high"]["quantile"]) == (alpha * 0.5, 1 - alpha * 0.5)
    expected = numpy_correction(model_qr, X, y, prediction, float(alpha), seed)
    assert isinstance(qval, np.float64) and math.isclose(qval, expected, rel_tol=1e-12, abs_tol=1e-12)
    Xe, ye, pe = regression_sample(n, seed + 100)
    for got, want in zip(RT._eval_regressor(model_qr, qval, Xe, ye, pe), numpy_intervals(model_qr, qval, Xe, ye, pe)):
        assert got.shape == (n,) and got.dtype == want.dtype
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)


def test_regression_correction_edges():
    X, y, prediction = regression_sample(18, 5)
    # a validation half of 9 rows lifts the level to 1: the largest score
    model_qr, qval = RT._run_regressor(X, y, prediction, 0.1, 2, 0)
    _, val_idx = train_test_split(np.arange(18), test_size=0.5, random_state=0)
    r = (y.ravel() - prediction)[val_idx]
    q = [e["model"].predict(X[val_idx]) for e in model_qr.values()]
    scores = np.maximum(q[0] - r, r - q[1])
    assert qval == scores.max()
    # alpha between 1 and 2 clips the level to 0: the smallest score
    model_qr, qval = RT._run_regressor(X, y, prediction, 1.5, 2, 0)
    q = [e["model"].predict(X[val_idx]) for e in model_qr.values()]
    assert qval == np.maximum(q[0] - r, r - q[1]).min()


def test_inverted_bounds_keep_a_positive_width_and_a_response_on_a_bound_is_covered():
    class Fixed:
        def __init__(self, v):
            self.v = v

        def predict(self, X):
            return np.full(len(X), self.v)

    model_qr = {"low": {"model": Fixed(-1.0)}, "high": {"model": Fixed(1.0)}}
    low, high, cov, width = RT._eval_regressor(model_qr, -1.5, np.zeros((2, 1)), np.array([[0.5], [0.0]]), np.zeros(2))
    assert low.tolist() == [0.5, 0.5] and high.tolist() == [-0.5, -0.5]
    assert width.tolist() == [1.0, 1.0] and cov.tolist() == [False, False]
    low, high, cov, _ = RT._eval_regressor(model_qr, 0.0, np.zeros((2, 1)), np.array([[1.0], [-1.0]]), np.zeros(2))
    assert cov.tolist() == [True, True]


@pytest.mark.parametrize(
    "dtype, quantile",
    [(np.float64, None), (np.float32, None), (np.float32, 0.3), (np.int64, None)],
)
@pytest.mark.parametrize("alpha", [0.1, 0.5, 0.0, 1.0])
def test_classification_operations_equal_numpy(dtype, quantile, alpha):
    rng = np.random.default_rng(int(alpha * 10))
    y = (rng.uniform(size=(300, 1)) < 0.4).astype(float)
    prob = np.clip(y.ravel() * 0.5 + rng.uniform(size=300) * 0.6, 0, 1)
    prob = (prob > 0.5).astype(dtype) if dtype is np.int64 else prob.astype(dtype)
    threshold = RT._run_classifier(y=y, prediction=prob, alpha=alpha)
    assert isinstance(threshold, np.float64)
    assert math.isclose(threshold, np.quantile(np.abs(y.ravel() - prob), 1 - alpha), rel_tol=1e-12)
    q = threshold if quantile is None else quantile
    sets, cov, width = RT._eval_classifier(quantile=q, y=y, prediction=prob)
    ref_sets, ref_cov, ref_width = numpy_sets(q, y, prob)
    assert sets == ref_sets and all(type(s) is set for s in sets)
    np.testing.assert_array_equal(cov, ref_cov)
    np.testing.assert_array_equal(width, ref_width)
    assert RT.predict_interval_classifier(q, prob) == ref_sets


def test_prediction_sets_share_four_objects_per_call_and_draw_as_fresh_sets():
    rng = np.random.default_rng(7)
    y = (rng.uniform(size=3000) < 0.5).astype(float)
    prob = np.clip(0.3 * y + rng.uniform(size=3000) * 0.7, 0, 1)
    sets, _, _ = RT._eval_classifier(quantile=0.45, y=y, prediction=prob)
    again = RT.predict_interval_classifier(0.45, prob)
    assert len({id(s) for s in sets}) <= 4 and sets == again
    assert not {id(s) for s in sets} & {id(s) for s in again}  # each call has sets of its own
    fresh = [set(s) for s in sets]
    shared = RT._visualize_prediction_set(y=y, pred=prob, prediction_sets=sets)
    per_row = RT._visualize_prediction_set(y=y, pred=prob, prediction_sets=fresh)
    for tree in (shared, per_row):
        tree.pop("chart_id")
    assert shared == per_row
    with pytest.raises(KeyError):
        RT._visualize_prediction_set(y=y[:1], pred=prob[:1], prediction_sets=[{2}])


@pytest.mark.parametrize(
    "q, prob, sets",
    [
        (0.3, [0.1, 0.3, 0.5, 0.75, 0.9], [{0}, {0}, set(), {1}, {1}]),  # below 0.5: never both
        (0.7, [0.1, 0.3, 0.5, 0.7, 0.9], [{0}, {0, 1}, {0, 1}, {0, 1}, {1}]),  # 0.5 or more: never empty
        (0.5, [0.5], [{0, 1}]),  # both scores equal the threshold
        (0.0, [0.0, 0.4, 1.0], [{0}, set(), {1}]),  # a perfectly calibrated sample: threshold 0
    ],
)
def test_prediction_sets_by_threshold(q, prob, sets):
    assert RT.predict_interval_classifier(q, np.array(prob)) == sets


def test_labels_as_column_or_flat_give_the_same_coverage():
    prob = np.array([0.2, 0.6, 0.9])
    a = RT._eval_classifier(0.45, np.array([[0.0], [1.0], [1.0]]), prob)
    b = RT._eval_classifier(0.45, np.array([0, 1, 1]), prob)
    assert a[0] == b[0] and a[1].tolist() == b[1].tolist() == [True, True, True]


def test_perfect_calibration_gives_threshold_zero():
    y = np.array([0.0, 1.0, 1.0, 0.0])
    assert RT._run_classifier(y, y.copy()) == 0.0
    assert RT._run_classifier(y, np.array([0.1, 0.8, 0.6, 0.3]), alpha=0) == 0.4  # the largest score
    assert RT._run_classifier(y, np.array([0.1, 0.8, 0.6, 0.3]), alpha=1) == 0.1  # the smallest


# --- the test ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(max_depth=True), TYPE_MSG % ("max_depth", "int", "bool")),
        (dict(max_depth=None), TYPE_MSG % ("max_depth", "int", "NoneType")),
        (dict(max_depth=np.int64(3)), TYPE_MSG % ("max_depth", "int", "numpy.int64")),
        (dict(random_state=1.0), TYPE_MSG % ("random_state", "int", "float")),
        (dict(train_dataset=np.str_("test")), TYPE_MSG % ("train_dataset", "str", "numpy.str_")),
        (dict(test_dataset=None, alpha="0.1"), "Argument 'alpha' has incorrect type (expected float, got str)"),
    ],
)
def test_entry_checks(reg_ds, kwargs, message):
    model = model_for(reg_ds)
    with pytest.raises(TypeError) as err:
        RT(reg_ds, model).run(**kwargs)
    assert str(err.value) == message and model.calls == 0


def test_shared_split_divides_the_test_rows(reg_ds):
    ds = make_dataset(n_train=20, n_test=41)
    model = model_for(ds)
    result = RT(ds, model).run(alpha=0.5, random_state=3)
    assert result.key == "diagnose_reliability" and result.inputs["alpha"] == 0.5
    assert list(result.inputs) == sorted(result.inputs)
    assert model.calls == 1  # the shared split is predicted once
    interval = result.value["interval"]
    assert list(interval) == ["X", "y", "sample_idx", "Prediction", "Coverage", "Width"]
    _, expected = train_test_split(np.arange(41), test_size=0.5, random_state=3)
    assert interval["sample_idx"] == expected.tolist() and len(expected) == 21
    X, y, _ = ds.get_X_y_data("test")
    assert interval["X"] == X[expected].tolist() and interval["y"] == y[expected].tolist()
    assert result.table.columns.tolist() == ["Avg.Width", "Avg.Coverage"]
    assert result.table["Avg.Coverage"][0] == np.mean(interval["Coverage"])
    again = RT(ds, model).run(alpha=0.5, random_state=3)
    assert again.value == result.value


def test_separate_splits_use_every_row(reg_ds):
    model = model_for(reg_ds)
    result = RT(reg_ds, model).run(train_dataset="train", test_size=5.0)
    assert model.calls == 1  # both splits in one call
    interval = result.value["interval"]
    assert interval["sample_idx"] == list(range(40))
    X, _, _ = reg_ds.get_X_y_data("test")
    np.testing.assert_array_equal(interval["Prediction"], model.predict(X))
    info = result.value["data_info"]
    assert (info["dataset1"], info["dataset2"], info["name1"], info["name2"]) == ("test", "test", "Unreliable", "Remaining")
    check_drift_record(reg_ds, info)


@pytest.mark.parametrize("width_threshold, k", [(0.1, 9), (0.0, 0), (1.0, 95)])
def test_regression_marks_the_widest_intervals(width_threshold, k):
    ds = make_dataset(n_train=200, n_test=95, seed=1)
    result = RT(ds, model_for(ds)).run(train_dataset="train", width_threshold=width_threshold)
    info = result.value["data_info"]
    width = np.array(result.value["interval"]["Width"])
    order = info["sample_idx1"] + info["sample_idx2"]
    assert len(info["sample_idx1"]) == k and sorted(order) == list(range(95))
    assert np.all(np.diff(width[order]) <= 0)  # widest first, in both groups


def test_classification_marks_sets_that_are_not_one_label(clf_ds):
    results = [RT(clf_ds, model_for(clf_ds)).run(train_dataset="train", alpha=0.3, width_threshold=t)
               for t in (0.1, 0.9)]
    assert results[0].value == results[1].value  # width_threshold has no effect
    width = np.array(results[0].value["interval"]["Width"])
    info = results[0].value["data_info"]
    assert info["sample_idx1"] == np.flatnonzero(width != 1).tolist()
    assert info["sample_idx2"] == np.flatnonzero(width == 1).tolist()
    assert 0 <= results[0].table["Avg.Width"][0] <= 2


class OtherTask:
    """A data set whose task type is neither regression nor classification."""

    task_type = "Ranking"

    def __init__(self, ds):
        self.ds = ds

    def __getattr__(self, name):
        return getattr(self.ds, name)


def test_unknown_task_type_stops_before_the_model(reg_ds):
    model = model_for(reg_ds)
    with pytest.raises(ValueError, match="Unknown task type 'Ranking'"):
        RT(OtherTask(reg_ds), model).run()
    assert model.calls == 0


@pytest.mark.parametrize("classification", [False, True])
def test_coverage_is_near_the_target(classification):
    ds = make_dataset(n_train=1500, n_test=1500, classification=classification, seed=3)
    model = model_for(ds)
    result = RT(ds, model).run(train_dataset="train", alpha=0.2, max_depth=3)
    assert abs(result.table["Avg.Coverage"][0] - 0.8) < 0.04


class Watching(LinearModel):
    """Waits, when it predicts, for the rows' lists to be under way (``started``, at most a
    minute: it records whether they were); raises ``stop`` when set."""

    stop = None
    started = None

    def predict_proba(self, X):
        self.beside = self.started.wait(60)
        if self.stop is not None:
            raise self.stop
        return super().predict_proba(X)

    def predict(self, X):
        if self.classification:
            return super().predict(X)
        self.beside = self.started.wait(60)
        return super().predict(X)


@pytest.mark.parametrize("classification", [False, True])
@pytest.mark.parametrize("splits", [{}, {"train_dataset": "train"}])
def test_the_rows_lists_are_built_while_the_model_predicts(monkeypatch, classification, splits):
    import gc
    import threading

    import quorix.utils.lists as lists_module

    ds = make_dataset(n_train=30, n_test=61, classification=classification, seed=5)
    plain = model_for(ds)
    expected = RT(ds, plain).run(**splits)
    model = Watching(plain.coef, classification=classification)
    model.started = threading.Event()
    pieces = lists_module._pieces
    monkeypatch.setattr(lists_module, "_pieces", lambda *a: model.started.set() or pieces(*a))
    monkeypatch.setattr(lists_module, "_MEANWHILE_CELLS", 0)
    monkeypatch.setattr(lists_module, "_PIECE_CELLS", 10)  # the rows in pieces
    result = RT(ds, model).run(**splits)
    assert model.beside and model.calls == 1
    assert result.value == expected.value and result.table.equals(expected.table)
    if classification:
        model.stop = KeyboardInterrupt()  # the kernel's interrupt while the lists are built
        with pytest.raises(KeyboardInterrupt):
            RT(ds, model).run(**splits)
        assert gc.isenabled() and not [t for t in threading.enumerate() if t.name == "quorix-lists"]
