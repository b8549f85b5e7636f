"""The explainability panel in a real JupyterLab: both Global charts draw, a click on a
bar of the importance chart redraws the effect chart for that feature, Register stores
the clicked feature's effect with the importance chart, and the Local tab draws its two
charts.  A decision tree's chart reads at 1280 px: no label over another, none hidden."""

import os

from tests.dashboard.conftest import REPO
from tests.dashboard.lab_pages import CHART_TITLES, OVERPRINTS, bar_point, chart_script, wait_page

SETUP = """
from tests.dashboard.project_store import lab_project

exp = lab_project("Regression", "lab-explain", models=["lab-xgb"])
"""

SHOW = """
widget = exp.test_explainability()
panel = widget._panel
widget
"""

# The chart drawn in the area of a chart id: its title and its category labels, if drawn.
DRAWN = chart_script("""  return {title: option.title && option.title.length ? option.title[0].text : null,
          series: option.series.length};""")

# The page pixel of the middle of a bar of a horizontal bar chart.
BAR_POINT = bar_point(horizontal=True)

RESULT = "panel.switch_dict['global']['latest_result']"


def test_click_a_bar_then_register(lab_notebook):
    nb = lab_notebook
    page = nb.run(SETUP, SHOW, timeout=180)
    nb.wait_value(RESULT + " is not None", True, timeout=60)
    importance_id = nb.value(RESULT + ".options['result1']['chart_id']")
    link_id = nb.value(RESULT + ".options['result1']['event']['link_id']")
    features = nb.value(RESULT + ".options['result1']['series'][0]['x_value']")

    # both charts draw: the importance chart and, in the linked area, the top feature's effect
    wait_page(page, DRAWN, importance_id, lambda got: got is not None and got["series"] == 1)
    wait_page(page, DRAWN, link_id, lambda got: got is not None and got["title"].startswith(features[-1] + " "))

    index = len(features) - 2  # the second most important feature: a bar of some length
    clicked = features[index]
    page.locator('.qx-chart[data-qx-chart-id="%s"]' % importance_id).scroll_into_view_if_needed()
    x, y = wait_page(page, BAR_POINT, [importance_id, index], lambda got: got is not None)
    page.mouse.click(x, y)
    nb.wait_value("__import__('qxcharts.render.local_server.utils').render.local_server.utils"
                  ".get_resource(panel.event_id).get('selected')", clicked)
    wait_page(page, DRAWN, link_id, lambda got: got is not None and got["title"].startswith(clicked + " "))

    page.locator(".qx-register-btn").click()
    page.locator(".qx-register-name input").fill("lab-explain-global")
    page.locator(".qx-register-confirm").click()
    nb.wait_text("Registered lab-explain-global.")
    tests = nb.value("list(exp.fs.list_registered_tests()['Name'])")
    assert tests == ["lab-explain-global"]
    record = ("(lambda t: exp.fs.load_registered_test(name='lab-explain-global', "
              "run_id=t[t['Name'] == 'lab-explain-global']['Id'].iloc[0]))(exp.fs.list_registered_tests())")
    assert nb.value(record + "['inputs']") == {"dataset": "test", "feature": clicked}
    assert nb.value(record + "['options']['result2']['title']['text']").startswith(clicked + " ")

    # the Local tab draws the sample's two charts
    nb.click_tab("Local")
    nb.wait_value("panel.switch_dict['local']['latest_result'] is not None", True)
    titles = nb.value("[panel.switch_dict['local']['latest_result'].options[k]['title']['text'] "
                      "for k in ('result1', 'result2')]")
    wait_page(page, CHART_TITLES, None, lambda drawn: set(titles) <= set(drawn))

    # every chart area of the page shows a drawn chart, none an error
    def all_drawn(areas):
        return len(areas) >= 2 and all(a["error"] is None and a["drawn"] not in (None, "0") and a["ink"] > 0
                                       for a in areas)

    wait_page(page, "() => 0", None, lambda _: all_drawn(nb.chart_areas()))


TREE_SETUP = """
from tests.dashboard.project_store import lab_project, register_small_models

exp = lab_project("Classification", "lab-explain-tree")
_ = register_small_models(exp, "lab-explain-tree", ["lab-tree"], kind="tree")
"""

# The lines of every node label of the global tree chart.
TREE_LINES = ("(lambda walk: walk(walk, %s.options['result1']['series'][0]['data']))"
              "(lambda f, nodes: sum(n['name'].count('\\n') + 1 + f(f, n.get('children', [])) for n in nodes))"
              % RESULT)


def test_the_decision_tree_reads_at_1280(lab_notebook):
    nb = lab_notebook
    nb.viewport = {"width": 1280, "height": 1100}
    page = nb.run(TREE_SETUP, SHOW, timeout=180)
    nb.wait_value(RESULT + " is not None", True, timeout=60)
    assert nb.value("panel.model.name") == "lab-tree"
    chart_id = nb.value(RESULT + ".options['result1']['chart_id']")
    seen = []

    def settled(got):  # drawn, its first drawing finished, and two readings alike
        seen.append(got)
        return got is not None and got["finished"] and len(seen) > 1 and seen[-2] == got

    drawn = wait_page(page, OVERPRINTS, chart_id, settled)
    os.makedirs(os.path.join(REPO, "build", "screenshots"), exist_ok=True)
    page.locator('.qx-chart[data-qx-chart-id="%s"]' % chart_id).screenshot(
        path=os.path.join(REPO, "build", "screenshots", "decision-tree-1280.png"))
    assert drawn["overprints"] == [], drawn
    assert len(drawn["texts"]) == nb.value(TREE_LINES), drawn  # every line of every label shows
