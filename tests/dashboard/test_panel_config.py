"""The panels' model tables ``quorix.dashboard.panels.config``."""

from __future__ import annotations

import copy
import importlib
import inspect
import os
import subprocess
import sys

import numpy as np
import pytest

from quorix.dashboard.panels import config
from quorix.dashboard.panels.config import MODEL_DICT, MODEL_NAME_DICT, MODEL_NAME_GENERAL, MODEL_PARAM_DICT
from quorix.models.base import ModelBase, ModelBaseClassifier, ModelBaseRegressor
from tests.dashboard.project_store import one_thread

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MONOTONE = ["QxXGBRegressor", "QxXGBClassifier", "QxLGBMRegressor", "QxLGBMClassifier", "QxMoERegressor",
            "QxMoEClassifier"]
LIBRARIES = {"lgbm": "lightgbm", "catboost": "catboost", "reludnn": "torch", "neuraltree": "torch"}


def _imports(library):
    try:
        importlib.import_module(library)
    except ImportError:
        return False
    return True


def test_model_types():
    assert MODEL_NAME_GENERAL["xgboost"] == "XGBoost"
    assert list(MODEL_NAME_GENERAL)[0] == "xgboost"
    expected = ["xgboost"] + [k for k in ("lgbm", "catboost") if _imports(LIBRARIES[k])] + ["glm", "tree", "moe"] + \
        [k for k in ("reludnn", "neuraltree") if _imports(LIBRARIES[k])]
    assert list(MODEL_NAME_GENERAL) == expected
    assert list(MODEL_NAME_DICT) == expected
    assert set(MODEL_DICT) == {c for pair in MODEL_NAME_DICT.values() for c in pair}
    assert set(MODEL_PARAM_DICT) == set(MODEL_DICT)
    assert MODEL_NAME_DICT["glm"] == ("QxElasticNet", "QxLogisticRegression")


@pytest.mark.parametrize("key", sorted(MODEL_NAME_DICT))
def test_pairs_are_regressor_then_classifier(key):
    regressor, classifier = MODEL_NAME_DICT[key]
    assert issubclass(MODEL_DICT[regressor], ModelBaseRegressor)
    assert issubclass(MODEL_DICT[classifier], ModelBaseClassifier)


@pytest.mark.parametrize("cls_name", sorted(MODEL_PARAM_DICT))
def test_rows(cls_name):
    rows = MODEL_PARAM_DICT[cls_name]
    parameters = inspect.signature(MODEL_DICT[cls_name].__init__).parameters
    takes_kwargs = any(p.kind is p.VAR_KEYWORD for p in parameters.values())
    defaults = MODEL_DICT[cls_name]().get_params()
    for name, row in rows.items():
        assert isinstance(row, dict) and {"default", "type", "info"} <= set(row), name
        assert row["type"] in (str, int, float, bool, list), name
        if name in ("mono_increasing_list", "mono_decreasing_list"):
            assert row["type"] is list and row["default"] == [] and row["info"] == []
            continue
        assert name in parameters or takes_kwargs, name
        # the class's own default
        default = defaults[name] if name in defaults else parameters[name].default
        assert default == row["default"], name
        if row["type"] in (int, float):
            assert set(row["info"]) == {"step", "min", "max"}
            if row["default"] is not None:
                assert type(row["default"]) is row["type"], name
                assert row["info"]["min"] <= row["default"] <= row["info"]["max"], name
        elif row["type"] is str:
            assert row["default"] in row["info"]
    if cls_name in MONOTONE:
        assert list(rows)[-2:] == ["mono_increasing_list", "mono_decreasing_list"]
    else:
        assert "mono_increasing_list" not in rows and "mono_decreasing_list" not in rows


def _frame(task, n=100):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(n, 4))
    y = x @ np.array([1.0, 2.0, 0.0, -1.0]) + 0.1 * rng.normal(size=n)
    return x, (y if task == "regression" else (y > 0).astype(int))


def keywords(cls_name, n_features=4):
    """What the zoo panel passes: every row's default (the two lists become the
    constraint vector)."""
    out = {}
    for name, row in MODEL_PARAM_DICT[cls_name].items():
        if name.startswith("mono_"):
            continue
        out[name] = row["default"]
    if cls_name in MONOTONE:
        out["monotone_constraints"] = (0,) * n_features
    return out


@pytest.mark.parametrize("cls_name", sorted(MODEL_DICT))
def test_every_class_builds_and_fits_100_rows(cls_name):
    task = "classification" if issubclass(MODEL_DICT[cls_name], ModelBaseClassifier) else "regression"
    x, y = _frame(task)
    with one_thread():
        for model in (MODEL_DICT[cls_name](), MODEL_DICT[cls_name](**keywords(cls_name))):
            assert isinstance(model, ModelBase)
            assert model.name is None or isinstance(model.name, str)
            assert isinstance(model.get_params(), dict)
            model.set_params(**{k: v for k, v in keywords(cls_name).items() if k in model.get_params()})
            if "verbose" in model.get_params():
                model.set_params(verbose=False)
            model.fit(x, y)
            pred = model.predict(x)
            assert np.asarray(pred).shape[0] == 100
            if task == "classification":
                assert np.asarray(model.predict_proba(x)).shape == (100, 2)


def test_monotone_constraints_reach_the_model():
    x, y = _frame("regression")
    with one_thread():
        model = MODEL_DICT["QxXGBRegressor"](**dict(keywords("QxXGBRegressor"), monotone_constraints=(1, 1, 0, -1)))
        model.set_params(n_estimators=10)
        model.fit(x, y)
    grid = np.zeros((20, 4))
    grid[:, 0] = np.linspace(-2, 2, 20)
    assert np.all(np.diff(model.predict(grid)) >= -1e-12)


def test_the_platform_never_completes_the_table(demo_store):
    """Building a project and launching panels leaves the shared table as it is."""
    from quorix.dashboard.experiment import Experiment

    before = copy.deepcopy(MODEL_PARAM_DICT)
    exp = Experiment("config-check")
    exp.get_dataset_info()
    for launcher in ("model_train", "model_tune", "model_leaderboard"):
        try:
            getattr(exp, launcher)()
        except NotImplementedError:
            pass  # that panel is not built yet
    assert MODEL_PARAM_DICT == before
    own = copy.deepcopy(MODEL_PARAM_DICT)
    own["QxXGBRegressor"]["mono_increasing_list"]["info"] = ["x1"]
    assert MODEL_PARAM_DICT["QxXGBRegressor"]["mono_increasing_list"]["info"] == []


def test_only_importable_libraries_are_listed(tmp_path):
    code = ("import sys; sys.modules['catboost'] = None; sys.modules['lightgbm'] = None\n"
            "from quorix.dashboard.panels import config as c\n"
            "print(list(c.MODEL_NAME_GENERAL)); print(sorted(c.MODEL_DICT))")
    env = dict(os.environ, MLFLOW_HOME=str(tmp_path / "store"), PYTHONPATH=os.path.join(ROOT, "src"))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr[-3000:]
    general = eval(out.stdout.splitlines()[0])  # noqa: S307 - our own printed list
    assert "catboost" not in general and "lgbm" not in general and general[0] == "xgboost"
    assert not any("CatBoost" in c or "LGBM" in c for c in eval(out.stdout.splitlines()[1]))  # noqa: S307


def test_module_exports():
    assert set(config.__all__) >= {"MODEL_NAME_GENERAL", "MODEL_NAME_DICT", "MODEL_DICT", "MODEL_PARAM_DICT"}
