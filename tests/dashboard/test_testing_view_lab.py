"""The model test panel in a real JupyterLab: a bar click on the reliability tab's distance
chart draws that feature's density chart in the linked area, and Register stores it."""

from tests.dashboard.lab_pages import bar_point, chart_script, wait_page
from tests.slowness import timeout_ms

SETUP = """
from tests.dashboard.project_store import lab_project

exp = lab_project("Classification", "lab-test-panel", models=["lab-gbm"])
"""

SHOW = """
widget = exp.model_test()
panel = widget._panel
widget
"""

# The pixel of a bar's middle inside a drawn chart area.
BAR_POINT = bar_point(horizontal=False)

# The x-axis name of the chart drawn in the area with that chart id, if any.
DRAWN_AXIS = chart_script("  return option.xAxis && option.xAxis.length ? option.xAxis[0].name : null;")

DISTANCE = "panel.switch_dict['reliability']['latest_result'].options['distance']"


def test_click_a_bar_then_register(lab_notebook):
    nb = lab_notebook
    page = nb.run(SETUP, SHOW, timeout=180)
    page.wait_for_selector(".qx-tab-selector .v-tab", timeout=timeout_ms(60))
    nb.wait_text("LogLoss", timeout=60)  # the performance tab's accuracy table

    nb.click_tab("Reliability")
    nb.wait_value("panel.switch_dict['reliability']['latest_result'] is not None", True, timeout=60)
    distance_id = nb.value(DISTANCE + "['chart_id']")
    link_id = nb.value(DISTANCE + "['event']['link_id']")
    features = nb.value(DISTANCE + "['xAxis'][0]['data']")
    # the linked area first shows the density chart of the first bar's feature
    wait_page(page, DRAWN_AXIS, link_id, lambda got: got == features[0])

    page.locator('.qx-chart[data-qx-chart-id="%s"]' % distance_id).scroll_into_view_if_needed()
    x, y = wait_page(page, BAR_POINT, [distance_id, 1], lambda got: got is not None)
    page.mouse.click(x, y)
    clicked = features[1]
    nb.wait_value("__import__('qxcharts.render.local_server.utils').render.local_server.utils"
                  ".get_resource(panel.reliability_event_id).get('selected')", clicked)
    wait_page(page, DRAWN_AXIS, link_id, lambda got: got == clicked)

    page.locator(".qx-register-btn").click()
    page.locator(".qx-register-name input").fill("lab-reliability")
    page.locator(".qx-register-confirm").click()
    nb.wait_text("Registered lab-reliability.")
    stored = nb.value("(lambda r: (r['key'], r['inputs']['feature']))((lambda t: exp.fs.load_registered_test("
                      "name='lab-reliability', run_id=t[t['Name'] == 'lab-reliability']['Id'].iloc[0]))"
                      "(exp.fs.list_registered_tests()))")
    assert stored == ("diagnose_reliability", clicked)
