"""The model tuning panel in a real JupyterLab: a grid search set up by clicks, its
leaderboard and chart, and a registration read back from the store in the kernel."""

from __future__ import annotations

import os

from tests.dashboard.lab_pages import add_tuned_row
from tests.slowness import timeout_ms

SETUP = """
from tests.dashboard.project_store import make_project, register_small_dataset
dataset = register_small_dataset("Regression", name="lab-tune-reg")
exp = make_project("lab-tune", dataset=dataset)
"""

SHOW = "exp.model_tune()"


def test_tune_by_grid_and_register_a_row(lab_notebook):
    nb = lab_notebook
    page = nb.run(SETUP, SHOW, timeout=180)
    page.locator(".qx-tune").wait_for(timeout=timeout_ms(60))
    assert page.locator(".qx-panel-title").inner_text() == "Model Tuning"
    assert page.locator(".qx-tuned-name input").input_value() == "XGBoost-Tuned"

    # one tuned row: max_depth from 2 to 3 in two steps
    add_tuned_row(nb, page, "max_depth", (("Min", "2"), ("Max", "3"), ("Grid Size", "2")))
    page.wait_for_function("() => document.querySelector('.qx-tune-param').innerText.includes('Parameter: Integer')"
                           " && document.querySelector('.qx-tune-param').innerText.includes('max_depth')")
    # the kernel handles widget messages in order: the range reaches it before the click

    page.locator(".qx-tune").click()
    rows = page.locator(".qx-tune-leaderboard tbody tr")
    page.wait_for_function("() => document.querySelectorAll('.qx-tune-leaderboard tbody tr').length === 2 && "
                           "!!document.querySelector('.qx-tune-leaderboard .mdi-file-edit-outline')",
                           timeout=timeout_ms(90))
    heads = [t.strip() for t in page.locator(".qx-tune-leaderboard thead th").all_inner_texts()]
    assert heads[:2] == ["index", "max_depth"] and heads[-1] == "Register" and "MSE" in heads
    assert sorted(r.split("\t")[1].strip() for r in rows.all_inner_texts()) == ["2", "3"]
    page.wait_for_function("() => Array.from(document.querySelectorAll('.qx-chart'))"
                           ".some(el => el.getAttribute('data-qx-drawn'))", timeout=timeout_ms(60))
    charts = [c for c in nb.chart_areas() if c["drawn"]]
    assert charts and charts[0]["types"] == ["parallel"] and charts[0]["error"] is None and charts[0]["ink"] > 0
    # titled, no axis of positions
    drawn = page.evaluate("""() => { const el = Array.from(document.querySelectorAll('.qx-chart'))
                                          .find(e => e.getAttribute('data-qx-drawn'));
                                     const option = window.echarts.getInstanceByDom(el).getOption();
                                     return {title: option.title.map(t => t.text),
                                             axes: option.parallelAxis.map(a => a.name)}; }""")
    assert drawn["title"] == ["Tuning Results"] and "index" not in drawn["axes"] and "max_depth" in drawn["axes"]
    shots = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                         "build", "screenshots")
    os.makedirs(shots, exist_ok=True)
    page.locator(".qx-chart[data-qx-finished]").first.screenshot(path=os.path.join(shots, "tuning-parallel.png"))
    assert not page.locator(".qx-tuned-name input").is_disabled()

    page.locator(".qx-tune-leaderboard .mdi-file-edit-outline").first.click()
    nb.wait_text("Model Registered", timeout=90)

    # a later request in the kernel reads the registration back from the store
    versions = nb.value("[v['Tags'].get('dataset') for v in exp.mz.list_registered_models("
                        "name='XGBoost-Tuned').to_dict('records')]")
    assert versions == ["lab-tune-reg"]
    assert "lab-tune-reg:XGBoost-Tuned" in nb.value("exp.get_mlflow_experiment().tags['models']")

    # a refused name: the alert shows in the output card and closes; the icons work again
    page.locator(".qx-tuned-name input").fill("my model")
    page.locator(".qx-tune-leaderboard .mdi-file-edit-outline").first.click()
    nb.wait_text("There can not be space in model name")
    alert = page.locator(".v-alert", has_text="There can not be space in model name")
    alert.locator(".v-alert__close button, .v-alert__close .v-btn").first.click()
    alert.wait_for(state="detached")
    assert nb.value("exp.get_mlflow_experiment().tags['models'].count('my model')") == 0
    assert page.locator(".qx-tune-leaderboard .mdi-file-edit-outline.v-icon--disabled").count() == 0
