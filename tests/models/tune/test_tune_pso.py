import subprocess
import sys
import textwrap
from collections import OrderedDict

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted

from quorix.models.tune import pso
from quorix.models.tune.pso import ModelTunePSO, PSOSearchCV
from quorix.models.tune.utils import METRIC_DICT
from quorix.utils.calls import type_name

from .conftest import NoData, Offset

TYPE_MSG = "Argument '%s' has incorrect type (expected %s, got %s)"


def _decode(bounds, types, position):
    search = PSOSearchCV(None, {"p": bounds}, param_types=types)
    return [c["p"] for c in search._get_params(np.array(position, dtype=float).reshape(-1, search.dimensions))]


@pytest.mark.parametrize("bounds, types, position, expected", [
    ([1, 5], {"p": "int"}, [2.5, 3.5, 0.2, 9.0], [2, 4, 1, 5]),
    ([1, 5], None, [1.25, 4.75, -3.0], [1.25, 4.75, 1.0]),
    ([1, 5], {"p": "float"}, [1.25, 7.0], [1.25, 5.0]),
    (["exact", "approx", "hist"], {"p": "categorical"}, [0.4, 0.6, 7.0, -2.0], ["exact", "approx", "hist", "exact"]),
    (["u", "v"], {"p": "categorical"}, [1.5, 0.5, 1.49], ["v", "u", "v"]),
    ([1, "a"], {"p": "categorical"}, [0.0], ["1"]),
    ([1, 2.5], {"p": "categorical"}, [0.0], [1.0]),
    ([np.array([0.0]), np.array([1.0])], None, [0.25], [0.25]),
])
def test_decoding_of_scalar_values(bounds, types, position, expected):
    values = _decode(bounds, types, position)
    assert values == expected
    assert [type(v) for v in values] == [type(e) for e in expected]


def test_decoding_of_sequences_and_vectors():
    pairs = _decode([[1, 2], [3, 4]], {"p": "categorical"}, [0.9])
    assert isinstance(pairs[0], np.ndarray) and pairs[0].tolist() == [[3, 4]]
    vec = _decode([np.zeros(3), np.ones(3)], None, [0.5, 2.0, -1.0])
    assert isinstance(vec[0], np.ndarray) and vec[0].tolist() == [0.5, 1.0, 0.0]


def test_the_box_of_a_search():
    search = PSOSearchCV(None, OrderedDict([("a", [np.zeros(2), np.ones(2)]), ("k", ["x", "y", "z"]),
                                            ("n", [1, 9])]), param_types={"k": "categorical", "n": "int"})
    assert search.dimensions == 4
    assert [i.tolist() for i in search.index_list] == [[0, 1], [2], [3]]
    assert search.bounds[0].tolist() == [0, 0, -0.5, 1] and search.bounds[1].tolist() == [1, 1, 2.5, 9]
    assert search.options == {"c1": 0.3, "c2": 0.5, "w": 0.9}
    plain = PSOSearchCV(None, {"n": [1, 9]})
    assert plain.param_types == {} and plain.get_params()["param_types"] == {}
    copy = clone(plain)
    assert copy.param_bounds == {"n": [1, 9]} and copy.dimensions == 1


@pytest.mark.parametrize("bounds, types, error", [
    (None, None, AttributeError),
    ({"p": [1]}, None, IndexError),
    ({"p": []}, {"p": "categorical"}, IndexError),
    ({"p": [np.array([1, 2]), np.array([3, 4])]}, {"p": "categorical"}, ValueError),
])
def test_bad_bounds_fail_at_construction(bounds, types, error):
    with pytest.raises(error):
        PSOSearchCV(None, bounds, param_types=types)


class FakeEvaluation:
    """Stands in for scikit-learn's callback: records the candidates, scores them by ``score``.

    ``groups`` holds the candidates in groups of one per particle (each call of the
    search brings an iteration's current positions, then its personal bests);
    ``score(group, i, candidate)`` scores candidate ``i`` of a group.
    """

    def __init__(self, score, n_particles):
        self.score = score
        self.n = n_particles
        self.calls = []
        self.groups = []
        self.scores = []

    def __call__(self, candidates):
        self.calls.append(candidates)
        for start in range(0, len(candidates), self.n):
            group = candidates[start:start + self.n]
            self.groups.append(group)
            self.scores.extend(self.score(len(self.groups) - 1, i, c) for i, c in enumerate(group))
        return {"mean_test_MSE": np.array(self.scores)}


def _swarm_run(score, n_iter=3, n_particles=4, random_state=0):
    search = PSOSearchCV(None, {"x": [0, 10]}, n_iter=n_iter, n_particles=n_particles,
                         scoring={"MSE": None, "MAE": None}, random_state=random_state)
    fake = FakeEvaluation(score, n_particles)
    search._run_search(fake)
    return fake


def _check_personal_bests(fake):
    """Every iteration measures the personal bests that the previous update left.

    The update keeps, per particle, the better of its measured personal best and its
    measured current position, a failed candidate (NaN) counting as the worst.
    """
    n, groups = fake.n, fake.groups
    assert [len(c) for c in fake.calls] == [2 * n] * (len(groups) // 2)  # one batch per iteration
    scores = np.array(fake.scores, dtype=float).reshape(-1, n)
    cost = np.where(np.isnan(scores), np.inf, -scores)
    assert groups[0] == groups[1]  # a fresh swarm's personal bests are its positions
    for it in range(len(groups) // 2 - 1):
        current, best = groups[2 * it], groups[2 * it + 1]
        expected = [current[k] if cost[2 * it, k] < cost[2 * it + 1, k] else best[k] for k in range(n)]
        assert groups[2 * it + 3] == expected


def _bowl(group, i, c):
    return -(c["x"] - 3.0) ** 2


def test_candidate_groups_and_their_order():
    fake = _swarm_run(_bowl)
    assert len(fake.groups) == 6 and all(len(g) == 4 for g in fake.groups)
    _check_personal_bests(fake)
    assert _swarm_run(_bowl).calls == fake.calls
    assert _swarm_run(_bowl, random_state=1).calls != fake.calls


@pytest.mark.parametrize("failing", [
    lambda group, i, c: c["x"] > 6,  # a region of the box where every fit fails
    lambda group, i, c: group < 2 and i == 0,  # one particle fails throughout iteration 0
    lambda group, i, c: group < 2,  # every candidate of iteration 0 fails
    lambda group, i, c: True,  # nothing ever scores
])
def test_failed_candidates_count_as_worst(failing):
    fake = _swarm_run(lambda group, i, c: np.nan if failing(group, i, c) else _bowl(group, i, c), n_iter=5)
    assert len(fake.groups) == 10
    _check_personal_bests(fake)


def test_verbose_prints_each_iteration(capsys):
    search = PSOSearchCV(None, {"x": [0, 1]}, n_iter=3, n_particles=2, scoring={"MSE": None}, verbose=1)
    search._run_search(FakeEvaluation(lambda group, i, c: 0.0, 2))
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["PSO iteration 0.", "PSO iteration 1.", "PSO iteration 2."]


def test_scoring_must_be_a_mapping():
    with pytest.raises(AttributeError):
        PSOSearchCV(None, {"x": [0, 1]}, scoring=None)._run_search(FakeEvaluation(lambda *a: 0.0, 10))


@pytest.mark.filterwarnings("ignore")
def test_tuner_result(weighted_ds):
    bounds = {"fail": [0.0, 0.6], "kind": ["a", "b"], "offset": [0.0, 2.0], "n": [1, 2, 4]}
    types = {"kind": "categorical", "n": "categorical"}
    model = Offset()
    res = ModelTunePSO(weighted_ds, model).run(param_bounds={k: v for k, v in bounds.items() if k != "n"},
                                               param_types=types, n_iter=2, n_particles=3,
                                               metric=("MSE", "R2"), cv=2)
    assert res.key == "model_tune_pso" and res.data == "toy"
    assert len(res.value["params"]) == 12
    table = res.table
    assert list(table.columns) == ["fail", "kind", "offset", "MSE", "R2", "MSE_rank", "R2_rank", "mean_fit_time"]
    assert table["MSE_rank"].is_monotonic_increasing and sorted(table.index) == list(range(12))
    assert set(table["kind"]) <= {"a", "b"}
    finite = table["MSE"].notna()
    np.testing.assert_allclose(table["MSE"][finite], -res.value["mean_test_MSE"][table.index[finite]])
    assert list(res.options) == [("fail", "MSE"), ("fail", "R2"), ("kind", "MSE"), ("kind", "R2"),
                                 ("offset", "MSE"), ("offset", "R2"), "parallel"]
    assert res.options[("kind", "MSE")]["title"]["text"] == "HPO (PSO Search)"
    kinds = {a["name"]: a["type"] for a in res.options["parallel"]["parallelAxis"]}
    assert kinds["kind"] == "category" and kinds["offset"] == "value"
    assert res.inputs == {"cv": 2, "dataset": "train", "error_score": res.inputs["error_score"],
                          "metric": ("MSE", "R2"), "n_iter": 2, "n_jobs": None, "n_particles": 3,
                          "param_bounds": {k: v for k, v in bounds.items() if k != "n"},
                          "param_types": types, "random_state": 0}
    with pytest.raises(NotFittedError):
        check_is_fitted(model)


def test_numeric_choices_and_vector_parameters(reg_ds):
    bounds = {"offset": [np.zeros(2), np.ones(2)], "fail": [0, 0.25, 0.5]}
    res = ModelTunePSO(reg_ds, Offset()).run(bounds, {"fail": "categorical"}, n_iter=1, n_particles=3, cv=2)
    # The vector parameter keeps its table column but gets no box plot and no chart axis.
    assert list(res.table.columns) == ["offset", "fail", "MSE", "MSE_rank", "mean_fit_time"]
    assert isinstance(res.table["offset"].iloc[0], np.ndarray)
    assert list(res.options) == [("fail", "MSE"), "parallel"]
    axes = {a["name"]: a["type"] for a in res.options["parallel"]["parallelAxis"]}
    assert "offset" not in axes and axes["fail"] == "value"
    assert res.inputs["metric"] is None and res.inputs["n_iter"] == 1


def test_same_seed_same_candidates_and_defaults(reg_ds, tree):
    tuner = ModelTunePSO(reg_ds, tree)
    first = tuner.run({"max_depth": [1, 4]}, {"max_depth": "int"}, n_iter=1, n_particles=2, cv=2)
    second = tuner.run({"max_depth": [1, 4]}, {"max_depth": "int"}, n_iter=1, n_particles=2, cv=2)
    assert first.value["params"] == second.value["params"]
    assert all(type(p["max_depth"]) is int for p in first.value["params"])
    X, y, _ = reg_ds.get_X_y_data(dataset="train")
    from sklearn.model_selection import GridSearchCV

    ref = GridSearchCV(tree, [{k: [v] for k, v in p.items()} for p in first.value["params"]],
                       scoring={"MSE": METRIC_DICT["MSE"]}, cv=2, refit=False).fit(X, y.ravel())
    np.testing.assert_allclose(first.value["mean_test_MSE"], ref.cv_results_["mean_test_MSE"])


@pytest.mark.parametrize("name, value, expected", [
    ("param_bounds", [("x", [0, 1])], "dict"),
    ("param_types", [], "dict"),
    ("dataset", None, "str"),
    ("n_iter", 10.0, "int"),
    ("n_iter", True, "int"),
    ("n_particles", np.int64(3), "int"),
    ("n_jobs", False, "int"),
    ("random_state", None, "int"),
])
def test_type_errors(name, value, expected):
    kwargs = {"param_bounds": {"x": [0, 1]}, name: value}
    with pytest.raises(TypeError) as err:
        ModelTunePSO(NoData(), None).run(**kwargs)
    assert str(err.value) == TYPE_MSG % (name, expected, type_name(value))


def test_unknown_metric_fails_before_the_data_are_read():
    with pytest.raises(KeyError):
        ModelTunePSO(NoData(), None).run({"x": [0, 1]}, metric="RMSE")


# The logging checks run in a fresh interpreter inside an empty working folder, so that
# the import itself is observed and nothing is left in the repository.
LOGGING_SCRIPT = """
import logging, os, sys
existed = {existed}
if existed:
    with open("report.log", "w") as f:
        f.write("keep")
named = logging.getLogger("user.module")
import quorix.models.tune.pso as pso
root = logging.getLogger()
assert not named.disabled
assert not [h for h in root.handlers if h.name == "file_default"]
assert os.path.exists("report.log") == existed
if existed:
    assert open("report.log").read() == "keep"
mine = logging.StreamHandler(sys.stdout)
root.addHandler(mine)
root.setLevel(logging.WARNING)
import numpy as np
from sklearn.tree import DecisionTreeRegressor
search = pso.PSOSearchCV(DecisionTreeRegressor(), {{"max_depth": [1, 3]}}, param_types={{"max_depth": "int"}},
                         n_iter=1, n_particles=2, scoring={{"r2": "r2"}}, refit=False, cv=2)
rng = np.random.default_rng(0)
search.fit(rng.normal(size=(20, 2)), rng.normal(size=20))
assert os.path.exists("report.log") == existed
assert not [h for h in root.handlers if h.name == "file_default"]
assert mine in root.handlers and root.level == logging.WARNING and not named.disabled
print("ok")
"""


@pytest.mark.parametrize("existed", [False, True])
def test_import_and_fit_keep_logging_and_report_log(tmp_path, existed):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(LOGGING_SCRIPT.format(existed=existed))],
                          capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("ok"), proc.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == (["report.log"] if existed else [])


@pytest.mark.parametrize("before, after, kept", [
    (None, "", False),  # created empty since the check: PySwarms' file
    (None, "user text", True),  # written to meanwhile: not ours to delete
    ("", "same", True),  # the file that was there before, even an empty one
    ("", "", False),  # replaced by a new empty file (a parallel worker's) since the check
    (None, None, None),  # nothing was created
])
def test_only_a_new_empty_report_log_is_removed(tmp_path, monkeypatch, before, after, kept):
    monkeypatch.chdir(tmp_path)
    log = tmp_path / "report.log"
    if before is not None:
        log.write_text(before)
    state = pso._report_log_state()
    if after == "same":
        pass
    elif after is not None:
        if log.exists():
            log.unlink()
            (tmp_path / "other").write_text("")  # the new file must not reuse the old one's identity
        log.write_text(after)
    pso._remove_report_log(state)
    assert log.exists() is bool(kept)
