"""Names shared by every module: task and feature types, metric lists and tracking-store tags."""

REGRESSION = "Regression"
CLASSIFICATION = "Classification"

NUMERICAL = "numerical"
CATEGORICAL = "categorical"
MIXED = "mixed"
DATE = "date"

REGRESSION_METRICS = ["MSE", "MAE", "R2"]
CLASSIFICATION_METRICS = ["ACC", "AUC", "F1", "LogLoss", "Brier"]
REGRESSION_METRIC_DEFAULT = "MSE"
CLASSIFICATION_METRIC_DEFAULT = "AUC"

QUORIX_TEST_TAG = "quorix-testsuite"
QUORIX_MODEL_TAG = "quorix-model"
QUORIX_DATASET_TAG = "quorix-dataset-registry"


def __getattr__(name):
    # The effect-name constant lives with the functional-ANOVA code; it is re-exported
    # here lazily so that importing the constants never pulls in the interpretation layer.
    if name == "EFFECT_NAME":
        from quorix.testsuite.interpret.fanova.constants import EFFECT_NAME

        return EFFECT_NAME
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
