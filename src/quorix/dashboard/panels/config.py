"""The model tables of the dashboard's panels.

- ``MODEL_NAME_GENERAL``: model-type key -> display name, in the order the panels offer them.
- ``MODEL_NAME_DICT``: model-type key -> (regression class name, classification class name).
- ``MODEL_DICT``: model class name -> the class.  Every class builds with no arguments and
  with keywords only, and gives a new, unfitted model of the package.
- ``MODEL_PARAM_DICT``: model class name -> ordered {parameter: row}; a row has "default",
  "type" (``str``, ``int``, ``float``, ``bool`` or ``list``), "info" (the choices of a text
  or list row, or the {"step", "min", "max"} settings of a number row) and optionally
  "label".  Every parameter is a constructor keyword of its class and carries the class's
  own default, except the two rows "mono_increasing_list" and "mono_decreasing_list" that
  end the rows of the XGBoost, LightGBM and mixture-of-experts classes: the panels turn
  them into the model's ``monotone_constraints`` (their "info", the feature names, is
  filled by the panel).

``MISSING_VALUE_TYPES``: the model-type keys whose models train on missing cells as they
are.

Only model types whose library imports are listed (CatBoost, LightGBM and PyTorch are
optional); XGBoost is required.

The tables are shared by every panel of the process.  The platform never completes
``MODEL_PARAM_DICT`` in place: a panel that fills "output", "label" or "info" works on its
own ``copy.deepcopy(MODEL_PARAM_DICT)``.
"""

from __future__ import annotations

import importlib

__all__ = ["MODEL_NAME_GENERAL", "MODEL_NAME_DICT", "MODEL_DICT", "MODEL_PARAM_DICT", "MONOTONE_CLASSES",
           "MISSING_VALUE_TYPES"]

# Model-type key -> (display name, regression class, classification class, module, library).
_TYPES = (
    ("xgboost", "XGBoost", "QxXGBRegressor", "QxXGBClassifier", "quorix.models.xgb", "xgboost"),
    ("lgbm", "LightGBM", "QxLGBMRegressor", "QxLGBMClassifier", "quorix.models.lgbm", "lightgbm"),
    ("catboost", "CatBoost", "QxCatBoostRegressor", "QxCatBoostClassifier", "quorix.models.catboost_model",
     "catboost"),
    ("glm", "GLM", "QxElasticNet", "QxLogisticRegression", "quorix.models.wrappers.builtin.linear_model", "sklearn"),
    ("tree", "Decision Tree", "QxDecisionTreeRegressor", "QxDecisionTreeClassifier", "quorix.models.tree", "sklearn"),
    ("moe", "Mixture of Experts", "QxMoERegressor", "QxMoEClassifier", "quorix.models.moe", "sklearn"),
    ("reludnn", "ReLU DNN", "QxReLUDNNRegressor", "QxReLUDNNClassifier", "quorix.models.reludnn", "torch"),
    ("neuraltree", "Neural Tree", "QxNeuralTreeRegressor", "QxNeuralTreeClassifier", "quorix.models.glmtree.nn_tree",
     "torch"),
)

# The model types that train on missing cells as they are (the others need them imputed).
MISSING_VALUE_TYPES = ("xgboost", "lgbm", "catboost", "tree")

# The classes whose rows end with the two monotonicity lists.
MONOTONE_CLASSES = (
    "QxXGBRegressor", "QxXGBClassifier", "QxLGBMRegressor", "QxLGBMClassifier", "QxMoERegressor", "QxMoEClassifier",
)

_REQUIRED = ("xgboost",)


def _library_imports(library):
    try:
        importlib.import_module(library)
    except ImportError:
        return False
    return True


def _int(default, low, high, step=1):
    return {"default": default, "type": int, "info": {"step": step, "min": low, "max": high}}


def _float(default, low, high, step):
    return {"default": default, "type": float, "info": {"step": step, "min": low, "max": high}}


def _bool(default):
    return {"default": default, "type": bool, "info": [True, False]}


def _text(default, choices):
    return {"default": default, "type": str, "info": list(choices)}


def _monotone():
    return {
        "mono_increasing_list": {"default": [], "type": list, "info": [], "label": "Monotone Increasing"},
        "mono_decreasing_list": {"default": [], "type": list, "info": [], "label": "Monotone Decreasing"},
    }


_SEED = (0, 0, 2 ** 31 - 1)


def _xgb_rows():
    rows = {
        "n_estimators": _int(100, 1, 5000),
        "max_depth": _int(3, 1, 20),
        "learning_rate": _float(0.3, 0.0001, 1.0, 0.01),
        "random_state": _int(*_SEED),
    }
    rows.update(_monotone())
    return rows


def _lgbm_rows():
    rows = {
        "n_estimators": _int(100, 1, 5000),
        "max_depth": _int(-1, -1, 20),
        "num_leaves": _int(31, 2, 1024),
        "learning_rate": _float(0.1, 0.0001, 1.0, 0.01),
        "linear_tree": _bool(False),
        "random_state": _int(*_SEED),
    }
    rows.update(_monotone())
    return rows


def _catboost_rows():
    return {
        "n_estimators": _int(100, 1, 5000),
        "max_depth": _int(6, 1, 16),
        # None: CatBoost chooses the rate from the data and the number of trees.
        "learning_rate": _float(None, 0.0001, 1.0, 0.01),
        "random_state": _int(*_SEED),
    }


def _elastic_net_rows():
    return {
        "alpha": _float(1.0, 0.0, 100.0, 0.01),
        "l1_ratio": _float(0.5, 0.0, 1.0, 0.05),
        "fit_intercept": _bool(True),
        "max_iter": _int(1000, 1, 100000),
    }


def _logistic_rows():
    return {
        "C": _float(1.0, 0.0001, 10000.0, 0.1),
        "fit_intercept": _bool(True),
        "max_iter": _int(100, 1, 100000),
    }


def _tree_rows():
    return {
        "max_depth": _int(3, 1, 30),
        "min_samples_leaf": _int(1, 1, 10000),
        "random_state": _int(*_SEED),
    }


def _moe_rows():
    rows = {
        "n_clusters": _int(3, 1, 20),
        "expert": _text("glm", ("glm", "xgb")),
        "random_state": _int(*_SEED),
    }
    rows.update(_monotone())
    return rows


def _reludnn_rows():
    return {
        "n_epochs": _int(200, 1, 10000),
        "learning_rate": _float(0.001, 0.00001, 1.0, 0.0001),
        "batch_size": _int(500, 1, 100000),
        "l1_reg": _float(0.00001, 0.0, 1.0, 0.00001),
        "verbose": _bool(True),
        "random_state": _int(*_SEED),
    }


def _neural_tree_rows():
    return {
        "n_estimators": _int(100, 1, 5000),
        "learning_rate": _float(0.1, 0.0001, 1.0, 0.01),
        "reg_lambda": _float(0.1, 0.0, 100.0, 0.01),
        "min_samples_leaf": _int(10, 1, 10000),
        "nn_temperature": _float(0.0001, 0.000001, 1.0, 0.0001),
        "nn_lr": _float(0.0001, 0.000001, 1.0, 0.0001),
        "nn_max_epochs": _int(200, 1, 10000),
        "nn_n_epoch_no_change": _int(10, 1, 1000),
        "nn_batch_size": _int(200, 1, 100000),
        "val_ratio": _float(0.2, 0.05, 0.5, 0.05),
        "reg_mono": _float(0.1, 0.0, 100.0, 0.01),
        "verbose": _bool(False),
        "random_state": _int(*_SEED),
    }


_ROWS = {
    "QxXGBRegressor": _xgb_rows,
    "QxXGBClassifier": _xgb_rows,
    "QxLGBMRegressor": _lgbm_rows,
    "QxLGBMClassifier": _lgbm_rows,
    "QxCatBoostRegressor": _catboost_rows,
    "QxCatBoostClassifier": _catboost_rows,
    "QxElasticNet": _elastic_net_rows,
    "QxLogisticRegression": _logistic_rows,
    "QxDecisionTreeRegressor": _tree_rows,
    "QxDecisionTreeClassifier": _tree_rows,
    "QxMoERegressor": _moe_rows,
    "QxMoEClassifier": _moe_rows,
    "QxReLUDNNRegressor": _reludnn_rows,
    "QxReLUDNNClassifier": _reludnn_rows,
    "QxNeuralTreeRegressor": _neural_tree_rows,
    "QxNeuralTreeClassifier": _neural_tree_rows,
}

MODEL_NAME_GENERAL = {}
MODEL_NAME_DICT = {}
MODEL_DICT = {}
MODEL_PARAM_DICT = {}


def _build():
    for key, display, regressor, classifier, module_name, library in _TYPES:
        if key not in _REQUIRED and not _library_imports(library):
            continue
        # The library imports: an error of the package's own model module propagates.
        module = importlib.import_module(module_name)
        MODEL_NAME_GENERAL[key] = display
        MODEL_NAME_DICT[key] = (regressor, classifier)
        for class_name in (regressor, classifier):
            MODEL_DICT[class_name] = getattr(module, class_name)
            MODEL_PARAM_DICT[class_name] = _ROWS[class_name]()


_build()
del _build
