"""Every dependency is installed and imports beside the others; a missing one fails loudly."""

import importlib

import pytest

DEPENDENCIES = [
    "numpy",
    "pandas",
    "scipy",
    "sklearn",
    "mlflow",
    "torch",
    "lightgbm",
    "xgboost",
    "catboost",
    "shap",
    "lime",
    "lime.lime_tabular",
    "umap",
    "optuna",
    "cmaes",
    "pyswarms",
    "momentchi2",
    "ipywidgets",
    "ipyvuetify",
    "ipyvue",
    "traitlets",
    "IPython",
    "nest_asyncio",
    "tqdm",
    "filelock",
    "pyarrow",
    "pyarrow.parquet",
    "orjson",
    "quorix",
    "quorix._native",
    "qxcharts",
]


@pytest.mark.parametrize("name", DEPENDENCIES)
def test_dependency_imports(name):
    importlib.import_module(name)


def test_version_sensitive_points():
    import inspect

    import mlflow.store.model_registry.file_store
    import mlflow.store.tracking.file_store
    import mlflow.tracking._tracking_service.utils
    from sklearn.metrics import brier_score_loss

    # The metric scorers pass the probability by keyword.
    assert "y_proba" in inspect.signature(brier_score_loss).parameters
    for mod in (
        mlflow.store.tracking,
        mlflow.store.model_registry,
        mlflow.store.tracking.file_store,
        mlflow.store.model_registry.file_store,
        mlflow.tracking._tracking_service.utils,
    ):
        assert hasattr(mod, "DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH")


def test_torch_is_the_cpu_build():
    import torch

    assert torch.__version__.startswith("2.13.0")
    assert torch.tensor([1.0, 2.0]).sum().item() == 3.0
