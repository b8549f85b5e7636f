"""The weakness slicing panel in a real JupyterLab: the launcher shows the segment table
and the first segment's chart; a click on the third row marks it and redraws the chart
for that segment, and the tab's latest result names that row's feature.  At 1280 px every
label of its settings reads whole."""

import os

from tests.dashboard.conftest import REPO
from tests.dashboard.lab_pages import CUT_TEXTS
from tests.slowness import timeout_ms

SHOTS = os.path.join(REPO, "build", "screenshots")

SETUP = """
from tests.dashboard.project_store import lab_project

exp = lab_project("Regression", "lab-weak", models=["lab-xgb", "lab-xgb-2"])  # one to compare with
"""

SHOW = """
widget = exp.test_weakness()
panel = widget._panel
widget
"""

# The segment marked in the chart drawn in the second card of the tab: the label of the
# size bar coloured as the chosen segment.
MARKED = """() => {
  const cards = document.querySelectorAll('.qx-panel-body .qx-card');
  const el = cards.length > 1 ? cards[1].querySelector('.qx-chart') : null;
  const inst = el && window.echarts && window.echarts.getInstanceByDom(el);
  if (!inst) return null;
  const option = inst.getOption();
  const bars = option.series[option.series.length - 1].data;
  const i = bars.findIndex(item => item && item.itemStyle && item.itemStyle.color === '#ff7f0e');
  return i < 0 ? null : option.xAxis[1].data[i];
}"""
ROW = "document.querySelectorAll('.qx-panel-body .qx-card table tbody tr')"


def test_click_the_third_segment(lab_notebook):
    nb = lab_notebook
    nb.viewport = {"width": 1280, "height": 1000}
    page = nb.run(SETUP, SHOW, timeout=180)
    rows = page.locator(".qx-panel-body .qx-card table tbody tr")
    rows.nth(9).wait_for(timeout=timeout_ms(60))
    assert rows.count() == 10
    # the comparison picker's label (drawn inside it while nothing is chosen) reads whole
    page.locator(".v-field-label:not(.v-field-label--floating)", has_text="Select Comparison Models").wait_for()
    assert page.evaluate(CUT_TEXTS) == []
    os.makedirs(SHOTS, exist_ok=True)
    page.locator(".qx-panel").first.screenshot(path=os.path.join(SHOTS, "weak-spots-1280.png"))
    assert "selected" in (rows.nth(0).get_attribute("class") or "")
    segments = nb.value("list(panel.segmented_analysis.result.table['Segment'].iloc[:3])")
    page.wait_for_function("(s) => (%s)() === s" % MARKED, arg=segments[0], timeout=timeout_ms(60))

    rows.nth(2).click()
    assert nb.wait_value("panel.data_grid.selected_idx", 2) == 2
    page.wait_for_function("() => %s[2].classList.contains('selected') && !%s[0].classList.contains('selected')"
                           % (ROW, ROW), timeout=timeout_ms(30))
    # the chart is redrawn with the third row's segment marked
    page.wait_for_function("(s) => (%s)() === s" % MARKED, arg=segments[2], timeout=timeout_ms(60))
    feature = nb.value("panel.segmented_analysis.result.table.iloc[2]['Feature']")
    title = nb.value("panel.switch_dict['diagnose']['latest_result'].options['title']['text']")
    assert title.endswith(": " + feature)

    areas = nb.chart_areas()
    assert areas and all(int(area["drawn"] or 0) > 0 and not area["error"] and area["ink"] > 0 for area in areas), areas
