"""The data processing panel in a real JupyterLab: tick two rows, bin them through the
Binning header menu, then "Process and register" and "Run" (which waits for a name that is
not blanks only); the processed data set is registered and linked to the project."""

from __future__ import annotations

import pytest

from tests.dashboard.project_store import copy_store, make_project, register_messy_dataset, use_store
from tests.slowness import timeout_ms

CELL = """
import os
os.environ["MLFLOW_HOME"] = %(home)r
from quorix.dashboard.experiment import Experiment
from quorix.data.local_dataset import LocalDataSet
exp = Experiment(%(project)r)

def processed():
    name = "messy_md_" + exp.name
    if name not in list(LocalDataSet().list_registered_data()["Name"]):
        return None
    ds = LocalDataSet().load_registered_data(name)
    record = ds.meta_catalog.tags["preprocessing"]
    linked = exp.get_mlflow_experiment().tags["md_datasets"].split(",")
    return (name in linked, [(f["name"], f["binning"]) for f in record["features"] if f["binning"] != "-"],
            record["global_settings"]["active"], ds.data["x1"].nunique())

widget = exp.data_process()
widget
"""


@pytest.fixture
def processing_store(demo_store_template, tmp_path):
    home = copy_store(demo_store_template, tmp_path / "store")
    with use_store(home):
        register_messy_dataset("messy")
        return home, make_project("prep-lab", dataset="messy").name


def test_processing_panel_in_jupyterlab(lab_notebook, processing_store):
    home, project = processing_store
    page = lab_notebook.run(CELL % {"home": home, "project": project})
    table = page.locator(".qx-feature-table")
    table.wait_for(timeout=timeout_ms(60))
    assert page.locator(".qx-panel-title").inner_text() == "Data Processing"
    assert page.locator(".qx-process").is_disabled()
    body = [r.split("\t")[1:5] for r in table.locator("tbody tr").all_inner_texts()]
    assert body[:2] == [["x1", "numerical", "257", "43"], ["x2", "numerical", "300", "0"]]

    # two rows ticked: the binning menu offers them, "Apply to all numerical features" bins both
    table.locator("tbody tr").nth(0).locator("input[type=checkbox]").check()
    table.locator("tbody tr").nth(1).locator("input[type=checkbox]").check()
    binning = page.locator(".qx-settings-activator", has_text="Binning").locator(".v-icon")
    page.wait_for_function("() => [...document.querySelectorAll('.qx-settings-activator')]"
                           ".find(e => e.innerText.includes('Binning'))"
                           ".querySelector('.v-icon').classList.contains('text-blue')", timeout=timeout_ms(30))
    binning.click()
    card = page.locator(".qx-settings-card")
    card.wait_for()
    card.locator(".qx-scope input").check()
    card.locator(".qx-set").click()
    card.wait_for(state="detached")
    page.wait_for_function("() => { const rows = document.querySelectorAll('.qx-feature-table tbody tr');"
                           " return rows[0].innerText.includes('Uniform: 10')"
                           " && rows[1].innerText.includes('Uniform: 10'); }", timeout=timeout_ms(30))

    # the dialog: the register name, then "Run"
    page.locator(".qx-process").click()
    dialog = page.locator(".qx-process-dialog")
    dialog.wait_for()
    name = dialog.locator(".qx-register-name input")
    assert name.input_value() == "messy_md"
    # a name of blanks is no name: "Run" waits for one, as for an empty field
    for typed in ("", "   "):
        name.fill(typed)
        dialog.get_by_text("Type a name").wait_for(timeout=timeout_ms(30))
        dialog.get_by_text("Registered as").wait_for(state="detached", timeout=timeout_ms(30))
        assert dialog.locator(".qx-run").is_disabled()
    assert lab_notebook.value("widget._panel.dp.other_setting_widget.register_name") == "   "
    name.fill("messy_md")
    dialog.get_by_text("Registered as messy_md_" + project).wait_for(timeout=timeout_ms(30))
    dialog.locator(".qx-run").click()
    lab_notebook.wait_text("Processing done.", timeout=60)
    dialog.wait_for(state="detached")
    assert lab_notebook.wait_value("processed()", lambda got: got is not None) == (
        True, [("x1", "Uniform: 10"), ("x2", "Uniform: 10")], ["x1", "x2", "y"], 10)
