"""The explainers that sample rows read only the sampled rows of a split, with the same results
as reading the whole split and sampling it."""

import json
import re

import numpy as np
import pandas as pd
import pytest

from quorix.testsuite.explain._common import sample_rows, sampled_split
from quorix.testsuite.explain.ale import ALEExplainer
from quorix.testsuite.explain.hstatistic import HStatistics
from quorix.testsuite.explain.pdp import PDPExplainer
from quorix.testsuite.explain.pfi import PFIExplainer

from .conftest import classifier, dataset, regressor


class WholeSplit:
    """The data set as one of another kind sees it: every read gives the whole split."""

    def __init__(self, ds):
        self._ds = ds
        self.reads = []

    def __getattr__(self, name):
        if name == "_sample_X_y":
            raise AttributeError(name)
        return getattr(self._ds, name)

    def get_X_y_data(self, dataset="main"):
        self.reads.append(dataset)
        return self._ds.get_X_y_data(dataset=dataset)


@pytest.fixture
def wide():
    """300 rows, weights, a text category, a third of the rows inactive, an extra split."""
    rng = np.random.default_rng(3)
    n = 300
    frame = pd.DataFrame({"x0": rng.normal(size=n), "x1": rng.normal(size=n), "c": rng.choice(["a", "b"], size=n),
                          "w": rng.uniform(0.5, 2, size=n)})
    frame["y"] = np.where(frame["x0"] - frame["x1"] + rng.logistic(size=n) > 0, "yes", "no")
    ds = dataset(frame, n_test=120, classification=True)
    ds.set_sample_weight("w")
    ds.set_active_samples(np.flatnonzero(np.arange(n) % 3 != 1))
    ds.set_raw_extra_data(name="extra", data=frame.iloc[::-1].reset_index(drop=True))
    return ds


@pytest.mark.parametrize("split", ["main", "train", "test", "extra"])
@pytest.mark.parametrize("sample_size", [None, 7, 10_000])
def test_sampled_rows_equal_the_rows_taken_from_the_whole_split(wide, split, sample_size):
    X, y, w = wide.get_X_y_data(split)
    rows = sample_rows(X.shape[0], sample_size, 5)
    state = np.random.get_state()[1].copy()
    Xs, ys, ws, picked = sampled_split(wide, split, sample_size, 5)
    np.testing.assert_array_equal(picked, rows)
    np.testing.assert_array_equal(Xs, X[rows])
    np.testing.assert_array_equal(ys, y[rows])
    np.testing.assert_array_equal(ws, w[rows])
    assert np.array_equal(np.random.get_state()[1], state)  # the same draw from the reseeded generator
    other = sampled_split(WholeSplit(wide), split, sample_size, 5)
    for mine, theirs in zip((Xs, ys, ws, picked), other):
        np.testing.assert_array_equal(mine, theirs)


def _charts(options):
    return re.sub(r'"chart_id": "[0-9a-f]+"', "", json.dumps(options, default=str, sort_keys=True))


def _same(a, b):
    if isinstance(a, dict):
        assert list(a) == list(b)
        for key in a:
            _same(a[key], b[key])
    elif isinstance(a, (list, tuple)) and a and not np.isscalar(a[0]):
        assert len(a) == len(b)
        for p, q in zip(a, b):
            _same(p, q)
    else:
        np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


@pytest.mark.parametrize("cls, kwargs", [
    (PDPExplainer, dict(features="x0", sample_size=50, random_state=2)),
    (PDPExplainer, dict(features=("x0", "c"), sample_size=40, dataset="train")),
    (ALEExplainer, dict(features="x1", sample_size=60, random_state=4)),
    (HStatistics, dict(features=["x0", "x1"], sample_size=30, grid_resolution=5)),
    (PFIExplainer, dict(sample_size=45, n_repeats=3, random_state=1)),
    (PFIExplainer, dict(sample_size=None, n_repeats=2, dataset="extra")),
], ids=["pdp", "pdp-pair-train", "ale", "hstatistic", "pfi", "pfi-whole-extra"])
@pytest.mark.parametrize("task", ["regression", "classification"])
def test_explainers_give_the_results_of_the_whole_split(wide, cls, kwargs, task):
    if task == "regression":
        frame = wide.data.assign(y=wide.data["x0"] * 2 - wide.data["x1"])
        ds = dataset(frame, n_test=120)
        ds.set_active_samples(wide._active_samples)
        ds.set_raw_extra_data(name="extra", data=frame.iloc[::-1].reset_index(drop=True))
        model = regressor(lambda X: 2 * X[:, 0] - X[:, 1] + 0.3 * X[:, 2])
    else:
        ds = wide
        model = classifier(lambda X: X[:, 0] - X[:, 1] + 0.5 * X[:, 2])
    whole = WholeSplit(ds)
    np.random.seed(11)
    mine = cls(ds, model).run(**kwargs)
    np.random.seed(11)
    theirs = cls(whole, model).run(**kwargs)
    assert whole.reads and set(whole.reads) == {kwargs.get("dataset", "test")}
    _same(mine.value, theirs.value)
    assert _charts(mine.options) == _charts(theirs.options)
    if mine.table is not None:
        pd.testing.assert_frame_equal(mine.table, theirs.table) if isinstance(mine.table, pd.DataFrame) \
            else _same(mine.table, theirs.table)


def test_pfi_checks_the_scores_of_its_sampled_rows(wide):
    from quorix.testsuite.explain.pfi import _draw

    x0 = wide.get_X_y_data("test")[0][:, 0]
    top = x0.max()
    model = classifier(lambda X: np.where(X[:, 0] == top, np.nan, X[:, 0]))  # one test row scores NaN
    assert x0[_draw(len(x0), 5, 0)].max() < top
    PFIExplainer(wide, model).check_outputs(sample_size=5)  # the sampled rows score numbers
    with pytest.raises(ValueError):
        PFIExplainer(wide, model).check_outputs(sample_size=None)


@pytest.mark.parametrize("seed", [0, 7, np.int64(7)])
def test_a_draw_again_gives_the_same_rows_and_leaves_the_generator_as_the_draw_did(seed):
    """A draw repeated (every feature of a partial dependence) is the first draw's rows, a
    copy of its own, and NumPy's generator is left as the draw itself leaves it."""
    def legacy(n, size, seed):
        np.random.seed(seed)
        rows = np.random.choice(n, size, replace=False)
        return rows, np.random.random(3)

    for n, size in [(10_000, 50), (10_001, 50), (10_000, 60)]:
        want, after = legacy(n, size, seed)
        for _ in range(2):
            np.random.seed(123)  # whatever the generator held before
            rows = sample_rows(n, size, seed)
            assert np.array_equal(rows, want) and np.array_equal(np.random.random(3), after)
            rows[:] = -1  # the caller's own copy
    np.random.seed(5)
    assert np.array_equal(sample_rows(40, 50, seed), np.arange(40))
    assert np.array_equal(np.random.random(2), np.random.RandomState(5).random(2))  # left alone
