"""The fairness panel in a real JupyterLab: choose a model and a group, then the disparity
metrics chart and a clicked row of the slicing table."""

from __future__ import annotations

import pytest

from tests.dashboard.project_store import (
    copy_store,
    make_project,
    register_fairness_dataset,
    register_small_models,
    use_store,
)
from tests.slowness import timeout_ms

CELL = """
import os
os.environ["MLFLOW_HOME"] = %(home)r
os.environ["QUORIX_NUM_THREADS"] = "1"
from quorix.dashboard.experiment import Experiment
exp = Experiment(%(project)r)
exp.test_fairness()
"""


@pytest.fixture
def fairness_store(demo_store_template, tmp_path):
    home = copy_store(demo_store_template, tmp_path / "store")
    with use_store(home):
        register_fairness_dataset(name="fair-lab")
        exp = make_project("fair-lab", dataset="fair-lab")
        register_small_models(exp, "fair-lab", names=("my-gbm",))
        return home, exp.name


def test_fairness_panel_in_jupyterlab(lab_notebook, fairness_store):
    home, project = fairness_store
    page = lab_notebook.run(CELL % {"home": home, "project": project})
    page.wait_for_selector(".qx-fairness-feature", timeout=timeout_ms(60))
    tabs = page.locator(".qx-tab")
    assert tabs.evaluate_all("els => els.map(e => e.textContent.trim())") == [
        "Settings", "Disparity Metrics", "Diagnose", "Two Sample Test", "Bias Mitigation-Thresholding",
        "Bias Mitigation-Binning"]
    assert tabs.nth(2).is_disabled()

    # one model: every tab becomes available
    lab_notebook.pick(".qx-model-select", "my-gbm")
    page.keyboard.press("Escape")
    page.wait_for_function("() => !document.querySelectorAll('.qx-tab')[2].classList.contains('v-tab--disabled')"
                           " && !document.querySelectorAll('.qx-tab')[2].disabled", timeout=timeout_ms(30))

    # a group line on "age" with the default ranges
    lab_notebook.pick(".qx-fairness-feature", "age")
    page.locator(".v-range-slider").first.wait_for(timeout=timeout_ms(15))
    page.locator(".qx-fairness-add").click()
    line = page.locator(".qx-fairness-line")
    line.wait_for(timeout=timeout_ms(15))
    assert line.inner_text().split("\n")[0] == "age" and "Protected: [18, " in line.inner_text()

    lab_notebook.click_tab("Disparity Metrics")
    page.wait_for_function("() => Array.from(document.querySelectorAll('.qx-chart[data-qx-drawn]'))"
                           ".some(el => el.offsetParent !== null)", timeout=timeout_ms(60))
    areas = [a for a in lab_notebook.chart_areas() if a["drawn"] is not None]
    assert areas and areas[-1]["types"] == ["bar"] and areas[-1]["ink"] > 200, areas

    lab_notebook.click_tab("Diagnose")
    rows = page.locator(".v-table tbody tr")
    rows.first.wait_for(timeout=timeout_ms(60))
    page.wait_for_function("() => document.querySelectorAll('.v-table tbody tr.selected').length === 1",
                           timeout=timeout_ms(30))
    # the selected row's chart, then another row's chart drawn in its place
    new_chart = ("() => Array.from(document.querySelectorAll('.qx-chart[data-qx-drawn]'))"
                 ".some(el => el.offsetParent !== null && !el.__seen)")
    page.wait_for_function(new_chart, timeout=timeout_ms(60))
    page.evaluate("() => document.querySelectorAll('.qx-chart').forEach(el => { el.__seen = true; })")
    rows.nth(1).click()
    page.wait_for_function("() => document.querySelectorAll('.v-table tbody tr')[1].classList.contains('selected')",
                           timeout=timeout_ms(30))
    page.wait_for_function(new_chart, timeout=timeout_ms(60))
    shown = [a for a in lab_notebook.chart_areas() if a["drawn"] is not None]
    assert shown[-1]["error"] is None and shown[-1]["ink"] > 200, shown
    assert page.locator(".qx-fairness-error").count() == 0
