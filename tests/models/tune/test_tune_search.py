from collections import OrderedDict

import joblib
import numpy as np
import pytest
from scipy import stats
from sklearn.model_selection import GridSearchCV, RandomizedSearchCV
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted

from quorix.models.tune import _common
from quorix.models.tune.gridsearch import ModelTuneGridSearch
from quorix.models.tune.randomsearch import ModelTuneRandomSearch
from quorix.models.tune.utils import METRIC_DICT
from quorix.utils.results import ValidationResult
from quorix.utils.calls import type_name

from .conftest import NoData

TYPE_MSG = "Argument '%s' has incorrect type (expected %s, got %s)"


def _same_results(ours, theirs, metrics):
    assert [dict(p) for p in ours["params"]] == [dict(p) for p in theirs["params"]]
    for m in metrics:
        for key in ("mean_test_%s", "std_test_%s", "rank_test_%s"):
            np.testing.assert_allclose(ours[key % m], theirs[key % m], rtol=0, atol=1e-12)


def test_grid_search_result_is_scikit_learns_with_weights(weighted_ds, tree):
    grid = {"max_depth": [3, 1, 2], "splitter": ["best", "random"]}
    res = ModelTuneGridSearch(weighted_ds, tree).run(param_grid=grid, metric=("MSE", "R2"), cv=3)
    X, y, w = weighted_ds.get_X_y_data(dataset="train")
    ref = GridSearchCV(tree, grid, scoring={m: METRIC_DICT[m] for m in ("MSE", "R2")}, cv=3,
                       refit=False).fit(X, y.ravel(), sample_weight=w)
    unweighted = GridSearchCV(tree, grid, scoring={"MSE": METRIC_DICT["MSE"]}, cv=3,
                              refit=False).fit(X, y.ravel())
    _same_results(res.value, ref.cv_results_, ["MSE", "R2"])
    assert not np.allclose(res.value["mean_test_MSE"], unweighted.cv_results_["mean_test_MSE"])

    assert isinstance(res, ValidationResult)
    assert (res.key, res.data, res.model, res.func) == ("model_tune_grid_search", "toy", "tree", None)
    table = res.table
    assert list(table.columns) == ["max_depth", "splitter", "MSE", "R2", "MSE_rank", "R2_rank", "Time"]
    # Losses read positive in the table; the raw results keep scikit-learn's negative scores.
    np.testing.assert_allclose(table["MSE"].to_numpy(), -res.value["mean_test_MSE"][table.index])
    np.testing.assert_allclose(table["R2"].to_numpy(), res.value["mean_test_R2"][table.index])
    assert (res.value["mean_test_MSE"] < 0).all() and (table["MSE"] > 0).all()
    # Sorted by the first rank; the index holds the candidates' positions.
    assert table["MSE_rank"].is_monotonic_increasing and sorted(table.index) == list(range(6))
    assert table.loc[0, "max_depth"] == 3 and table.loc[0, "splitter"] == "best"
    np.testing.assert_allclose(table["Time"].to_numpy(), res.value["mean_fit_time"][table.index])

    assert list(res.options) == [("max_depth", "MSE"), ("max_depth", "R2"), ("splitter", "MSE"),
                                 ("splitter", "R2"), "parallel"]
    assert res.get_figure_names() == list(res.options)
    box = res.options[("max_depth", "MSE")]
    assert box["series"][0]["type"] == "boxplot" and box["title"]["text"] == "HPO (Grid Search)"
    assert box["xAxis"][0]["name"] == "max_depth" and box["yAxis"][0]["name"] == "MSE"
    # One box per value, in the table's (best first) order, drawn from the positive losses.
    assert box["xAxis"][0]["data"] == [str(v) for v in dict.fromkeys(table["max_depth"])]
    assert min(b[0] for b in box["series"][0]["data"]) > 0
    axes = res.options["parallel"]["parallelAxis"]
    assert [a["name"] for a in axes] == ["max_depth", "splitter", "MSE", "R2"]  # lines named by their index
    assert axes[1]["type"] == "category" and axes[2]["min"] > 0
    assert res.options["parallel"]["series"][0]["data"][0]["name"] == "index 0"
    assert res.inputs == {"cv": 3, "dataset": "train", "error_score": res.inputs["error_score"],
                          "metric": ("MSE", "R2"), "n_jobs": None, "param_grid": grid}
    assert list(res.inputs) == sorted(res.inputs) and np.isnan(res.inputs["error_score"])


def test_random_search_result_is_scikit_learns_and_repeats(weighted_ds, tree):
    space = {"max_depth": [1, 2, 3, 4], "min_weight_fraction_leaf": stats.uniform(0, 0.3)}
    tuner = ModelTuneRandomSearch(weighted_ds, tree)
    res = tuner.run(param_distributions=space, n_iter=5, metric="MAE", cv=3, random_state=4)
    X, y, w = weighted_ds.get_X_y_data(dataset="train")
    ref = RandomizedSearchCV(tree, space, n_iter=5, scoring={"MAE": METRIC_DICT["MAE"]}, cv=3, refit=False,
                             random_state=4).fit(X, y.ravel(), sample_weight=w)
    _same_results(res.value, ref.cv_results_, ["MAE"])
    again = tuner.run(param_distributions=space, n_iter=5, metric="MAE", cv=3, random_state=4)
    assert [p for p in again.value["params"]] == [p for p in res.value["params"]]
    other = tuner.run(param_distributions=space, n_iter=5, metric="MAE", cv=3, random_state=5)
    assert [p for p in other.value["params"]] != [p for p in res.value["params"]]

    assert res.key == "model_tune_random_search"
    assert list(res.table.columns) == ["max_depth", "min_weight_fraction_leaf", "MAE", "MAE_rank", "Time"]
    assert list(res.options) == [("max_depth", "MAE"), ("min_weight_fraction_leaf", "MAE"), "parallel"]
    assert res.options[("max_depth", "MAE")]["title"]["text"] == "HPO (Random Search)"
    assert list(res.inputs) == ["cv", "dataset", "error_score", "metric", "n_iter", "n_jobs",
                                "param_distributions", "random_state"]


def test_random_search_defaults_draw_ten_settings_with_seed_zero(reg_ds, tree):
    space = {"min_weight_fraction_leaf": stats.uniform(0, 0.3)}
    res = ModelTuneRandomSearch(reg_ds, tree).run(space, cv=2)
    X, y, _ = reg_ds.get_X_y_data(dataset="train")
    ref = RandomizedSearchCV(tree, space, scoring={"MSE": METRIC_DICT["MSE"]}, cv=2, refit=False,
                             random_state=0).fit(X, y.ravel())
    assert len(res.table) == 10
    _same_results(res.value, ref.cv_results_, ["MSE"])
    assert res.inputs["n_iter"] == 10 and res.inputs["random_state"] == 0


@pytest.mark.parametrize("ds_name, metric, expected", [
    ("reg_ds", None, "MSE"),
    ("clf_ds", None, "AUC"),
    ("reg_ds", "MAE", "MAE"),
    ("reg_ds", ["MAE"], "MAE"),
    ("clf_ds", ("LogLoss",), "LogLoss"),
])
def test_metric_defaults_and_forms(request, tree, tree_clf, ds_name, metric, expected):
    ds = request.getfixturevalue(ds_name)
    model = tree if ds_name == "reg_ds" else tree_clf
    res = ModelTuneGridSearch(ds, model).run({"max_depth": [1, 2]}, metric=metric, cv=2)
    assert list(res.table.columns) == ["max_depth", expected, expected + "_rank", "Time"]
    assert res.inputs["metric"] == metric
    sign = METRIC_DICT[expected]._sign
    np.testing.assert_allclose(res.table[expected].to_numpy(),
                               sign * res.value["mean_test_%s" % expected][res.table.index])


def test_an_empty_grid_scores_the_models_own_settings(reg_ds, tree):
    res = ModelTuneGridSearch(reg_ds, tree).run({}, cv=2)
    assert list(res.table.columns) == ["MSE", "MSE_rank", "Time"] and len(res.table) == 1
    assert list(res.options) == ["parallel"]


def test_the_tuner_model_is_left_unfitted(reg_ds, tree):
    ModelTuneGridSearch(reg_ds, tree).run({"max_depth": [1, 2]}, cv=2)
    ModelTuneRandomSearch(reg_ds, tree).run({"max_depth": [1, 2]}, n_iter=2, cv=2)
    with pytest.raises(NotFittedError):
        check_is_fitted(tree.estimator)


@pytest.mark.filterwarnings("ignore")
def test_failed_fits_get_the_error_score(reg_ds):
    from .conftest import Offset

    res = ModelTuneGridSearch(reg_ds, Offset()).run({"fail": [0.0, 1.0]}, cv=2)
    assert np.isnan(res.value["mean_test_MSE"][1]) and list(res.table.index) == [0, 1]
    with pytest.raises(ValueError, match="fit fails"):
        ModelTuneGridSearch(reg_ds, Offset()).run({"fail": [1.0]}, cv=2, error_score="raise")


def test_results_do_not_depend_on_n_jobs(reg_ds, tree):
    grid = {"max_depth": [1, 2, 3], "min_samples_leaf": [1, 4]}
    one = ModelTuneGridSearch(reg_ds, tree).run(grid, cv=3, n_jobs=1)
    two = ModelTuneGridSearch(reg_ds, tree).run(grid, cv=3, n_jobs=2)
    _same_results(one.value, two.value, ["MSE"])
    assert one.table.drop(columns="Time").equals(two.table.drop(columns="Time"))
    # A joblib back end chosen around the call is the one scikit-learn's workers use.
    with joblib.parallel_config(backend="threading"):
        threads = ModelTuneGridSearch(reg_ds, tree).run(grid, cv=3, n_jobs=2)
    _same_results(one.value, threads.value, ["MSE"])


@pytest.mark.parametrize("space, expected", [
    ({"k": ["a", "b"]}, ["k"]),
    ({"k": ("a", None)}, ["k"]),
    ({"k": []}, ["k"]),
    ({"k": ["a", 1]}, []),
    ({"k": [True, False]}, []),
    ({"k": [0.5]}, []),
    ({"k": np.array(["a", "b"])}, []),
    ({"k": stats.uniform(0, 1)}, []),
    ({"k": [[1, 2], [3]]}, ["k"]),
])
def test_categorical_parameter_rule(space, expected):
    assert list(_common.categorical_params(space)) == expected


def _tuners():
    return [
        (ModelTuneGridSearch, {"param_grid": {"max_depth": [1]}}),
        (ModelTuneRandomSearch, {"param_distributions": {"max_depth": [1]}}),
    ]


@pytest.mark.parametrize("which", [0, 1])
@pytest.mark.parametrize("name, value, expected", [
    ("space", [{"max_depth": [1]}], "dict"),
    ("space", OrderedDict(max_depth=[1]), "dict"),
    ("dataset", None, "str"),
    ("dataset", 1, "str"),
    ("n_jobs", True, "int"),
    ("n_jobs", 2.0, "int"),
    ("n_jobs", np.int64(2), "int"),
])
def test_type_errors(which, name, value, expected):
    cls, kwargs = _tuners()[which]
    space_name = next(iter(kwargs))
    key = space_name if name == "space" else name
    kwargs[key] = value
    with pytest.raises(TypeError) as err:
        cls(NoData(), None).run(**kwargs)
    assert str(err.value) == TYPE_MSG % (key, expected, type_name(value))


@pytest.mark.parametrize("name, value", [("n_iter", None), ("n_iter", 2.0), ("n_iter", True),
                                         ("random_state", None), ("random_state", False)])
def test_random_search_integer_arguments(name, value):
    with pytest.raises(TypeError) as err:
        ModelTuneRandomSearch(NoData(), None).run({"max_depth": [1]}, **{name: value})
    assert str(err.value) == TYPE_MSG % (name, "int", type_name(value))


@pytest.mark.parametrize("cls", [ModelTuneGridSearch, ModelTuneRandomSearch])
def test_unknown_metric_and_task_fail_before_the_data_are_read(cls):
    with pytest.raises(KeyError):
        cls(NoData(), None).run({"max_depth": [1]}, metric=["MSE", "RMSE"])
    nodata = NoData()
    nodata.task_type = "Ranking"
    with pytest.raises(TypeError):
        cls(nodata, None).run({"max_depth": [1]})
