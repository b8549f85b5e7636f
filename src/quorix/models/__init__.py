"""Models of the package: the model bases, the wrappers of user models and the built-in models.

The names load their modules on first use, so that importing one model module (or the
bases) does not import every model library.
"""

from quorix._lazy import lazy_exports

_LAZY = {
    "ModelBase": ("quorix.models.base", "ModelBase"),
    "ModelBaseRegressor": ("quorix.models.base", "ModelBaseRegressor"),
    "ModelBaseClassifier": ("quorix.models.base", "ModelBaseClassifier"),
    "QxXGBRegressor": ("quorix.models.xgb", "QxXGBRegressor"),
    "QxXGBClassifier": ("quorix.models.xgb", "QxXGBClassifier"),
    # Built-in tree models on LightGBM, CatBoost and scikit-learn trees.
    "QxLGBMRegressor": ("quorix.models.lgbm", "QxLGBMRegressor"),
    "QxLGBMClassifier": ("quorix.models.lgbm", "QxLGBMClassifier"),
    "QxCatBoostRegressor": ("quorix.models.catboost_model", "QxCatBoostRegressor"),
    "QxCatBoostClassifier": ("quorix.models.catboost_model", "QxCatBoostClassifier"),
    "QxDecisionTreeRegressor": ("quorix.models.tree", "QxDecisionTreeRegressor"),
    "QxDecisionTreeClassifier": ("quorix.models.tree", "QxDecisionTreeClassifier"),
    "QxSKLearnRegressor": ("quorix.models.wrappers.sklearn", "QxSKLearnRegressor"),
    "QxSKLearnClassifier": ("quorix.models.wrappers.sklearn", "QxSKLearnClassifier"),
    "QxRegressor": ("quorix.models.wrappers.arbitrary", "QxRegressor"),
    "QxClassifier": ("quorix.models.wrappers.arbitrary", "QxClassifier"),
    "QxScoredRegressor": ("quorix.models.wrappers.scored", "QxScoredRegressor"),
    "QxScoredClassifier": ("quorix.models.wrappers.scored", "QxScoredClassifier"),
    # Boosted GLM trees.
    "QxGLMTreeBoostRegressor": ("quorix.models.glmtree.glmtreeboost", "QxGLMTreeBoostRegressor"),
    "QxGLMTreeBoostClassifier": ("quorix.models.glmtree.glmtreeboost", "QxGLMTreeBoostClassifier"),
    # Neural trees and the model zoo.
    "QxNeuralTreeRegressor": ("quorix.models.glmtree.nn_tree", "QxNeuralTreeRegressor"),
    "QxNeuralTreeClassifier": ("quorix.models.glmtree.nn_tree", "QxNeuralTreeClassifier"),
    "LocalModelZoo": ("quorix.models.model_catalog", "LocalModelZoo"),
}

__all__ = list(_LAZY)


__getattr__, __dir__ = lazy_exports(globals(), _LAZY)
del lazy_exports
