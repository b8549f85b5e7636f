import numpy as np
import pytest

from quorix.testsuite.diagnose import robustness
from quorix.testsuite.diagnose.robustness import RobustnessTest
from quorix.testsuite.utils.metric_tools import safe_mean_squared_error

from .conftest import check_drift_record, make_dataset, model_for

TYPE_MSG = "Argument '%s' has incorrect type (expected %s, got %s)"


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(dataset=None), TypeError, TYPE_MSG % ("dataset", "str", "NoneType")),
        (dict(metric=5), TypeError, TYPE_MSG % ("metric", "str", "int")),
        (dict(n_repeats=True), TypeError, TYPE_MSG % ("n_repeats", "int", "bool")),
        (dict(n_repeats=np.int64(3)), TypeError, TYPE_MSG % ("n_repeats", "int", "numpy.int64")),
        (dict(random_state=None), TypeError, TYPE_MSG % ("random_state", "int", "NoneType")),
        (dict(perturb_method=1, threshold="x"), TypeError, TYPE_MSG % ("threshold", "float", "str")),
        # a count or share that cannot work is refused before the model is asked
        (dict(n_repeats=0), ValueError, "n_repeats must be a positive number of repeats (1 or more), got 0."),
        (dict(n_repeats=-2), ValueError, "n_repeats must be a positive number of repeats (1 or more), got -2."),
        (dict(threshold=-0.1), ValueError, "threshold must be a share of samples from 0 to 1, got -0.1."),
        (dict(threshold=float("nan")), ValueError, "threshold must be a share of samples from 0 to 1, got nan."),
        (dict(threshold=float("inf")), ValueError, "threshold must be a share of samples from 0 to 1, got inf."),
        # more than every sample; so many that the count of samples overflows
        (dict(threshold=2.5), ValueError, "threshold must be a share of samples from 0 to 1, got 2.5."),
        (dict(threshold=1e308), ValueError, "threshold must be a share of samples from 0 to 1, got 1e+308."),
        (dict(perturb_features=("x1", "nope")), ValueError,
         "perturb_features names 'nope', which is not a feature of the data set ['x1', 'x2', 'c']."),
        # the dashboard's "All Features" is every feature; a number is no feature name
        (dict(perturb_features=5), TypeError,
         "perturb_features must be one feature name or a non-empty tuple of them, or None, got 5."),
        (dict(metric="mse"), ValueError, "Invalid metric name encountered."),
    ],
)
def test_refusals_come_before_the_model_is_called(reg_ds, kwargs, error, message):
    model = model_for(reg_ds)
    with pytest.raises(error) as err:
        RobustnessTest(reg_ds, model).run(**kwargs)
    assert message in str(err.value)
    assert model.calls == 0


def test_defaults_on_regression(reg_ds):
    model = model_for(reg_ds)
    result = RobustnessTest(reg_ds, model).run()
    X, y, _ = reg_ds.get_X_y_data("test")
    n = len(X)
    assert result.key == "diagnose_robustness" and result.data == "toy" and result.model == "lin"
    assert list(result.inputs) == sorted(result.inputs) and result.inputs["metric"] is None
    assert list(result.value) == [0.1]
    entry = result.value[0.1]
    assert list(entry) == ["score", "data_info"]
    assert list(entry["score"]) == ["Pred %d" % r for r in range(10)]
    table = result.table
    assert table.shape == (10, 2) and table.columns.tolist() == [0.0, 0.1]
    assert table.index.tolist() == list(range(10))
    assert (table.index.name, table.columns.name) == ("Repeats", "Noise Level")
    base = safe_mean_squared_error(y, model.predict(X))
    assert np.allclose(table[0.0], base)
    # the scores are those of the stored perturbed predictions
    scores = [safe_mean_squared_error(y, np.array(entry["score"]["Pred %d" % r])) for r in range(10)]
    np.testing.assert_allclose(table[0.1].to_numpy(), scores)
    info = entry["data_info"]
    assert (info["dataset1"], info["dataset2"], info["name1"], info["name2"]) == ("test", "test", "Non-robust", "Remaining")
    assert len(info["sample_idx1"]) == int(0.1 * n)
    assert sorted(info["sample_idx1"] + info["sample_idx2"]) == list(range(n))
    check_drift_record(reg_ds, info)
    assert result.options["title"]["text"] == "Perturbed Model Performance"


@pytest.mark.parametrize("method", ["normal", "quantile"])
def test_stacked_batches_equal_the_per_repeat_loop(reg_ds, monkeypatch, method):
    levels = (0.1, 0.3)
    model = model_for(reg_ds)
    test = RobustnessTest(reg_ds, model)
    result = test.run(noise_levels=levels, n_repeats=4, random_state=7, perturb_method=method)
    assert model.calls == 1  # the unperturbed rows and all 8 copies in one call

    X, _, _ = reg_ds.get_X_y_data("test")
    features = reg_ds.feature_names
    for level in levels:
        for r in range(4):
            # every level draws repeat r with the seed random_state + r
            copy = test._perturb(X=X, perturb_features=features, perturb_method=method,
                                 noise_level=level, random_state=7 + r)
            np.testing.assert_array_equal(result.value[level]["score"]["Pred %d" % r], model.predict(copy))

    # a budget of one copy per call gives the same numbers in one call per copy
    monkeypatch.setattr(robustness, "_BATCH_BYTES", X.nbytes)
    small = model_for(reg_ds)
    again = RobustnessTest(reg_ds, small).run(noise_levels=levels, n_repeats=4, random_state=7,
                                              perturb_method=method)
    assert small.calls == 9
    assert again.value == result.value and again.table.equals(result.table)

    # a column named twice is perturbed twice, the second time from the first result
    twice = test._repeat_perturb_pred(X, model.predict, 2, ("x1", "x1"), method, 0.2, 3)
    for r in range(2):
        copy = test._perturb(X, ["x1", "x1"], method, 0.2, 3 + r)
        np.testing.assert_array_equal(twice[:, r], model.predict(copy))


def test_repeat_perturb_pred(reg_ds):
    model = model_for(reg_ds)
    test = RobustnessTest(dataset=reg_ds, model=model)
    X, _, _ = reg_ds.get_X_y_data("test")
    out = test._repeat_perturb_pred(X=X, predict_func=model.predict, n_repeats=3, perturb_features="x2",
                                    random_state=4)
    assert out.shape == (len(X), 3) and model.calls == 1
    first = test._perturb(X=X, perturb_features=["x2"], perturb_method="normal", noise_level=0.1, random_state=4)
    np.testing.assert_array_equal(out[:, 0], model.predict(first))
    assert np.array_equal(first[:, [0, 2]], X[:, [0, 2]]) and not np.array_equal(first[:, 1], X[:, 1])
    empty = test._repeat_perturb_pred(X=X, predict_func=model.predict, n_repeats=0)
    assert empty.shape == (0,)
    with pytest.raises(TypeError) as err:
        test._repeat_perturb_pred(X, model.predict, 3, None, None)
    assert str(err.value) == TYPE_MSG % ("perturb_method", "str", "NoneType")


def test_a_model_without_one_prediction_per_row_is_reported(reg_ds):
    test = RobustnessTest(reg_ds, model_for(reg_ds))
    X, _, _ = reg_ds.get_X_y_data("test")
    with pytest.raises(ValueError, match="returned 1 predictions for 120 rows"):
        test._repeat_perturb_pred(X, lambda Z: np.zeros(1), n_repeats=3)


def test_noise_level_forms(reg_ds):
    test = RobustnessTest(reg_ds, model_for(reg_ds))
    three = test.run(noise_levels=(0.1, 0.2, 0.3), n_repeats=2)
    assert list(three.value) == [0.1, 0.2, 0.3] and three.table.columns.tolist() == [0.0, 0.1, 0.2, 0.3]
    one = test.run(noise_levels=1, n_repeats=2)
    assert list(one.value) == [1] and type(list(one.value)[0]) is int and one.table.columns.tolist() == [0.0, 1.0]
    twice = test.run(noise_levels=[0.1, 0.1], n_repeats=2)
    assert list(twice.value) == [0.1] and twice.table.shape[1] == 3
    np.testing.assert_array_equal(twice.table.iloc[:, 1], twice.table.iloc[:, 2])


@pytest.mark.parametrize("threshold, n, k", [(0.29, 100, 28), (0.1, 95, 9), (0.0, 20, 0), (1.0, 20, 20)])
def test_threshold_counts(threshold, n, k):
    ds = make_dataset(n_train=10, n_test=n)
    result = RobustnessTest(ds, model_for(ds)).run(threshold=threshold, n_repeats=2)
    info = result.value[0.1]["data_info"]
    assert len(info["sample_idx1"]) == k and len(info["sample_idx2"]) == n - k


def test_non_robust_samples_moved_most(reg_ds):
    result = RobustnessTest(reg_ds, model_for(reg_ds)).run(threshold=0.25, n_repeats=3)
    X, _, _ = reg_ds.get_X_y_data("test")
    base = model_for(reg_ds).predict(X)
    preds = np.array(list(result.value[0.1]["score"].values())).T
    change = np.abs(preds - base[:, None]).mean(axis=1)
    info = result.value[0.1]["data_info"]
    order = info["sample_idx1"] + info["sample_idx2"]
    assert np.all(np.diff(change[order]) <= 1e-12)  # descending mean change throughout
    assert change[info["sample_idx1"]].min() >= change[info["sample_idx2"]].max()


def test_duplicate_feature_names_perturb_once(reg_ds):
    test = RobustnessTest(reg_ds, model_for(reg_ds))
    once = test.run(perturb_features="x1", n_repeats=2)
    twice = test.run(perturb_features=("x1", "x1"), n_repeats=2)
    assert once.value == twice.value


def test_classification_changes_by_metric(clf_ds):
    test = RobustnessTest(clf_ds, model_for(clf_ds))
    auc = test.run(n_repeats=4, noise_levels=0.5)
    assert auc.options["yAxis"][0]["name"] == "AUC"
    probs = np.array(list(auc.value[0.5]["score"].values()))
    assert np.all((probs > 0) & (probs < 1)) and not np.all(np.isin(probs, [0, 1]))
    acc = test.run(metric="ACC", n_repeats=4, noise_levels=0.5)
    labels = np.array(list(acc.value[0.5]["score"].values()))
    assert np.all(np.isin(labels, [0.0, 1.0]))


class TestSchemes:
    X = np.column_stack([np.arange(10.0), np.arange(10.0) * 3 + 1, np.array([0.0, 1, 2] * 3 + [0])])

    @pytest.mark.parametrize("scheme", ["_perturb_normal", "_perturb_quantile", "_perturb_categorical"])
    def test_zero_noise_changes_nothing(self, scheme):
        X = self.X.copy()
        out = getattr(RobustnessTest, scheme)(X, 1, 0.0, random_state=3)
        assert out is X and np.array_equal(out, self.X)

    def test_schemes(self):
        X = RobustnessTest._perturb_quantile(self.X.copy(), 1, 0.5, random_state=1)
        assert np.isin(X[:, 1], self.X[:, 1]).all() and not np.array_equal(X[:, 1], self.X[:, 1])
        X = RobustnessTest._perturb_categorical(self.X.copy(), 2, 1.5, random_state=1)
        assert np.isin(X[:, 2], [0, 1, 2]).all()
        # one seed for every column: the same standard normal draws, scaled per column
        X = RobustnessTest._perturb_normal(RobustnessTest._perturb_normal(self.X.copy(), 0, 0.2), 1, 0.2)
        z0 = (X[:, 0] - self.X[:, 0]) / np.std(self.X[:, 0], ddof=1)
        z1 = (X[:, 1] - self.X[:, 1]) / np.std(self.X[:, 1], ddof=1)
        np.testing.assert_allclose(z0, z1)

    def test_unknown_method_perturbs_categories_only(self, reg_ds):
        test = RobustnessTest(reg_ds, None)
        X, _, _ = reg_ds.get_X_y_data("test")
        out = test._perturb(X, reg_ds.feature_names, "uniform", 0.9, random_state=2)
        assert np.array_equal(out[:, :2], X[:, :2]) and not np.array_equal(out[:, 2], X[:, 2])
        assert np.array_equal(X, reg_ds.get_X_y_data("test")[0])  # the input is left unchanged


@pytest.mark.parametrize("level", [0.2, 1.5])
def test_copies_drawn_once_per_seed_equal_the_feature_by_feature_draws(level):
    ds = make_dataset(n_extra=3)
    test = RobustnessTest(ds, model_for(ds))
    X, _, _ = ds.get_X_y_data("test")
    X[3, 0] = -0.0
    # every feature once (all columns of a kind in one step), and a category and a column
    # named twice (feature by feature)
    for features in (ds.feature_names, ds.feature_names + ["c", "x1"]):
        for seed in (0, 5):
            want = test._perturb(X, features, "normal", level, seed)
            got = test._perturbed_copy(X, features, "normal", level, seed, scales={}, out=np.empty_like(X))
            np.testing.assert_array_equal(got, want)
            assert np.array_equal(np.signbit(got), np.signbit(want))
    with pytest.raises(ValueError, match="scale < 0"):
        test._perturbed_copy(X, ["x1"], "normal", -0.1, 0, scales={})
