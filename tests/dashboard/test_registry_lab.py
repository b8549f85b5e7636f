"""The registry hub in a real JupyterLab: a CSV uploaded through the dialog is registered
(the dialog then closes; Escape and its close button close it too) and deleted, and a
project's registered result is listed and deleted."""

import uuid

from tests.dashboard.project_store import use_store
from tests.slowness import timeout_ms

SETUP_CELL = """
import pandas as pd
from quorix.dashboard.experiment import Experiment
from quorix.utils.results import ValidationResult
from tests.dashboard.project_store import register_small_dataset

raw = register_small_dataset("Regression", name="lab-reg-%(tag)s")
project = Experiment("lab-project-%(tag)s")
project.data_load(raw)
project.register_testsuite("lab-acc-%(tag)s", ValidationResult(
    "diagnose_accuracy_table", data=raw, model="xgb", inputs={"dataset": "test"}, value={},
    table=pd.DataFrame({"MSE": [0.25]})))
"""

PANEL_CELL = """
from quorix.dashboard.panels import RegistryPanel
RegistryPanel().show_panel()
"""

CSV = b"a,b,y\n1.0,u,0.5\n2.0,v,1.5\n3.0,w,2.5\n"


def row_with(table, text):
    return table.locator("tbody tr", has_text=text)


def stored(home, tag):
    """(registered data-set names, registered result names of the project) in the lab's store."""
    from quorix.data.local_dataset import LocalDataSet
    from quorix.testsuite.validation_suite import LocalTestSuite

    with use_store(home):
        names = list(LocalDataSet().list_registered_data()["Name"])
        results = list(LocalTestSuite(name="lab-project-" + tag).list_registered_tests()["Name"])
    return names, results


def test_registry_hub_uploads_lists_and_deletes_in_jupyterlab(lab_notebook):
    tag = uuid.uuid4().hex[:6]
    upload = "lab-up-" + tag
    home = lab_notebook.server.root.parent / "mlflow"
    page = lab_notebook.run(SETUP_CELL % {"tag": tag}, PANEL_CELL, timeout=240)
    datasets = page.locator(".qx-datasets-tab .qx-registry")
    datasets.wait_for(timeout=timeout_ms(60))
    listed = datasets.locator("tbody").inner_text()
    assert all(demo in listed for demo in ("Demo-BikeShare", "Demo-CalHouse", "Demo-SimuCredit", "Demo-TwCredit"))
    assert row_with(datasets, "Demo-BikeShare").locator(".qx-delete").count() == 0  # demonstration sets stay

    # the dialog: pick a 3-row CSV, the name follows the file, "Register" stores it
    page.locator(".qx-upload-data").click()
    dialog = page.locator(".qx-upload-dialog")
    dialog.wait_for()
    assert dialog.locator(".v-card-title").inner_text() == "Upload Data"
    register = dialog.locator(".qx-register-data")
    assert register.is_disabled()
    dialog.locator("input[type=file]").set_input_files(
        files=[{"name": upload + ".csv", "mimeType": "text/csv", "buffer": CSV}])
    page.wait_for_function(
        "(name) => { const f = document.querySelector('.qx-upload-dialog .qx-data-name input');"
        " const b = document.querySelector('.qx-upload-dialog .qx-register-data');"
        " return !!f && f.value === name && !!b && !b.disabled; }", arg=upload, timeout=timeout_ms(30))
    register.click()
    page.get_by_text("Data Registered").wait_for(timeout=timeout_ms(60))
    row_with(datasets, upload).wait_for(timeout=timeout_ms(30))
    names, _ = stored(home, tag)
    assert upload in names
    # the registration closed the dialog; the confirmation closes itself
    dialog.wait_for(state="hidden")
    page.get_by_text("Data Registered").wait_for(state="hidden", timeout=timeout_ms(30))
    # Escape, the close button and a click outside close the dialog too
    for close in (lambda: page.keyboard.press("Escape"), lambda: dialog.locator(".qx-upload-close").click(),
                  lambda: page.mouse.click(5, 5)):
        page.locator(".qx-upload-data").click()
        dialog.wait_for()
        close()
        dialog.wait_for(state="hidden")

    # one click on its "Delete" removes it from the store and the list
    row_with(datasets, upload).locator(".qx-delete").click()
    row_with(datasets, upload).wait_for(state="detached", timeout=timeout_ms(30))
    names, results = stored(home, tag)
    assert upload not in names and results == ["lab-acc-" + tag]

    # the Experiment tab: the project, its registered result, and that result's deletion
    page.locator(".qx-tab", has_text="Experiment").click()
    experiments = page.locator(".qx-registry").filter(has=page.locator("th", has_text="Testsuite"))
    project = row_with(experiments, "lab-project-" + tag)
    project.wait_for(timeout=timeout_ms(30))
    assert "lab-reg-" + tag in project.inner_text()
    project.locator(".qx-view-testsuite").click()
    result = row_with(page.locator(".qx-registry"), "lab-acc-" + tag)
    result.wait_for(timeout=timeout_ms(30))
    assert page.locator(".qx-registry .v-card-title", has_text="Testsuite").count() == 1
    assert "lab-reg-" + tag in result.inner_text() and "test" in result.inner_text()
    result.locator(".qx-delete").click()
    result.wait_for(state="detached", timeout=timeout_ms(30))
    assert stored(home, tag)[1] == []
    # back to the list through the "All" crumb
    page.locator(".qx-registry .v-breadcrumbs-item--link", has_text="All").click()
    project.wait_for(timeout=timeout_ms(30))
    assert project.locator(".qx-view-testsuite").count() == 0
