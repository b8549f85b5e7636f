"""The exploration panels in a real JupyterLab: the multivariate panel's PCA tab draws its
loadings chart and its 3-D scatter; in the two-variable panel, a categorical y coordinate
hides the scatter-only setting rows and draws a box chart; in a laptop's window the alerts and
the progress of the UMAP tab's clicks show in view, whatever its long column of settings
hides."""

from tests.dashboard.lab_pages import AREA_STATE, UNSEEN, wait_page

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


# The embedding made slow, as the first UMAP of a machine is (it compiles umap's code for many
# seconds): the kernel waits a few seconds inside EDAUMAP.run, first saying nothing of its
# progress, then a quarter done.
SLOW_UMAP = """
import time
from quorix.data.exploration import umap_explore
from quorix.utils.progress import progress

real_run = umap_explore.EDAUMAP.run

def slow_run(self, *args, **kwargs):
    time.sleep(8)
    with progress(4, "UMAP embedding") as bar:
        bar.advance(detail="a slow step")
        time.sleep(8)
    return real_run(self, *args, **kwargs)

umap_explore.EDAUMAP.run = slow_run
"""

# The texts of the progress bars of the n-th panel's chart area that show.
BARS = """(n) => {
  const panel = document.querySelectorAll('.qx-panel')[n];
  return Array.from(panel.querySelectorAll('.qx-progress'))
              .filter(el => el.getBoundingClientRect().width > 0)
              .map(el => el.innerText.replace(/\\s+/g, ' ').trim());
}"""

# The progress indicators of the n-th panel's chart area that show.
SPINNERS = """(n) => {
  const panel = document.querySelectorAll('.qx-panel')[n];
  return Array.from(panel.querySelectorAll('.v-progress-circular'))
              .filter(el => el.getBoundingClientRect().width > 0 && !el.closest('.qx-apply')).length;
}"""


def test_umap_tab_shows_its_progress_while_it_embeds(lab_notebook):
    import os

    nb = lab_notebook
    page = nb.run(SETUP.replace("lab-eda", "lab-umap"), SLOW_UMAP, MULTIVARIATE, timeout=180)  # a project of its own
    wait_page(page, AREAS, 0, drawn([("heatmap",)]))
    nb.click_tab("UMAP")  # the first showing computes nothing
    nb.wait_value("mv.umap_sign", 1)
    page.locator(".qx-panel").nth(0).locator(".qx-apply").click()
    wait_page(page, SPINNERS, 0, lambda n: n == 1, timeout=8)
    shots = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                         "build", "screenshots")
    os.makedirs(shots, exist_ok=True)
    page.screenshot(path=os.path.join(shots, "umap-progress.png"))
    # the bar of the share done replaces the indicator while the kernel still works
    wait_page(page, BARS, 0, lambda texts: texts == ["25% UMAP embedding - a slow step"], timeout=30)
    assert page.evaluate(SPINNERS, 0) == 0
    page.screenshot(path=os.path.join(shots, "umap-progress-bar.png"))
    wait_page(page, AREAS, 0, drawn([("scatter3D",)]), timeout=180)
    assert page.evaluate(SPINNERS, 0) == 0 and page.evaluate(BARS, 0) == []
    nb.check_clean()


def test_the_umap_tabs_alerts_show_in_a_laptops_window(lab_notebook):
    nb = lab_notebook
    nb.viewport = {"width": 1280, "height": 800}
    page = nb.run(SETUP.replace("lab-eda", "lab-umap-alerts"), SLOW_UMAP, MULTIVARIATE, timeout=180)
    wait_page(page, AREAS, 0, drawn([("heatmap",)]))
    nb.click_tab("UMAP")
    nb.wait_value("mv.umap_sign", 1)
    panel = page.locator(".qx-panel").nth(0)
    proportion = panel.locator(".v-text-field", has_text="Sampling Proportion").locator("input")
    # (what the user types, how the click ends): a refused setting, then Kernel > Interrupt
    for typed, stop, text in [("0", None, "is not allowed"), ("0.5", nb.interrupt, "Interrupted")]:
        proportion.fill(typed)
        panel.locator(".qx-apply").click()
        if stop is not None:  # the run's progress shows where the user looks, then the stop's alert
            wait_page(page, UNSEEN, [".qx-panel .qx-progress", ""], lambda problems: problems == [], timeout=8)
            stop()
        wait_page(page, UNSEEN, [".qx-panel .v-alert", text], lambda problems: problems == [], timeout=10)
    assert nb.value("mv.umap_result") is None
