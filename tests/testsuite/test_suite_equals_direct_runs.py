"""Every operation of the suite gives what its test class's own run gives with the same
keywords: the suite's checks and its guard against non-finite predictions change nothing
that a library sees of the model.

Both roads run on scikit-learn's bundled breast-cancer and diabetes data (160 rows), for a
built-in XGBoost classifier, a wrapped scikit-learn logistic regression and an XGBoost
regressor; the interpretations that only a decision tree, a linear model, a ReLU network
or a mixture of experts has run on a classifier of that kind.  The keywords of the direct
run are the ones the suite handed over (recorded on the way), both roads start from the
same global random state, and results are compared whole: value, table and chart data.
"""

from __future__ import annotations

import contextlib
import copy
import inspect
import math
import pickle
import random
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.inspection import partial_dependence as sklearn_partial_dependence
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from threadpoolctl import threadpool_limits

import quorix
from quorix.data.local_dataset import LocalDataSet
from quorix.models import QxSKLearnClassifier, QxSKLearnRegressor, QxXGBClassifier, QxXGBRegressor
from quorix.testsuite import _facade
from quorix.testsuite._facade import load_class
from quorix.testsuite._operations import CATALOGUE
from quorix.testsuite.interpret.base import Interpreter
from quorix.testsuite.interpret.decision_tree import InterpretDecisionTree
from quorix.testsuite.interpret.moe import InterpretMoeFANOVA
from quorix.testsuite.validation_suite import LocalTestSuite
from quorix.utils.results import ValidationResult
from tests.testsuite.test_model_operation_matrix import arguments, load, model_of

# Entries that name one drawing rather than hold chart data: fresh for every chart.
_DRAWING_IDS = ("chart_id", "event_id")


pytestmark = pytest.mark.usefixtures("one_torch_thread")


def _fit(model, ds):
    X, y, _ = ds.get_X_y_data("train")
    with threadpool_limits(limits=2), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return model.fit(X, y.ravel())


def _logistic():
    return QxSKLearnClassifier(make_pipeline(StandardScaler(), LogisticRegression(max_iter=500)))


# model kind -> (data set, the model, the second model of the comparisons); every
# operation runs on each of them
KINDS = {
    "xgboost-classifier": ("breast-cancer", lambda: QxXGBClassifier(n_estimators=20, max_depth=2, n_jobs=1),
                           _logistic),
    "sklearn-classifier": ("breast-cancer", _logistic,
                           lambda: QxXGBClassifier(n_estimators=20, max_depth=2, n_jobs=1)),
    "xgboost-regressor": ("diabetes", lambda: QxXGBRegressor(n_estimators=20, max_depth=2, n_jobs=1),
                          lambda: QxSKLearnRegressor(Ridge(alpha=1.0))),
}

# The interpretations that only some built-in models have, each on a classifier of its kind.
INTERPRETABLE = {
    "decision-tree": ("interpret_global_tree", "interpret_local_tree"),
    "linear": ("interpret_coef", "interpret_linear_fi_pointwise"),
    "relu": ("interpret_lin_summary", "interpret_llm_pc", "interpret_lin_profile", "interpret_llm_violin"),
    "moe": ("interpret_local_moe_weights", "interpret_effects_moe_average", "interpret_moe_cluster_analysis"),
}
for _kind in INTERPRETABLE:
    KINDS[_kind] = ("breast-cancer", lambda kind=_kind: model_of(kind, True), None)
del _kind

# Keywords beyond the required ones, where the default asks for nothing to compute.
EXTRA = {"diagnose_residual_analysis": lambda ds: {"features": ds.feature_names[0]},
         "interpret_lin_profile": lambda ds: {"feature": ds.feature_names[0]},
         "interpret_llm_violin": lambda ds: {"feature": ds.feature_names[0]}}

_FITTED = {}


def fitted(kind):
    """(data set, model, other model or None) of ``kind``, fitted once per session."""
    if kind not in _FITTED:
        data, first, second = KINDS[kind]
        ds = load(data)
        _FITTED[kind] = (ds, _fit(first(), ds), None if second is None else _fit(second(), ds))
    return _FITTED[kind]


class Recorder:
    """What the suite hands to the test classes and interpretation hosts during a call."""

    def __init__(self, monkeypatch):
        self.calls = []
        real_guard = _facade.finite_predictions
        real_call, real_host = Interpreter._call, Interpreter._host

        @contextlib.contextmanager
        def guard(models, dataset, kwargs):
            self.calls.append(("facade", copy.deepcopy(kwargs)))
            with real_guard(models, dataset, kwargs):
                yield

        def call(interpreter, operation, kwargs):
            self.calls.append(("interpret", copy.deepcopy(kwargs)))
            return real_call(interpreter, operation, kwargs)

        def host(interpreter, operation):
            found = real_host(interpreter, operation)
            self.calls.append(("host", found))
            return found

        monkeypatch.setattr(_facade, "finite_predictions", guard)
        monkeypatch.setattr(Interpreter, "_call", call)
        monkeypatch.setattr(Interpreter, "_host", host)

    def get(self, kind):
        return next((value for what, value in self.calls if what == kind), None)


def _outcome(call):
    """("result", value) or ("error", type name, message) of ``call()`` from a fixed random state."""
    np.random.seed(1234)
    random.seed(1234)
    try:
        with threadpool_limits(limits=2), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return ("result", call())
    except Exception as exc:  # the two roads must fail alike
        return ("error", type(exc).__name__, str(exc))


def _direct(op, recorder, ds, model, other):
    """The outcome of the test class's (or host's) own operation on the recorded keywords;
    None when the suite refused before handing anything over."""
    if op.facade == "interpreter":
        found, kwargs = recorder.get("host"), recorder.get("interpret")
        if found is None:
            return None
        host, method = found
        if isinstance(host, (InterpretDecisionTree, InterpretMoeFANOVA)):
            build = lambda: type(host)(ds, model)  # noqa: E731
        else:
            build = lambda: model.interpret(ds)  # noqa: E731
        return _outcome(lambda: getattr(build(), method)(**copy.deepcopy(kwargs)))
    kwargs = recorder.get("facade")
    if kwargs is None:
        return None
    return _class_outcome(op, ds, model, other, kwargs)


def _class_outcome(op, ds, model, other, kwargs):
    """The outcome of the test class's run on ``kwargs``."""
    module, _, qualified = op.docs.partition(":")
    cls = load_class(module, qualified.partition(".")[0])
    models = [model, other] if op.facade == "comparer" else model
    return _outcome(lambda: cls(ds, models).run(**copy.deepcopy(kwargs)))


def differences(a, b, probe, path="result"):
    """Where ``a`` and ``b`` differ (NaN equals NaN; drawing identifiers are not data).

    Functions and models built inside a test are compared by what they give for the rows
    ``probe``, data sets by their data, suites by their data set and model.
    """
    def inner(x, y, where):
        return differences(x, y, probe, where)

    if isinstance(a, ValidationResult) and isinstance(b, ValidationResult):
        out = []
        for field in ("key", "data", "model", "inputs", "value", "table", "options"):
            out += inner(getattr(a, field), getattr(b, field), "%s.%s" % (path, field))
        return out
    if type(a) is not type(b):
        return ["%s: %s vs %s" % (path, type(a).__name__, type(b).__name__)]
    if isinstance(a, LocalDataSet):
        return inner((a.all_feature_names, a.get_data()), (b.all_feature_names, b.get_data()), path + ".data")
    if isinstance(a, LocalTestSuite):
        return inner((a.get_dataset(), a.get_model()), (b.get_dataset(), b.get_model()), path + ".suite")
    if callable(getattr(a, "get_params", None)) and callable(getattr(a, "predict", None)):
        return inner((a.get_params(), a.predict(probe)), (b.get_params(), b.predict(probe)), path + ".predict")
    if callable(a) and not isinstance(a, type):
        return inner(a(probe), b(probe), path + "(rows)")
    if isinstance(a, (pd.DataFrame, pd.Series)):
        try:
            (pd.testing.assert_frame_equal if isinstance(a, pd.DataFrame) else pd.testing.assert_series_equal)(
                a, b, check_exact=True)
        except AssertionError as err:
            return ["%s: %s" % (path, str(err).splitlines()[0])]
        return []
    if isinstance(a, dict) and isinstance(b, dict):
        if list(a) != list(b):
            return ["%s: keys %s vs %s" % (path, list(a)[:8], list(b)[:8])]
        return [d for k in a if k not in _DRAWING_IDS for d in inner(a[k], b[k], "%s[%r]" % (path, k))]
    if isinstance(a, np.ndarray):
        if a.shape != b.shape:
            return ["%s: shape %s vs %s" % (path, a.shape, b.shape)]
        if a.dtype.kind in "fc" and b.dtype.kind in "fc":
            return [] if np.array_equal(a, b, equal_nan=True) else ["%s: arrays differ" % path]
        return inner(a.tolist(), b.tolist(), path)
    if isinstance(a, (list, tuple)):
        if len(a) != len(b):
            return ["%s: %r vs %r" % (path, a, b)]
        return [d for i, (x, y) in enumerate(zip(a, b)) for d in inner(x, y, "%s[%d]" % (path, i))]
    if isinstance(a, float) and math.isnan(a) and math.isnan(b):
        return []
    try:
        equal = bool(a == b)
    except Exception:
        equal = False
    return [] if equal else ["%s: %r vs %r" % (path, a, b)]


class _Scaled:
    """A regressor whose prediction is set on the instance (not on its class)."""

    def __init__(self, factor):
        self.factor = factor

        def predict(X, scale=1.0):
            """Rows summed, times the factor."""
            return np.asarray(X).sum(axis=1) * self.factor * scale

        self.predict = predict


def _probes(model):
    """What libraries read of a model's prediction operations."""
    found = {}
    for name in ("predict", "predict_proba"):
        method = getattr(model, name, None)
        if method is None:
            continue
        found[name] = (method.__name__, method.__qualname__, method.__doc__, method.__module__,
                       str(inspect.signature(method)), inspect.ismethod(method),
                       getattr(method, "__self__", None), getattr(method, "__func__", method).__name__)
    return found


@pytest.mark.parametrize("kind", ["xgboost-classifier", "sklearn-classifier", "instance-function"])
def test_a_guarded_model_shows_libraries_what_it_shows_without_the_guard(kind):
    if kind == "instance-function":
        ds, model = fitted("xgboost-regressor")[0], _Scaled(2.0)
    else:
        ds, model, _ = fitted(kind)
    X = np.asarray(ds.get_X_y_data("test")[0])[:5]
    before, own = _probes(model), dict(vars(model))
    originals = {name: getattr(model, name) for name in before}
    with _facade.finite_predictions([model], ds, {"dataset": "test"}):
        assert _probes(model) == before
        for name, original in originals.items():
            guarded = getattr(model, name)
            assert guarded.__wrapped__ == original and guarded is not original
            assert differences(guarded(X), original(X), X) == []
        # copies are bound to themselves, and a model that pickles still pickles
        twin = copy.deepcopy(model)
        restored = pickle.loads(pickle.dumps(model)) if kind != "instance-function" else twin
        for copied in (twin, restored):
            assert differences(copied.predict(X), model.predict(X), X) == []
            for name in before:
                assert getattr(getattr(copied, name), "__self__", copied) is not model
    assert vars(model) == own and _probes(model) == before


def _cells():
    return [pytest.param(kind, op, id="%s-%s" % (kind, op.name)) for kind in KINDS for op in CATALOGUE
            if kind not in INTERPRETABLE or op.name in INTERPRETABLE[kind]]


@pytest.mark.parametrize("kind, op", _cells())
def test_the_suite_gives_what_the_test_class_gives(kind, op, monkeypatch):
    ds, model, other = fitted(kind)
    ts = quorix.TestSuite(ds, model, models=None if other is None else [model, other], name="same-%s" % kind)
    kwargs = dict(arguments(op, ds), **EXTRA.get(op.name, lambda ds: {})(ds))
    recorder = Recorder(monkeypatch)
    through_suite = _outcome(lambda: getattr(ts, op.name)(**kwargs))
    direct = _direct(op, recorder, ds, model, other)
    if direct is None and op.facade != "interpreter":
        # Refused before the facade (a test of one task type on the other): the class alike.
        assert through_suite[0] == "error", through_suite
        direct = _class_outcome(op, ds, model, other, kwargs)
    if direct is None:
        # Only an interpretation the model does not have is refused before anything runs.
        assert kind not in INTERPRETABLE and op.facade == "interpreter", through_suite
        assert through_suite[:2] == ("error", "ModelNotSupported"), through_suite
        return
    assert through_suite[0] == direct[0], (through_suite, direct)
    if direct[0] == "error":
        assert through_suite[1:] == direct[1:]
    else:
        assert differences(through_suite[1], direct[1], ds.get_X_y_data("test")[0]) == []


@pytest.mark.parametrize("kind", ["xgboost-classifier", "sklearn-classifier"])
def test_partial_dependence_through_the_suite_is_scikit_learns(kind):
    """The class-1 partial dependence, and H-statistics built from it, as scikit-learn's
    brute-force partial dependence gives them."""
    ds, model, _ = fitted(kind)
    ts = quorix.TestSuite(ds, model, name="pd-%s" % kind)
    X = np.asarray(ds.get_X_y_data("test")[0])
    names = list(ds.feature_names)
    pair = "worst perimeter", "worst radius"
    grid = dict(grid_resolution=6, percentiles=(0, 1))

    def sklearn(columns):
        found = sklearn_partial_dependence(model, X, [names.index(c) for c in columns], method="brute",
                                           kind="average", **grid)
        return found["grid_values"], found["average"][0]

    with threadpool_limits(limits=2):
        pdp = ts.explain_pdp(features=pair[0], sample_size=None, **grid)
        h = ts.explain_hstatistic(features=pair, sample_size=None, **grid)
        values, effect = sklearn([pair[0]])
        assert np.allclose(pdp.value["Value"], values[0]) and np.allclose(pdp.value["Effect"], effect)
        # class 1 is "benign": the larger the tumour, the lower its probability
        assert effect[0] - effect[-1] > 0.05

        mu = model.predict_proba(X)[:, 1].mean()
        one = [sklearn([f])[1] - mu for f in pair]
        both = sklearn(pair)[1] - mu
        expected = np.sum((both - one[0][:, None] - one[1][None, :]) ** 2) / np.sum(both ** 2)
    assert np.isclose(h.value[pair[0]][pair[1]], expected)
