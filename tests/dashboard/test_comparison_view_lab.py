"""The model comparison panel in a real JupyterLab: two models picked in the model picker,
the Robustness tab opened, and its chart of the two models drawn."""

from tests.dashboard.lab_pages import chart_script, wait_page
from tests.slowness import timeout_ms

SETUP = """
from tests.dashboard.project_store import lab_project

exp = lab_project("Regression", "lab-compare", models=["cmp-a", "cmp-b"])
"""

SHOW = """
widget = exp.model_compare()
panel = widget._panel
widget
"""

# The chart drawn in the area of a chart id: its series names, if drawn.
DRAWN = chart_script("  return option.series.map(s => s.name);")

RESULT = "panel.switch_dict['robustness']['latest_result']"


def test_pick_two_models_and_compare_their_robustness(lab_notebook):
    nb = lab_notebook
    page = nb.run(SETUP, SHOW, timeout=180)
    page.wait_for_selector(".qx-tab-selector .v-tab", timeout=timeout_ms(60))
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
