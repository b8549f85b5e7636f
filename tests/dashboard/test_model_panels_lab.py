"""The model-training and registered-model leaderboard panels in a real JupyterLab: train,
register, list with parameters and delete, with the tracking store checked afterwards."""

from __future__ import annotations

import uuid

from tests.dashboard.project_store import copy_store, use_store
from tests.slowness import timeout_ms

SETUP_CELL = """
import os
os.environ["MLFLOW_HOME"] = %(home)r
from tests.dashboard.project_store import make_project, register_small_dataset, register_small_models
data_name = register_small_dataset("Regression", name=%(data)r)
exp = make_project(prefix="lab", dataset=data_name)
register_small_models(exp, data_name, ["lb-model"])
print("project", exp.name)
"""

TRAIN_CELL = "exp.model_train()"
LEADERBOARD_CELL = "exp.model_leaderboard()"


def store_state(home, model):
    """(the project's "models" tag, data sets of the registered versions of ``model``)."""
    from quorix.utils import store
    from quorix.utils.registry import list_registered_models_

    with use_store(home):
        client = store.open_client()
        projects = [e for e in client.search_experiments()
                    if e.name.startswith("lab-") and "register_purpose" not in e.tags]
        assert len(projects) == 1
        versions = list_registered_models_(mlflow_client=client, name=model)
        return projects[0].tags.get("models", ""), [row["Tags"]["dataset"] for row in versions.to_dict("records")]


def test_train_register_list_and_delete_in_jupyterlab(lab_notebook, demo_store_template, tmp_path):
    home = copy_store(demo_store_template, tmp_path / "store")
    data = "labset-" + uuid.uuid4().hex[:6]
    page = lab_notebook.run(SETUP_CELL % {"home": home, "data": data}, TRAIN_CELL, LEADERBOARD_CELL, timeout=180)
    zoo, board = page.locator(".jp-CodeCell").nth(1), page.locator(".jp-CodeCell").nth(2)
    zoo.get_by_text("Model Training").first.wait_for(timeout=timeout_ms(60))
    board.get_by_text("Registered Model Leaderboard").wait_for(timeout=timeout_ms(60))

    # the training panel: Train, then register the trained model
    zoo.get_by_role("button", name="Train", exact=True).click()
    trained = zoo.locator(".v-card", has_text="Trained Model Leaderboard")
    trained.locator("tbody tr", has_text="XGBoost").wait_for(timeout=timeout_ms(60))
    headers = trained.locator("thead th").all_inner_texts()
    assert headers[:7] == ["Model", "Start Time", "Duration", "train MSE", "test MSE", "train MAE", "test MAE"]
    trained.locator("tbody tr", has_text="XGBoost").locator(".mdi-file-edit-outline").click()
    page.get_by_text("Model Registered").wait_for(timeout=timeout_ms(60))
    registered = zoo.locator(".v-card", has_text="Registered Model Leaderboard")
    registered.locator("tbody tr", has_text="XGBoost").wait_for(timeout=timeout_ms(60))
    models, versions = store_state(home, "XGBoost")
    assert data + ":XGBoost" in models.split(",") and versions == [data]

    # the leaderboard panel: the row, its parameters dialog, then one-click deletion
    row = board.locator(".v-data-table tbody tr", has_text="lb-model")
    row.wait_for()
    assert board.locator(".v-data-table thead th").all_inner_texts()[-2:] == ["Parameter", "Delete"]
    row.locator(".mdi-text-box-search-outline").click()
    dialog = page.locator(".v-overlay__content .v-card", has_text="Model Parameters:")
    dialog.wait_for()
    assert dialog.locator("tbody tr", has_text="n_estimators").inner_text().split() == ["n_estimators", "5"]
    page.mouse.click(5, 900)  # outside the dialog
    dialog.wait_for(state="hidden")
    row.locator(".mdi-delete").click()
    row.wait_for(state="detached", timeout=timeout_ms(60))
    models, versions = store_state(home, "lb-model")
    assert data + ":lb-model" not in models.split(",") and versions == []
