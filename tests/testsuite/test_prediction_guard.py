"""The guard against non-finite predictions keeps what it knows to itself: calls side by
side on one model are each guarded to their end, and a copy of a model made during a
guarded call (pickled, deep-copied, cloned, saved) is the model as it is without the guard."""

import copy
import functools
import io
import pickle
import threading

import joblib
import numpy as np
import pytest
import sklearn

from quorix.models import QxRegressor
from quorix.testsuite import _facade

X = np.arange(9.0).reshape(3, 3)
NON_FINITE = "non-finite predictions"


def nan_rows(X):
    return np.full(len(X), np.nan)


class OwnPredict:
    """A model whose prediction operation is set on the instance, not on its class."""

    name = "own"

    def __init__(self):
        self.predict = functools.partial(nan_rows)


MODELS = {"wrapper": lambda: QxRegressor(nan_rows, name="nanny"), "own-predict": OwnPredict}


def guarded(model, split="test"):
    return _facade.finite_predictions([model], None, {"dataset": split})


def predicts_nan_unchecked(model):
    """True when ``model.predict`` hands NaN back, False when the guard refuses it."""
    try:
        return bool(np.isnan(model.predict(X)).all())
    except ValueError as refused:
        assert NON_FINITE in str(refused)
        return False


@pytest.mark.parametrize("kind", list(MODELS))
@pytest.mark.parametrize("first_out", ["first-in", "second-in"])
def test_two_calls_side_by_side_on_one_model_are_both_guarded(kind, first_out):
    """Two threads each run a guarded call on one model; the calls overlap and one ends
    before the other predicts.  Both calls refuse the NaN predictions, each naming its
    own split, and the model is as before once both have ended."""
    model = MODELS[kind]()
    before = dict(vars(model))
    entered = [threading.Event(), threading.Event()]
    left = [threading.Event(), threading.Event()]
    last = 1 if first_out == "first-in" else 0
    errors = [None, None]

    def call(i, split):
        if i == 1:
            entered[0].wait(30)
        with guarded(model, split):
            entered[i].set()
            entered[1 - i].wait(30)
            if i == last:
                left[1 - i].wait(30)
            try:
                model.predict(X)
            except ValueError as refused:
                errors[i] = str(refused)
        left[i].set()

    threads = [threading.Thread(target=call, args=(i, split)) for i, split in enumerate(["test", "train"])]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert errors[0] is not None and "'test' split" in errors[0], errors
    assert errors[1] is not None and "'train' split" in errors[1], errors
    assert vars(model) == before
    assert predicts_nan_unchecked(model)


def _pickled(model):
    return pickle.loads(pickle.dumps(model))


def _joblib(model):
    buffer = io.BytesIO()
    joblib.dump(model, buffer)
    buffer.seek(0)
    return joblib.load(buffer)


def _saved(model, folder):
    path = folder / "model.pkl"
    model.save(path)
    with open(path, "rb") as f:
        return pickle.load(f)


COPIES = {
    "pickle": _pickled,
    "joblib": _joblib,
    "deepcopy": copy.deepcopy,
    "copy": copy.copy,
    "clone": lambda model: sklearn.clone(model, safe=False),
    "save": _saved,
}


def _copier(how, tmp_path):
    made = COPIES[how]
    return functools.partial(made, folder=tmp_path) if how == "save" else made


@pytest.mark.parametrize("kind, how", [(k, h) for k in MODELS for h in COPIES
                                       if not (k == "own-predict" and h == "save")])  # it has no save
@pytest.mark.parametrize("where", ["same-thread", "other-thread"])
def test_a_copy_made_inside_a_guarded_call_carries_nothing(kind, how, where, tmp_path):
    """A copy made while a guarded call runs (by the call's thread or by another one, as a
    notebook saving a model while a test runs) is what the same copy made outside any call
    is; a later guarded call guards it."""
    model, copier = MODELS[kind](), _copier(how, tmp_path)
    outside = copier(model)
    copies = []
    with guarded(model):
        if where == "same-thread":
            copies.append(copier(model))
        else:
            thread = threading.Thread(target=lambda: copies.append(copier(model)))
            thread.start()
            thread.join(60)
        assert not predicts_nan_unchecked(model)
    (inside,) = copies
    assert sorted(vars(inside)) == sorted(vars(outside))
    assert predicts_nan_unchecked(inside)
    with guarded(inside):
        assert not predicts_nan_unchecked(inside)
    assert predicts_nan_unchecked(inside)


def test_a_guarded_call_inside_another_keeps_the_outer_one_guarded():
    model = MODELS["wrapper"]()
    with guarded(model, "test"):
        with guarded(model, "train"):
            with pytest.raises(ValueError, match="'train' split"):
                model.predict(X)
        with pytest.raises(ValueError, match="'test' split"):
            model.predict(X)
    assert predicts_nan_unchecked(model)
