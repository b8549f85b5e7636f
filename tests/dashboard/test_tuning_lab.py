"""The model tuning panel in a real JupyterLab: a grid search set up by clicks, its
leaderboard and chart, and a registration read back from the store in the kernel."""

from __future__ import annotations

import ast

SETUP = """
from tests.dashboard.project_store import make_project, register_small_dataset
dataset = register_small_dataset("Regression", name="lab-tune-reg")
exp = make_project("lab-tune", dataset=dataset)
"""

SHOW = "exp.model_tune()"


def kernel_value(page, expression):
    """The value of a Python expression in the notebook's kernel, read without any output."""
    reply = page.evaluate(
        """async (expr) => {
               const kernel = window.jupyterapp.shell.currentWidget.sessionContext.session.kernel;
               const future = kernel.requestExecute({code: "", silent: true, store_history: false,
                                                     user_expressions: {value: expr}});
               const done = await future.done;
               const result = done.content.user_expressions.value;
               if (result.status !== "ok") { return {error: result.ename + ": " + result.evalue}; }
               return {text: result.data["text/plain"]};
           }""", expression)
    assert "error" not in reply, "%s failed in the kernel: %s" % (expression, reply.get("error"))
    try:
        return ast.literal_eval(reply["text"])
    except (ValueError, SyntaxError):
        return reply["text"]


def pick(page, field, item):
    """Choose the entry ``item`` of a Vuetify select."""
    field.click()
    entries = page.locator(".v-overlay__content .v-list-item")
    entries.filter(has=page.get_by_text(item, exact=True)).first.click()


def test_tune_by_grid_and_register_a_row(lab_notebook):
    page = lab_notebook.run(SETUP, SHOW, timeout=180)
    page.locator(".qx-tune").wait_for(timeout=60000)
    assert page.locator(".qx-panel-title").inner_text() == "Model Tuning"
    assert page.locator(".qx-tuned-name input").input_value() == "XGBoost-Tuned"

    # one tuned row: max_depth from 2 to 3 in two steps
    page.locator(".qx-add-tuned").click()
    select = page.locator(".qx-tune-param")
    select.wait_for()
    pick(page, select, "max_depth")
    row = page.locator(".v-row.py-2").filter(has=select)
    page.wait_for_function("() => document.querySelector('.qx-tune-param').innerText.includes('Parameter: Integer')"
                           " && document.querySelector('.qx-tune-param').innerText.includes('max_depth')")
    for label, value in (("Min", "2"), ("Max", "3"), ("Grid Size", "2")):
        field = row.locator(".v-text-field").filter(has=page.get_by_text(label, exact=True)).locator("input")
        field.fill(value)
    # the kernel handles widget messages in order: the range reaches it before the click

    page.locator(".qx-tune").click()
    rows = page.locator(".qx-tune-leaderboard tbody tr")
    page.wait_for_function("() => document.querySelectorAll('.qx-tune-leaderboard tbody tr').length === 2 && "
                           "!!document.querySelector('.qx-tune-leaderboard .mdi-file-edit-outline')",
                           timeout=90000)
    heads = [t.strip() for t in page.locator(".qx-tune-leaderboard thead th").all_inner_texts()]
    assert heads[:2] == ["index", "max_depth"] and heads[-1] == "Register" and "MSE" in heads
    assert sorted(r.split("\t")[1].strip() for r in rows.all_inner_texts()) == ["2", "3"]
    page.wait_for_function("() => Array.from(document.querySelectorAll('.qx-chart'))"
                           ".some(el => el.getAttribute('data-qx-drawn'))", timeout=60000)
    charts = [c for c in lab_notebook.chart_areas() if c["drawn"]]
    assert charts and charts[0]["types"] == ["parallel"] and charts[0]["error"] is None and charts[0]["ink"] > 0
    assert not page.locator(".qx-tuned-name input").is_disabled()

    page.locator(".qx-tune-leaderboard .mdi-file-edit-outline").first.click()
    page.get_by_text("Model Registered").wait_for(timeout=90000)

    # a later request in the kernel reads the registration back from the store
    versions = kernel_value(page, "[v['Tags'].get('dataset') for v in exp.mz.list_registered_models("
                                  "name='XGBoost-Tuned').to_dict('records')]")
    assert versions == ["lab-tune-reg"]
    assert "lab-tune-reg:XGBoost-Tuned" in kernel_value(page, "exp.get_mlflow_experiment().tags['models']")
