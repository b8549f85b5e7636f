import subprocess
import sys
import textwrap
from collections import OrderedDict

import numpy as np
import optuna
import pytest
from scipy import stats

from quorix.models.tune.optuna import ModelTuneOptuna, OptunaSearchCV
from quorix.models.tune.utils import METRIC_DICT
from quorix.utils.calls import type_name

from .conftest import NoData, Offset

TYPE_MSG = "Argument '%s' has incorrect type (expected %s, got %s)"

optuna.logging.set_verbosity(optuna.logging.WARNING)


class FakeTrial:
    def __init__(self):
        self.calls = []

    def suggest_categorical(self, name, choices):
        self.calls.append(("categorical", name, choices))
        return choices[0]

    def suggest_float(self, name, low, high):
        self.calls.append(("float", name, low, high))
        return low

    def suggest_int(self, name, low, high):
        self.calls.append(("int", name, low, high))
        return low


@pytest.mark.parametrize("spec, expected", [
    (["a", "b"], ("categorical", ["a", "b"])),
    (stats.uniform(0, 1), ("float", 1e-5, 0.99999)),
    (stats.randint(1, 10), ("int", 1, 9)),
    (stats.norm, ("float", stats.norm.ppf(1e-5), stats.norm.ppf(0.99999))),
    (stats.rv_discrete(values=([2, 5, 7], [0.2, 0.3, 0.5])), ("int", 2, 7)),
])
def test_suggestions(spec, expected):
    trial = FakeTrial()
    OptunaSearchCV(None, {}, None)._suggest_param(trial, "p", spec)
    kind, *args = trial.calls[0]
    assert (kind, trial.calls[0][1]) == (expected[0], "p")
    if kind == "categorical":
        assert args[1] == expected[1]
    else:
        np.testing.assert_allclose(args[1:], expected[1:], rtol=1e-9)


@pytest.mark.parametrize("spec", [("a", "b"), 3, range(3)])
def test_unsupported_specifications(spec):
    with pytest.raises(ValueError, match="Unsupported parameter type for depth: "):
        OptunaSearchCV(None, {}, None)._suggest_param(FakeTrial(), "depth", spec)


def test_search_maximises_the_first_scorer(reg_ds, tree):
    X, y, _ = reg_ds.get_X_y_data(dataset="train")
    search = OptunaSearchCV(tree, {"max_depth": [1, 2, 3], "splitter": ["best", "random"],
                                   "min_weight_fraction_leaf": stats.uniform(0, 0.3)},
                            optuna.samplers.RandomSampler(seed=1), n_iter=6,
                            scoring={"R2": METRIC_DICT["R2"], "MSE": METRIC_DICT["MSE"]},
                            refit=False, cv=3)
    assert (search.study, search.best_params_, search.best_score_) == (None, None, None)
    search.fit(X, y.ravel())
    res = search.cv_results_
    assert len(res["params"]) == 6
    # Each trial's value is its own candidate's mean test score of the first scorer.
    np.testing.assert_allclose([t.value for t in search.study.trials], res["mean_test_R2"])
    assert [list(p) for p in res["params"]] == [["max_depth", "splitter", "min_weight_fraction_leaf"]] * 6
    best = int(np.argmax(res["mean_test_R2"]))
    assert search.best_score_ == res["mean_test_R2"][best] and search.best_params_ == res["params"][best]


SAMPLERS = [
    ("grid", "GridSampler", {"search_space": {"offset": [0.0, 1.0], "kind": ["a", "b"]}}),
    ("random", "RandomSampler", {"seed": 0}),
    ("tpe", "TPESampler", {"seed": 0}),
    ("cma-es", "CmaEsSampler", {"seed": 0}),
    ("gp", "GPSampler", {"seed": 0}),
    ("qmc", "QMCSampler", {"seed": 0}),
]


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("name, cls, args", SAMPLERS)
def test_every_sampler_runs(reg_ds, monkeypatch, name, cls, args):
    samplers = []
    create_study = optuna.create_study

    def recording(**kwargs):
        samplers.append(kwargs["sampler"])
        return create_study(**kwargs)

    monkeypatch.setattr(optuna, "create_study", recording)
    space = ({"offset": [0.0, 1.0], "kind": ["a", "b"]} if name == "grid"
             else {"offset": stats.uniform(0, 2), "fail": stats.uniform(0, 0.4)})
    res = ModelTuneOptuna(reg_ds, Offset()).run(space, n_iter=2, sampler=name, sampler_args=args, cv=2)
    assert type(samplers[0]).__name__ == cls
    assert len(res.table) == 2 and np.isfinite(res.table["MSE"]).all()


def test_a_seed_in_the_sampler_args_repeats_the_candidates(reg_ds):
    tuner = ModelTuneOptuna(reg_ds, Offset())
    space = {"offset": stats.uniform(0, 2)}

    def params(**kw):
        return [p["offset"] for p in tuner.run(space, n_iter=3, cv=2, sampler="random", **kw).value["params"]]

    assert params(sampler_args={"seed": 3}) == params(sampler_args={"seed": 3})
    # random_state seeds NumPy only; the sampler then draws from its own fresh seed.
    assert params(random_state=1) != params(random_state=1)


def test_tuner_result(reg_ds, tree):
    space = {"max_depth": [1, 2, 3], "splitter": ["best", "random"]}
    res = ModelTuneOptuna(reg_ds, tree).run(space, cv=2, metric=("MSE", "MAE"), sampler_args={"seed": 0})
    assert (res.key, res.model) == ("model_tune_optuna", "tree")
    table = res.table
    assert len(table) == 10 and table["MSE_rank"].is_monotonic_increasing
    assert list(table.columns) == ["max_depth", "splitter", "MSE", "MAE", "MSE_rank", "MAE_rank", "mean_fit_time"]
    np.testing.assert_allclose(table["MAE"].to_numpy(), -res.value["mean_test_MAE"][table.index])
    assert list(res.options) == [("max_depth", "MSE"), ("max_depth", "MAE"), ("splitter", "MSE"),
                                 ("splitter", "MAE"), "parallel"]
    assert res.options[("splitter", "MAE")]["title"]["text"] == "HPO (Optuna Search)"
    assert list(res.inputs) == ["cv", "dataset", "error_score", "metric", "n_iter", "n_jobs",
                                "param_distributions", "random_state", "sampler", "sampler_args"]
    assert res.inputs["sampler"] == "tpe" and res.inputs["n_iter"] == 10


@pytest.mark.filterwarnings("ignore")
def test_sequence_valued_parameters_and_empty_space(reg_ds):
    res = ModelTuneOptuna(reg_ds, Offset()).run({"offset": [[0.0, 1.0], [2.0]], "kind": ["a", "b"]},
                                                n_iter=3, cv=2, sampler_args={"seed": 0})
    assert list(res.table.columns) == ["offset", "kind", "MSE", "MSE_rank", "mean_fit_time"]
    assert list(res.options) == [("kind", "MSE"), "parallel"]
    empty = ModelTuneOptuna(reg_ds, Offset()).run({}, n_iter=2, cv=2)
    assert list(empty.table.columns) == ["MSE", "MSE_rank", "mean_fit_time"] and len(empty.table) == 2
    assert list(empty.options) == ["parallel"]
    assert empty.inputs["metric"] is None and empty.inputs["sampler_args"] is None


def test_unknown_sampler_fails_before_the_data_are_read():
    with pytest.raises(ValueError) as err:
        ModelTuneOptuna(NoData(), None).run({"x": [1]}, sampler="TPE")
    text = str(err.value)
    assert "sampler" in text and "TPE" in text
    assert all('"%s"' % s in text for s in ("grid", "random", "tpe", "cma-es", "gp", "qmc"))
    with pytest.raises(KeyError):
        ModelTuneOptuna(NoData(), None).run({"x": [1]}, metric="RMSE")


@pytest.mark.parametrize("name, value, expected", [
    ("param_distributions", OrderedDict(x=[1]), "dict"),
    ("dataset", 0, "str"),
    ("n_iter", True, "int"),
    ("sampler", None, "str"),
    ("sampler_args", [("seed", 0)], "dict"),
    ("n_jobs", 1.0, "int"),
    ("random_state", None, "int"),
])
def test_type_errors(name, value, expected):
    kwargs = {"param_distributions": {"x": [1]}, name: value}
    with pytest.raises(TypeError) as err:
        ModelTuneOptuna(NoData(), None).run(**kwargs)
    assert str(err.value) == TYPE_MSG % (name, expected, type_name(value))


NO_OPTUNA = """
import sys
sys.modules["optuna"] = None
from quorix.models.tune.optuna import ModelTuneOptuna, OptunaSearchCV

class Data:
    task_type = "Regression"
    name = "d"
    def get_X_y_data(self, dataset="main"):
        raise AssertionError("the data set was read")

assert ModelTuneOptuna(Data(), None).run({"x": [1]}) is None
search = OptunaSearchCV(None, {"x": [1]}, None, scoring={"MSE": None})
calls = []
search._run_search(calls.append)
assert calls == [] and search.study is None
"""


def test_without_optuna_the_message_is_printed_and_nothing_runs(tmp_path):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(NO_OPTUNA)], capture_output=True, text=True,
                          cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    message = 'This API requires optuna. Please run "pip install optuna" in terminal.'
    assert proc.stdout.splitlines() == [message, message]
