"""Ten model kinds and the suite's fifty operations, with their defaults, on scikit-learn's
bundled breast-cancer (classification) and diabetes (regression) data.

Every cell must give a result or a clear refusal: a ``ValueError``, ``TypeError`` or one of
the package's own exceptions, raised by the package (not from inside NumPy, pandas or
scikit-learn), whose message names an argument, the model, a split or the task.  The
whole matrix (2 x 10 x 50 cells) takes a few minutes, so the test run takes a fixed share
of it: each (data set, model kind) pair runs SHARE operations, chosen by rotation over the
catalogue, so that every operation runs on six of the twenty pairs.  Run this module as a
script for the whole matrix, one line per cell.
"""

from __future__ import annotations

import os
import re
import sys
import traceback

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes
from threadpoolctl import threadpool_limits

import quorix
from quorix import exceptions
from quorix.testsuite._operations import CATALOGUE, REQUIRED

ROWS = 160  # rows of each data set, split 75/25
OPERATIONS = [op.name for op in CATALOGUE]
KINDS = ["xgboost", "lightgbm", "catboost", "decision-tree", "random-forest", "linear", "moe", "relu",
         "glm-tree", "neural-tree"]
DATA = ["breast-cancer", "diabetes"]
SHARE = 15  # operations per (data set, model kind) pair in the test run

# Cells with a known fault of their own, mapped to the reason; none at present.
KNOWN = {}


def load(name):
    loader = load_breast_cancer if name == "breast-cancer" else load_diabetes
    frame = loader(as_frame=True).frame
    frame = frame.sample(n=ROWS, random_state=0).reset_index(drop=True)
    ds = quorix.DataSet(name)
    ds.load_dataframe(frame)
    ds.set_target("target")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    protected = "mean radius" if name == "breast-cancer" else "sex"
    ds.set_protected_features([protected])
    return ds


def group_config(ds):
    feature = ds.protected_feature_names[0]
    cut = float(np.mean(ds.get_data()[:, ds.all_feature_names.index(feature)]))
    return {"G": {"feature": feature, "protected": {"upper": cut}, "reference": {"lower": cut}}}


def model_of(kind, classification):
    """A small fitted-to-be model of ``kind`` on one or two threads."""
    import quorix.models as m

    if kind == "xgboost":
        cls = m.QxXGBClassifier if classification else m.QxXGBRegressor
        return cls(n_estimators=20, max_depth=3, n_jobs=1)
    if kind == "lightgbm":
        cls = m.QxLGBMClassifier if classification else m.QxLGBMRegressor
        return cls(n_estimators=20, num_leaves=7, n_jobs=1, verbose=-1)
    if kind == "catboost":
        cls = m.QxCatBoostClassifier if classification else m.QxCatBoostRegressor
        return cls(n_estimators=20, max_depth=3, thread_count=1, verbose=False)
    if kind == "decision-tree":
        return (m.QxDecisionTreeClassifier if classification else m.QxDecisionTreeRegressor)(max_depth=3)
    if kind == "random-forest":
        from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

        forest = (RandomForestClassifier if classification else RandomForestRegressor)(
            n_estimators=10, max_depth=4, n_jobs=1, random_state=0)
        return (m.QxSKLearnClassifier if classification else m.QxSKLearnRegressor)(forest)
    if kind == "linear":
        return m.QxLogisticRegression() if classification else m.QxElasticNet(alpha=0.01)
    if kind == "moe":
        return (m.QxMoEClassifier if classification else m.QxMoERegressor)(n_clusters=2)
    if kind == "relu":
        cls = m.QxReLUDNNClassifier if classification else m.QxReLUDNNRegressor
        return cls(hidden_layer_sizes=(8, 8), n_epochs=20, verbose=False)
    if kind == "glm-tree":
        cls = m.QxGLMTreeBoostClassifier if classification else m.QxGLMTreeBoostRegressor
        return cls(n_estimators=10, max_depth=1)
    if kind == "neural-tree":
        tree = (m.QxGLMTreeBoostClassifier if classification else m.QxGLMTreeBoostRegressor)(
            n_estimators=5, max_depth=1)
        cls = m.QxNeuralTreeClassifier if classification else m.QxNeuralTreeRegressor
        return cls(estimator=tree, nn_max_epochs=5)
    raise ValueError(kind)


_SUITES = {}


def suite(data, kind):
    """The fitted model of ``kind`` on ``data`` in its suite (made once per session)."""
    key = (data, kind)
    if key not in _SUITES:
        import torch

        ds = load(data)
        X, y, _ = ds.get_X_y_data("train")
        classification = ds.task_type == "Classification"
        torch.set_num_threads(1)
        with threadpool_limits(limits=2):
            model = model_of(kind, classification).fit(X, y.ravel())
        _SUITES[key] = (quorix.TestSuite(ds, model, models=[model], name="matrix-%s-%s" % key), ds, model)
    return _SUITES[key]


def arguments(op, ds):
    """The required arguments of ``op`` (everything else keeps its default)."""
    kwargs = {}
    for name, _, default in op.params:
        if default is not REQUIRED:
            continue
        if name == "group_config":
            kwargs[name] = group_config(ds)
        elif name == "features":
            kwargs[name] = ds.feature_names[0]
        else:
            raise AssertionError("no value for the required argument %r of %s" % (name, op.name))
    return kwargs


_DEEP = ("numpy", "pandas", "sklearn", "scipy")


def raised_from(exc):
    """The top-level package of the frame that raised ``exc``."""
    frames = traceback.extract_tb(exc.__traceback__)
    if not frames:
        return None
    path = frames[-1].filename.replace(os.sep, "/")
    marker = "/site-packages/"
    if marker in path:
        return path.split(marker, 1)[1].split("/", 1)[0]
    if "/src/quorix/" in path or "/src/qxcharts/" in path:
        return "quorix"
    return path


def judge(op, ds, model, exc):
    """None when ``exc`` is a clear refusal, else why it is not."""
    if not isinstance(exc, (ValueError, TypeError, exceptions.QuorixException)):
        return "raised %s" % type(exc).__name__
    origin = raised_from(exc)
    if origin in _DEEP or (origin or "").split(".")[0] in _DEEP:
        return "raised from inside %s" % origin
    message = str(exc)
    names = [p[0] for p in op.params] + ["dataset", "features", "feature", "model", "target"]
    names += [type(model).__name__, str(getattr(model, "name", None)), "train", "test", "main"]
    names += ["classification", "regression"] + list(ds.all_feature_names)
    if not any(re.search(r"(?<![A-Za-z0-9_])%s(?![A-Za-z0-9_])" % re.escape(name), message, re.I)
               for name in names if name):
        return "message names no argument, model, split or task"
    return None


def run_cell(data, kind, name):
    """("result" | "refused" | "fault", detail) of one cell."""
    import torch

    ts, ds, model = suite(data, kind)
    op = next(o for o in CATALOGUE if o.name == name)
    torch.set_num_threads(1)
    try:
        with threadpool_limits(limits=2):
            getattr(ts, name)(**arguments(op, ds))
    except Exception as exc:  # every outcome is judged below
        why = judge(op, ds, model, exc)
        text = "%s: %s" % (type(exc).__name__, str(exc).splitlines()[0][:300] if str(exc) else "")
        if why is None:
            return "refused", text
        return "fault", "%s (%s; raised in %s)" % (text, why, raised_from(exc))
    return "result", ""


def sampled_cells():
    """SHARE operations per (data set, model kind) pair, by rotation over the catalogue."""
    cells = []
    for d, data in enumerate(DATA):
        for k, kind in enumerate(KINDS):
            start = ((k * len(DATA) + d) * SHARE) % len(OPERATIONS)
            for i in range(SHARE):
                cells.append((data, kind, OPERATIONS[(start + i) % len(OPERATIONS)]))
    return cells


def _param(cell):
    reason = KNOWN.get(cell) or KNOWN.get((cell[0], cell[1], "*")) or KNOWN.get(("*", cell[1], cell[2]))
    marks = [pytest.mark.xfail(strict=False, reason=reason)] if reason else []
    return pytest.param(*cell, marks=marks, id="-".join(cell))


@pytest.fixture(autouse=True)
def quiet(one_torch_thread):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


@pytest.mark.parametrize("data, kind, name", [_param(c) for c in sampled_cells()])
def test_cell_gives_a_result_or_a_clear_refusal(data, kind, name):
    outcome, detail = run_cell(data, kind, name)
    assert outcome != "fault", detail


def test_the_sample_covers_every_operation_and_kind():
    cells = sampled_cells()
    assert len(OPERATIONS) == 50 and len(cells) == len(DATA) * len(KINDS) * SHARE
    assert {c[1] for c in cells} == set(KINDS)
    assert min(sum(1 for c in cells if c[2] == op) for op in OPERATIONS) == 6


if __name__ == "__main__":  # the whole matrix, one line per cell, with its time
    import time
    import warnings

    warnings.simplefilter("ignore")
    only = sys.argv[1:]
    for data in DATA:
        for kind in KINDS:
            if only and kind not in only:
                continue
            for name in OPERATIONS:
                start = time.perf_counter()
                outcome, detail = run_cell(data, kind, name)
                print("%-13s %-13s %-32s %-7s %6.2fs %s" % (data, kind, name, outcome,
                                                           time.perf_counter() - start, detail), flush=True)
