"""Panels opened before a processing run, in a real JupyterLab: the run is offered in their
pickers, nothing switches under the user, and TRAIN and APPLY compute on the data set the
pickers show, as fresh panels do (checked from Python)."""

import uuid

from tests.slowness import timeout_ms

SETUP_CELL = """
from tests.dashboard.panel_helpers import few_trees, fresh_results, xgboost_scores
from tests.dashboard.project_store import lab_project

exp = lab_project("Classification", %(name)r, models=[%(name)r + "-first", %(name)r + "-second"])
panels = {}


def opened(launcher):
    \"\"\"The launcher's panel, marked so that the page can tell it apart.\"\"\"
    widget = getattr(exp, launcher)()
    widget.class_ = (widget.class_ or "") + " qx-under-test-" + launcher
    panels[launcher] = widget._panel
    return widget

"""

ZOO_CELL = "opened('model_train')"
TEST_CELL = "opened('model_test')"
PROCESS_CELL = "opened('data_process')"


def test_panels_opened_before_a_run_train_and_test_on_the_set_they_show(lab_notebook):
    nb = lab_notebook
    name = "lab-shown-" + uuid.uuid4().hex[:6]
    page = nb.run(SETUP_CELL % {"name": name}, ZOO_CELL, TEST_CELL, PROCESS_CELL, timeout=240)
    project = nb.value("exp.name")
    processed = name + "_md_" + project
    zoo, tester, prep = (page.locator(".qx-under-test-" + key) for key in ("model_train", "model_test", "data_process"))
    prep.locator(".qx-feature-table").wait_for(timeout=timeout_ms(60))
    tester.get_by_text("LogLoss").first.wait_for(timeout=timeout_ms(120))

    # the processing run: two features, split, registered
    table = prep.locator(".qx-feature-table")
    for feature in ("x1", "x2"):
        table.locator("tbody tr", has_text=feature).first.locator("input[type=checkbox]").check()
    nb.wait_value("sorted(row['name'] for row in panels['data_process'].dp.selected)", ["x1", "x2"])
    prep.locator(".qx-process").click()
    dialog = page.locator(".qx-process-dialog")
    dialog.wait_for()
    dialog.locator(".qx-run").click()
    prep.get_by_text("Processing done.").wait_for(timeout=timeout_ms(120))

    # the earlier panels offer the processed set and still show (and hold) the raw one
    for key, panel in (("model_train", zoo), ("model_test", tester)):
        picker = panel.locator(".qx-dataset-select")
        assert nb.value("(panels[%r].dataset_select.v_model, panels[%r].ds.name, len(panels[%r].ds.feature_names))"
                        % (key, key, key)) == (name, name, 5)
        assert name in picker.inner_text()
        picker.click()
        entries = page.locator(".v-overlay__content .v-list-item")
        entries.filter(has=page.get_by_text(processed, exact=True)).first.wait_for(timeout=timeout_ms(30))
        assert sorted(entries.all_inner_texts()) == sorted([name, processed])
        # Escape closes the menu where the picker kept the focus; a click outside it, where
        # the page moved the focus elsewhere meanwhile
        page.keyboard.press("Escape")
        panel.locator(".qx-panel-title").first.click()
        entries.first.wait_for(state="detached", timeout=timeout_ms(30))

    # TRAIN in the training panel opened before the run
    nb.value("few_trees(panels['model_train'])")
    zoo.get_by_role("button", name="Train", exact=True).click()
    trained = zoo.locator(".v-card", has_text="Trained Model Leaderboard")
    trained.locator("tbody tr", has_text="XGBoost").wait_for(timeout=timeout_ms(120))
    early = nb.value("xgboost_scores(panels['model_train'])")
    assert nb.value("panels['model_train'].model_zoo.get_model('XGBoost').n_features_in_") == 5

    # APPLY in the test panel opened before the run (its performance tab)
    before = nb.value("len(panels['model_test'].performance_table.desserts)")
    nb.value("panels['model_test'].performance_table.__setattr__('desserts', [])")
    tester.locator(".qx-apply").click()
    nb.wait_value("len(panels['model_test'].performance_table.desserts)", before, timeout=120)
    applied = nb.value("panels['model_test'].performance_table.desserts")

    fresh_scores, fresh_table = nb.value("fresh_results(exp)", timeout=240)
    assert early == fresh_scores and applied == fresh_table
    assert not page.get_by_text("Feature shape mismatch").count()
