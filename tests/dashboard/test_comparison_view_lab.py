"""The model comparison panel in a real JupyterLab: two models picked in the model picker,
the Robustness tab opened, and its chart of the two models drawn."""

import time

SETUP = """
from tests.dashboard.project_store import make_project, one_thread, register_small_dataset, register_small_models

name = register_small_dataset("Regression", name="lab-compare")
exp = make_project("lab-compare", dataset=name)
register_small_models(exp, name, ["cmp-a", "cmp-b"])
limits = one_thread()
limits.__enter__()
"""

SHOW = """
widget = exp.model_compare()
panel = widget._panel
widget
"""

# The chart drawn in the area of a chart id: its series names, if drawn.
DRAWN = """(chartId) => {
  const el = document.querySelector('.qx-chart[data-qx-chart-id="' + chartId + '"]');
  const inst = el && window.echarts && window.echarts.getInstanceByDom(el);
  if (!inst) return null;
  return inst.getOption().series.map(s => s.name);
}"""

RESULT = "panel.switch_dict['robustness']['latest_result']"


def wait_page(page, script, arg, check, timeout=60):
    deadline = time.time() + timeout
    while True:
        got = page.evaluate(script, arg)
        if check(got):
            return got
        assert time.time() < deadline, "the page gives %r" % (got,)
        time.sleep(0.25)


def test_pick_two_models_and_compare_their_robustness(lab_notebook):
    nb = lab_notebook
    page = nb.run(SETUP, SHOW, timeout=180)
    page.wait_for_selector(".qx-tab-selector .v-tab", timeout=60000)
    nb.wait_text("Please select a model.")  # nothing is compared before a choice

    nb.pick(".qx-model-select", "cmp-a")
    nb.wait_value("[m.name for m in panel.models]", ["cmp-a"])
    page.locator(".v-overlay__content .v-list-item").filter(
        has=page.get_by_text("cmp-b", exact=True)).first.click()
    nb.wait_value("[m.name for m in panel.models]", ["cmp-a", "cmp-b"])
    page.locator(".qx-panel-title").click()  # closes the picker's menu
    page.locator(".v-overlay__content .v-list-item").first.wait_for(state="hidden")

    nb.click_tab("Robustness")
    nb.wait_value(RESULT + " is not None", True, timeout=60)
    assert nb.value("(%s.key, %s.model)" % (RESULT, RESULT)) == ("compare_robustness", ["cmp-a", "cmp-b"])
    assert nb.value(RESULT + ".inputs['noise_levels']") in ([0.1, 0.2, 0.3, 0.4], (0.1, 0.2, 0.3, 0.4))
    chart_id = nb.value(RESULT + ".options['chart_id']")
    series = wait_page(page, DRAWN, chart_id, lambda got: got is not None and len(got) >= 2)
    assert {"cmp-a", "cmp-b"} <= set(series)
    areas = [a for a in nb.chart_areas() if a["drawn"] not in (None, "0")]
    assert areas and all(a["error"] is None and a["ink"] > 0 for a in areas)
