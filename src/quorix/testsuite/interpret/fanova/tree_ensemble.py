"""Functional-ANOVA decomposition of any supported fitted tree ensemble.

``InterpretEnsembleTree`` takes one of the package's tree models (it reads the library
model the wrapper keeps as ``estimator``) or a library model itself, and picks the
extractor of its library:

=====================================================  =====================================
XGBoost scikit-learn models                            ``InterpretXGBoot``
LightGBM scikit-learn models (constant or linear)      ``InterpretLGBMLinear``
CatBoost models of symmetric trees                     ``InterpretCATBoost``
scikit-learn random forests                            ``InterpretRFRegressor`` / ``...Classifier``
scikit-learn gradient boosting                         ``InterpretGBDTRegressor`` / ``...Classifier``
scikit-learn decision trees                            ``InterpretSingleTree``
=====================================================  =====================================

Libraries are told apart by the modules of the model's classes, so that no library the
model does not come from is imported.  ``fit`` decomposes the model's raw output (the
margin of a classifier; the class-1 probability for random forests and decision trees)
on the given rows and adds what the extractors leave out: XGBoost's base score (as a
margin) and CatBoost's scale and bias.  Interactions are named in column order.

What cannot be read exactly is refused with ``ModelNotSupported`` and the reason:
several classes or outputs, categorical splits, CatBoost trees that are not symmetric,
boosters other than trees.
"""

from __future__ import annotations

import json
import math

import numpy as np

from quorix.exceptions import ModelNotSupported
from quorix.testsuite.interpret.fanova._readers import UnreadableTree, class_one_share
from quorix.testsuite.interpret.fanova._trees import as_matrix
from quorix.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase
from quorix.testsuite.interpret.fanova.tree_constant.utils import search_nodes
from quorix.utils.constants import NUMERICAL

__all__ = ["InterpretEnsembleTree", "InterpretSingleTree"]

_LOGIT = ("binary:logistic", "reg:logistic", "binary:logitraw")
_LOG = ("count:poisson", "reg:gamma", "reg:tweedie", "survival:cox", "survival:aft")


class InterpretSingleTree(InterpretConstantTreeBase):
    """Functional-ANOVA decomposition of one scikit-learn decision tree.

    A regression tree's leaves hold its predictions, a classification tree's the share of
    class 1 among the training rows of the leaf (its class-1 probability).  The tree sends
    a row to the low child when float32(x) <= threshold, so values are rounded to single
    precision before they are placed on the grids (``FLOAT32``).
    """

    RIGHT_INCLUDE = True
    FLOAT32 = True

    def _node_values(self):
        t = self.model.tree_
        if getattr(self.model, "n_classes_", None) is not None and np.ndim(self.model.n_classes_) == 0:
            return class_one_share(t.value)
        return t.value

    def _leaf_flatting(self):
        t = self.model.tree_
        tree = {"value": self._node_values(), "feature": t.feature, "threshold": t.threshold,
                "children_left": t.children_left, "children_right": t.children_right}
        return list(search_nodes(tree=tree, node_id=0, rule={}, lr=1.0)), 0


def _library(est):
    """The top-level module names of the classes the model derives from."""
    return {c.__module__.split(".")[0] for c in type(est).__mro__}


def _not_supported(est, reason=None):
    text = "Model not supported for tree interpretation: " + type(est).__name__
    return ModelNotSupported(text + (f" ({reason})." if reason else "."))


def _is_library_model(est):
    libs = _library(est)
    if "xgboost" in libs:
        import xgboost

        return isinstance(est, xgboost.XGBModel)
    if "lightgbm" in libs:
        import lightgbm

        return isinstance(est, lightgbm.LGBMModel)
    if "catboost" in libs:
        import catboost

        return isinstance(est, catboost.CatBoost)
    if "sklearn" in libs:
        from sklearn.ensemble import (GradientBoostingClassifier, GradientBoostingRegressor,
                                      RandomForestClassifier, RandomForestRegressor)
        from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

        return isinstance(est, (GradientBoostingClassifier, GradientBoostingRegressor, RandomForestClassifier,
                                RandomForestRegressor, DecisionTreeClassifier, DecisionTreeRegressor))
    return False


def library_model(model):
    """The library model of ``model``: itself, or the ``estimator`` a wrapper keeps."""
    if _is_library_model(model):
        return model
    est = getattr(model, "__dict__", {}).get("estimator")
    if est is not None and _is_library_model(est):
        return est
    raise _not_supported(model)


def _xgboost_plan(est):
    from quorix.testsuite.interpret.fanova.tree_constant.extractor.xgboost import InterpretXGBoot

    config = json.loads(est.get_booster().save_config())["learner"]
    params = config["learner_model_param"]
    if int(params.get("num_class", "0")) > 1:
        raise _not_supported(est, "multi-class")
    if int(params.get("num_target", "1")) > 1:
        raise _not_supported(est, "multi-output")
    booster = config.get("gradient_booster", {}).get("name", "gbtree")
    if booster != "gbtree":
        raise _not_supported(est, f"booster {booster}")
    base = [float(v) for v in params["base_score"].strip("[]").split(",") if v.strip()]
    base_score = base[0] if base else 0.5
    objective = config.get("objective", {}).get("name", "")
    if objective in _LOGIT:
        margin = math.log(base_score / (1.0 - base_score))
    elif objective in _LOG:
        margin = math.log(base_score)
    else:
        margin = base_score
    return InterpretXGBoot, 1.0, margin


def _lightgbm_plan(est):
    from quorix.testsuite.interpret.fanova.tree_linear.extractor.lightgbm import InterpretLGBMLinear

    if est.booster_.num_model_per_iteration() > 1:
        raise _not_supported(est, "multi-class")
    return InterpretLGBMLinear, 1.0, 0.0


def _catboost_plan(est):
    from quorix.testsuite.interpret.fanova.tree_constant.extractor.catboost import InterpretCATBoost

    if len(est.get_cat_feature_indices()) > 0:
        raise _not_supported(est, "categorical features")
    if est.get_param("grow_policy") not in (None, "SymmetricTree"):
        raise _not_supported(est, "non-symmetric trees")
    scale, bias = est.get_scale_and_bias()
    bias = np.asarray(bias, dtype=np.float64).ravel()
    return InterpretCATBoost, float(scale), float(bias[0]) if bias.size else 0.0


def _sklearn_plan(est):
    from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor, RandomForestClassifier
    from sklearn.tree import DecisionTreeClassifier

    if getattr(est, "n_outputs_", 1) > 1:
        raise _not_supported(est, "multi-output")
    if isinstance(est, (RandomForestClassifier, GradientBoostingClassifier, DecisionTreeClassifier)):
        if len(est.classes_) > 2:
            raise _not_supported(est, "multi-class")
    if isinstance(est, (GradientBoostingRegressor, GradientBoostingClassifier)):
        from quorix.testsuite.interpret.fanova.tree_constant.extractor.gradientboosting import (
            InterpretGBDTClassifier, InterpretGBDTRegressor)

        cls = InterpretGBDTClassifier if isinstance(est, GradientBoostingClassifier) else InterpretGBDTRegressor
        return cls, 1.0, 0.0
    if hasattr(est, "estimators_"):
        from quorix.testsuite.interpret.fanova.tree_constant.extractor.randomforest import (
            InterpretRFClassifier, InterpretRFRegressor)

        return (InterpretRFClassifier if isinstance(est, RandomForestClassifier) else InterpretRFRegressor), 1.0, 0.0
    return InterpretSingleTree, 1.0, 0.0


def _plan(est):
    libs = _library(est)
    for lib, plan in (("xgboost", _xgboost_plan), ("lightgbm", _lightgbm_plan), ("catboost", _catboost_plan),
                      ("sklearn", _sklearn_plan)):
        if lib in libs:
            return plan(est)
    raise _not_supported(est)


class InterpretEnsembleTree:
    """Functional-ANOVA decomposition of a fitted tree ensemble.

    Parameters
    ----------
    model : object
        One of the package's tree models, or a fitted XGBoost, LightGBM, CatBoost or
        scikit-learn tree model.
    purification : bool, default=True
        Move every interaction's mass into the main effects and their mass into the
        intercept, so that every effect has zero mean over the rows given to ``fit``.
    feature_names, feature_types : list, optional
        Name and type of each input column (default "X0", "X1", ... and numerical).
    sample_size : int, default=1000
        At most this many rows of ``fit``'s X weight the decomposition (a seeded draw).
    tolerance : float, default=0.001
        Bound of the interaction means left after purification, relative to each table.

    Attributes (after ``fit``)
    --------------------------
    effects_ : dict
        "main_effect" and "interaction" tables by effect name.
    intercept_ : float
        The constant part; ``intercept_`` plus every effect is the raw output.
    extractor_ : object
        The library's extractor, fitted.
    dropped_variance_, dropped_variance_share_ : float
        What the effects leave out of the leaves that test three or more features (trees
        deeper than two): its variance over the rows that weight the decomposition, and
        its share of the variance of the raw output there (both 0 when nothing is left
        out; then ``intercept_`` plus every effect is the raw output).

    Raises
    ------
    ModelNotSupported
        For a model of another kind, or one that cannot be read exactly.
    """

    def __init__(self, model, purification=True, feature_names=None, feature_types=None, sample_size=1000,
                 tolerance=0.001):
        self.model = model
        self.purification = purification
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.sample_size = sample_size
        self.tolerance = tolerance
        self.estimator_ = library_model(model)

    def _columns(self, p):
        names = self.feature_names
        if names is None:
            names = list(getattr(self.estimator_, "feature_names_in_", [])) or ["X" + str(j) for j in range(p)]
        types = self.feature_types if self.feature_types is not None else [NUMERICAL] * p
        return list(names), list(types)

    def fit(self, X):
        """Decompose the model on the rows of ``X``; returns the interpreter."""
        X = as_matrix(X)
        names, types = self._columns(X.shape[1])
        cls, scale, shift = _plan(self.estimator_)
        kwargs = dict(model=self.estimator_, feature_names=names, feature_types=types,
                      purification=self.purification, sample_size=self.sample_size)
        if issubclass(cls, InterpretConstantTreeBase):
            kwargs["tolerance"] = self.tolerance
        try:
            extractor = cls(**kwargs)
            if scale != 1.0:
                extractor.value_scale = scale
            extractor.fit(X)
        except UnreadableTree as exc:
            raise _not_supported(self.estimator_, exc.reason) from None
        self.extractor_ = extractor
        self.effects_ = extractor.effects_
        self.intercept_ = float(extractor.intercept_ + shift)
        self.dropped_variance_ = float(getattr(extractor, "dropped_variance_", 0.0))
        self.dropped_variance_share_ = float(getattr(extractor, "dropped_variance_share_", 0.0))
        self.feature_names_ = names
        self.feature_types_ = types
        return self

    def _predict_effect(self, fidx, X):
        """One effect's contribution to the raw output at the rows of ``X``.

        ``fidx`` is a column position (main effect), a list of two positions (their
        interaction) or an effect name; X has one column per feature.
        """
        return self.extractor_._predict_effect(fidx=fidx, X=X)

    def predict_effects(self, X):
        """(effect names, rows x effects matrix) of every effect."""
        return self.extractor_.predict_effects(X)

    def predict(self, X):
        """The decomposed raw output: intercept plus every effect."""
        _, values = self.predict_effects(X)
        return self.intercept_ + values.sum(axis=1)
