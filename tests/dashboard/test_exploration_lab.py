"""The exploration panels in a real JupyterLab: the multivariate panel's PCA tab draws its
loadings chart and its 3-D scatter; in the two-variable panel, a categorical y coordinate
hides the scatter-only setting rows and draws a box chart."""

from tests.dashboard.lab_pages import AREA_STATE, wait_page

SETUP = """
from tests.dashboard.project_store import lab_project

exp = lab_project("Regression", "lab-eda")
"""

MULTIVARIATE = """
widget = exp.eda_multivariate()
mv = widget._panel
widget
"""

TWO_VARIABLE = """
widget = exp.bi_2d()
bi = widget._panel
widget
"""

# What the chart areas of the n-th panel of the page show; a WebGL canvas (3-D charts)
# counts as painted once the chart library drew it.
AREAS = """(n) => {
  const panel = document.querySelectorAll('.qx-panel')[n];
  return Array.from(panel.querySelectorAll('.qx-chart')).map(%s);
}""" % AREA_STATE

# Which setting rows of the n-th panel are hidden.
HIDDEN_ROWS = """(n) => {
  const panel = document.querySelectorAll('.qx-panel')[n];
  return Array.from(panel.querySelector('.qx-param-column').children)
              .map(el => getComputedStyle(el).display === 'none');
}"""


def drawn(types):
    """A check that the areas show exactly charts of these series types, all painted."""
    def check(areas):
        return (sorted(tuple(sorted(set(a["types"] or []))) for a in areas) == sorted(types)
                and all(a["error"] is None and a["drawn"] not in (None, "0") and a["ink"] > 0 for a in areas))
    return check


def test_pca_tab_and_a_box_chart(lab_notebook):
    nb = lab_notebook
    page = nb.run(SETUP, MULTIVARIATE, TWO_VARIABLE, timeout=180)

    # multivariate panel: the correlation chart first, then the PCA tab's two charts
    wait_page(page, AREAS, 0, drawn([("heatmap",)]))
    nb.click_tab("PCA")
    nb.wait_value("mv.switch_dict['pca']['latest_result'] is not None", True, timeout=60)
    wait_page(page, AREAS, 0, drawn([("bar", "heatmap"), ("scatter3D",)]))

    # two-variable panel: x1 against y is a scatter chart with all six rows
    wait_page(page, AREAS, 1, drawn([("line", "scatter")]))
    assert page.evaluate(HIDDEN_ROWS, 1) == [False] * 6
    panel = page.locator(".qx-panel").nth(1)
    nb.pick(panel.locator(".v-select", has_text="Coordinate-Y"), "group")
    nb.wait_value("bi.param_dict['bi2d']['feature_y']['output']", "group")
    panel.locator(".qx-apply").click()
    nb.wait_value("bi.switch_dict['bi2d']['latest_result'].inputs['feature_y']", "group")
    wait_page(page, HIDDEN_ROWS, 1, lambda rows: rows == [False, False, True, True, True, True])
    wait_page(page, AREAS, 1, drawn([("boxplot", "scatter")]))
